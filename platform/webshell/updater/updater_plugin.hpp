// Our updater plug-in: a signed JSON manifest from one endpoint, the update downloaded over https and
// verified with the configured minisign key before anyone sees its bytes, and installed through an
// Installer (tests give their own).
//
// Manifest: {"version": semver (a leading "v" tolerated), "notes"?: text, "pub_date"?: text,
//            "platforms": {"<target>": {"url": https address, "signature": Base64 of the .sig file}}}
// Unknown keys are ignored. HTTP 204, or a version that is not newer, means no update.
//
// Thread-safety: the plug-in, its updaters and updates are immutable once built; any thread.
#pragma once

#include "bounds.hpp"
#include "start_program.hpp"

#include <webshell/plugins.hpp>

#include <vk/minisign.hpp>
#include <vk/result.hpp>
#include <vk/runtime.hpp>
#include <vk/semver.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webshell::updater {

// The target this build looks for in a manifest.
std::string default_target();

struct PluginConfig {
  std::string pubkey;                  // Base64 of the minisign public-key file
  std::vector<std::string> endpoints;  // manifest addresses
  std::string current_version;         // the running version
  std::string target = default_target();
  std::optional<std::filesystem::path> ca_file;  // none: the system's authorities
  std::string user_agent;
  // An update download stops past this many bytes, and past its declared length when it has one.
  std::uint64_t max_download = kMaxUnsizedDownload;
  // The page's transfers have no cancel of their own: one that moves no byte for this long ends,
  std::chrono::seconds page_stall_timeout{30};
  // and so does a download that brings fewer than page_min_bytes in any page_rate_window (a trickle).
  std::uint64_t page_min_bytes = 16 * 1024;
  std::chrono::milliseconds page_rate_window{std::chrono::seconds(30)};
  // The bytes all pages' downloads hold together, on their way and kept: a download past it is refused.
  std::uint64_t page_downloads_held = kMaxPageDownloadsHeld;
  // Every download of an update, the page's and the program's own: its overall bound.
  std::uint64_t min_average_rate = kMinAverageRate;  // bytes a second
  std::chrono::milliseconds average_grace{kAverageGrace};
  // A page's check waits this long for the manifest.
  std::chrono::milliseconds page_check_timeout{std::chrono::seconds(20)};
};

// Reads {"pubkey":..., "endpoints":[...]} (the "updater" entry of the plug-in settings).
vk::Result<PluginConfig> parse_plugin_config(std::string_view json_text, std::string current_version);

struct ManifestEntry {
  vk::semver::Version version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the .sig file's text
};

// An update's signature file, as every update path accepts it: only a signature of the data's hash
// ("ED"), which a large update can be checked against while it is read in blocks. Errors begin
// "update signature verification failed: ".
vk::Result<vk::minisign::Signature> parse_update_signature(std::string_view file_text);

// The entry for `target`; errors name what is wrong without quoting addresses.
vk::Result<ManifestEntry> parse_update_manifest(std::string_view json_text, std::string_view target);

// Installs a verified update: a setup program, or a ZIP holding one.
class Installer {
 public:
  virtual ~Installer() = default;
  virtual vk::runtime::Task<vk::Result<void>> install(std::vector<std::uint8_t> bytes) = 0;
};

// The setup program of an update: the bytes themselves, or the one ".exe" entry of a ZIP archive
// (written into `folder`, which the caller keeps private). Answers the program's path.
vk::Result<std::filesystem::path> unpack_update(const std::vector<std::uint8_t>& bytes,
                                                const std::filesystem::path& folder);

// Writes the setup program into a fresh private folder below `temp_dir`, starts it with an argument vector,
// asks the app to exit with code 0 and does not return: no restarted program races its installer.
std::shared_ptr<Installer> process_installer(std::filesystem::path temp_dir, std::function<void(int)> exit);

struct PageJobs;

class Plugin : public UpdaterPlugin {
 public:
  Plugin(PluginConfig config, std::shared_ptr<Installer> installer);
  // Ends the page's transfers still running.
  ~Plugin() override;
  // Empty options.endpoints keep the configured ones.
  vk::Result<std::shared_ptr<Updater>> build(const UpdaterOptions& options) override;

  // The page's commands, on the configured endpoints: "check" answers null or {"rid", "currentVersion",
  // "version", "body"?}; "download" {rid} keeps the verified bytes with the update (freeing those an
  // earlier download of that version kept); "install" {rid} installs them; "download_and_install"
  // {rid} does both. Each runs as a task of the run time; their transfers run side by side on threads
  // of their own, never on the blocking pool, so stalled ones cannot delay the program's own checks.
  // At most kMaxPageCalls run at once, past that a call is refused; one download per update at a time.
  void serve(std::shared_ptr<ResourceTable> resources, const std::string& page, const std::string& command,
             const std::string& args_json, Answer answer) override;
  // Ends the page's running calls, releases its downloads and closes the updates it was handed.
  void page_gone(const std::string& page) override;

  static constexpr std::size_t kMaxPageCalls = 16;

 private:
  PluginConfig config_;
  std::shared_ptr<Installer> installer_;
  std::shared_ptr<PageJobs> jobs_;
};

}  // namespace webshell::updater
