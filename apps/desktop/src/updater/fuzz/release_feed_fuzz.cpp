// Release records from the release service, and the tags in them. A text is refused as a whole or
// read into records that, written back, read the same; a tag is taken only as a newer version.
#include "updater/release_feed.hpp"

#include <vk/fuzz_check.hpp>
#include <vk/json.hpp>
#include <vk/semver.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace up = vorkel::updater;
using vk::json::Value;

namespace {

Value written(const up::GitHubRelease& r) {
  Value assets = Value::array();
  for (const auto& a : r.assets) {
    assets.push_back({{"name", a.name}, {"browser_download_url", a.browser_download_url}, {"size", a.size}});
  }
  Value out = {{"tag_name", r.tag_name}, {"prerelease", r.prerelease}, {"draft", r.draft}, {"assets", assets}};
  out["body"] = r.body ? Value(*r.body) : Value();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vk::semver::Version running = *vk::semver::Version::parse("1.0.8");
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto one = up::deserialize_github_release(text); one.ok()) {
    const Value w = written(*one);
    const auto again = up::deserialize_github_release(vk::json::dump_compact(w));
    VK_FUZZ_CHECK(again.ok() && written(*again) == w);
  }
  if (const auto list = up::deserialize_github_release_list(text); list.ok()) {
    Value all = Value::array();
    for (const auto& r : *list) all.push_back(written(r));
    const auto again = up::deserialize_github_release_list(vk::json::dump_compact(all));
    VK_FUZZ_CHECK(again.ok() && again->size() == list->size());
    for (const auto& r : *list) {
      if (const auto v = up::parse_release_tag(r.tag_name, running)) VK_FUZZ_CHECK(*v > running);
      if (const auto* asset = up::choose_installer_asset(r.assets)) VK_FUZZ_CHECK(asset->name.ends_with(".exe"));
    }
  }
  if (const auto v = up::parse_release_tag(text, running)) VK_FUZZ_CHECK(*v > running);
  return 0;
}
