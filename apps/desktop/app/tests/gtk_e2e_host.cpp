// A program on the GTK backend shaped like the desktop program's start-up (main window from the
// configuration, embedded front-end, content-security policy, resolved access), driven by the
// end-to-end test: JSON lines on stdin ask for actions from a worker thread, JSON lines on stdout
// report what happened.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <webshell/gtk.hpp>
#include <webshell/gtk_testing.hpp>
#include <webshell/webshell.hpp>

#include <desktop/access.hpp>
#include <desktop/assets.hpp>
#include <desktop/config.hpp>

#include <vk/testing/host.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <stdexcept>
#include <thread>

namespace {

using nlohmann::json;
namespace cfg = vorkel::config;

using vk::testing::say;

webshell::AccessCheck make_access_check() {
  auto authority = cfg::build_access_authority();
  if (!authority) {
    std::fprintf(stderr, "access table: %s\n", authority.error().c_str());
    std::exit(101);
  }
  auto shared = std::make_shared<cfg::AccessAuthority>(std::move(authority.value()));
  return [shared](const webshell::AccessRequest& r) -> std::optional<webshell::AccessGrant> {
    cfg::Caller caller{r.window_label, r.webview_label, std::nullopt};
    if (!r.origin.local) caller.url = r.origin.url;
    auto admitted = shared->check(r.command, caller);
    if (!admitted) return std::nullopt;
    return webshell::AccessGrant{std::move(admitted.value())};
  };
}

// The pause point of the page-message reader (or, with "bodies", of the reader of request bodies):
// "hold" queues a job that waits for "release", so that the messages sent meanwhile wait for the
// reader (and are seen to).
std::promise<void>* g_reader_hold = nullptr;  // the stdin thread's alone

// Carries out one request from the test; runs on the stdin thread, so every call crosses threads.
void act(const webshell::AppHandle& app, const json& req) {
  const std::string op = req.value("op", "");
  if (op == "hold_reader" && !g_reader_hold) {
    g_reader_hold = new std::promise<void>();
    std::promise<void> holding;
    auto held = holding.get_future();
    webshell::gtk::testing::post_to_message_reader(
        *app,
        [&holding, release = g_reader_hold->get_future().share()] {
          holding.set_value();
          release.wait();
        },
        req.value("bodies", false));
    held.wait();
    say({{"op", op}});
  } else if (op == "release_reader" && g_reader_hold) {
    g_reader_hold->set_value();
    delete g_reader_hold;
    g_reader_hold = nullptr;
    say({{"op", op}});
  } else if (op == "main_bytes") {
    say({{"op", op}, {"bytes", webshell::gtk::testing::page_bytes_held_on_main(*app)}});
  } else if (op == "eval") {
    vk::testing::eval_in_page(app, req);
  } else if (op == "child") {
    auto window = app->get_window("main");
    webshell::ChildWebviewConfig c;
    c.label = req.value("label", "");
    c.url = webshell::WebviewUrl::external(req.value("url", ""));
    c.bounds = {req.value("x", 0.0), req.value("y", 0.0), req.value("width", 0.0), req.value("height", 0.0)};
    if (req.contains("dir")) c.data_directory = req.value("dir", "");
    auto r = window ? window->add_child_webview(c) : vk::Result<std::shared_ptr<webshell::WebView>>(vk::error("no main"));
    say({{"op", op}, {"ok", r.ok()}, {"error", r.ok() ? "" : r.error()}});
  } else if (op == "message") {
    // Asked from its own worker: the answer arrives while this thread takes further requests.
    std::thread([app, req] {
      webshell::MessageDialog d{req.value("title", "Question"), req.value("text", ""), webshell::MessageDialog::Level::Info,
                                "Yes", "No"};
      const bool answer = app->dialogs().message(d);
      say({{"op", "message"}, {"answer", answer}});
    }).detach();
  } else if (op == "restart") {
    // A listener opened without close-on-exec, as a careless library would: it must not reach the
    // restarted program.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    struct stat st {};
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
                    ::fstat(fd, &st) == 0;
    say({{"op", op}, {"ok", ok}, {"pid", ::getpid()}, {"socket", "socket:[" + std::to_string(st.st_ino) + "]"}});
    app->restart();
  } else if (op == "emit") {
    auto r = app->emit(req.value("event", ""), req.value("payload", json(nullptr)).dump());
    say({{"op", op}, {"ok", r.ok()}});
  } else if (op == "ping") {
    auto r = app->post([] { say({{"op", "pong"}}); });
    if (!r) say({{"op", "ping"}, {"ok", false}});
  } else if (op == "window") {
    auto w = app->get_window("main");
    if (!w) return say({{"op", op}, {"ok", false}});
    const std::string what = req.value("what", "");
    vk::Result<void> r;
    if (what == "hide") r = w->hide();
    if (what == "minimize") r = w->minimize();
    auto visible = w->is_visible();
    auto size = w->inner_size();
    say({{"op", op},
         {"ok", r.ok()},
         {"visible", visible.ok() && *visible},
         {"width", size.ok() ? size->width : 0},
         {"height", size.ok() ? size->height : 0}});
  } else if (op == "throw") {
    // Closures that throw on the main loop: one posted, one waited for from this thread.
    (void)app->post([] { throw std::runtime_error("posted"); });
    std::string waited = "returned";
    try {
      (void)webshell::gtk::testing::run_and_wait(*app, [] { throw std::runtime_error("thrown on the main thread"); });
    } catch (const std::runtime_error& e) {
      waited = std::string("rethrown here: ") + e.what();
    }
    say({{"op", op}, {"waited", waited}});
  } else if (op == "exit") {
    app->exit(req.value("code", 0));
  }
}

}  // namespace

int main() {
  webshell::Context ctx;
  ctx.package = {std::string(cfg::product_name), std::string(cfg::version), std::string(cfg::identifier),
                 std::string(cfg::description), std::string(cfg::authors)};
  webshell::WindowConfig main_window;
  main_window.label = std::string(cfg::main_window.label);
  main_window.url = webshell::WebviewUrl::app(std::string(cfg::main_window.url));
  main_window.title = std::string(cfg::main_window.title);
  main_window.width = cfg::main_window.width;
  main_window.height = cfg::main_window.height;
  main_window.min_size = webshell::LogicalSize{cfg::main_window.min_width, cfg::main_window.min_height};
  main_window.on_page_load = vk::testing::say_page_load<webshell::PageLoadEvent>;
  ctx.windows.push_back(main_window);
  ctx.app_scheme = std::string(cfg::app_scheme);
  ctx.csp = std::string(cfg::content_security_policy);
  ctx.access_check = make_access_check();
  ctx.assets = [](const std::string& path) -> std::optional<webshell::Asset> {
    auto a = cfg::frontend_assets().resolve(path);
    if (!a) return std::nullopt;
    return webshell::Asset{std::move(a->bytes), std::move(a->media_type)};
  };

  webshell::Builder builder(webshell::gtk::backend());
  builder.plugin(webshell::plugin::Dialog{})
      .plugin(webshell::plugin::Opener{})
      .plugin(webshell::plugin::SingleInstance{[](const webshell::AppHandle& app, const std::vector<std::string>& argv,
                                                  const std::string& cwd) {
        if (auto w = app->get_window("main")) {
          (void)w->show();
          (void)w->unminimize();
          (void)w->set_focus();
        }
        say({{"op", "second-instance"}, {"argv", argv}, {"cwd", cwd}});
      }})
      .setup([](const webshell::AppHandle& app) -> vk::Result<void> {
        if (auto w = app->get_window("main")) {
          (void)w->set_decorations(false);
          if (auto v = w->webview()) {
            (void)v->set_devtools_enabled(false);
            (void)v->set_default_context_menu_enabled(false);
          }
        }
        return {};
      })
      // Stands in for the program's close policy: `main` is never closed by a close request.
      .on_window_event([](const webshell::AppHandle&, webshell::Window& w, webshell::WindowEvent& e) {
        if (w.label() != "main" || e.kind != webshell::WindowEvent::Kind::CloseRequested) return;
        e.prevent_close();
        say({{"op", "close-requested"}});
      })
      .invoke_handler([](webshell::Invocation& inv) {
        // e2e_note tells the test that it ran, with its arguments.
        if (inv.call.command == "e2e_note") say({{"op", "noted"}, {"args", json::parse(inv.call.json)}});
        if (inv.call.command != "e2e_echo" && inv.call.command != "e2e_note") return false;
        inv.responder.resolve(inv.call.json);
        return true;
      })
      .on_run_event([](const webshell::AppHandle& app, const webshell::RunEvent& e) {
        if (e.kind != webshell::RunEvent::Kind::Ready) return;
        say({{"op", "ready"}});
        vk::testing::serve_stdin([app](const json& req) { act(app, req); });
      });
  auto app = builder.build(std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "building the application failed: %s\n", app.error().c_str());
    return 101;
  }
  return app.value()->run();
}
