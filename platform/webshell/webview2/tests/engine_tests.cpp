// The WebView2 engine against doubles of the SDK's environment, controller, core web view, settings and
// event arguments (no WebView2 runtime here): what the engine asks of them and what it answers to their
// events. What the runtime itself does with those answers is beyond these tests.
#include "../com.hpp"
#include "../engine_internal.hpp"
#include "../view.hpp"
#include <webshell/win32_engine.hpp>
#include "sdk_doubles.hpp"

#include <webshell/app.hpp>
#include <webshell/page_glue.hpp>
#include <webshell/win32.hpp>

#include <vk/win_input.hpp>

#include <vk/win32_text.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace webshell::webview2 {
namespace {

using namespace webview2::testing;
using windows::HostedView;
using windows::ViewConfig;

// ---- the app ------------------------------------------------------------------------------------

// An app on the engine, its environment the double; the test's thread is the main thread. Page calls
// reach `calls` and wait there for the test to answer them.
struct Fixture {
  Com<FakeEnvironment> env = make<FakeEnvironment>();
  Com<ICoreWebView2EnvironmentOptions> options;
  std::wstring folder;
  std::shared_ptr<windows::WebEngine> engine;
  AppHandle app;
  std::vector<Invocation> calls;
  std::vector<std::string> scheme_requests;
  std::vector<std::string> downloads;
  std::vector<std::string> loads;
  std::vector<WindowEvent> window_events;  // drops and leaves

  Fixture() {
    engine = make_engine_with([this](const std::wstring& f, ICoreWebView2EnvironmentOptions* o,
                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
      folder = f;
      options = Com<ICoreWebView2EnvironmentOptions>(o);
      done->Invoke(S_OK, env.get());
      return vk::Result<void>();
    });
    Builder b(windows::backend_with(engine));
    b.invoke_handler([this](Invocation& inv) {
      calls.push_back(std::move(inv));
      return true;
    });
    b.on_window_event([this](const AppHandle&, Window&, WindowEvent& e) {
      if (e.kind == WindowEvent::Kind::DragDrop || e.kind == WindowEvent::Kind::DragLeave) window_events.push_back(e);
    });
    b.register_uri_scheme("zyr-tray", [this](const AppHandle&, const SchemeRequest& r) {
      scheme_requests.push_back(r.method + " " + r.uri);
      SchemeResponse res;
      res.headers.push_back({"Content-Type", "text/html"});
      res.body = {'t', 'r', 'a', 'y'};
      return res;
    });
    b.on_download([this](const AppHandle&, const std::string& name) -> vk::Result<std::filesystem::path> {
      downloads.push_back(name);
      if (name.starts_with("bad")) return vk::error("no room");
      return std::filesystem::path(L"C:\\reserved") / *vk::text::widen(name);
    });
    Context ctx;
    ctx.package = {"Vorkel", "1.0.8", "com.example.vorkel.webview2test", "", ""};
    ctx.app_scheme = "zyr";
    ctx.csp = "default-src 'self'";
    ctx.access_check = [](const AccessRequest& r) -> std::optional<AccessGrant> {
      if (!r.origin.local) return std::nullopt;
      return AccessGrant{};
    };
    ctx.assets = [](const std::string& path) -> std::optional<Asset> {
      if (path == "/index.html") return Asset{{'<', 'p', '>'}, "text/html"};
      if (path == "/app.js") return Asset{{'1', ';'}, "text/javascript"};
      return std::nullopt;
    };
    auto built = b.build(std::move(ctx));
    EXPECT_TRUE(built) << (built ? "" : built.error());
    if (built) app = *built;
  }
  ~Fixture() { engine->stop(); }

  std::unique_ptr<HostedView> view(ViewConfig config) {
    config.on_page_load = [this](const PageLoadEvent& e) {
      loads.push_back(std::to_string(int(e.kind)) + " " + e.url);
    };
    auto v = engine->create_view(config);
    EXPECT_TRUE(v) << (v ? "" : v.error());
    return v ? std::move(*v) : nullptr;
  }
  std::unique_ptr<HostedView> program_view() {
    ViewConfig config;
    config.label = "main";
    config.window_label = "main";
    config.url = WebviewUrl::app("index.html");
    return view(config);
  }
  std::string key() const { return nlohmann::json(app->call_key()).dump(); }
};

// A guest's view: no bridge, its own storage partition, loads to refused ports refused.
ViewConfig guest_config() {
  ViewConfig config;
  config.label = "guest-1";
  config.window_label = "main";
  config.url = WebviewUrl::external("https://example.com/");
  config.program_view = false;
  config.refuse_local_ports = true;
  config.data_directory = std::filesystem::path(L"C:\\data\\guests\\work");
  return config;
}

void send(FakeWebView& w, const std::string& source, const std::string& text, std::vector<std::wstring> files = {}) {
  w.on_message->Invoke(&w, make<MessageArgs>(source, text, std::move(files)).get());
}

// ---- tests --------------------------------------------------------------------------------------

TEST(WebView2Engine, EnvironmentCarriesTheProgramsSchemesAndFolder) {
  Fixture f;
  ASSERT_TRUE(f.app);
  EXPECT_TRUE(f.folder.ends_with(L"\\com.example.vorkel.webview2test\\WebView2")) << narrow(f.folder.c_str());
  LPWSTR target = nullptr;
  ASSERT_EQ(f.options->get_TargetCompatibleBrowserVersion(&target), S_OK);
  EXPECT_NE(take_string(target).find(L'.'), std::wstring::npos);  // the SDK's runtime version
  LPWSTR arguments = nullptr;
  ASSERT_EQ(f.options->get_AdditionalBrowserArguments(&arguments), S_OK);
  EXPECT_EQ(arguments, nullptr);
  auto options4 = f.options.as<ICoreWebView2EnvironmentOptions4>(IID_ICoreWebView2EnvironmentOptions4);
  ASSERT_TRUE(options4);
  UINT32 count = 0;
  ICoreWebView2CustomSchemeRegistration** schemes = nullptr;
  ASSERT_EQ(options4->GetCustomSchemeRegistrations(&count, &schemes), S_OK);
  std::vector<std::string> names;
  for (UINT32 i = 0; i < count; ++i) {
    LPWSTR name = nullptr;
    BOOL secure = FALSE, authority = FALSE;
    schemes[i]->get_SchemeName(&name);
    schemes[i]->get_TreatAsSecure(&secure);
    schemes[i]->get_HasAuthorityComponent(&authority);
    names.push_back(narrow(take_string(name).c_str()));
    EXPECT_TRUE(secure && authority) << names.back();
    UINT32 n = 0;
    LPWSTR* origins = nullptr;
    schemes[i]->GetAllowedOrigins(&n, &origins);
    std::vector<std::string> allowed;
    for (UINT32 j = 0; j < n; ++j) allowed.push_back(narrow(take_string(origins[j]).c_str()));
    ::CoTaskMemFree(origins);
    EXPECT_EQ(allowed, (std::vector<std::string>{"zyr://localhost", "zyr-tray://localhost"}));
    schemes[i]->Release();
  }
  ::CoTaskMemFree(schemes);
  EXPECT_EQ(names, (std::vector<std::string>{"zyr", "zyr-tray"}));
}

TEST(WebView2Engine, ViewWaitsForItsControllerAndIgnoresItOnceClosed) {
  Fixture f;
  ASSERT_TRUE(f.app);
  auto v = f.program_view();
  ASSERT_TRUE(v);
  // Before the controller: calls wait, in order, behind the first load.
  EXPECT_TRUE(v->eval("one()"));
  EXPECT_TRUE(v->navigate("zyr://localhost/other.html"));
  EXPECT_TRUE(v->eval("two()"));
  EXPECT_EQ(*v->url(), "zyr://localhost/other.html");
  v->place(RECT{0, 0, 300, 200});
  auto w = f.env->finish();
  EXPECT_EQ(w->navigations, (std::vector<std::string>{"zyr://localhost/index.html", "zyr://localhost/other.html"}));
  EXPECT_EQ(w->scripts, (std::vector<std::string>{"one()", "two()"}));
  EXPECT_EQ(f.env->controllers[0]->bounds.right, 300);
  // The glue, on WebView2's channel, before any page script; the app's schemes served by the engine.
  ASSERT_EQ(w->document_scripts.size(), 1u);
  EXPECT_NE(w->document_scripts[0].find("window.chrome && window.chrome.webview"), std::string::npos);
  EXPECT_NE(w->document_scripts[0].find("var key = top ? null : " + f.key() + ";"), std::string::npos);
  EXPECT_EQ(w->filters, (std::vector<std::string>{"zyr://*", "zyr-tray://*"}));

  // Closed while its controller is being made: the late controller is closed, nothing else happens.
  auto late = f.program_view();
  late->close();
  EXPECT_FALSE(late->eval("x()"));
  auto late_webview = f.env->finish();
  EXPECT_TRUE(f.env->controllers[1]->closed);
  EXPECT_TRUE(late_webview->navigations.empty());
  EXPECT_FALSE(late_webview->on_message);
}

TEST(WebView2Engine, NavigationsAskTheProgramAndPageLoadsAreReported) {
  Fixture f;
  ASSERT_TRUE(f.app);
  std::vector<std::string> asked;
  ViewConfig config;
  config.label = "main";
  config.window_label = "main";
  config.url = WebviewUrl::app("index.html");
  config.on_navigation = [&](const std::string& url) {
    asked.push_back(url);
    if (url.starts_with("vorkel-tray://")) return false;  // an action link: taken, not loaded
    if (url == "https://throws.example/") throw std::runtime_error("boom");
    return true;
  };
  auto v = f.view(config);
  auto w = f.env->finish();
  for (const char* url : {"vorkel-tray://action/quit", "https://throws.example/", "zyr://localhost/next.html"}) {
    auto nav = make<NavigationArgs>(url);
    w->on_navigation->Invoke(w.get(), nav.get());
    EXPECT_EQ(nav->cancelled, std::string(url) != "zyr://localhost/next.html") << url;
  }
  EXPECT_EQ(asked.size(), 3u);
  w->source = L"zyr://localhost/next.html";
  w->on_content_loading->Invoke(w.get(), nullptr);
  w->on_navigation_completed->Invoke(w.get(), nullptr);
  // Only the navigation that went on starts a load; the new document commits, then finishes.
  EXPECT_EQ(f.loads, (std::vector<std::string>{"0 zyr://localhost/next.html", "1 zyr://localhost/next.html",
                                               "2 zyr://localhost/next.html"}));
  // Pages open no windows and are granted nothing.
  auto window = make<NewWindowArgs>();
  w->on_new_window->Invoke(w.get(), window.get());
  EXPECT_TRUE(window->handled);
  auto permission = make<PermissionArgs>();
  w->on_permission->Invoke(w.get(), permission.get());
  EXPECT_EQ(permission->state, COREWEBVIEW2_PERMISSION_STATE_DENY);
}

TEST(WebView2Engine, PageCallsReachTheDispatcherInOrderAndEachAnswerFindsItsCall) {
  Fixture f;
  ASSERT_TRUE(f.app);
  auto v = f.program_view();
  auto w = f.env->finish();
  ASSERT_TRUE(w->on_message);
  const std::string page = "zyr://localhost/index.html";
  send(*w.get(), page, "1:{\"k\":" + f.key() + ",\"c\":\"first\",\"f\":\"top-document-0001\",\"a\":{\"n\":1}}");
  send(*w.get(), page, "2:{\"k\":" + f.key() + ",\"c\":\"second\",\"f\":\"top-document-0001\",\"b\":[1,2]}");
  send(*w.get(), page, "3:{\"k\":" + f.key() + ",\"c\":\"third\",\"f\":\"top-document-0001\"}");
  ASSERT_TRUE(vk::testing::pump_until("the third call", [&] { return f.calls.size() == 3; }));
  EXPECT_EQ(f.calls[0].call.command, "first");
  EXPECT_EQ(f.calls[0].call.json, "{\"n\":1}");
  EXPECT_EQ(f.calls[1].call.bytes, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(f.calls[2].call.command, "third");
  EXPECT_EQ(f.calls[0].call.webview_label, "main");
  EXPECT_TRUE(f.calls[0].call.origin.local);

  // Answers as they come, from any thread; each carries its call's number.
  f.calls[1].responder.reject("nope");
  std::thread([&] { f.calls[0].responder.resolve("{\"z\":1,\"a\":2}"); }).join();
  ASSERT_TRUE(vk::testing::pump_until("the second answer", [&] { return w->posted.size() == 2; }));
  EXPECT_EQ(w->posted,
            (std::vector<std::string>{"2:{\"e\":\"nope\",\"ok\":false}", "1:{\"ok\":true,\"v\":{\"z\":1,\"a\":2}}"}));

  // A new document: the call of the page that went away is never answered to its successor, and a
  // call it sent that was still being read never reaches the dispatcher.
  send(*w.get(), page, "4:{\"k\":" + f.key() + ",\"c\":\"fourth\",\"f\":\"top-document-0001\"}");
  w->on_content_loading->Invoke(w.get(), nullptr);
  f.calls[2].responder.resolve("null");
  send(*w.get(), page, "1:{\"k\":" + f.key() + ",\"c\":\"fifth\",\"f\":\"top-document-0001\"}");
  ASSERT_TRUE(vk::testing::pump_until("the fourth call", [&] { return f.calls.size() == 4; }));
  EXPECT_EQ(f.calls[3].call.command, "fifth");
  EXPECT_EQ(w->posted.size(), 2u);

  // A frame's document goes while the top page stays: its call waiting to be dispatched never is, its
  // call waiting for an answer is never answered, and the top document's calls go on.
  const auto call = [&](int id, const std::string& command, const std::string& document) {
    return std::to_string(id) + ":{\"k\":" + f.key() + ",\"c\":\"" + command + "\",\"f\":\"" + document + "\"}";
  };
  w->posted.clear();
  send(*w.get(), page, call(1, "asked", "frame-document-01"));
  ASSERT_TRUE(vk::testing::pump_until("the frame's call", [&] { return f.calls.size() == 5; }));
  send(*w.get(), page, call(2, "waiting", "frame-document-01"));
  send(*w.get(), page, call(3, "plugin:document|gone", "frame-document-01"));
  send(*w.get(), page, call(4, "top", "top-document-0001"));
  ASSERT_TRUE(vk::testing::pump_until("the top document's call", [&] { return f.calls.size() == 6; }));
  EXPECT_EQ(f.calls[5].call.command, "top");
  f.calls[4].responder.resolve("\"saved\"");
  f.calls[5].responder.resolve("1");
  ASSERT_TRUE(vk::testing::pump_until("the top document's answer", [&] { return !w->posted.empty(); }));
  EXPECT_EQ(w->posted, std::vector<std::string>{"4:{\"ok\":true,\"v\":1}"});
}

// The glue posts large calls to the program's scheme: their bodies are read off the main thread, checked
// as the channel's messages are, and answered by the request's response; a keyless one is read no
// further than its head.
TEST(WebView2Engine, LargeCallsComeAsRequestBodiesReadOffTheMainThread) {
  Fixture f;
  ASSERT_TRUE(f.app);
  auto v = f.program_view();
  auto w = f.env->finish();
  ASSERT_TRUE(w->on_resource);
  ASSERT_FALSE(w->document_scripts.empty());
  EXPECT_NE(w->document_scripts[0].find("\"zyr://localhost/__zyr_call\""), std::string::npos);
  w->source = L"zyr://localhost/index.html";
  const std::string pad(3 << 20, 'x');
  auto content = make<Content>("{\"k\":" + f.key() + ",\"c\":\"first\",\"f\":\"top-document-0001\",\"a\":{\"s\":\"" + pad + "\"}}");
  auto call = make<ResourceArgs>("zyr://localhost/__zyr_call", "POST", content);
  w->on_resource->Invoke(w.get(), call.get());
  ASSERT_TRUE(vk::testing::pump_until("the call", [&] { return f.calls.size() == 1; }));
  EXPECT_EQ(f.calls[0].call.command, "first");
  EXPECT_EQ(f.calls[0].call.json, "{\"s\":\"" + pad + "\"}");
  EXPECT_TRUE(f.calls[0].call.origin.local);
  EXPECT_EQ(content->read_by_maker, 0u);
  EXPECT_GT(content->read_elsewhere, pad.size());
  EXPECT_EQ(call->deferral->completed, 0);  // answered only when the program answers
  std::thread([&] { f.calls[0].responder.resolve("{\"z\":1}"); }).join();
  ASSERT_TRUE(vk::testing::pump_until("the answer", [&] { return call->deferral->completed == 1; }));
  ASSERT_TRUE(call->response);
  EXPECT_EQ(call->response->status, 200);
  EXPECT_EQ(call->response->body, "{\"ok\":true,\"v\":{\"z\":1}}");

  // Refused by the head as on the channel: no key, or a document the glue would not name.
  const struct {
    const char* name;
    std::string head, answer;
  } refusals[] = {
      {"no key", "{\"k\":\"guess\",\"c\":\"first\",\"f\":\"top-document-0001\"",
       "{\"e\":\"Invalid call key for command first\",\"ok\":false}"},
      {"a forged document", "{\"k\":" + f.key() + ",\"c\":\"first\",\"f\":\"../main/0000000001\"",
       "{\"e\":\"malformed message on the command channel\",\"ok\":false}"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto refused_content = make<Content>(r.head + ",\"a\":{\"s\":\"" + pad + "\"}}");
    auto refused = make<ResourceArgs>("zyr://localhost/__zyr_call", "POST", refused_content);
    w->on_resource->Invoke(w.get(), refused.get());
    ASSERT_TRUE(vk::testing::pump_until("the refusal", [&] { return refused->deferral->completed == 1; }));
    ASSERT_TRUE(refused->response);
    EXPECT_EQ(refused->response->body, r.answer);
    EXPECT_LE(refused_content->read_elsewhere, kMessageHeadBytes);
    EXPECT_EQ(f.calls.size(), 1u);
  }

  // A runtime whose content is bound to the main thread's apartment: read through a proxy, whose reads
  // the main thread's loop carries out (the copy stays there).
  auto bound = make<Content>("{\"k\":" + f.key() + ",\"c\":\"second\",\"f\":\"top-document-0001\",\"a\":{\"s\":\"" + pad + "\"}}", false);
  auto second = make<ResourceArgs>("zyr://localhost/__zyr_call", "POST", bound);
  w->on_resource->Invoke(w.get(), second.get());
  ASSERT_TRUE(vk::testing::pump_until("the call read through a proxy", [&] { return f.calls.size() == 2; }));
  EXPECT_EQ(f.calls[1].call.command, "second");
  EXPECT_GT(bound->read_by_maker, pad.size());

  // In pieces, as the glue sends them, each named by its request's query: a piece is answered once
  // read, the last one by the call.
  const std::string message = "{\"k\":" + f.key() + ",\"c\":\"pieces\",\"f\":\"top-document-0001\",\"a\":{\"s\":\"" + pad + "\"}}";
  const auto piece = [&](const std::string& query, std::string text) {
    auto args = make<ResourceArgs>("zyr://localhost/__zyr_call?" + query, "POST", make<Content>(std::move(text)));
    w->on_resource->Invoke(w.get(), args.get());
    return args;
  };
  const std::string transfer = "&t=" + std::string(32, 'b') + "&f=top-document-0001";
  auto first = piece("p=0" + transfer, message.substr(0, message.size() / 2));
  ASSERT_TRUE(vk::testing::pump_until("the first piece's answer", [&] { return first->deferral->completed == 1; }));
  ASSERT_TRUE(first->response);
  EXPECT_EQ(first->response->body, "{\"ok\":true,\"v\":null}");
  auto last = piece("p=1" + transfer + "&end=1", message.substr(message.size() / 2));
  ASSERT_TRUE(vk::testing::pump_until("the joined call", [&] { return f.calls.size() == 3; }));
  EXPECT_EQ(f.calls[2].call.command, "pieces");
  EXPECT_EQ(f.calls[2].call.json, "{\"s\":\"" + pad + "\"}");
  EXPECT_EQ(last->deferral->completed, 0);  // answered by the call
  auto unknown = piece("p=1&t=" + std::string(32, 'c') + "&f=top-document-0001", "x");
  ASSERT_TRUE(vk::testing::pump_until("the stray piece's refusal", [&] { return unknown->deferral->completed == 1; }));
  ASSERT_TRUE(unknown->response);
  EXPECT_EQ(unknown->response->body, reply_envelope(false, page_piece_unknown_text()));

  // A guest's view posting there is left to the engine, which loads nothing.
  auto g = f.view(guest_config());
  auto gw = f.env->finish();
  auto guest = make<ResourceArgs>("zyr://localhost/__zyr_call", "POST", make<Content>("{}"));
  gw->on_resource->Invoke(gw.get(), guest.get());
  EXPECT_EQ(guest->deferral->completed, 0);
  EXPECT_FALSE(guest->response);
}

TEST(WebView2Engine, MessagesTheGlueDidNotSendAreRefused) {
  Fixture f;
  ASSERT_TRUE(f.app);
  auto v = f.program_view();
  auto w = f.env->finish();
  const std::string page = "zyr://localhost/index.html";
  const std::string key = f.key();
  const struct {
    const char* name;
    std::string source, text, answer;
  } cases[] = {
      {"a remote page", "https://example.com/", "7:{\"k\":" + key + ",\"c\":\"first\",\"f\":\"top-document-0001\"}",
       "7:{\"e\":\"Command first not allowed by ACL\",\"ok\":false}"},
      {"a data: page the program did not load", "data:text/html,x", "7:{\"k\":" + key + ",\"c\":\"first\",\"f\":\"top-document-0001\"}",
       "7:{\"e\":\"Command first not allowed by ACL\",\"ok\":false}"},
      {"a frame without the key", page, "7:{\"k\":\"guess\",\"c\":\"first\",\"f\":\"top-document-0001\"}",
       "7:{\"e\":\"Invalid call key for command first\",\"ok\":false}"},
      // Refused by its head, before it is read.
      {"a message without the key first", page, "7:{\"c\":\"first\",\"k\":" + key + "}",
       "7:{\"e\":\"malformed message on the command channel\",\"ok\":false}"},
      {"no key, not JSON", page, "7:{{{{", "7:{\"e\":\"malformed message on the command channel\",\"ok\":false}"},
      {"the key, then not JSON", page,
       "7:{\"k\":" + key + ",\"c\":", "7:{\"e\":\"malformed message on the command channel\",\"ok\":false}"},
      {"no number", page, "{\"k\":" + key + ",\"c\":\"first\",\"f\":\"top-document-0001\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w->posted.clear();
    send(*w.get(), c.source, c.text);
    // A message without a number is dropped at once; the others are answered through the main queue.
    if (!c.answer.empty()) EXPECT_TRUE(vk::testing::pump_until("the refusal's answer", [&] { return !w->posted.empty(); }));
    EXPECT_TRUE(f.calls.empty());
    EXPECT_EQ(w->posted, c.answer.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.answer});
  }
}

TEST(WebView2Engine, GuestLoadsToRefusedPortsAreRefusedOnEveryLoopbackSpelling) {
  Fixture f;
  ASSERT_TRUE(f.app);
  std::vector<std::string> asked;
  ViewConfig config = guest_config();
  config.on_navigation = [&](const std::string& url) {
    asked.push_back(url);
    return true;
  };
  auto v = f.view(config);
  // Its own profile, named after its folder.
  ASSERT_EQ(f.env->asked.size(), 1u);
  EXPECT_EQ(f.env->asked[0].profile, profile_name(*config.data_directory));
  EXPECT_NE(profile_name(L"C:\\data\\guests\\work"), profile_name(L"C:\\data\\guests\\home"));
  auto w = f.env->finish();
  // Nothing is refused before the program names the port; the refusal is answered once it holds.
  auto before = make<ResourceArgs>("http://127.0.0.1:4100/");
  w->on_resource->Invoke(w.get(), before.get());
  EXPECT_FALSE(before->response);
  bool answered = false;
  f.engine->refuse_local_port(4100, [&](vk::Result<void> r) { answered = r.ok(); });
  EXPECT_TRUE(answered);
  // No bridge; every load goes past the filter, workers' too; no developer tools.
  EXPECT_TRUE(w->document_scripts.empty());
  EXPECT_FALSE(w->on_message);
  EXPECT_EQ(w->filters, std::vector<std::string>{"* from every source"});
  EXPECT_EQ(w->log, (std::vector<std::string>{"get_CoreWebView2", "get_CoreWebView2", "get_Settings",
                                              "put_AreDevToolsEnabled 0"}));

  const struct {
    const char* url;
    bool refused;
  } loads[] = {
      {"http://127.0.0.1:4100/", true},
      {"http://localhost:4100/x", true},
      {"http://[::1]:4100/", true},
      {"http://127.1:4100/", true},
      {"http://0x7f.1:4100/", true},
      {"http://2130706433:4100/", true},
      {"http://[::ffff:127.0.0.1]:4100/", true},
      {"http://a.localhost:4100/", true},
      {"http://localhost.:4100/", true},
      {"http://u:p@127.0.0.1:4100/", true},
      {"http://0.0.0.0:4100/", true},
      {"http://LOCALHOST:4100/", true},
      {"http://127.0.0.1:4101/", false},
      {"https://example.com:4100/", false},
  };
  for (const auto& l : loads) {
    SCOPED_TRACE(l.url);
    auto res = make<ResourceArgs>(l.url);
    w->on_resource->Invoke(w.get(), res.get());
    EXPECT_EQ(res->response ? res->response->status : 0, l.refused ? 403 : 0);
    auto nav = make<NavigationArgs>(l.url);
    w->on_navigation->Invoke(w.get(), nav.get());
    EXPECT_EQ(nav->cancelled, l.refused);
    auto frame = make<NavigationArgs>(l.url);
    w->on_frame_navigation->Invoke(w.get(), frame.get());
    EXPECT_EQ(frame->cancelled, l.refused);
  }
  // Only allowed top-level loads reach the program's handler, and start a page load.
  EXPECT_EQ(asked, (std::vector<std::string>{"http://127.0.0.1:4101/", "https://example.com:4100/"}));
  EXPECT_EQ(f.loads, (std::vector<std::string>{"0 http://127.0.0.1:4101/", "0 https://example.com:4100/"}));
  // A port refused later holds at once.
  f.engine->refuse_local_port(4101, [](vk::Result<void>) {});
  auto later = make<ResourceArgs>("http://127.0.0.1:4101/");
  w->on_resource->Invoke(w.get(), later.get());
  ASSERT_TRUE(later->response);
  EXPECT_EQ(later->response->status, 403);
}

// A runtime older than ICoreWebView2_22 cannot name a worker's requests: its filter takes what it can.
TEST(WebView2Engine, GuestsFilterWorkersLoadsWhereTheRuntimeNamesThem) {
  const struct {
    int level;
    std::vector<std::string> filters;
  } cases[] = {{22, {"* from every source"}}, {21, {"*"}}, {4, {"*"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    Fixture f;
    ASSERT_TRUE(f.app);
    auto v = f.view(guest_config());
    auto w = f.env->finish(c.level);
    EXPECT_EQ(w->filters, c.filters);
  }
}

// No page hands a URL of another scheme to another program; guests take no files dropped from outside.
TEST(WebView2Engine, NoPageLaunchesOtherSchemesAndGuestsTakeNoDrops) {
  for (const bool guest : {false, true}) {
    SCOPED_TRACE(guest ? "guest" : "program view");
    Fixture f;
    ASSERT_TRUE(f.app);
    auto v = guest ? f.view(guest_config()) : f.program_view();
    auto w = f.env->finish();
    ASSERT_TRUE(w->on_launch);
    auto launch = make<LaunchArgs>();
    w->on_launch->Invoke(w.get(), launch.get());
    EXPECT_TRUE(launch->cancelled);
    EXPECT_EQ(f.env->controllers[0]->external_drop, guest ? std::optional<bool>(false) : std::nullopt);
  }
}

TEST(WebView2Engine, ProgramSchemesAreAnsweredWithTheCspOnDocuments) {
  Fixture f;
  ASSERT_TRUE(f.app);
  auto v = f.program_view();
  auto w = f.env->finish();
  const struct {
    const char* url;
    int status;
    std::string headers, body;
  } cases[] = {
      {"zyr://localhost/index.html", 200, "Content-Type: text/html\r\nContent-Security-Policy: default-src 'self'\r\n",
       "<p>"},
      {"zyr://localhost/app.js?v=2#x", 200, "Content-Type: text/javascript\r\n", "1;"},
      {"zyr://localhost/missing.css", 404, "Content-Type: text/plain\r\n", "not found"},
      {"zyr-tray://localhost/?lang=de", 200, "Content-Type: text/html\r\n", "tray"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto res = make<ResourceArgs>(c.url);
    w->on_resource->Invoke(w.get(), res.get());
    ASSERT_TRUE(res->response);
    EXPECT_EQ(res->response->status, c.status);
    EXPECT_EQ(res->response->headers, c.headers);
    EXPECT_EQ(res->response->body, c.body);
  }
  EXPECT_EQ(f.scheme_requests, std::vector<std::string>{"GET zyr-tray://localhost/?lang=de"});
  // Other loads are the engine's own.
  auto other = make<ResourceArgs>("https://example.com/");
  w->on_resource->Invoke(w.get(), other.get());
  EXPECT_FALSE(other->response);
}

TEST(WebView2Engine, DownloadsGoWhereTheProgramSays) {
  Fixture f;
  ASSERT_TRUE(f.app);
  auto v = f.program_view();
  auto w = f.env->finish();
  const struct {
    std::wstring engine_path;
    std::string name;
    std::wstring result;  // empty: cancelled
  } cases[] = {
      {L"C:\\Users\\me\\Downloads\\report (1).pdf", "report (1).pdf", L"C:\\reserved\\report (1).pdf"},
      {L"C:\\Users\\me\\Downloads\\\u00fcber.txt",
       "\xC3\xBC"
       "ber.txt",
       L"C:\\reserved\\\u00fcber.txt"},
      {L"C:\\Users\\me\\Downloads\\bad.exe", "bad.exe", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = make<DownloadArgs>(c.engine_path);
    w->on_download->Invoke(w.get(), args.get());
    EXPECT_EQ(f.downloads.back(), c.name);
    EXPECT_EQ(args->cancelled, c.result.empty());
    if (!c.result.empty()) {
      EXPECT_EQ(args->path, c.result);
      EXPECT_TRUE(args->handled);
    }
  }
}

TEST(WebView2Engine, FilesDroppedOnAProgramPageReachItsWindowAsPaths) {
  if (!vk::testing::windows_can_be_made()) GTEST_SKIP() << "no windows can be made here (no display)";
  Fixture f;
  ASSERT_TRUE(f.app);
  WindowConfig config;
  config.label = "main";
  config.url = WebviewUrl::app("index.html");
  ASSERT_TRUE(f.app->create_window(config));
  auto w = f.env->finish();
  const std::string page = "zyr://localhost/index.html";
  const std::string key = f.key();
  const std::vector<std::wstring> files = {L"C:\\in\\a.txt", L"C:\\in\\\u00fc.png"};
  send(*w.get(), page, "drop:{\"k\":" + key + ",\"x\":150,\"y\":60.5}", files);
  ASSERT_EQ(f.window_events.size(), 1u);
  EXPECT_EQ(f.window_events[0].kind, WindowEvent::Kind::DragDrop);
  EXPECT_EQ(f.window_events[0].paths, (std::vector<std::filesystem::path>{files[0], files[1]}));
  EXPECT_EQ(f.window_events[0].point.x, 150);
  EXPECT_EQ(f.window_events[0].point.y, 60.5);
  send(*w.get(), page, "leave:{\"k\":" + key + "}");
  ASSERT_EQ(f.window_events.size(), 2u);
  EXPECT_EQ(f.window_events[1].kind, WindowEvent::Kind::DragLeave);
  // Not the glue's, or nothing dropped: no event.
  send(*w.get(), page, "drop:{\"k\":\"guess\",\"x\":1,\"y\":1}", files);
  send(*w.get(), page, "leave:{\"x\":1,\"k\":" + key + "}");
  send(*w.get(), page, "drop:{\"k\":" + key + ",\"x\":1,\"y\":1}");
  EXPECT_EQ(f.window_events.size(), 2u);
  EXPECT_TRUE(f.calls.empty());
}

// A view the engine could not make says why to every later call, and never loads; before its controller
// it takes a bounded number of calls.
TEST(WebView2Engine, AViewWhoseEngineFailedSaysSoToEveryLaterCall) {
  const struct {
    const char* name;
    HRESULT made;
    std::string refuse;  // the hook the core web view refuses
    std::string reason;
  } cases[] = {
      {"no controller", E_ACCESSDENIED, "", "(0x80070005)"},
      {"no page messages", S_OK, "WebMessageReceived", "page messages"},
      {"no glue", S_OK, "DocumentScript", "the page glue"},
      {"no navigation hook", S_OK, "NavigationStarting", "navigations"},
      {"no download hook", S_OK, "DownloadStarting", "downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.app);
    auto v = f.program_view();
    EXPECT_TRUE(v->eval("early()"));
    auto webview = make<FakeWebView>();
    webview->refuse = c.refuse;
    auto controller = make<FakeController>(webview);
    f.env->asked.front().done->Invoke(c.made, SUCCEEDED(c.made) ? controller.get() : nullptr);
    EXPECT_TRUE(webview->navigations.empty());
    EXPECT_TRUE(webview->scripts.empty());
    if (SUCCEEDED(c.made)) EXPECT_TRUE(controller->closed);
    const vk::Result<void> calls[] = {v->eval("late()"), v->navigate("zyr://localhost/x.html"), v->reload(),
                                      v->set_devtools_enabled(false)};
    for (const auto& r : calls) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find("the web view main could not be made: "), std::string::npos) << r.error();
      EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
    }
    EXPECT_FALSE(v->url());
  }

  Fixture f;
  ASSERT_TRUE(f.app);
  auto v = f.program_view();
  for (std::size_t i = 0; i < kMaxWaitingCalls; ++i) ASSERT_TRUE(v->eval("n()"));
  auto refused = v->eval("one_more()");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the web view main is still being made and already holds " +
                                 std::to_string(kMaxWaitingCalls) + " calls; try again once it has loaded");
  auto w = f.env->finish();
  EXPECT_EQ(w->scripts.size(), kMaxWaitingCalls);
  EXPECT_TRUE(v->eval("now()"));
}

// The program's tuning of its main view, as it runs: right after the window is made, before the
// controller exists.
TEST(WebView2Engine, TuningTheMainViewFollowsItsFailureRules) {
  const struct {
    const char* name;
    HRESULT settings, devtools;
    std::vector<std::string> calls;
  } cases[] = {
      {"all succeed",
       S_OK,
       S_OK,
       {"get_CoreWebView2", "get_Settings", "put_AreDevToolsEnabled 0", "put_AreDefaultContextMenusEnabled 0"}},
      {"no settings: nothing more", E_FAIL, S_OK, {"get_CoreWebView2", "get_Settings"}},
      {"developer tools refused: the context menu still",
       S_OK,
       E_ACCESSDENIED,
       {"get_CoreWebView2", "get_Settings", "put_AreDevToolsEnabled 0", "put_AreDefaultContextMenusEnabled 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.app);
    auto v = f.program_view();
    (void)v->set_devtools_enabled(false);
    (void)v->set_default_context_menu_enabled(false);
    auto webview = make<FakeWebView>();
    webview->settings_result = c.settings;
    webview->settings->devtools_result = c.devtools;
    auto controller = make<FakeController>(webview);
    f.env->asked.front().done->Invoke(S_OK, controller.get());
    std::vector<std::string> calls(webview->log.begin() + 1, webview->log.end());  // after the engine's own
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
}  // namespace webshell::webview2
