// Where Node.js, the desktop-host runtime and its project live; unpacks the packaged runtime archive.
// Every lookup falls back to the next case and nothing here reports an error. Blocking file work:
// call from the start task only (it runs once per program run).
#pragma once

#include "shell.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorkel::sidecar {

namespace fs = std::filesystem;

#ifdef VK_DEV_BUILD
inline constexpr bool kDevBuild = true;
#else
inline constexpr bool kDevBuild = false;
#endif

struct HostRuntimeLayout {
  fs::path host_script;
  fs::path host_dir;
  fs::path project_dir;
  std::string primary_runtime;  // lossy UTF-8 text of the folder; empty in the development case
};

fs::path resolve_node_executable(const SidecarShell& shell);
HostRuntimeLayout resolve_host_runtime(const SidecarShell& shell);
std::optional<fs::path> resolve_pnpm_script(const SidecarShell& shell);

#ifndef _WIN32
inline constexpr std::string_view kReaperName = "vorkel-sidecar-reaper";
// The sidecar's reaper: beside the program, in the shipped binaries, or (development builds) where
// the build put it; nullopt when none is executable.
std::optional<fs::path> resolve_sidecar_reaper(const SidecarShell& shell);
#endif

// Writes the default package.json when missing; drops "@vorkel/cua-bundle" from an existing one.
void ensure_project_manifest(const fs::path& project_dir);
// Removes every string element "@vorkel/cua-bundle" in place; answers how many went.
std::size_t drop_cua_bundle(nlohmann::json& bundles);
// The default manifest, byte for byte.
std::string default_project_manifest();

// "<size>:<mtime seconds>" of the archive, or "" when it cannot be stat'ed.
std::string archive_stamp(const fs::path& archive);
// Reuses or (re)extracts `archive` into `cache_dir`; true when cache_dir/lib/index.js is a file.
bool unpack_runtime_archive(const fs::path& archive, const fs::path& cache_dir);

// The local data directory, else a private folder "vorkel" under the temporary directory;
// nullopt when that folder is not safely ours.
std::optional<fs::path> local_data_base(const SidecarShell& shell);
// <local data>/runtime-cache/<version>
std::optional<fs::path> runtime_cache_root(const SidecarShell& shell);
// The third ancestor of the build-time project directory.
std::optional<fs::path> source_root_of(const fs::path& project_dir_at_build);

}  // namespace vorkel::sidecar
