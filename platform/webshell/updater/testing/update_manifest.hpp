// An update manifest as the plug-in reads it, for the tests that serve a feed of their own.
#pragma once

#include "minisign_signer.hpp"

#include <string>
#include <string_view>

namespace webshell::updater::testing {

// One entry, for `target`. `signature` is the .sig file's text (Base64-encoded here, as a feed carries
// it); `notes` is JSON as it goes into the manifest (a text, null, or a value the reader must refuse).
// A publication date and a key the reader does not know come along, as real feeds have them.
inline std::string update_manifest(std::string_view version, std::string_view url, std::string_view signature,
                                   std::string_view target = "windows-x86_64", std::string_view notes = "\"Fixes\"") {
  std::string out = R"({"version":")";
  out.append(version).append(R"(","notes":)").append(notes);
  out.append(R"(,"pub_date":"2026-12-01T00:00:00Z","platforms":{")").append(target);
  out.append(R"(":{"url":")").append(url).append(R"(","signature":")");
  out.append(vk::minisign::testing::base64(signature)).append(R"("}},"extra":[1]})");
  return out;
}

}  // namespace webshell::updater::testing
