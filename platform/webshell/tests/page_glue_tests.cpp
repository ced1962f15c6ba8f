#include <webshell/page_glue.hpp>

#include <gtest/gtest.h>

namespace webshell {
namespace {

TEST(Glue, CallKeyIsAQuotedLiteralAndLinkScriptIsOptional) {
  // A key with a quote must not be able to end its literal.
  const std::string g = page_glue("k\"'); alert(1); //", true);
  EXPECT_NE(g.find("var key = top ? null : \"k\\\"'); alert(1); //\";"), std::string::npos);
  EXPECT_NE(g.find("plugin:opener|open_url', { url: url.href }"), std::string::npos);
  EXPECT_EQ(page_glue("k", false).find("url.href"), std::string::npos);
}

TEST(Glue, GlobalObjectCarriesTheUpdaterCommands) {
  const std::string g = page_glue("k", false);
  for (const char* call : {"invoke('plugin:updater|check', {})", "invoke('plugin:updater|download', { rid: rid })",
                           "invoke('plugin:updater|install', { rid: rid })",
                           "invoke('plugin:updater|download_and_install', { rid: rid })"}) {
    EXPECT_NE(g.find(call), std::string::npos) << call;
  }
}

TEST(Glue, EachEngineGetsItsOwnChannel) {
  const std::string webkit = page_glue("k", false);
  const std::string webview2 = page_glue("k", false, GlueChannel::WebView2);
  EXPECT_NE(webkit.find("window.webkit.messageHandlers.zyr;"), std::string::npos);
  EXPECT_EQ(webkit.find("chrome.webview"), std::string::npos);
  EXPECT_EQ(webview2.find("messageHandlers"), std::string::npos);
  // Only the top frame has a channel, frames send through it; answers find their call by the number
  // the message carried.
  EXPECT_NE(webview2.find("var webview = !top && window.chrome && window.chrome.webview;"), std::string::npos);
  EXPECT_NE(webkit.find("var channel = !top && window.webkit"), std::string::npos);
  EXPECT_NE(webview2.find("webview.postMessage(id + ':' + text)"), std::string::npos);
  // The notice a going document sends is the one the inbox reads.
  EXPECT_NE(webkit.find("c: 'plugin:document|gone', f: f"), std::string::npos);
}

TEST(Glue, ReplyEnvelopeSplicesResultsAndQuotesErrors) {
  EXPECT_EQ(reply_envelope(true, "{\"b\":1,\"a\":2}"), "{\"ok\":true,\"v\":{\"b\":1,\"a\":2}}");
  EXPECT_EQ(reply_envelope(true, "not json"), "{\"ok\":true,\"v\":null}");
  EXPECT_EQ(reply_envelope(false, "no \"way\""), "{\"e\":\"no \\\"way\\\"\",\"ok\":false}");
}

TEST(Glue, EventScriptCarriesTheNameAsALiteral) {
  EXPECT_EQ(event_script("a\"b", "{\"x\":1}", {3, 4}),
            "window.__ZYR_IPC__&&window.__ZYR_IPC__.event({\"event\":\"a\\\"b\",\"payload\":{\"x\":1},"
            "\"handlers\":[3,4]});");
}

}  // namespace
}  // namespace webshell
