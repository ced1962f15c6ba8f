// The page side of the command channel, injected into every frame of the program's own pages: the top
// frame holds the channel, frames of its origin call through it, frames of other origins get nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webshell {

// How the glue reaches the program: WebKit's script-message handler "zyr", whose postMessage answers with
// the reply; or WebView2's web messages, numbered and answered by a message carrying the same number.
enum class GlueChannel { WebKit, WebView2 };

// Messages of at least this many UTF-16 units go as the bodies of POSTs to the program's own scheme
// (at kBodyMessagePath) rather than through the channel, from the program's own pages.
inline constexpr std::size_t kBodyMessageUnits = std::size_t{256} << 10;
inline constexpr std::string_view kBodyMessagePath = "/__zyr_call";
// They go in pieces of at most this many units, each posted once the one before it was answered: the
// engine hands the program a request body whole on its main thread, so a piece is what that costs at
// most, and small calls pass between pieces. The last piece's answer is the call's.
inline constexpr std::size_t kBodyPieceUnits = std::size_t{1} << 20;

// A piece as its request's query names it: "p=<number>&t=<transfer>&f=<document>", then "&end=1" on
// the last. The transfer is the glue's random name for the message (32 lowercase hex digits), the
// document the sending document's name ("f" of its calls).
struct BodyPiece {
  std::uint64_t number = 0;
  std::string transfer;
  std::string document;
  bool last = false;
};
// Nothing when `query` is not as the glue writes it.
std::optional<BodyPiece> read_body_piece(std::string_view query);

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
