// End to end on a real X server (scripts/test runs ctest under Xvfb): the host program on the GTK
// backend under openbox, driven through its stdin, observed through its stdout, xdotool, xprop,
// screenshots and a small HTTP server that serves remote pages and receives their reports.
#include <gtest/gtest.h>


#include <vk/testing/child.hpp>
#include <vk/testing/desktop.hpp>
#include <vk/testing/page_server.hpp>
#include <vk/testing/steps.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vk::testing;

// One host for the whole suite: starting WebKit is the slow part.
class GtkE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (env_or("DISPLAY").empty()) return;
    artifacts_ = env_or("VK_E2E_ARTIFACTS", "/tmp/webshell-e2e");
    home_ = new vk::testing::XdgHome("webshell-e2e");
    server_ = new PageServer();
    host_ = new DesktopHost(env_or("VK_E2E_HOST"));
    ready_ = !host_->wait_main_window().empty();
  }
  static void TearDownTestSuite() {
    delete host_;
    delete server_;
    delete home_;
    host_ = nullptr;
    server_ = nullptr;
    home_ = nullptr;
  }
  void SetUp() override {
    if (env_or("DISPLAY").empty()) GTEST_SKIP() << "no X display; scripts/test runs these under Xvfb";
    ASSERT_TRUE(ready_) << "the host did not come up with its main window";
  }

  // Waits for it: a search while another window (a dialog just answered) goes away finds nothing.
  static std::string main_window() {
    std::string id;
    eventually([&] { return !(id = vk::testing::visible_window("^Vorkel$")).empty(); });
    return id;
  }
  // Saves a screenshot among the artefacts; answers the colour at (x, y).
  static std::string screenshot(const std::string& name, int x, int y) {
    return vk::testing::screenshot(artifacts_ / (name + ".png"), x, y);
  }
  // Runs `body` in the page of `label`; it calls report(tag, value) to hand results to the server.
  static void run_in_page(const std::string& label, const std::string& body) {
    EXPECT_TRUE(host_->eval(server_->reporting(body), label));
  }
  // Main's inner size as the host sees it: [width, height].
  static json inner_size() {
    host_->send({{"op", "window"}});
    auto w = host_->expect("window");
    return w ? json({(*w)["width"], (*w)["height"]}) : json();
  }
  // Whether the colour at (x, y) becomes `want` (a page paints some frames after it has loaded).
  static bool shows(const std::string& name, int x, int y, const std::string& want) {
    std::string seen;
    const bool ok = eventually([&] { return (seen = screenshot(name, x, y)) == want; });
    if (!ok) ADD_FAILURE() << name << " at " << x << "," << y << ": " << seen << ", not " << want;
    return ok;
  }

  // Catches the page's call key from the next message the glue sends (window.__key), as a script of
  // the page could; then reports "key".
  static void catch_call_key() {
    run_in_page("main",
                "var proto=Object.getPrototypeOf(window.webkit.messageHandlers.zyr),post=proto.postMessage;"
                "proto.postMessage=function(m){proto.postMessage=post;window.__key=JSON.parse(m).k;"
                "report('key',true);return post.call(this,m);};window.__ZYR__.invoke('e2e_echo',{});");
    ASSERT_TRUE(server_->report("key")) << "no message caught";
  }
  // The document name messages sent past the glue give.
  static constexpr const char* kDocument = "e2e-document-0001";
  // A script expression: the message text of a call of `command` with the call key caught above and
  // the argument "s" set to the string the expression `filler` makes.
  static std::string keyed_call(const std::string& command, const std::string& filler) {
    return "'{\"k\":'+JSON.stringify(window.__key)+',\"c\":\"" + command + "\",\"f\":\"" + kDocument +
           "\",\"a\":{\"s\":\"'+" + filler +
           "+'\"}}'";
  }
  // A frame of main's own origin (window.__frame) whose document has the glue; reports "frame" once
  // loaded, and "frame-loaded" on each later load.
  static void open_frame() {
    run_in_page("main",
                "var f=document.createElement('iframe');f.srcdoc='<!doctype html><p>frame';"
                "f.onload=function(){f.onload=function(){report('frame-loaded',1);};"
                "report('frame',typeof f.contentWindow.__ZYR__);};document.body.appendChild(f);window.__frame=f;");
    auto frame = server_->report("frame");
    ASSERT_TRUE(frame) << "the frame did not load";
    ASSERT_EQ((*frame)["v"], "object") << "the frame has no glue";
  }
  // Once main has this answer, the program has taken in every message main's documents sent before it
  // (a keyless message is refused as it comes, not by the reader).
  static void messages_taken(const std::string& tag) {
    run_in_page("main", "window.webkit.messageHandlers.zyr.postMessage('{\"k\":\"\",\"c\":\"x\"}')"
                        ".then(function(){report('" + tag + "',1);});");
    ASSERT_TRUE(server_->report(tag));
  }
  // The page-message reader waits (the host's pause point) while this is held: until release() or its
  // end, so that a failing test leaves the reader to the next.
  class ReaderHold {
   public:
    explicit ReaderHold(bool bodies = false) {
      host_->send({{"op", "hold_reader"}, {"bodies", bodies}});
      held_ = host_->expect("hold_reader").has_value();
      EXPECT_TRUE(held_) << "the reader was not held";
    }
    ~ReaderHold() { release(); }
    void release() {
      if (!held_) return;
      held_ = false;
      host_->send({{"op", "release_reader"}});
      EXPECT_TRUE(host_->expect("release_reader"));
    }

   private:
    bool held_ = false;
  };

  // The bytes of page messages the host's main thread has held whole so far.
  static std::size_t main_thread_bytes() {
    host_->send({{"op", "main_bytes"}});
    auto said = host_->expect("main_bytes");
    EXPECT_TRUE(said);
    return said ? (*said)["bytes"].get<std::size_t>() : 0;
  }

  static inline fs::path artifacts_;
  static inline vk::testing::XdgHome* home_ = nullptr;
  static inline PageServer* server_ = nullptr;
  static inline DesktopHost* host_ = nullptr;
  static inline bool ready_ = false;
};

TEST_F(GtkE2E, MainOpensFramelessAtItsSizeWithItsMinimumAndShowsThePage) {
  const std::string id = main_window();
  EXPECT_EQ(sh("xdotool getwindowgeometry " + id + " | grep Geometry"), "  Geometry: 1280x840");
  // Decorations off: the Motif hints carry "no decorations" (third field).
  const std::string hints = sh("xprop -id " + id + " _MOTIF_WM_HINTS");
  EXPECT_NE(hints.find("= 0x2, 0x0, 0x0"), std::string::npos) << hints;

  const auto origin = window_origin(id);
  // The diagnostic page's background, well inside the window, once the page has painted.
  shows("main-window", origin.first + 640, origin.second + 700, "#1d3b53");

  // Asked for less than its minimum, the window changes size but stays at least at the minimum.
  sh("xdotool windowsize " + id + " 500 400");
  json after;
  EXPECT_TRUE(eventually([&] { return (after = inner_size()) != json({1280, 840}); })) << after;
  EXPECT_GE(after[0].get<int>(), 900);
  EXPECT_GE(after[1].get<int>(), 600);
  sh("xdotool windowsize " + id + " 1280 840");
  EXPECT_TRUE(eventually([&] { return (after = inner_size()) == json({1280, 840}); })) << after;
}

TEST_F(GtkE2E, PageCommandsAnswerAndAreRefusedByOriginOrName) {
  run_in_page("main",
              "var api=window.__ZYR__;"
              "api.invoke('e2e_echo',{a:1}).then(function(v){report('echo',{ok:v});},function(e){report('echo',{err:e});});"
              "api.invoke('x').then(function(v){report('unknown',{ok:v});},function(e){report('unknown',{err:e});});");
  auto echo = server_->report("echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["v"], json({{"ok", {{"a", 1}}}}));
  auto unknown = server_->report("unknown");
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["v"], json({{"err", "Command x not found"}}));

  // The same glue on a page of the local proxy's origin: program commands are refused.
  server_->page("/remote.html",
                "<!doctype html><title>Vorkel</title><script>"
                "window.__ZYR__.invoke('close_behavior_get').then("
                "function(v){fetch('/report?'+encodeURIComponent(JSON.stringify({tag:'remote',v:{ok:v}})));},"
                "function(e){fetch('/report?'+encodeURIComponent(JSON.stringify({tag:'remote',v:{err:e}})));});"
                "</script>");
  run_in_page("main", "location.href='" + server_->base() + "/remote.html';");
  auto remote = server_->report("remote");
  ASSERT_TRUE(remote);
  EXPECT_EQ((*remote)["v"], json({{"err", "Command close_behavior_get not allowed by ACL"}}));
  run_in_page("main", "location.href='zyr-app://localhost/';");
  EXPECT_TRUE(host_->wait_page_loaded("zyr-app://localhost/")) << "main's page did not come back";
}

// Straight to the message handler, past the glue: 100,000 levels of nesting are refused by the strict
// reader before anything recursive sees them, and the program goes on answering.
TEST_F(GtkE2E, ADeeplyNestedMessageIsRefusedAndTheProgramGoesOn) {
  catch_call_key();
  run_in_page("main",
              "var n=100000,m='{\"k\":'+JSON.stringify(window.__key)+',\"c\":\"x\",\"f\":\"" + std::string(kDocument) +
                  "\",\"a\":'+'['.repeat(n)+']'.repeat(n)+'}';"
              "window.webkit.messageHandlers.zyr.postMessage(m).then("
              "function(r){report('deep',JSON.parse(r));},function(e){report('deep',{thrown:String(e)});});");
  auto deep = server_->report("deep");
  ASSERT_TRUE(deep) << "no answer: did the program survive?";
  EXPECT_EQ((*deep)["v"], json({{"ok", false}, {"e", "malformed message on the command channel"}}));
  run_in_page("main",
              "window.__ZYR__.invoke('e2e_echo',{b:2}).then(function(v){report('after',v);},"
              "function(e){report('after',{err:e});});");
  auto after = server_->report("after");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["v"], json({{"b", 2}}));
}

// A message longer than any call needs (a dragged-out file's content at the file bridge's bound as a
// byte array, and a mebibyte for the rest) is refused by its length alone, before the program converts
// or copies it, and the program answers afterwards. The cap is in bytes: a message under it in
// characters but over it as UTF-8 is refused too, by a count that stops past the cap, in bytes.
TEST_F(GtkE2E, AMessageOverTheByteCapIsRefusedAndTheProgramGoesOn) {
  const std::size_t cap = 4 * std::size_t{52'428'800} + (std::size_t{1} << 20);
  run_in_page("main",
              "var s=' '.repeat(" + std::to_string(cap + 1) + ");"
              "window.webkit.messageHandlers.zyr.postMessage(s).then("
              "function(r){report('long',JSON.parse(r));},function(e){report('long',{thrown:String(e)});});s=null;");
  // WebKit itself carries the 200 MB text across to the program first: minutes on two busy cores.
  auto refused = server_->report("long", std::chrono::seconds(240));
  ASSERT_TRUE(refused) << "no answer: did the program survive?";
  EXPECT_EQ((*refused)["v"], json({{"ok", false},
                                   {"e", "message on the command channel too long: at least " +
                                             std::to_string(cap + 1) + " bytes, at most " + std::to_string(cap)}}));
  // A call of 100 million CJK characters: 300 MB as UTF-8. The count stops at the first byte past the cap.
  catch_call_key();
  run_in_page("main",
              "var s=" + keyed_call("e2e_echo", "'\\u4e2d'.repeat(100000000)") + ";"
              "window.webkit.messageHandlers.zyr.postMessage(s).then("
              "function(r){report('cjk',JSON.parse(r));},function(e){report('cjk',{thrown:String(e)});});s=null;");
  auto cjk = server_->report("cjk", std::chrono::seconds(240));
  ASSERT_TRUE(cjk) << "no answer: did the program survive?";
  const std::string said = (*cjk)["v"].value("e", "");
  EXPECT_TRUE(said.starts_with("message on the command channel too long: at least ") &&
              said.ends_with(" bytes, at most " + std::to_string(cap)))
      << (*cjk)["v"];
  run_in_page("main",
              "window.__ZYR__.invoke('e2e_echo',{b:3}).then(function(v){report('after-long',v);},"
              "function(e){report('after-long',{err:e});});");
  auto after = server_->report("after-long");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["v"], json({{"b", 3}}));
}

// Messages are read off the main thread but reach their commands in the order the page sent them: a
// larger call first (still under the size that goes as a request body), a small one behind it, then
// one the reader refuses, which is still answered.
TEST_F(GtkE2E, CallsAreDispatchedInTheOrderSentAndARefusedMessageIsAnswered) {
  catch_call_key();
  run_in_page("main",
              "var order=[],api=window.__ZYR__;"
              "function note(t){return function(){order.push(t);};}"
              "var big=api.invoke('e2e_none',{pad:new Array(60000).fill(255)}).then(note('big'),note('big'));"
              "var small=api.invoke('e2e_echo',{s:1}).then(note('small'),note('small'));"
              // As many steps after the answer as the glue's invoke takes, so answers are noted as they came.
              "var bad=window.webkit.messageHandlers.zyr.postMessage('{\"k\":'+JSON.stringify(window.__key)+"
              "',\"c\":\"x\",\"f\":\"" + std::string(kDocument) + "\",\"a\":{]}').then(function(r){return r;})"
              ".then(function(r){order.push(JSON.parse(r).e);},function(e){order.push('thrown '+e);});"
              "Promise.all([big,small,bad]).then(function(){report('order',order);});");
  auto order = server_->report("order");
  ASSERT_TRUE(order) << "no answer: did the program survive?";
  EXPECT_EQ((*order)["v"], json({"big", "small", "malformed message on the command channel"}));
}

// The reader holds a bounded number of bytes: with one large message waiting for it, three more sent
// behind are refused at once, while it still waits, and a small call still gets through.
TEST_F(GtkE2E, MessagesPastTheBytesInFlightAreRefusedAtOnce) {
  catch_call_key();
  ReaderHold hold;
  run_in_page("main",
              "var m=" + keyed_call("e2e_none", "'x'.repeat(150000000)") + ",h=window.webkit.messageHandlers.zyr,sent=[];"
              "for(var i=0;i<4;i++)sent.push(h.postMessage(m).then(function(r){return JSON.parse(r);}));m=null;"
              "Promise.all(sent.slice(1)).then(function(a){report('refused',a);});"
              "sent[0].then(function(a){report('first',a);});");
  auto refused = server_->report("refused", std::chrono::seconds(240));
  ASSERT_TRUE(refused) << "the messages behind the first were not refused while the reader waited";
  ASSERT_EQ((*refused)["v"].size(), 3u);
  for (const auto& a : (*refused)["v"]) {
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["e"].get<std::string>().rfind("message on the command channel refused: its ", 0), 0u) << a;
    EXPECT_NE(a["e"].get<std::string>().find(" pass the bound of 268435456"), std::string::npos) << a;
  }
  hold.release();
  auto first = server_->report("first", std::chrono::seconds(120));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["v"], json({{"ok", false}, {"e", "Command e2e_none not found"}}));
  run_in_page("main", "window.__ZYR__.invoke('e2e_echo',{c:1}).then(function(v){report('small',v);});");
  auto small = server_->report("small");
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)["v"], json({{"c", 1}}));
}

// A frame of another origin has the message handler but not the call key: its messages, however large,
// are refused by their head before the reader sees them (here while it waits), so `main` is not held up.
TEST_F(GtkE2E, AKeylessFrameIsRefusedBeforeTheReaderAndMainGoesOn) {
  server_->page("/flood.html",
                "<!doctype html><script>"
                "var m='{\"k\":\"\",\"c\":\"device_info\",\"a\":{\"p\":\"'+'x'.repeat(201000000)+'\"}}',"
                "h=window.webkit.messageHandlers.zyr,r=function(x){return JSON.parse(x);};"
                "Promise.all([h.postMessage(m).then(r),h.postMessage(m).then(r)]).then(function(a){"
                "fetch('/report?'+encodeURIComponent(JSON.stringify({tag:'flood',v:a})));});m=null;"
                "</script>");
  ReaderHold hold;
  run_in_page("main", "var f=document.createElement('iframe');f.src='" + server_->base() +
                          "/flood.html';document.body.appendChild(f);window.__flood=f;");
  auto flood = server_->report("flood", std::chrono::seconds(240));
  hold.release();
  ASSERT_TRUE(flood) << "the frame's messages were not refused while the reader waited";
  const json refused = {{"ok", false}, {"e", "Invalid call key for command device_info"}};
  EXPECT_EQ((*flood)["v"], json({refused, refused}));
  run_in_page("main", "window.__flood.remove();"
                      "window.__ZYR__.invoke('e2e_echo',{d:1}).then(function(v){report('main-after',v);});");
  auto after = server_->report("main-after");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["v"], json({{"d", 1}}));
}

// Large calls go in pieces as request bodies, read off the main thread from the first byte, and a
// module command's arguments are read there too: a 50 MB payload of 25 million elements, 52 MB of image
// bytes or a 50 MiB dragged-out file's bytes are never held whole by the main thread (the channel's
// string was, with its conversion). The figures are in bench_page_roads.
TEST_F(GtkE2E, LargeCallsAreNeverHeldWholeByTheMainThread) {
  struct Case {
    std::string name, call, answer;
  };
  const Case cases[] = {
      {"emit", "window.__ZYR__.event.emit('zyr://e2e-big',new Array(25000000).fill(0))", "{\"ok\":null}"},
      {"image", "window.__ZYR__.invoke('plugin:image|from_bytes',{bytes:new Array(13000000).fill(255)})", ""},
      {"drag", "window.__ZYR__.invoke('e2e_none',{source:{kind:'bytes',name:'f.bin',bytes:new Array(52428800).fill(7)}})",
       "{\"err\":\"Command e2e_none not found\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = main_thread_bytes();
    run_in_page("main", c.call + ".then(function(v){report('large',{ok:v});},function(e){report('large',{err:e});});");
    auto answered = server_->report("large", std::chrono::seconds(240));
    ASSERT_TRUE(answered);
    // The bytes are no image: the decoder says so, after they were read.
    if (c.answer.empty())
      EXPECT_TRUE((*answered)["v"].contains("err")) << (*answered)["v"];
    else
      EXPECT_EQ((*answered)["v"], json::parse(c.answer));
    EXPECT_LT(main_thread_bytes() - before, std::size_t{1} << 20);
  }
}

// A large call waits on a reader of its own: a small call sent behind one still waiting is answered
// first, and the large one after.
TEST_F(GtkE2E, ASmallCallIsNeverBehindALargeOne) {
  ReaderHold hold(true);
  run_in_page("main",
              "var api=window.__ZYR__,order=[];"
              "var big=api.invoke('e2e_echo',{s:'x'.repeat(30000000)}).then(function(v){order.push(v.s.length);});"
              "api.invoke('e2e_echo',{s:'small'}).then(function(v){report('small',v);order.push(v.s);});"
              "big.then(function(){report('order',order);});");
  auto small = server_->report("small");
  ASSERT_TRUE(small) << "the small call waited for the large one";
  EXPECT_EQ((*small)["v"], json({{"s", "small"}}));
  hold.release();
  auto order = server_->report("order", std::chrono::seconds(120));
  ASSERT_TRUE(order);
  EXPECT_EQ((*order)["v"], json({"small", 30000000}));
}

// Large calls are joined one at a time: four of 200 MB, whose sum passes the bytes the program reads at
// once, all arrive (none refused as past that bound), in the order sent.
TEST_F(GtkE2E, LargeCallsPastTheBytesInFlightTogetherAllArriveInOrder) {
  run_in_page("main",
              "var api=window.__ZYR__,s='x'.repeat(200000000),order=[];"
              "Promise.all([0,1,2,3].map(function(i){return api.invoke('e2e_none',{i:i,s:s}).then(null,"
              "function(e){order.push(i+': '+e);});})).then(function(){report('order',order);});s=null;");
  auto order = server_->report("order", std::chrono::seconds(480));
  ASSERT_TRUE(order) << "not every large call was answered";
  const std::string not_found = ": Command e2e_none not found";
  EXPECT_EQ((*order)["v"], json({"0" + not_found, "1" + not_found, "2" + not_found, "3" + not_found}));
}

// A piece never ends between the halves of a surrogate pair: characters past 16 bits arrive whole
// wherever the pieces are cut (one of the two strings has a pair across each cut).
TEST_F(GtkE2E, CharactersPastSixteenBitsArriveWholeAcrossPieces) {
  run_in_page("main",
              "var api=window.__ZYR__,e='\\ud83d\\ude00'.repeat(600000);"
              "Promise.all([e,'x'+e].map(function(s){return api.invoke('e2e_echo',{s:s}).then(function(v){"
              "return v.s===s;});})).then(function(a){report('whole',a);},function(e){report('whole',{err:e});});");
  auto whole = server_->report("whole", std::chrono::seconds(120));
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)["v"], json({true, true}));
}

// A large call dies with the frame that sends it: removed as its pieces start, the frame's call never
// runs, and it leaves nothing behind that main's next large call would wait for.
TEST_F(GtkE2E, ALargeCallDiesWithItsFrame) {
  open_frame();
  run_in_page("main",
              "window.__frame.contentWindow.__ZYR__.invoke('e2e_none',{s:'x'.repeat(150000000)})"
              ".then(function(v){report('frame-big',v);},function(e){report('frame-big',{err:String(e)});});"
              "window.__frame.remove();"
              "window.__ZYR__.invoke('e2e_echo',{s:'y'.repeat(2000000)}).then(function(v){report('main-big',v.s.length);},"
              "function(e){report('main-big',{err:e});});");
  auto main_big = server_->report("main-big", std::chrono::seconds(120));
  ASSERT_TRUE(main_big) << "main's large call waited behind the gone frame's";
  EXPECT_EQ((*main_big)["v"], 2000000);
  if (auto frame_big = server_->report("frame-big", std::chrono::seconds(5)))
    EXPECT_NE((*frame_big)["v"], json({{"err", "Command e2e_none not found"}})) << "the gone frame's call ran";
}

// A call belongs to its page: one still waiting for the reader when its page reloads is dropped, never
// run, and the new page's calls go on.
TEST_F(GtkE2E, ACallWhosePageReloadedIsDroppedUnrun) {
  ReaderHold hold;
  while (host_->expect("page", 0ms)) {
  }
  run_in_page("main", "window.__ZYR__.invoke('e2e_note',{mark:'before'});location.reload();");
  ASSERT_TRUE(host_->wait_page_loaded("zyr-app://")) << "the page did not reload";
  hold.release();
  run_in_page("main", "window.__ZYR__.invoke('e2e_note',{mark:'after'}).then(function(v){report('after',v);});");
  auto noted = host_->expect("noted");
  ASSERT_TRUE(noted);
  EXPECT_EQ((*noted)["args"], json({{"mark", "after"}})) << "the old page's call ran";
  ASSERT_TRUE(server_->report("after"));
}

// A call belongs to the frame that sent it, not to the top page: one waiting for the reader when its
// frame is removed or reloads is dropped unrun and never answered, while main goes on.
TEST_F(GtkE2E, AFramesCallIsDroppedWhenTheFrameGoes) {
  const struct {
    const char* name;
    const char* go;
    bool loads;
  } ways[] = {{"removed", "window.__frame.remove();", false},
              {"reloaded", "window.__frame.contentWindow.location.reload();", true}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    open_frame();
    {
      ReaderHold hold;
      run_in_page("main", "window.__frame.contentWindow.__ZYR__.invoke('e2e_note',{mark:'frame'})"
                          ".then(function(v){report('frame-answer',v);});" + std::string(way.go));
      if (way.loads) ASSERT_TRUE(server_->report("frame-loaded")) << "the frame did not reload";
      messages_taken("taken");
    }
    run_in_page("main", "window.__ZYR__.invoke('e2e_note',{mark:'main'}).then(function(v){report('main-answer',v);});");
    auto noted = host_->expect("noted");
    ASSERT_TRUE(noted);
    EXPECT_EQ((*noted)["args"], json({{"mark", "main"}})) << "the gone frame's call ran";
    ASSERT_TRUE(server_->report("main-answer"));
    // Answered in the order sent: the frame's would have come first.
    EXPECT_FALSE(server_->report("frame-answer", 0s)) << "the gone frame's call was answered";
    run_in_page("main", "window.__frame.remove();");
  }
}

// What a document made is its own: an image a frame made is not found by main (another live document
// of the view, which knows its id) nor by the frame's next document once it reloaded. The frame makes
// it by a call large enough to go as a request body, which is the frame's as its small calls are.
TEST_F(GtkE2E, AFramesImageIsReadOnlyByItsDocument) {
  open_frame();
  const std::string size = "function(w,rid,tag){w.__ZYR__.invoke('plugin:image|size',{rid:rid})"
                           ".then(function(v){report(tag,v);},function(e){report(tag,{err:e});});}";
  const std::size_t before = main_thread_bytes();
  run_in_page("main", "window.__size=" + size + ";var w=window.__frame.contentWindow;"
                      "w.__ZYR__.invoke('plugin:image|new',{rgba:new Array(300000).fill(1),width:300,height:250})"
                      ".then(function(rid){window.__rid=rid;report('made',rid);},function(e){report('made',{err:e});});");
  auto made = server_->report("made");
  ASSERT_TRUE(made && (*made)["v"].is_number()) << (made ? (*made)["v"].dump() : "no answer");
  EXPECT_LT(main_thread_bytes() - before, std::size_t{300000}) << "the large call came by the channel";
  const std::string not_found = "resource " + (*made)["v"].dump() + " not found";
  run_in_page("main", "window.__size(window.__frame.contentWindow,window.__rid,'by-frame');"
                      "window.__size(window,window.__rid,'by-main');");
  auto by_frame = server_->report("by-frame"), by_main = server_->report("by-main");
  ASSERT_TRUE(by_frame && by_main);
  EXPECT_EQ((*by_frame)["v"], json({{"width", 300}, {"height", 250}}));
  EXPECT_EQ((*by_main)["v"], json({{"err", not_found}}));
  run_in_page("main", "window.__frame.contentWindow.location.reload();");
  ASSERT_TRUE(server_->report("frame-loaded")) << "the frame did not reload";
  run_in_page("main", "window.__size(window.__frame.contentWindow,window.__rid,'by-next');");
  auto by_next = server_->report("by-next");
  ASSERT_TRUE(by_next);
  EXPECT_EQ((*by_next)["v"], json({{"err", not_found}}));
  run_in_page("main", "window.__frame.remove();");
}

TEST_F(GtkE2E, AnswersReachThePageAsWritten) {
  // The echo answers the arguments' text as the page wrote it: keys out of order, nested, and strings
  // that must stay escaped.
  run_in_page("main", PageServer::raw_answer("raw", "e2e_echo",
                                             "{z:1,a:{y:[2,{d:0,c:1}],b:'</script>\"\\\\ \u00e9\u2028'}}"));
  auto raw = server_->report("raw");
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["v"], "{\"ok\":true,\"v\":{\"z\":1,\"a\":{\"y\":[2,{\"d\":0,\"c\":1}],"
                         "\"b\":\"</script>\\\"\\\\ \u00e9\u2028\"}}}");
}

TEST_F(GtkE2E, ChildWebViewsSitAtTheirBoundsWithTheirOwnStorageAndNoBridge) {
  server_->page("/guest.html",
                "<!doctype html><style>html,body{margin:0;height:100%;background:#00c853}</style><script>"
                "var h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.zyr;"
                "var r={bridge:typeof window.__ZYR__,handler:!!h,stored:localStorage.getItem('k')};"
                "localStorage.setItem('k',location.search);"
                "fetch('/report?'+encodeURIComponent(JSON.stringify({tag:'guest'+location.search,v:r})));"
                "</script>");
  const fs::path a = home_->path() / "partition-a";
  const fs::path b = home_->path() / "partition-b";
  host_->send({{"op", "child"}, {"label", "guest-a"}, {"url", server_->base() + "/guest.html?a"},
               {"x", 100}, {"y", 120}, {"width", 400}, {"height", 300}, {"dir", a.string()}});
  auto made = host_->expect("child");
  ASSERT_TRUE(made && (*made)["ok"].get<bool>()) << (made ? made->dump() : "no answer");
  auto first = server_->report("guest?a");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["v"], json({{"bridge", "undefined"}, {"handler", false}, {"stored", nullptr}}));

  // Same origin, another partition: what guest-a stored is not there.
  host_->send({{"op", "child"}, {"label", "guest-b"}, {"url", server_->base() + "/guest.html?b"},
               {"x", 600}, {"y", 120}, {"width", 200}, {"height", 100}, {"dir", b.string()}});
  ASSERT_TRUE(host_->expect("child"));
  auto second = server_->report("guest?b");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["v"]["stored"], nullptr);

  const std::string id = main_window();
  auto [x, y] = window_origin(id);
  shows("child-webviews", x + 100 + 5, y + 120 + 5, "#00c853");
  shows("child-webviews", x + 100 + 395, y + 120 + 295, "#00c853");
  EXPECT_NE(screenshot("child-webviews", x + 95, y + 115), "#00c853");
  EXPECT_NE(screenshot("child-webviews", x + 100 + 405, y + 120 + 305), "#00c853");
}

TEST_F(GtkE2E, MessageBoxFromAWorkerAnswersWhileTheLoopRuns) {
  host_->send({{"op", "message"}, {"title", "E2E question"}, {"text", "Go on?"}});
  std::string dialog;
  ASSERT_TRUE(eventually([&] {
    dialog = sh("xdotool search --onlyvisible --name '^E2E question$' 2>/dev/null | head -1");
    return !dialog.empty();
  }));
  // The loop serves other work while the worker waits.
  host_->send({{"op", "ping"}});
  EXPECT_TRUE(host_->expect("pong"));
  run_in_page("main", "window.__ZYR__.invoke('e2e_echo',{b:2}).then(function(v){report('during',v);});");
  auto during = server_->report("during");
  ASSERT_TRUE(during);
  EXPECT_EQ((*during)["v"], json({{"b", 2}}));
  EXPECT_FALSE(host_->expect("message", 200ms)) << "answered before anyone pressed a button";

  screenshot("message-box", 0, 0);
  sh("xdotool windowactivate --sync " + dialog + " key --clearmodifiers Return");
  auto answer = host_->expect("message");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["answer"], true);
}

// The frameless `main` is moved, minimised, maximised and closed by its page through the window module.
TEST_F(GtkE2E, FramelessMainIsDrivenByItsPageThroughTheWindowCommands) {
  const std::string id = main_window();
  // Each call reports {ok} or {err}; `then` chains the next step after the answer.
  const std::string call =
      "var call=function(tag,cmd,args){return window.__ZYR__.invoke('plugin:window|'+cmd,args||{}).then("
      "function(v){return report(tag,{ok:v});},function(e){return report(tag,{err:e});});};";
  auto answer = [&](const std::string& tag) -> json {
    auto r = server_->report(tag);
    return r ? (*r)["v"] : json("no report");
  };

  run_in_page("main", call + "call('size','inner_size');call('title','title');call('closable','is_closable');"
                             "call('monitors','available_monitors');call('scene','scene_identifier');");
  EXPECT_EQ(answer("size"), json({{"ok", {{"width", 1280}, {"height", 840}}}}));
  EXPECT_EQ(answer("title"), json({{"ok", "Vorkel"}}));
  EXPECT_EQ(answer("closable"), json({{"ok", true}}));
  EXPECT_EQ(answer("monitors")["ok"].size(), 1u);
  EXPECT_EQ(answer("scene"), json({{"err", "Command plugin:window|scene_identifier is not supported on this platform"}}));

  run_in_page("main", call + "call('max','toggle_maximize');");
  EXPECT_EQ(answer("max"), json({{"ok", nullptr}}));
  auto maximized = [&] {
    run_in_page("main", call + "call('is-max','is_maximized');");
    return answer("is-max");
  };
  EXPECT_TRUE(eventually([&] { return maximized() == json({{"ok", true}}); }));
  run_in_page("main", call + "call('max','toggle_maximize');");
  EXPECT_EQ(answer("max"), json({{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return maximized() == json({{"ok", false}}); }));

  // A press on the page's own title bar starts a move that follows the pointer.
  run_in_page("main",
              "window.addEventListener('mousedown',function(){"
              "window.__ZYR__.invoke('plugin:window|start_dragging',{}).then(function(){report('drag',{ok:null});},"
              "function(e){report('drag',{err:e});});},{once:true});report('armed',{ok:null});");
  EXPECT_EQ(answer("armed"), json({{"ok", nullptr}}));
  const auto before = window_origin(id);
  sh("xdotool mousemove " + std::to_string(before.first + 300) + " " + std::to_string(before.second + 20) +
     " mousedown 1");
  EXPECT_EQ(answer("drag"), json({{"ok", nullptr}}));
  std::pair<int, int> after;
  const auto moved_by = [&](int dx, int dy) {
    const bool ok = eventually([&] {
      after = window_origin(id);
      return after.first == before.first + dx && after.second == before.second + dy;
    });
    if (!ok) ADD_FAILURE() << before.first << "," << before.second << " -> " << after.first << "," << after.second;
    return ok;
  };
  // Each step once the window has followed the one before: the move is the window manager's, which
  // takes the pointer in its own time.
  sh("xdotool mousemove_relative --sync 40 30");
  moved_by(40, 30);
  sh("xdotool mousemove_relative --sync 60 40 mouseup 1");
  moved_by(100, 70);

  run_in_page("main", call + "call('min','minimize');");
  EXPECT_EQ(answer("min"), json({{"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return vk::testing::visible_window("^Vorkel$").empty(); }));
  sh("xdotool windowmap --sync " + id + " windowactivate --sync " + id);
  ASSERT_TRUE(eventually([&] { return !main_window().empty(); }));

  // close raises the close request; the hook keeps `main`.
  run_in_page("main", call + "call('close','close');");
  EXPECT_EQ(answer("close"), json({{"ok", nullptr}}));
  EXPECT_TRUE(host_->expect("close-requested"));
  EXPECT_FALSE(main_window().empty());
}

// A context menu built by the page pops up where the page says; the item the user picks comes back to
// the page as an event.
TEST_F(GtkE2E, PageBuiltContextMenuPopsUpAndReportsThePickedItem) {
  run_in_page("main",
              "var api=window.__ZYR__;var menu=function(kind,o){return api.invoke('plugin:menu|new',{kind:kind,options:o})"
              ".then(function(r){return r.rid;});};"
              "api.event.listen('zyr://menu-event',function(e){report('picked',e.payload);}).then(function(){"
              "return Promise.all([menu('MenuItem',{id:'first',text:'First'}),menu('Predefined',{item:'Separator'}),"
              "menu('Check',{id:'second',text:'Second',checked:false})]);}).then(function(items){"
              "return menu('Menu',{items:items});}).then(function(m){"
              "return api.invoke('plugin:menu|popup',{rid:m,at:{x:200,y:150}});}).then("
              "function(v){report('shown',{ok:v});},function(e){report('shown',{err:e});});");
  auto shown = server_->report("shown");
  ASSERT_TRUE(shown);
  ASSERT_EQ((*shown)["v"], json({{"ok", nullptr}}));
  const auto origin = window_origin(main_window());
  // The menu window's corner sits at the point the page gave.
  const std::string corner = " +" + std::to_string(origin.first + 200) + "+" + std::to_string(origin.second + 150);
  std::string tree;
  EXPECT_TRUE(eventually([&] {
    tree = sh("xwininfo -root -tree");
    return tree.find(corner + "\n") != std::string::npos;
  })) << "no menu window at" << corner << " in\n" << tree;
  screenshot("context-menu", 0, 0);
  sh("xdotool key --clearmodifiers Down Down Return");
  auto picked = server_->report("picked");
  ASSERT_TRUE(picked);
  EXPECT_EQ((*picked)["v"], json({{"id", "second"}}));
}

TEST_F(GtkE2E, PageDialogWaitsForTheUserAndAnswersThePage) {
  run_in_page("main",
              "window.__ZYR__.dialog.confirm('Go on?',{title:'E2E page question'}).then("
              "function(v){report('confirm',{ok:v});},function(e){report('confirm',{err:e});});");
  std::string dialog;
  ASSERT_TRUE(eventually([&] {
    dialog = sh("xdotool search --onlyvisible --name '^E2E page question$' 2>/dev/null | head -1");
    return !dialog.empty();
  }));
  sh("xdotool windowactivate --sync " + dialog + " key --clearmodifiers Return");
  auto answer = server_->report("confirm");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["v"], json({{"ok", true}}));

  // The page object carries the plug-ins in the order they attach; global shortcuts stay refused.
  run_in_page("main",
              "var api=window.__ZYR__;report('keys',Object.keys(api));"
              "api.globalShortcut.register('Control+K').then(function(v){report('shortcut',{ok:v});},"
              "function(e){report('shortcut',{err:e});});");
  auto keys = server_->report("keys");
  ASSERT_TRUE(keys);
  EXPECT_EQ((*keys)["v"], json({"invoke", "event", "dialog", "globalShortcut", "opener", "updater"}));
  auto shortcut = server_->report("shortcut");
  ASSERT_TRUE(shortcut);
  EXPECT_EQ((*shortcut)["v"], json({{"err", "Command plugin:global-shortcut|register not allowed by ACL"}}));
}

// Navigations that never commit leave the page of `main` working: its listeners still hear events.
TEST_F(GtkE2E, DownloadAndNoContentLinksKeepThePageListening) {
  server_->respond("/no-content", "204 No Content", "", "");
  server_->respond("/download", "200 OK",
                   "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"e2e.bin\"\r\n",
                   "bytes");
  run_in_page("main",
              "window.__ZYR__.event.listen('zyr://e2e-ping',function(e){report('ping',e.payload);})"
              ".then(function(){report('listening',true);});");
  ASSERT_TRUE(server_->report("listening"));
  while (host_->expect("page", 0ms)) {
  }
  for (const std::string path : {"/no-content", "/download"}) {
    SCOPED_TRACE(path);
    run_in_page("main", "var a=document.createElement('a');a.href='" + server_->base() + path +
                            "';document.body.appendChild(a);"
                            "report('clicked',location.href).then(function(){a.click();});");
    auto clicked = server_->report("clicked");
    ASSERT_TRUE(clicked);
    // Reports the page sends while the navigation is under way are lost: on once it has ended, as a
    // download or with nothing to show.
    ASSERT_TRUE(host_->wait_page_loaded()) << "the navigation did not end";
    host_->send({{"op", "emit"}, {"event", "zyr://e2e-ping"}, {"payload", path}});
    auto ping = server_->report("ping");
    ASSERT_TRUE(ping) << "the page stopped hearing events";
    EXPECT_EQ((*ping)["v"], path);
    run_in_page("main", "report('still',location.href);");
    auto still = server_->report("still");
    ASSERT_TRUE(still);
    EXPECT_EQ((*still)["v"], (*clicked)["v"]);
  }
}

TEST_F(GtkE2E, ClosuresThatThrowOnTheLoopLeaveItServing) {
  host_->send({{"op", "throw"}});
  auto thrown = host_->expect("throw");
  ASSERT_TRUE(thrown);
  EXPECT_EQ((*thrown)["waited"], "rethrown here: thrown on the main thread");
  host_->send({{"op", "ping"}});
  EXPECT_TRUE(host_->expect("pong"));
}

// Last: it leaves `main` raised by the hand-over.
TEST_F(GtkE2E, SecondLaunchHandsOverAndBringsMainForward) {
  host_->send({{"op", "window"}, {"what", "minimize"}});
  ASSERT_TRUE(host_->expect("window"));
  Child second({env_or("VK_E2E_HOST"), "--from-second"}, {.pipes = false});
  auto code = second.wait_exit(60s);
  ASSERT_TRUE(code) << "the second launch did not end";
  EXPECT_EQ(*code, 0);
  auto handed = host_->expect("second-instance");
  ASSERT_TRUE(handed);
  EXPECT_EQ((*handed)["argv"].back(), "--from-second");
  const std::string id = main_window();
  EXPECT_TRUE(eventually([&] { return sh("xdotool getactivewindow") == id; }));
  screenshot("after-second-launch", 0, 0);
}

// Last: the host restarts twice. The new program has the original arguments, is named after its file
// and holds no descriptor of the old one.
TEST_F(GtkE2E, RestartKeepsTheArgumentsAndPassesNoDescriptorOn) {
  std::vector<std::string> old_sockets;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    host_->send({{"op", "restart"}});
    auto said = host_->expect("restart");
    ASSERT_TRUE(said && (*said)["ok"].get<bool>());
    old_sockets.push_back((*said)["socket"]);
    ASSERT_TRUE(host_->expect("ready", DesktopHost::start_limit)) << "the program did not come back";
    const std::string proc = "/proc/" + std::to_string((*said)["pid"].get<int>());
    const std::string fds = sh("ls -l " + proc + "/fd");
    for (const auto& s : old_sockets) EXPECT_EQ(fds.find(s), std::string::npos) << s << " in\n" << fds;
    const std::string name = fs::path(env_or("VK_E2E_HOST")).filename().string().substr(0, 15);
    EXPECT_EQ(sh("cat " + proc + "/comm"), name);
    EXPECT_EQ(sh("tr '\\0' ' ' < " + proc + "/cmdline"), env_or("VK_E2E_HOST") + " ");
  }
  ASSERT_TRUE(eventually([] { return !main_window().empty(); }));
}

}  // namespace
