// Headless Chromium on a page the proxy serves: an API call and a WebSocket through it; a page of another
// loopback origin is refused. Skipped when chromium is not installed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support.hpp"

#include <vk/testing/child.hpp>

namespace vorkel::proxy {
namespace {

// Reports its outcome through the proxy to the upstream, which prints it.
constexpr const char* kPage = R"(<!doctype html><script>
(async () => {
  const out = [];
  try {
    const r = await fetch('/api/echo', {method: 'POST', body: 'through', headers: {'X-Custom': '1'}});
    const j = await r.json();
    out.push('api:' + r.status + ':' + j.body);
  } catch (e) { out.push('api:error'); }
  out.push(await new Promise((done) => {
    const ws = new WebSocket('ws://' + location.host + '/ws');
    ws.onopen = () => ws.send('ping');
    ws.onmessage = (e) => { done('ws:' + e.data); ws.close(); };
    ws.onerror = () => done('ws:error');
  }));
  fetch('/api/report?r=' + encodeURIComponent(out.join(' ')));
})();
</script>)";

// Opens `url` in a fresh headless Chromium and answers what the page reported to `upstream`.
std::string page_report(vk::testing::Child& upstream, const std::string& url) {
  static int run = 0;
  const auto profile = std::filesystem::temp_directory_path() /
                       ("vk-proxy-chromium-" + std::to_string(::getpid()) + "-" + std::to_string(++run));
  std::error_code ignored;
  std::filesystem::remove_all(profile, ignored);
  std::string report = "<no report>";
  {
    vk::testing::Child browser({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--user-data-dir=" + profile.string(), url},
                               {.quiet_stderr = true});
    while (auto line = upstream.read_line(std::chrono::seconds(60))) {
      if (line->starts_with("report ")) {
        report = line->substr(7);
        break;
      }
    }
  }
  // The browser's helper processes may still be writing their last files.
  for (int i = 0; i < 20 && std::filesystem::exists(profile, ignored); ++i) {
    std::filesystem::remove_all(profile, ignored);
    if (std::filesystem::exists(profile, ignored)) ::usleep(100000);
  }
  return report;
}

TEST(Browser, PageThroughTheProxyAndAForeignPageRefused) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
  const char* root = std::getenv("VK_SOURCE_DIR");
  vk::testing::Child upstream({"node",
                               std::string(root ? root : ".") + "/apps/desktop/src/proxy/tests/fixtures/browser_upstream.js",
                               std::string(test::kSecret)});
  const std::string upstream_port = upstream.read_line().value_or("port 0").substr(5);
  test::RunningProxy proxy("http://127.0.0.1:" + upstream_port, test::fixture_assets({{"/index.html", kPage}}));

  EXPECT_EQ(page_report(upstream, proxy.url()), "api:200:through ws:ping");
  EXPECT_EQ(page_report(upstream, "http://127.0.0.1:" + upstream_port + "/foreign.html?proxy=" +
                                      std::to_string(proxy.port())),
            "api:refused ws:refused");
}

}  // namespace
}  // namespace vorkel::proxy
