/*
 * Turns a hand-over (argument list and working directory) into compact JSON and back. Decoding
 * refuses anything other than an object with an `argv` array of strings and a `cwd` string.
 */
#include <webshell/handover.hpp>

#include <nlohmann/json.hpp>

namespace webshell {

std::string encode_handover(const Handover& h) {
  // Arguments need not be UTF-8; invalid bytes are replaced rather than refused.
  return nlohmann::json{{"argv", h.argv}, {"cwd", h.cwd}}.dump(-1, ' ', false,
                                                              nlohmann::json::error_handler_t::replace);
}

vk::Result<Handover> decode_handover(std::string_view text) {
  // Parsing does not throw. Bad text yields a discarded value, which the next line refuses.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return vk::error("hand-over is not a JSON object");
  auto argv = j.find("argv");
  auto cwd = j.find("cwd");
  if (argv == j.end() || !argv->is_array() || cwd == j.end() || !cwd->is_string())
    return vk::error("hand-over lacks argv or cwd");
  Handover h;
  // A single non-string argument refuses the whole hand-over; it is not skipped.
  for (const auto& a : *argv) {
    if (!a.is_string()) return vk::error("hand-over argument is not a string");
    h.argv.push_back(a.get<std::string>());
  }
  h.cwd = cwd->get<std::string>();
  return h;
}

}  // namespace webshell
