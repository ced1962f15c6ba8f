#include "loopback_filter.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace webshell::gtk {
namespace {

// The filter's regular expressions have no alternation: one rule per host form and scheme prefix. Hosts are
// lower case and IPv4 is dotted decimal once parsed; ::ffff:127.x.y.z is written ::ffff:7fxx:yyyy.
constexpr std::array kHosts = {
    R"(127\.[0-9]+\.[0-9]+\.[0-9]+)",
    R"(0\.0\.0\.0)",
    R"(([^/?#@:]*\.)?localhost\.?)",
    R"(\[::1\])",
    R"(\[::\])",
    R"(\[::ffff:7f[0-9a-f]*:[0-9a-f]*\])",
    R"(\[::ffff:0:0\])",
};

}  // namespace

std::string loopback_port_rules(std::uint16_t port) {
  const std::string user_info = "([^/?#]*@)?";
  // (scheme prefix, port text): any scheme with the port written; the default-port schemes without it.
  std::vector<std::pair<std::string, std::string>> forms = {{"^[a-z][-+.a-z0-9]*://", ":" + std::to_string(port)}};
  if (port == 80) forms.insert(forms.end(), {{"^http://", ""}, {"^ws://", ""}});
  if (port == 443) forms.insert(forms.end(), {{"^https://", ""}, {"^wss://", ""}});
  nlohmann::json rules = nlohmann::json::array();
  for (const auto& [scheme, port_text] : forms)
    for (const char* host : kHosts)
      rules.push_back({{"trigger", {{"url-filter", scheme + user_info + host + port_text + "[/?#]"}}},
                       {"action", {{"type", "block"}}}});
  return rules.dump();
}

}  // namespace webshell::gtk
