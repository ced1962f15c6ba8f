// The update manifest from the endpoint. A text is refused with one of the parser's own texts, which
// never quotes an address (a refusal naming one would be taken for a network failure), or read into an
// entry that, written back as a manifest, reads the same.
#include "updater_plugin.hpp"

#include <vk/fuzz_check.hpp>
#include <vk/json.hpp>

#include "minisign_signer.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace up = webshell::updater;
using vk::json::Value;

namespace {

constexpr std::string_view target = "windows-x86_64";

std::string written(const up::ManifestEntry& e) {
  Value platform = {{"url", e.url}, {"signature", vk::minisign::testing::base64(e.signature)}};
  Value out = {{"version", e.version.to_string()}, {"platforms", {{std::string(target), platform}}}};
  if (e.notes) out["notes"] = *e.notes;
  return vk::json::dump_compact(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entry = up::parse_update_manifest(text, target);
  if (!entry.ok()) {
    VK_FUZZ_CHECK(entry.error().rfind("update manifest ", 0) == 0);
    VK_FUZZ_CHECK(entry.error().find("://") == std::string::npos);
    return 0;
  }
  const auto again = up::parse_update_manifest(written(*entry), target);
  VK_FUZZ_CHECK(again.ok());
  VK_FUZZ_CHECK(again->version.to_string() == entry->version.to_string() && again->version == entry->version);
  VK_FUZZ_CHECK(again->notes == entry->notes && again->url == entry->url && again->signature == entry->signature);
  return 0;
}
