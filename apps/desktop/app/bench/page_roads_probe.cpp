// Drives the end-to-end host (VK_E2E_HOST) on an X server and measures large page messages on both of
// their roads in one run: as one string through the message channel (the road every message took
// before; the page posts to it directly) and as a request body on the program's own scheme (the glue's
// road for large messages now). For each message: the host's main-thread CPU time from sending it to
// its answer, per MiB and as a multiple of a plain copy of as many bytes; and a small call's wait
// behind four 200 MB calls sent just before it. Run by bench_page_roads.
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
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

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

// A script that sends the message the expression `text` makes on one road and reports its answer.
std::string send_script(const std::string& text, bool channel) {
  const std::string send = channel ? "window.webkit.messageHandlers.zyr.postMessage(m)"
                                   : "fetch('zyr-app://localhost/__zyr_call',{method:'POST',body:m})"
                                     ".then(function(r){return r.text();})";
  return "var m=" + text + ";var p=" + send + ";m=null;" +
         "p.then(function(r){report('done',JSON.parse(r));},function(e){report('done',{thrown:String(e)});});";
}

struct Message {
  const char* what;
  std::string text;  // a script expression, with `key` the call key
  double mib;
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
  const std::string head = "'{\"k\":'+JSON.stringify(window.__key)+',\"c\":\"e2e_none\",\"a\":";
  // A dragged-out file's bytes as the glue writes them: 50 MiB of pseudo-random bytes in a JSON array.
  const std::string drag =
      "(function(){var a=new Array(52428800),x=2463534242;for(var i=0;i<a.length;i++){x^=x<<13;x^=x>>>17;x^=x<<5;"
      "a[i]=x&255;}return " + head + "{\"source\":{\"kind\":\"bytes\",\"name\":\"f.bin\",\"bytes\":['+a.join(',')+"
      "']}}}';})()";
  const Message messages[] = {
      {"a 50 MiB message", head + "{\"s\":\"'+'x'.repeat(52428800)+'\"}}'", 50},
      {"a 178 MiB message", head + "{\"s\":\"'+'x'.repeat(186646528)+'\"}}'", 178},
      {"the 50 MiB drag's message", drag, 0},
  };
  std::vector<char> from(64 << 20, 1), to(64 << 20);
  const double copy_mib = vk::testing::best_seconds(5, [&] {
                            std::memcpy(to.data(), from.data(), from.size());
                            sink = to[to.size() / 2];
                          }) / 64;
  bool ok = true;
  for (const auto& m : messages) {
    double mib = m.mib;
    if (mib == 0) {
      run("report('size'," + drag + ".length);");
      auto size = server.report("size", 120s);
      mib = size ? (*size)["v"].get<double>() / (1 << 20) : 1;
    }
    double best[2] = {1e9, 1e9};
    for (int round = 0; round < kRounds; ++round) {
      for (int road = 0; road < 2; ++road) {
        const double before = main_thread_seconds(host.pid());
        run(send_script(m.text, road == 0));
        auto done = server.report("done", 240s);
        const double spent = main_thread_seconds(host.pid()) - before;
        if (!done || (*done)["v"].value("e", "") != "Command e2e_none not found") {
          std::fprintf(stderr, "page roads: %s: %s\n", m.what, done ? (*done)["v"].dump().c_str() : "no answer");
          ok = false;
        }
        best[road] = std::min(best[road], spent);
      }
    }
    std::printf("%s (%.1f MiB): main thread\n", m.what, mib);
    std::printf("  channel:      %8.0f ms = %6.2f ms per MiB = %6.1fx a copy\n", best[0] * 1000, best[0] * 1000 / mib,
                best[0] / mib / copy_mib);
    std::printf("  request body: %8.0f ms = %6.2f ms per MiB = %6.1fx a copy\n", best[1] * 1000, best[1] * 1000 / mib,
                best[1] / mib / copy_mib);
  }

  // A small call sent right behind four 200 MB calls: how long until it is answered, in the page's time.
  for (int road = 0; road < 2; ++road) {
    double worst = 0;
    for (int round = 0; round < kRounds; ++round) {
      const std::string big = head + "{\"s\":\"'+'x'.repeat(200000000)+'\"}}'";
      const std::string send_big = road == 0 ? "window.webkit.messageHandlers.zyr.postMessage(m)"
                                             : "fetch('zyr-app://localhost/__zyr_call',{method:'POST',body:m})";
      run("var m=" + big + ",sent=[];for(var i=0;i<4;i++)sent.push(" + send_big + ");m=null;"
          "var t=performance.now();window.__ZYR__.invoke('e2e_echo',{}).then(function(){"
          "var w=performance.now()-t;Promise.all(sent).then(function(){report('small',w);});});");
      auto small = server.report("small", 240s);
      if (!small) {
        std::fprintf(stderr, "page roads: the small call was not answered\n");
        ok = false;
        continue;
      }
      worst = std::max(worst, (*small)["v"].get<double>());
    }
    std::printf("a small call behind 4 x 200 MB calls on the %s: waited at most %.0f ms in %d rounds\n",
                road == 0 ? "channel" : "request body", worst, kRounds);
  }
  return ok ? 0 : 1;
}
