// Headless Chromium on a page the proxy serves: an API call and a WebSocket through it; a page of another
// loopback origin is refused. Skipped when chromium is not installed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support.hpp"

namespace vorkel::proxy {
namespace {

constexpr const char* kPage = R"(<!doctype html><pre id="out">pending</pre><script>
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
  document.getElementById('out').textContent = 'result ' + out.join(' ');
})();
</script>)";

std::string chromium_dom(const std::string& url) {
  const auto profile = std::filesystem::temp_directory_path() / ("vk-proxy-chromium-" + std::to_string(::getpid()));
  std::filesystem::remove_all(profile);
  test::ChildProcess browser({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                              "--no-first-run", "--disable-background-networking", "--disable-component-update",
                              "--disable-sync", "--user-data-dir=" + profile.string(), "--virtual-time-budget=10000",
                              "--dump-dom", url},
                             /*quiet=*/true);
  std::string dom = browser.read_all();
  std::filesystem::remove_all(profile);
  const auto at = dom.find("result ");
  return at == std::string::npos ? dom : dom.substr(at, dom.find('<', at) - at);
}

TEST(Browser, PageThroughTheProxyAndAForeignPageRefused) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
  const char* root = std::getenv("VK_SOURCE_DIR");
  test::ChildProcess upstream({"node",
                               std::string(root ? root : ".") + "/apps/desktop/src/proxy/tests/fixtures/browser_upstream.js",
                               std::string(test::kSecret)});
  const std::string upstream_port = upstream.read_line().value_or("port 0").substr(5);
  test::RunningProxy proxy("http://127.0.0.1:" + upstream_port, test::fixture_assets({{"/index.html", kPage}}));

  EXPECT_EQ(chromium_dom(proxy.url()), "result api:200:through ws:ping");
  EXPECT_EQ(chromium_dom("http://127.0.0.1:" + upstream_port + "/foreign.html?proxy=" + std::to_string(proxy.port())),
            "result api:refused ws:refused");
}

}  // namespace
}  // namespace vorkel::proxy
