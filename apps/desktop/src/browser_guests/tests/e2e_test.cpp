// Guests in a real window (scripts/test runs ctest under Xvfb): the host program with the real command
// bodies on the GTK backend; the front-end's calls and event listeners run in `main`'s page and report
// to a page server, which also serves the guest pages; a second server stands for the local proxy and
// records whatever reaches it.
#include <gtest/gtest.h>

#include <vk/testing/child.hpp>
#include <vk/testing/desktop.hpp>
#include <vk/testing/page_server.hpp>
#include <vk/testing/steps.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vk::testing;

// Reports its bridge, its stored values, and stores its own; green, so a screenshot finds it.
const char* kGuestPage =
    "<!doctype html><style>html,body{margin:0;height:100%;background:#00c853}</style><body><script>"
    "var h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.zyr;"
    "var r={bridge:typeof window.__ZYR__,handler:!!h,stored:localStorage.getItem('k'),cookie:document.cookie};"
    "localStorage.setItem('k',location.search);document.cookie='c='+location.search.slice(1)+';path=/';"
    "fetch('/report?'+encodeURIComponent(JSON.stringify({tag:'guest'+location.search,v:r})));"
    "</script></body>";

const char* kAccountPage =
    "<!doctype html><style>html,body{margin:0;height:100%;background:#2962ff}</style><script>"
    "fetch('/report?'+encodeURIComponent(JSON.stringify({tag:'account'+location.pathname,"
    "v:{bridge:typeof window.__ZYR__}})));</script>";

class GuestsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (env_or("DISPLAY").empty()) return;
    home_ = new XdgHome("guests-e2e");
    site_ = new PageServer();
    proxy_ = new PageServer();
    site_->page("/guest.html", kGuestPage);
    site_->page("/usage", kAccountPage);
    site_->page("/top_up", kAccountPage);
    setenv("VK_E2E_ACCOUNT_ORIGIN", site_->base().c_str(), 1);
    fs::create_directories(downloads());
    setenv("XDG_DOWNLOAD_DIR", downloads().c_str(), 1);
    // The host's diagnostics go to a file the tests read (and the suite shows at its end).
    const int saved = ::dup(2);
    const int log = ::open(host_log().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(log, 2);
    ::close(log);
    host_ = new DesktopHost(env_or("VK_E2E_GUESTS_HOST"));
    ::dup2(saved, 2);
    ::close(saved);
    ready_ = !host_->wait_main_window().empty();
    // The front-end's side: every answer and event goes to the page server. Once: the page has loaded,
    // and listeners made twice would report every event twice.
    if (!ready_) return;
    in_main("window.__ZYR__.event.listen('zyr://browser-state-changed',function(e){"
            "report('state',e.payload)}).then(function(){"
            "return window.__ZYR__.event.listen('zyr://browser-open-requested',function(e){"
            "report('open',e.payload)})}).then(function(){report('listening',1)});");
    ready_ = site_->report("listening", 60s).has_value();
  }
  static void TearDownTestSuite() {
    delete host_;
    if (home_) std::fprintf(stderr, "the host's diagnostics:\n%s", read_file(host_log()).c_str());
    delete proxy_;
    delete site_;
    delete home_;
  }
  void SetUp() override {
    if (env_or("DISPLAY").empty()) GTEST_SKIP() << "no X display; scripts/test runs these under Xvfb";
    ASSERT_TRUE(ready_) << "the host did not come up with its main window and listeners";
  }

  static fs::path downloads() { return home_->path() / "Downloads"; }
  static std::string main_window() { return visible_window("^Vorkel$"); }
  static void eval(const std::string& label, const std::string& js) { EXPECT_TRUE(host_->eval(js, label)); }
  // Runs `body` in main's page with report(tag, value) at hand.
  static void in_main(const std::string& body) { eval("main", site_->reporting(body)); }
  // Invokes a command from main's page; answers {"ok":..., "v": result or error text}.
  static json invoke(const std::string& command, const json& args) {
    const std::string tag = "answer-" + std::to_string(++calls_);
    in_main("window.__ZYR__.invoke('" + command + "'," + args.dump() +
            ").then(function(v){report('" + tag + "',{ok:true,v:v===undefined?null:v})},"
            "function(e){report('" + tag + "',{ok:false,v:String(e)})});");
    auto r = site_->report(tag);
    return r ? (*r)["v"] : json{{"ok", false}, {"v", "no answer"}};
  }
  static std::string acquire(const std::string& workspace) {
    const json a = invoke("browser_acquire", {{"workspace", workspace}});
    EXPECT_TRUE(a["ok"].get<bool>()) << a.dump();
    return a["ok"].get<bool>() ? a["v"]["lease"].get<std::string>() : std::string();
  }
  static json attach(const std::string& lease, const std::string& url, const json& bounds) {
    return invoke("browser_attach", {{"leaseId", lease}, {"initialUrl", url}, {"bounds", bounds}});
  }
  static std::string colour(const std::string& shot, int x, int y) {
    auto [ox, oy] = window_origin(main_window());
    return screenshot(fs::path(env_or("VK_E2E_ARTIFACTS", "/tmp/guests-e2e")) / (shot + ".png"), ox + x, oy + y);
  }
  // Whether the colour at (x, y) of main becomes `want` (or, with `is` false, anything else): views
  // are placed and painted some frames after the command's answer.
  static bool turns(const std::string& shot, int x, int y, const std::string& want, bool is = true) {
    std::string seen;
    const bool ok = eventually([&] { return ((seen = colour(shot, x, y)) == want) == is; });
    if (!ok) ADD_FAILURE() << shot << " at " << x << "," << y << ": " << seen << (is ? ", not " : ", still ") << want;
    return ok;
  }
  // The next `zyr://browser-open-requested` payload.
  static std::optional<json> open_requested() {
    auto r = site_->report("open");
    return r ? std::optional<json>((*r)["v"]) : std::nullopt;
  }

  static fs::path host_log() { return home_->path() / "host-stderr.log"; }

  static inline XdgHome* home_ = nullptr;
  static inline PageServer* site_ = nullptr;
  static inline PageServer* proxy_ = nullptr;
  static inline DesktopHost* host_ = nullptr;
  static inline bool ready_ = false;
  static inline int calls_ = 0;
};

const json kNullAnswer = {{"ok", true}, {"v", nullptr}};

// A PNG of one opaque pixel.
const char kOnePixelPng[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01"
    "\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0"
    "\x1f\x00\x05\x00\x01\xff\x89\x99\x3d\x1d\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";

TEST_F(GuestsE2E, GuestShowsItsPageAtItsBoundsReportsLoadingAndHasNoBridge) {
  const std::string lease = acquire("w-show");
  const std::string url = site_->base() + "/guest.html?show";
  ASSERT_EQ(attach(lease, url, {{"x", 100}, {"y", 120}, {"width", 400}, {"height", 300}}), kNullAnswer);
  auto page = site_->report("guest?show");
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["v"]["bridge"], "undefined");
  EXPECT_EQ((*page)["v"]["handler"], false);
  const auto started = site_->report("state"), finished = site_->report("state");
  ASSERT_TRUE(started && finished);
  EXPECT_EQ((*started)["v"], json({{"lease", lease}, {"loading", true}, {"url", url}}));
  EXPECT_EQ((*finished)["v"], json({{"lease", lease}, {"loading", false}, {"url", url}}));

  turns("guest-shown", 100 + 5, 120 + 5, "#00c853");
  turns("guest-shown", 100 + 395, 120 + 295, "#00c853");
  EXPECT_NE(colour("guest-shown", 95, 115), "#00c853");
  EXPECT_NE(colour("guest-shown", 100 + 405, 120 + 305), "#00c853");

  // The array form moves it; hidden, it is gone from the screen.
  ASSERT_EQ(invoke("browser_set_bounds", {{"leaseId", lease}, {"bounds", {300, 200, 100, 80}}}), kNullAnswer);
  turns("guest-moved", 300 + 5, 200 + 5, "#00c853");
  turns("guest-moved", 100 + 5, 120 + 5, "#00c853", false);
  ASSERT_EQ(invoke("browser_set_visible", {{"leaseId", lease}, {"visible", false}}), kNullAnswer);
  turns("guest-hidden", 300 + 5, 200 + 5, "#00c853", false);
  ASSERT_EQ(invoke("browser_release", {{"leaseId", lease}}), kNullAnswer);
}

TEST_F(GuestsE2E, LinksRedirectsAndFramesToTheProxyAreRefused) {
  const std::string lease = acquire("w-guard");
  const std::string url = site_->base() + "/guest.html?guard";
  ASSERT_EQ(attach(lease, url, {{"x", 0}, {"y", 0}, {"width", 300}, {"height", 200}}), kNullAnswer);
  ASSERT_TRUE(site_->report("guest?guard"));
  // Published after the attach, as when the sidecar becomes ready later.
  host_->send({{"op", "publish_proxy"}, {"url", proxy_->base() + "/"}});
  ASSERT_TRUE(host_->expect("publish_proxy"));
  const std::string port = std::to_string(proxy_->port());
  const std::string label = "guest-" + lease;

  const std::string link = "http://localhost:" + port + "/api/secret";
  eval(label, "var a=document.createElement('a');a.href='" + link + "';document.body.appendChild(a);a.click();");
  auto refused = open_requested();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, json({{"lease", lease}, {"url", link}}));

  site_->redirect("/hop", "http://127.0.0.1:" + port + "/api/redirected");
  eval(label, "location.href='/hop';");
  refused = open_requested();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, json({{"lease", lease}, {"url", "http://127.0.0.1:" + port + "/api/redirected"}}));

  eval(label, "var f=document.createElement('iframe');f.src='http://[::1]:" + port +
                  "/api/framed';document.body.appendChild(f);");
  refused = open_requested();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, json({{"lease", lease}, {"url", "http://[::1]:" + port + "/api/framed"}}));

  // The guest stays on its page, and nothing reached the proxy.
  eval(label, "fetch('/report?'+encodeURIComponent(JSON.stringify({tag:'where',v:location.href})));");
  auto where = site_->report("where");
  ASSERT_TRUE(where);
  EXPECT_EQ((*where)["v"], url);
  EXPECT_TRUE(proxy_->requests().empty());
  EXPECT_EQ(invoke("browser_navigate", {{"leaseId", lease}, {"url", proxy_->base() + "/"}}),
            json({{"ok", false}, {"v", "desktop browser: navigation to local host is blocked"}}));
  ASSERT_EQ(invoke("browser_release", {{"leaseId", lease}}), kNullAnswer);
}

// Sub-resources carry no Origin the proxy could refuse: the views themselves must not send them. main's
// own loads are just as cross-site and Origin-less, and must still pass: the program's own proxy stands
// in front of a sidecar stand-in that records what reaches it.
TEST_F(GuestsE2E, GuestAndAccountPagesNeverReachTheProxyWhileMainsOwnLoadsAndOAuthCallbacksPass) {
  const std::string secret(43, 'k');
  PageServer sidecar;
  const std::string js = "Content-Type: text/javascript\r\n";
  sidecar.respond("/plugins/p/main.js", "200 OK", js, "window.vkPlugin='ran';");
  sidecar.respond("/plugins/p/style.css", "200 OK", "Content-Type: text/css\r\n", "#vk-styled{width:37px}");
  sidecar.respond("/plugins/p/icon.png", "200 OK", "Content-Type: image/png\r\n", std::string(kOnePixelPng, sizeof kOnePixelPng - 1));
  sidecar.respond("/api/echo", "200 OK", "Content-Type: application/json\r\n", R"({"echo":"sidecar"})");
  sidecar.websocket_echo("/api/ws");
  sidecar.page("/oauth/callback", "signed in");
  sidecar.page("/mcp/oauth/callback", "signed in");

  // The proxy starts once the guest is attached, as when the sidecar is ready later.
  const std::string lease = acquire("w-loads");
  ASSERT_EQ(attach(lease, site_->base() + "/guest.html?loads", {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}}),
            kNullAnswer);
  ASSERT_TRUE(site_->report("guest?loads"));
  host_->send({{"op", "start_proxy"}, {"upstream", sidecar.base() + "/"}, {"secret", secret}});
  const auto started = host_->expect("start_proxy");
  ASSERT_TRUE(started);
  std::string proxy = (*started)["url"];
  proxy.pop_back();  // "http://127.0.0.1:<port>"
  const std::string port = proxy.substr(proxy.rfind(':') + 1);
  ASSERT_EQ(invoke("platform_open", {{"page", "usage"}, {"bounds", {{"x", 60}, {"y", 0}, {"width", 50}, {"height", 50}}}}),
            kNullAnswer);
  ASSERT_TRUE(site_->report("account/usage"));

  const std::vector<std::string> kinds = {"img", "script", "css", "fetch"};
  const std::string site_ws = "ws://127.0.0.1:" + std::to_string(site_->port());
  auto seen = [](const PageServer& server, const std::string& target) {
    const auto r = server.requests();
    return std::find(r.begin(), r.end(), target) != r.end();
  };
  // Each load reports once it has settled either way; a load that was sent has reached the sidecar by then.
  auto load_all = [&](const std::string& label) {
    eval(label, site_->reporting(
                    "var b='" + proxy + "/api/" + label + "-',t='" + label + "-';"
                    "var i=new Image();i.onload=i.onerror=function(){report(t+'img',1)};i.src=b+'img';"
                    "document.body.appendChild(i);"
                    "var s=document.createElement('script');s.onload=s.onerror=function(){report(t+'script',1)};"
                    "s.src=b+'script';document.body.appendChild(s);"
                    "var l=document.createElement('link');l.rel='stylesheet';"
                    "l.onload=l.onerror=function(){report(t+'css',1)};l.href=b+'css';document.head.appendChild(l);"
                    "fetch(b+'fetch',{mode:'no-cors'}).then(function(){report(t+'fetch',1)},"
                    "function(){report(t+'fetch',1)});"
                    "new WebSocket('ws://localhost:" + port + "/api/" + label + "-ws');"
                    "new WebSocket('" + site_ws + "/ws-after-" + label + "');"));
    for (const auto& k : kinds) EXPECT_TRUE(site_->report(label + "-" + k)) << k << " from " << label << " never settled";
    // A refused WebSocket need fire no event; the page decides its sockets in order, so once the next one
    // has reached the site, the refused one was decided.
    EXPECT_TRUE(eventually([&] { return seen(*site_, "/ws-after-" + label); })) << "no WebSocket from " << label;
  };
  load_all("guest-" + lease);
  load_all("platform-account");
  EXPECT_EQ(sidecar.requests(), std::vector<std::string>{});

  // main's own classic script, stylesheet and image, an API call, a front-end file and the tunnel.
  in_main("var p='" + proxy + "';"
          "var s=document.createElement('script');s.onload=function(){report('own-script',window.vkPlugin)};"
          "s.onerror=function(){report('own-script','failed')};s.src=p+'/plugins/p/main.js';document.head.appendChild(s);"
          "var d=document.createElement('div');d.id='vk-styled';document.body.appendChild(d);"
          "var l=document.createElement('link');l.rel='stylesheet';"
          "l.onload=function(){report('own-css',getComputedStyle(d).width)};"
          "l.onerror=function(){report('own-css','failed')};l.href=p+'/plugins/p/style.css';document.head.appendChild(l);"
          "var i=new Image();i.onload=function(){report('own-img',i.naturalWidth)};"
          "i.onerror=function(){report('own-img','failed')};i.src=p+'/plugins/p/icon.png';"
          "fetch(p+'/api/echo',{method:'POST',body:'x'}).then(function(r){return r.json()})"
          ".then(function(j){report('own-api',j.echo)},function(e){report('own-api',String(e))});"
          "fetch(p+'/').then(function(r){report('own-file',r.status)},function(e){report('own-file',String(e))});"
          "var w=new WebSocket('ws://127.0.0.1:" + port + "/api/ws');w.onopen=function(){w.send('ping')};"
          "w.onmessage=function(e){report('own-ws',e.data);w.close()};w.onerror=function(){report('own-ws','failed')};");
  const std::vector<std::pair<std::string, json>> own = {{"own-script", "ran"}, {"own-css", "37px"}, {"own-img", 1},
                                                         {"own-api", "sidecar"}, {"own-file", 200}, {"own-ws", "ping"}};
  for (const auto& [tag, want] : own) {
    const auto r = site_->report(tag);
    EXPECT_TRUE(r && (*r)["v"] == want) << tag << ": " << (r ? (*r)["v"].dump() : "no report");
  }
  for (const std::string target : {"/plugins/p/main.js", "/plugins/p/style.css", "/plugins/p/icon.png", "/api/echo", "/api/ws"})
    EXPECT_NE(sidecar.head(target).find("zyr-desktop-session=" + secret), std::string::npos) << target;

  // OAuth callbacks: navigations in main's frames, straight and through the provider's redirect, reach
  // the sidecar with the Host they were sent to.
  site_->redirect("/authorize", proxy + "/mcp/oauth/callback?code=2");
  in_main("var f=document.createElement('iframe');f.src='" + proxy + "/oauth/callback?code=1';document.body.appendChild(f);"
          "var g=document.createElement('iframe');g.src='" + site_->base() + "/authorize';document.body.appendChild(g);");
  for (const std::string target : {"/oauth/callback?code=1", "/mcp/oauth/callback?code=2"}) {
    EXPECT_TRUE(eventually([&] { return seen(sidecar, target); })) << target << " never reached the sidecar";
    const std::string head = sidecar.head(target);
    EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + port + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("zyr-desktop-session=" + secret), std::string::npos) << head;
  }

  ASSERT_EQ(invoke("platform_close", json::object()), kNullAnswer);
  ASSERT_EQ(invoke("browser_release", {{"leaseId", lease}}), kNullAnswer);
  host_->send({{"op", "publish_proxy"}, {"url", proxy_->base() + "/"}});
  ASSERT_TRUE(host_->expect("publish_proxy"));
}

// A guest's service and shared workers run under the content manager of the guest view made before
// them, also once that guest is released: a proxy published after it is refused to them as well.
TEST_F(GuestsE2E, WorkersOfAReleasedGuestNeverReachTheProxyPublishedLater) {
  const std::string site_ws = "ws://127.0.0.1:" + std::to_string(site_->port());
  // Each worker loads the proxy (WebSocket, fetch), then reports once both were decided: the fetch has
  // settled, and a later WebSocket has reached the site.
  auto worker = [&](const std::string& kind) {
    return "function go(p){new WebSocket(p.replace('http','ws')+'/api/" + kind + "-ws');new WebSocket('" + site_ws +
           "/" + kind + "-ws-after');fetch(p+'/api/" + kind + "-fetch',{mode:'no-cors'}).catch(function(){})"
           ".then(function(){fetch('/" + kind + "-done')})}";
  };
  const std::string js = "Content-Type: text/javascript\r\n";
  site_->respond("/sw.js", "200 OK", js, worker("sw") + "addEventListener('message',function(e){go(e.data)});");
  site_->respond("/shared.js", "200 OK", js,
                 worker("shared") + "onconnect=function(e){var p=e.ports[0];p.onmessage=function(m){go(m.data)};"
                                    "fetch('/connected')};");
  site_->page("/workers.html",
              "<!doctype html><script>var sh=new SharedWorker('/shared.js');sh.port.start();"
              "navigator.serviceWorker.register('/sw.js').then(function(){return navigator.serviceWorker.ready})"
              ".then(function(r){window.sw=r.active;fetch('/ready')});"
              "function go(p){sh.port.postMessage(p);sw.postMessage(p)}</script>");
  auto count = [](const std::string& target) {
    const auto r = site_->requests();
    return std::count(r.begin(), r.end(), target);
  };
  const json bounds = {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}};
  const std::string first = acquire("w-workers"), second = acquire("w-workers");
  ASSERT_EQ(attach(first, site_->base() + "/workers.html", bounds), kNullAnswer);
  ASSERT_TRUE(eventually([&] { return count("/ready") == 1 && count("/connected") == 1; }, 30s));
  ASSERT_EQ(attach(second, site_->base() + "/workers.html", bounds), kNullAnswer);
  ASSERT_TRUE(eventually([&] { return count("/ready") == 2 && count("/connected") == 2; }, 30s));
  ASSERT_EQ(invoke("browser_release", {{"leaseId", first}}), kNullAnswer);

  PageServer sidecar;
  host_->send({{"op", "start_proxy"}, {"upstream", sidecar.base() + "/"}, {"secret", std::string(43, 'k')}});
  const auto started = host_->expect("start_proxy");
  ASSERT_TRUE(started);
  std::string proxy = (*started)["url"];
  proxy.pop_back();
  eval("guest-" + second, "go('" + proxy + "');");
  for (const std::string kind : {"sw", "shared"})
    EXPECT_TRUE(eventually([&] { return count("/" + kind + "-done") && count("/" + kind + "-ws-after"); }, 30s))
        << "the " << kind << " worker never reported";
  EXPECT_EQ(sidecar.requests(), std::vector<std::string>{});

  ASSERT_EQ(invoke("browser_release", {{"leaseId", second}}), kNullAnswer);
  host_->send({{"op", "publish_proxy"}, {"url", proxy_->base() + "/"}});
  ASSERT_TRUE(host_->expect("publish_proxy"));
}

TEST_F(GuestsE2E, WorkspacesKeepTheirOwnCookiesAndStorage) {
  const json bounds = {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}};
  const std::string one = acquire("w-one"), two = acquire("w-two"), again = acquire("w-one");
  ASSERT_EQ(attach(one, site_->base() + "/guest.html?one", bounds), kNullAnswer);
  auto first = site_->report("guest?one");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["v"]["stored"], nullptr);
  ASSERT_EQ(attach(two, site_->base() + "/guest.html?two", bounds), kNullAnswer);
  auto second = site_->report("guest?two");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["v"]["stored"], nullptr);
  EXPECT_EQ((*second)["v"]["cookie"], "");
  // Another lease of the first workspace shares its partition.
  ASSERT_EQ(attach(again, site_->base() + "/guest.html?again", bounds), kNullAnswer);
  auto third = site_->report("guest?again");
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["v"]["stored"], "?one");
  EXPECT_EQ((*third)["v"]["cookie"], "c=one");
  for (const auto& l : {one, two, again}) ASSERT_EQ(invoke("browser_release", {{"leaseId", l}}), kNullAnswer);
}

TEST_F(GuestsE2E, AccountViewOpensMovesAndCloses) {
  ASSERT_EQ(invoke("platform_open", {{"page", "usage"}, {"bounds", {{"x", 200}, {"y", 150}, {"width", 300}, {"height", 200}}}}),
            kNullAnswer);
  auto page = site_->report("account/usage");
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["v"]["bridge"], "undefined");
  turns("account-open", 200 + 5, 150 + 5, "#2962ff");

  ASSERT_EQ(invoke("platform_set_bounds", {{"bounds", {500, 300, 100, 100}}}), kNullAnswer);
  turns("account-moved", 500 + 5, 300 + 5, "#2962ff");
  turns("account-moved", 200 + 5, 150 + 5, "#2962ff", false);

  ASSERT_EQ(invoke("platform_open", {{"page", "top-up"}, {"bounds", {500, 300, 100, 100}}}), kNullAnswer);
  ASSERT_TRUE(site_->report("account/top_up"));
  ASSERT_EQ(invoke("platform_close", json::object()), kNullAnswer);
  turns("account-closed", 500 + 5, 300 + 5, "#2962ff", false);
}

// The sidecar's own port is refused like the proxy's, on every loopback spelling. A name that resolves
// to a loopback address (here the machine's own name, in /etc/hosts) passes any spelling filter: the
// proxy's Host check is the guard there, and a guest gets its 403 and nothing of the sidecar.
TEST_F(GuestsE2E, GuestsReachNothingOfTheSidecarAndOnlyA403ThroughALoopbackName) {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  addrinfo* found = nullptr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  const bool loopback_name = ::getaddrinfo(name, nullptr, &hints, &found) == 0 && found &&
                             (ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr) >> 24) == 127;
  if (found) ::freeaddrinfo(found);
  PageServer sidecar;
  sidecar.page("/x", "sidecar");
  host_->send({{"op", "start_proxy"}, {"upstream", sidecar.base() + "/"}, {"secret", std::string(43, 'k')}});
  const auto started = host_->expect("start_proxy");
  ASSERT_TRUE(started);
  std::string proxy = (*started)["url"];
  const std::string proxy_port = proxy.substr(proxy.rfind(':') + 1, proxy.size() - proxy.rfind(':') - 2);
  const std::string sidecar_port = std::to_string(sidecar.port());
  const std::string lease = acquire("w-sidecar");
  const std::string guest = "guest-" + lease;
  ASSERT_EQ(attach(lease, site_->base() + "/guest.html?sidecar", {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}}),
            kNullAnswer);
  ASSERT_TRUE(site_->report("guest?sidecar"));
  std::vector<std::string> targets;
  for (const std::string host : {"127.0.0.1", "localhost", "localhost.", "127.1", "0x7f.0.0.1", "2130706433"})
    targets.push_back("http://" + host + ":" + sidecar_port + "/x");
  if (loopback_name) targets.push_back("http://" + std::string(name) + ":" + proxy_port + "/x");
  std::string loads = "var n=0,all=" + json(targets).dump() + ";all.forEach(function(u,k){"
                      "var i=new Image();i.onload=i.onerror=function(){if(++n==all.length*2)report('settled',1)};i.src=u;"
                      "fetch(u,{mode:'no-cors'}).then(i.onload,i.onload);});";
  eval(guest, site_->reporting(loads));
  EXPECT_TRUE(site_->report("settled"));
  if (loopback_name) {
    // A navigation through the name commits the proxy's answer: an empty 403, nothing of the sidecar.
    const std::string through = "http://" + std::string(name) + ":" + proxy_port + "/x";
    eval(guest, "location.href='" + through + "';");
    EXPECT_TRUE(eventually([&] {
      eval(guest, site_->reporting("report('at',location.href+'|'+document.body.innerText)"));
      const auto at = site_->report("at", 2s);
      return at && (*at)["v"] == through + "|";
    }));
  }
  EXPECT_EQ(sidecar.requests(), std::vector<std::string>{});
  ASSERT_EQ(invoke("browser_release", {{"leaseId", lease}}), kNullAnswer);
  host_->send({{"op", "publish_proxy"}, {"url", proxy_->base() + "/"}});
  ASSERT_TRUE(host_->expect("publish_proxy"));
  if (!loopback_name) GTEST_SKIP() << "no name of this machine resolves to a loopback address: " << name;
}

// A page's attachment never replaces a file of the user's: it gets the next free name in the download
// folder, from a guest as from the account page.
TEST_F(GuestsE2E, DownloadsFromGuestAndAccountPagesNeverReplaceAFile) {
  site_->respond("/attachment", "200 OK",
                 "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"precious.txt\"\r\n",
                 "from the page");
  write_file(downloads() / "precious.txt", "mine");
  const std::string lease = acquire("w-download");
  ASSERT_EQ(attach(lease, site_->base() + "/guest.html?download", {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}}),
            kNullAnswer);
  ASSERT_TRUE(site_->report("guest?download"));
  eval("guest-" + lease, "location.href='/attachment';");
  EXPECT_TRUE(eventually([] { return read_file(downloads() / "precious (1).txt") == "from the page"; }, 15s));
  ASSERT_EQ(invoke("browser_release", {{"leaseId", lease}}), kNullAnswer);

  ASSERT_EQ(invoke("platform_open", {{"page", "usage"}, {"bounds", {0, 0, 50, 50}}}), kNullAnswer);
  ASSERT_TRUE(site_->report("account/usage"));
  eval("platform-account", "location.href='/attachment';");
  EXPECT_TRUE(eventually([] { return read_file(downloads() / "precious (2).txt") == "from the page"; }, 15s));
  ASSERT_EQ(invoke("platform_close", json::object()), kNullAnswer);
  EXPECT_EQ(read_file(downloads() / "precious.txt"), "mine");
}

// A guest's attachment named as long as the file system allows lands under a name short enough for
// the engine's temporary name beside it (a name of 245 bytes or more never landed).
TEST_F(GuestsE2E, AGuestDownloadWithALongNameLands) {
  const std::string name = std::string(246, 'n') + ".txt";  // 250 bytes
  site_->respond("/long-attachment", "200 OK",
                 "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" + name +
                     "\"\r\n",
                 "long");
  const std::string lease = acquire("w-long-download");
  ASSERT_EQ(attach(lease, site_->base() + "/guest.html?long", {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}}),
            kNullAnswer);
  ASSERT_TRUE(site_->report("guest?long"));
  eval("guest-" + lease, "location.href='/long-attachment';");
  fs::path landed;
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& e : fs::directory_iterator(downloads()))
          if (e.path().extension() == ".txt" && e.path().filename().string().starts_with("nnnn")) landed = e.path();
        return !landed.empty() && read_file(landed) == "long";
      },
      15s))
      << "the download did not land";
  EXPECT_LE(landed.filename().string().size(), 255u - 16u) << landed;
  ASSERT_EQ(invoke("browser_release", {{"leaseId", lease}}), kNullAnswer);
}

// A guest's download that the engine gives up on (here its temporary file cannot be made: a folder
// holds the name) is told on one line with its reason.
TEST_F(GuestsE2E, AFailedGuestDownloadIsLoggedWithItsReason) {
  site_->respond("/broken-attachment", "200 OK",
                 "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"broken.bin\"\r\n",
                 "never written");
  fs::create_directories(downloads() / "broken.bin.wkdownload");
  const std::string lease = acquire("w-broken-download");
  ASSERT_EQ(attach(lease, site_->base() + "/guest.html?broken", {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}}),
            kNullAnswer);
  ASSERT_TRUE(site_->report("guest?broken"));
  eval("guest-" + lease, "location.href='/broken-attachment';");
  const std::string said = "Download failed: \"" + (downloads() / "broken.bin").string() + "\": \"";
  std::string log;
  EXPECT_TRUE(eventually([&] { return (log = read_file(host_log())).find(said) != std::string::npos; }, 15s))
      << log;
  ASSERT_EQ(invoke("browser_release", {{"leaseId", lease}}), kNullAnswer);
}

}  // namespace
