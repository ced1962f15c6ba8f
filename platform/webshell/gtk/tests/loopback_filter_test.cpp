// The loopback rules in a real WebKit view (needs a display; scripts/test runs under Xvfb): every kind of
// load a page can start, on every loopback spelling, is refused for the blocked port and passes for another
// one.
#include "../loopback_filter.hpp"

#include <vk/testing/page_server.hpp>
#include <vk/testing/steps.hpp>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace webshell::gtk {
namespace {

using namespace std::chrono_literals;

// Runs the main loop until `done` holds or `limit` has passed.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  return done();
}

WebKitUserContentFilter* compile(const std::string& rules, const std::string& dir) {
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
  struct Out {
    WebKitUserContentFilter* filter = nullptr;
    std::string error;
    bool done = false;
  } out;
  GBytes* bytes = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(
      store, "loopback", bytes, nullptr,
      +[](GObject* src, GAsyncResult* r, gpointer p) {
        auto* o = static_cast<Out*>(p);
        GError* e = nullptr;
        o->filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(src), r, &e);
        if (e) o->error = e->message, g_error_free(e);
        o->done = true;
      },
      &out);
  g_bytes_unref(bytes);
  pump_until([&] { return out.done; });
  g_object_unref(store);
  EXPECT_EQ(out.error, "");
  return out.filter;
}

// Loads of every kind from the page: element, fetch and WebSocket, and a worker's fetch and WebSocket.
std::string loads_to(int port, const std::vector<std::string>& hosts) {
  std::string js =
      "(function(port,hosts){for(const h of hosts){const "
      "b='http://'+h+':'+port;"
      "const i=new Image();i.src=b+'/img?'+h;document.body.appendChild(i);"
      "const "
      "s=document.createElement('script');s.src=b+'/"
      "script?'+h;document.body.appendChild(s);"
      "const "
      "l=document.createElement('link');l.rel='stylesheet';l.href=b+'/css?'+h;"
      "document.head.appendChild(l);"
      "fetch(b+'/fetch?'+h,{mode:'no-cors'}).catch(function(){});"
      "try{new WebSocket('ws://'+h+':'+port+'/ws?'+h)}catch(e){}"
      "new Worker(URL.createObjectURL(new "
      "Blob([\"fetch('\"+b+\"/wfetch?\"+h+\"',{mode:'no-cors'})"
      ".catch(function(){});try{new "
      "WebSocket('ws://\"+h+\":\"+port+\"/wws?\"+h+\"')}catch(e){}\"])));"
      "}})(" +
      std::to_string(port) + ",[";
  for (const auto& h : hosts) js += "'" + h + "',";
  return js + "]);";
}

TEST(LoopbackFilter, EveryKindOfLoadToTheBlockedPortIsRefusedOnEverySpelling) {
  if (vk::testing::env_or("DISPLAY").empty()) GTEST_SKIP() << "no X display; scripts/test runs these under Xvfb";
  gtk_init(nullptr, nullptr);
  vk::testing::ScratchDir scratch;
  vk::testing::PageServer blocked, open;
  // Spellings the test's servers answer on (127.0.0.1), and ones that only the rules can show.
  const std::vector<std::string> reaching = {"127.0.0.1",  "localhost",          "127.1",       "0x7f.0.0.1",
                                             "2130706433", "[::ffff:127.0.0.1]", "a.localhost", "localhost."};
  std::vector<std::string> all = reaching;
  all.insert(all.end(), {"u:p@127.0.0.1", "0.0.0.0", "[::1]", "[::]", "[::ffff:0.0.0.0]", "127.200.3.4", "LOCALHOST"});

  WebKitUserContentFilter* filter =
      compile(loopback_port_rules(static_cast<std::uint16_t>(blocked.port())), (scratch.path() / "filters").string());
  ASSERT_NE(filter, nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_add_filter(ucm, filter);
  webkit_user_content_filter_unref(filter);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  // The blocked loads go first; the open port's loads are answered after them in the same task, so once they
  // have all arrived, the blocked ones were decided.
  const std::string html =
      "<!doctype html><body><script>" + loads_to(blocked.port(), all) + loads_to(open.port(), reaching) + "</script>";
  webkit_web_view_load_html(view, html.c_str(), (open.base() + "/page").c_str());

  const std::vector<std::string> kinds = {"img", "script", "css", "fetch", "ws", "wfetch", "wws"};
  auto arrived = [&](const std::string& target) {
    const auto seen = open.requests();
    return std::find(seen.begin(), seen.end(), target) != seen.end();
  };
  for (const auto& h : reaching)
    for (const auto& k : kinds)
      EXPECT_TRUE(pump_until([&] { return arrived("/" + k + "?" + h); })) << k << " to " << h << " never arrived";
  EXPECT_EQ(blocked.requests(), std::vector<std::string>{});
  gtk_widget_destroy(window);
}

// A view of its own web context (with storage, so service workers run) in a window of its own.
struct ContextView {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitWebView* view;
  ContextView(WebKitWebContext* context, LoopbackGuard& guard) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    guard.guard(ucm);
    view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
  }
  ~ContextView() { close(); }
  void close() {
    if (window) gtk_widget_destroy(window);
    window = nullptr;
  }
};

// The engine runs a context's service and shared workers under the content manager of the view made last
// before them, and keeps it after that view is gone: a port refused later is refused to them too.
TEST(LoopbackGuard, WorkersOfAViewNowGoneAreRefusedAPortRefusedAfterIt) {
  if (vk::testing::env_or("DISPLAY").empty()) GTEST_SKIP() << "no X display; scripts/test runs these under Xvfb";
  gtk_init(nullptr, nullptr);
  vk::testing::ScratchDir scratch;
  vk::testing::PageServer blocked, open;
  // Each worker loads the blocked port (WebSocket, fetch), then reports to the open one once both were
  // decided: the fetch has settled, and a later WebSocket has reached the open server.
  auto worker = [&](const std::string& kind) {
    const std::string ws = "new WebSocket('ws://127.0.0.1:";
    return "function go(t){" + ws + std::to_string(blocked.port()) + "/" + kind + "-ws'+t);" + ws +
           std::to_string(open.port()) + "/" + kind + "-ws-after'+t);fetch('" + blocked.base() + "/" + kind +
           "-fetch'+t,{mode:'no-cors'}).catch(function(){}).then(function(){fetch('" + open.base() + "/" + kind +
           "-done'+t)})}";
  };
  const std::string js = "Content-Type: text/javascript\r\n";
  open.respond("/sw.js", "200 OK", js, worker("sw") + "addEventListener('message',function(e){go(e.data)});");
  open.respond("/shared.js", "200 OK", js,
               worker("shared") + "onconnect=function(e){var p=e.ports[0];p.onmessage=function(m){go(m.data)};"
                                  "fetch('/connected')};");
  open.page("/page",
            "<!doctype html><script>var sh=new SharedWorker('/shared.js');sh.port.start();"
            "navigator.serviceWorker.register('/sw.js').then(function(){return navigator.serviceWorker.ready})"
            ".then(function(r){window.sw=r.active;fetch('/ready')});"
            "function go(t){sh.port.postMessage(t);sw.postMessage(t)}</script>");
  auto count = [&](const std::string& target) {
    const auto seen = open.requests();
    return std::count(seen.begin(), seen.end(), target);
  };

  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", (scratch.path() / "data").c_str(), "base-cache-directory",
                                      (scratch.path() / "cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  {
    LoopbackGuard guard;
    // The workers start under the first view's content manager; the second view joins them.
    ContextView first(context, guard);
    webkit_web_view_load_uri(first.view, (open.base() + "/page").c_str());
    ASSERT_TRUE(pump_until([&] { return count("/ready") == 1 && count("/connected") == 1; }));
    ContextView second(context, guard);
    webkit_web_view_load_uri(second.view, (open.base() + "/page").c_str());
    ASSERT_TRUE(pump_until([&] { return count("/ready") == 2 && count("/connected") == 2; }));
    first.close();

    std::optional<vk::Result<WebKitUserContentFilter*>> refused;
    guard.refuse(static_cast<std::uint16_t>(blocked.port()), [&](auto r) { refused = std::move(r); });
    ASSERT_TRUE(pump_until([&] { return refused.has_value(); }));
    ASSERT_TRUE(refused->ok()) << refused->error();

    webkit_web_view_evaluate_javascript(second.view, "go('?late')", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (const std::string kind : {"sw", "shared"})
      EXPECT_TRUE(pump_until([&] { return count("/" + kind + "-done?late") && count("/" + kind + "-ws-after?late"); }))
          << "the " << kind << " worker never reported";
    EXPECT_EQ(blocked.requests(), std::vector<std::string>{});
  }
  g_object_unref(context);
}

}  // namespace
}  // namespace webshell::gtk
