/*
 * Returns the updater endpoint, the updater public key and the account site origin fixed at build
 * time, and builds the plug-in configuration {"updater": {"endpoints": [endpoint], "pubkey": key}}
 * with keys kept in insertion order.
 */
#include <desktop/config.hpp>

namespace vorkel::config {

std::string_view updater_endpoint() { return VK_UPDATER_ENDPOINT; }
std::string_view updater_pubkey() { return VK_UPDATER_PUBKEY; }
std::string_view account_site_origin() { return VK_ACCOUNT_SITE_ORIGIN; }

nlohmann::ordered_json plugin_config() {
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["endpoints"] = nlohmann::ordered_json::array({std::string(updater_endpoint())});
  updater["pubkey"] = std::string(updater_pubkey());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["updater"] = std::move(updater);
  return out;
}

}  // namespace vorkel::config
