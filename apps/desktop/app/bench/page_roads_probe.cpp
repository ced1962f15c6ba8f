// Drives the end-to-end host (VK_E2E_HOST) on an X server and measures large page messages on each of
// their roads in one run: as one string through the message channel (the road every message took
// once; the page posts to it directly), as one request body on the program's own scheme (the page
// posts it directly), and as the glue sends it (in pieces of request bodies). For each message: the
// host's main-thread CPU time from sending it to its answer, per MiB and as a multiple of a plain copy
// of as many bytes, and the longest the main thread was busy in one stretch meanwhile (the slowest
// answer to a ping); and a small call's wait behind four 200 MB calls sent just before it. Run by
// bench_page_roads.
#include <vk/testing/best_of.hpp>
#include <vk/testing/desktop.hpp>
#include <vk/testing/page_server.hpp>
#include <vk/testing/steps.hpp>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
volatile char sink;

// The main thread's CPU time so far, in seconds (clock ticks: 10 ms steps).
double main_thread_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i)
    if (i == 14 || i == 15) ticks += std::stod(f);  // utime, stime
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

enum Road { kChannel, kBody, kGlue, kRoads };
constexpr const char* kRoadNames[kRoads] = {"channel:     ", "one body:    ", "glue pieces: "};

// The text of a call of e2e_none with the arguments the expression `args` makes, as the glue would
// write it (with the call key caught from the page, and a document name of its own).
std::string call_text(const std::string& args) {
  return "'{\"k\":'+JSON.stringify(window.__key)+',\"c\":\"e2e_none\",\"f\":\"bench-document-0001\",\"a\":'+"
         "JSON.stringify(" + args + ")+'}'";
}

// A script expression that sends the call of e2e_none with the arguments `args` on `road`: a promise of
// its answer as {ok, v} or {ok:false, e}.
std::string send_expression(const std::string& args, Road road) {
  const std::string envelope = ".then(function(r){return JSON.parse(r);})";
  switch (road) {
    case kChannel:
      return "window.webkit.messageHandlers.zyr.postMessage(" + call_text(args) + ")" + envelope;
    case kBody:
      return "fetch('zyr-app://localhost/__zyr_call',{method:'POST',body:" + call_text(args) +
             "}).then(function(r){return r.text();})" + envelope;
    default:
      return "window.__ZYR__.invoke('e2e_none'," + args +
             ").then(function(v){return {ok:true,v:v};},function(e){return {ok:false,e:e};})";
  }
}

// A script that sends one message on `road` and reports its answer.
std::string send_script(const std::string& args, Road road) {
  return "var p=" + send_expression(args, road) + ";" +
         "p.then(function(a){report('done',a);},function(e){report('done',{thrown:String(e)});});";
}

struct Message {
  const char* what;
  std::string args;  // a script expression: the call's arguments
  double mib;        // its size (0: measured)
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it is measured
  const char* program = std::getenv("VK_E2E_HOST");
  if (!program || !std::getenv("DISPLAY")) {
    std::fprintf(stderr, "page roads: VK_E2E_HOST and DISPLAY are needed\n");
    return 1;
  }
  vk::testing::XdgHome home("page-roads-bench");
  vk::testing::PageServer server;
  vk::testing::DesktopHost host(program);
  if (host.wait_main_window().empty()) {
    std::fprintf(stderr, "page roads: the host did not come up\n");
    return 1;
  }
  const auto run = [&](const std::string& body) { return host.eval(server.reporting(body)); };
  // The call key, caught from the next message the glue sends, as a page script could.
  run("var proto=Object.getPrototypeOf(window.webkit.messageHandlers.zyr),post=proto.postMessage;"
      "proto.postMessage=function(m){proto.postMessage=post;window.__key=JSON.parse(m).k;"
      "report('key',true);return post.call(this,m);};window.__ZYR__.invoke('e2e_echo',{});");
  if (!server.report("key")) {
    std::fprintf(stderr, "page roads: no call key\n");
    return 1;
  }
  // A dragged-out file's bytes as the glue writes them: 50 MiB of pseudo-random bytes in a JSON array.
  const std::string drag =
      "(function(){var a=new Array(52428800),x=2463534242;for(var i=0;i<a.length;i++){x^=x<<13;x^=x>>>17;x^=x<<5;"
      "a[i]=x&255;}return {source:{kind:'bytes',name:'f.bin',bytes:a}};})()";
  const Message messages[] = {
      {"a 50 MiB message", "{s:'x'.repeat(52428800)}", 50},
      {"a 178 MiB message", "{s:'x'.repeat(186646528)}", 178},
      {"the 50 MiB drag's message", drag, 0},
  };
  std::vector<char> from(64 << 20, 1), to(64 << 20);
  const double copy_mib = vk::testing::best_seconds(5, [&] {
                            std::memcpy(to.data(), from.data(), from.size());
                            sink = to[to.size() / 2];
                          }) / 64;
  bool ok = true;
  // The report `tag`, waited for up to `limit`; with `pinging`, the host's main thread is pinged
  // meanwhile and `slowest` is its slowest answer in ms.
  const auto await_report = [&](const std::string& tag, std::chrono::seconds limit, bool pinging, double& slowest) {
    std::optional<json> done;
    const auto until = Clock::now() + limit;
    while (!(done = server.report(tag, pinging ? 0s : limit)) && Clock::now() < until) {
      const auto t0 = Clock::now();
      host.send({{"op", "ping"}});
      if (!host.expect("pong", 60s)) break;
      slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_for(2ms);
    }
    return done;
  };
  // Sends one message on `road` and waits for its answer; with `pinging`, answers the main thread's
  // slowest answer to a ping meanwhile.
  const auto send = [&](const Message& m, Road road, bool pinging) {
    run(send_script(m.args, road));
    double slowest = 0;
    auto done = await_report("done", 240s, pinging, slowest);
    if (!done || (*done)["v"].value("e", "") != "Command e2e_none not found") {
      std::fprintf(stderr, "page roads: %s: %s\n", m.what, done ? (*done)["v"].dump().c_str() : "no answer");
      ok = false;
    }
    return slowest;
  };
  for (const auto& m : messages) {
    double mib = m.mib;
    if (mib == 0) {
      run("report('size',(" + call_text(m.args) + ").length);");
      auto size = server.report("size", 120s);
      mib = size ? (*size)["v"].get<double>() / (1 << 20) : 1;
    }
    double best[kRoads] = {1e9, 1e9, 1e9};
    for (int round = 0; round < kRounds; ++round) {
      for (int road = 0; road < kRoads; ++road) {
        const double before = main_thread_seconds(host.pid());
        send(m, Road(road), false);
        best[road] = std::min(best[road], main_thread_seconds(host.pid()) - before);
      }
    }
    std::printf("%s (%.1f MiB): main thread\n", m.what, mib);
    for (int road = 0; road < kRoads; ++road)
      std::printf("  %s %8.0f ms = %6.2f ms per MiB = %6.1fx a copy\n", kRoadNames[road], best[road] * 1000,
                  best[road] * 1000 / mib, best[road] / mib / copy_mib);
    // Pinged apart from the rounds above, whose CPU time the pings would add to.
    std::printf("  longest main-thread stretch:");
    for (int road = 0; road < kRoads; ++road) std::printf(" %s %.0f ms;", kRoadNames[road], send(m, Road(road), true));
    std::printf("\n");
  }

  // A small call sent right behind four 200 MB calls: how long until it is answered, in the page's time,
  // and the main thread's longest stretch of work while the large ones go (the last round's).
  for (int road = 0; road < kRoads; ++road) {
    double worst = 0, stretch = 0;
    for (int round = 0; round < kRounds; ++round) {
      // Every large call's answer is waited for, whatever it is.
      const std::string big = send_expression("{s:s}", Road(road)) + ".then(null,function(){})";
      run("var s='x'.repeat(200000000),sent=[];for(var i=0;i<4;i++)sent.push(" + big + ");"
          "var t=performance.now();window.__ZYR__.invoke('e2e_echo',{}).then(function(){"
          "var w=performance.now()-t;s=null;Promise.all(sent).then(function(){report('small',w);});});");
      stretch = 0;
      auto small = await_report("small", 480s, round == kRounds - 1, stretch);
      if (!small) {
        std::fprintf(stderr, "page roads: the small call was not answered\n");
        ok = false;
        continue;
      }
      worst = std::max(worst, (*small)["v"].get<double>());
    }
    std::printf("a small call behind 4 x 200 MB calls, %s waited at most %.0f ms in %d rounds; longest main-thread "
                "stretch %.0f ms\n",
                kRoadNames[road], worst, kRounds, stretch);
  }
  return ok ? 0 : 1;
}
