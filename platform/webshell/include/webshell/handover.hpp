// What a later launch hands the running instance: its argument vector and working folder, and the
// wire text both backends send it as.
#pragma once

#include <vk/result.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace webshell {

struct Handover {
  std::vector<std::string> argv;
  std::string cwd;
};

// A hand-over text longer than this is refused unread: it holds no more than a command line and a
// folder, and a longer one comes from someone else.
inline constexpr std::size_t kMaxHandoverBytes = std::size_t{1} << 20;

// JSON {"argv":[...],"cwd":"..."}. Bytes that are not UTF-8 are replaced, not refused.
std::string encode_handover(const Handover& h);
vk::Result<Handover> decode_handover(std::string_view text);

}  // namespace webshell
