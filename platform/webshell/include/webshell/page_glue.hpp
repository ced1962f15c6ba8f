// The page side of the command channel, injected into the top frame of the program's own pages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace webshell {

// The script for one web view. `call_key` stays inside the script's closure; `link_clicks` adds the
// opener's external-link click handler.
std::string page_glue(const std::string& call_key, bool link_clicks);

// The script that hands one event to the page's listeners. `payload_json` must be valid JSON.
std::string event_script(const std::string& event, const std::string& payload_json,
                         const std::vector<std::uint32_t>& handlers);

}  // namespace webshell
