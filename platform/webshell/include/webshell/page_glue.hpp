// The page side of the command channel, injected into every frame of the program's own pages: the top
// frame holds the channel, frames of its origin call through it, frames of other origins get nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace webshell {

// How the glue reaches the program: WebKit's script-message handler "zyr", whose postMessage answers with
// the reply; or WebView2's web messages, numbered and answered by a message carrying the same number.
enum class GlueChannel { WebKit, WebView2 };

// Messages of at least this many UTF-16 units go as the body of a POST to the program's own scheme
// (at kBodyMessagePath) rather than through the channel, from the program's own pages.
inline constexpr std::size_t kBodyMessageUnits = std::size_t{256} << 10;
inline constexpr std::string_view kBodyMessagePath = "/__zyr_call";

// The script for one web view. `call_key` stays inside the script's closure; `link_clicks` adds the
// opener's external-link click handler; `bodies_url`, where large messages go (none: all through the
// channel).
std::string page_glue(const std::string& call_key, bool link_clicks, GlueChannel channel = GlueChannel::WebKit,
                      const std::string& bodies_url = {});

// The glue's answer to one call: {"ok":true,"v":<result>} or {"ok":false,"e":<error text>}. The result
// is spliced in as it was written, so its keys reach the page in the writer's order; a text that is not
// one JSON value answers null.
std::string reply_envelope(bool ok, const std::string& text);

// The script that hands one event to the page's listeners. `payload_json` must be valid JSON.
std::string event_script(const std::string& event, const std::string& payload_json,
                         const std::vector<std::uint32_t>& handlers);

}  // namespace webshell
