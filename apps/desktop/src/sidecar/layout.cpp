/*
 * Finds Node.js, the reaper, the desktop-host script and pnpm under the shell's directories, and
 * each lookup tries the executable folder, then the resource folder, then (in development builds)
 * the source tree. resolve_host_runtime prefers the packaged desktop-host.zip, which
 * unpack_runtime_archive extracts into a per-version cache keyed by a "size:mtime" stamp. Failing
 * that it takes the packaged folder, and failing that the source tree. The archive and development
 * cases call ensure_project_manifest, which writes a default package.json or strips the cua bundle
 * from an existing one. The anonymous namespace holds the platform forms of existence checks,
 * file-kind checks and file reading.
 */
#include "layout.hpp"

#include <vk/private_folder.hpp>
#include <vk/text.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <vk/zip.hpp>

namespace vorkel::sidecar {
namespace {

// Compared exactly against each array element by drop_cua_bundle.
constexpr std::string_view kCuaBundle = "@vorkel/cua-bundle";

#ifdef _WIN32
constexpr const char* kNodeName = "node.exe";

// "Exists" is "its attributes can be read", whatever kind of entry it is.
bool stat_ok(const fs::path& p) { return ::GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Anything that is not a directory passes, so is_regular is the stricter test where the two
// differ.
bool is_file(const fs::path& p) {
  const DWORD attributes = ::GetFileAttributesW(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// On Windows is_regular is the same test as is_file.
bool is_regular(const fs::path& p) { return is_file(p); }

// Fails when the file cannot be opened or the stream goes bad while copying.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}
#else
constexpr const char* kNodeName = "node";

// "Exists" is "its attributes can be read", whatever kind of entry it is.
bool stat_ok(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A fifo or device passes here but fails is_regular below, which requires S_ISREG.
bool is_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads in 16 KiB blocks, retries on EINTR and closes the descriptor on every path. A read error
// drops whatever was already read.
std::optional<std::string> read_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}
#endif

// Truncates first, and is true only when open, write and flush all succeeded. The callers in this
// file ignore the result.
bool write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  return static_cast<bool>(out);
}

// Takes the shell's override, then the system temp directory, then the literal "/tmp" when that
// lookup fails.
fs::path temp_base(const SidecarShell& shell) {
  if (!shell.temp_dir.empty()) return shell.temp_dir;
  std::error_code ec;
  fs::path t = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : t;
}

// The resource directory, or "." in development builds.
std::optional<fs::path> resource_base(const SidecarShell& shell) {
  // A configured resource directory wins even in development builds.
  if (shell.resource_dir) return shell.resource_dir;
  if constexpr (kDevBuild) return fs::path(".");
  return std::nullopt;
}

// The application data directory, or "." in development builds, else the private temp folder.
std::optional<fs::path> app_data_base(const SidecarShell& shell) {
  if (shell.app_data_dir) return shell.app_data_dir;
  if constexpr (kDevBuild) return fs::path(".");
  const fs::path fallback = temp_base(shell) / "vorkel";
  if (vk::text::make_private_folder(fallback)) return fallback;
  return std::nullopt;
}

std::string primary_runtime_text(const fs::path& res) {
  return vk::text::to_utf8_lossy(vk::text::path_utf8(res / "runtime" / "primary-runtime"));
}

}  // namespace

// Unlike app_data_base, there is no "." fallback in development builds.
std::optional<fs::path> local_data_base(const SidecarShell& shell) {
  if (shell.local_data_dir) return shell.local_data_dir;
  const fs::path fallback = temp_base(shell) / "vorkel";
  if (vk::text::make_private_folder(fallback)) return fallback;
  return std::nullopt;
}

// For example, local data "/d" and version "1.2" give "/d/runtime-cache/1.2". This is nullopt
// whenever local_data_base is.
std::optional<fs::path> runtime_cache_root(const SidecarShell& shell) {
  auto base = local_data_base(shell);
  if (!base) return std::nullopt;
  return *base / "runtime-cache" / shell.version;
}

// For example, "/r/apps/desktop/x" climbs three parents to "/r". "/a" reaches "/" at the second
// step, whose parent is itself, so the result is nullopt.
std::optional<fs::path> source_root_of(const fs::path& project_dir_at_build) {
  fs::path p = project_dir_at_build;
  for (int i = 0; i < 3; ++i) {
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) return std::nullopt;
    p = std::move(parent);
  }
  return p;
}

// Only existence is checked, not executability. last_tried keeps the later failed candidate, so a
// release build with a resource directory returns the shipped path.
fs::path resolve_node_executable(const SidecarShell& shell) {
  std::optional<fs::path> last_tried;
  if (shell.executable_dir && !shell.executable_dir->empty()) {
    fs::path beside = *shell.executable_dir / kNodeName;
    if (stat_ok(beside)) return beside;
    last_tried = beside;
  }
  if (shell.resource_dir) {
    fs::path shipped = *shell.resource_dir / "binaries" / kNodeName;
    if (stat_ok(shipped)) return shipped;
    last_tried = shipped;
  }
  // The bare name is looked up on PATH at spawn time.
  if constexpr (kDevBuild) return fs::path("node");
  // Release builds never run a node from PATH: the spawn then fails naming the shipped path.
  return last_tried.value_or(fs::path());
}

#ifndef _WIN32
std::optional<fs::path> resolve_sidecar_reaper(const SidecarShell& shell) {
  // access checks execute permission for the real user ID, and the entry must also be a regular
  // file.
  const auto runnable = [](const fs::path& p) { return is_regular(p) && ::access(p.c_str(), X_OK) == 0; };
  if (shell.executable_dir && !shell.executable_dir->empty()) {
    fs::path beside = *shell.executable_dir / kReaperName;
    if (runnable(beside)) return beside;
  }
  if (shell.resource_dir) {
    fs::path shipped = *shell.resource_dir / "binaries" / kReaperName;
    if (runnable(shipped)) return shipped;
  }
  // An empty path from built_reaper is skipped rather than tested.
  if (fs::path built = built_reaper(); !built.empty() && runnable(built)) return built;
  return std::nullopt;
}
#endif

HostRuntimeLayout resolve_host_runtime(const SidecarShell& shell) {
  // When the build directory has fewer than three ancestors, the directory itself serves as the
  // root.
  const fs::path root = source_root_of(shell.project_dir_at_build).value_or(shell.project_dir_at_build);
  const fs::path dev_host = root / "apps" / "desktop-host";
  const fs::path built = root / "apps" / "desktop" / ".desktop-build" / "development" / "project";
  // The built development project is used only if its package.json exists.
  const fs::path dev_project = stat_ok(built / "package.json") ? built : root / "apps" / "desktop" / ".desktop-dev" / "project";

  const std::optional<fs::path> res = resource_base(shell);
  // With no app data base this is the relative path "project".
  const fs::path project = app_data_base(shell).value_or(fs::path()) / "project";
  if (res) {
    const fs::path archive = *res / "desktop-host.zip";
    if (is_file(archive)) {
      // When there is no cache root or the unpack fails, control falls through to the unpacked
      // packaged folder.
      if (auto cache_root = runtime_cache_root(shell)) {
        const fs::path cache = *cache_root / "desktop-host";
        if (unpack_runtime_archive(archive, cache)) {
          ensure_project_manifest(project);
          // With a cache root of "/d/runtime-cache/1.2", the script is
          // "/d/runtime-cache/1.2/desktop-host/lib/index.js".
          return {cache / "lib" / "index.js", cache, project, primary_runtime_text(*res)};
        }
      }
    }
    const fs::path folder = *res / "desktop-host";
    if (stat_ok(folder / "lib" / "index.js")) {
      // This case does not call ensure_project_manifest.
      return {folder / "lib" / "index.js", folder, project, primary_runtime_text(*res)};
    }
  }
  if constexpr (kDevBuild) {
    ensure_project_manifest(dev_project);
    // primary_runtime is empty only here.
    return {dev_host / "lib" / "index.js", dev_host, dev_project, ""};
  }
  // Release builds have no source tree to fall back on: name the packaged folder, whose missing
  // script then ends the sidecar before it is ready.
  const fs::path folder = res.value_or(fs::path()) / "desktop-host";
  // Without a resource directory both paths are relative to the working directory.
  return {folder / "lib" / "index.js", folder, project, res ? primary_runtime_text(*res) : ""};
}

// The source-tree copy is considered only in development builds, and both candidates must be
// regular files.
std::optional<fs::path> resolve_pnpm_script(const SidecarShell& shell) {
  if (shell.resource_dir) {
    fs::path shipped = *shell.resource_dir / "pnpm" / "bin" / "pnpm.cjs";
    if (is_regular(shipped)) return shipped;
  }
  if constexpr (kDevBuild) {
    if (auto root = source_root_of(shell.project_dir_at_build)) {
      fs::path dev = *root / "node_modules" / "pnpm" / "bin" / "pnpm.cjs";
      if (is_regular(dev)) return dev;
    }
  }
  return std::nullopt;
}

std::string default_project_manifest() {
  // nlohmann::json's default object type keeps its keys sorted, so dump(2) gives the same text on
  // every call.
  nlohmann::json doc = {
      {"name", "@vorkel/desktop-runtime"},
      {"version", "0.0.0"},
      {"private", true},
      {"dependencies", {{"@vorkel/desktop-host", "1.0.0"}}},
      {"zyr",
       {{"profile",
         {{"bundles", nlohmann::json::array({"@vorkel/base", "@vorkel/web-app", "@vorkel/experimental-plugin-market-bundle",
                                             "@vorkel/experimental-session-titles-bundle"})}}}}},
  };
  return doc.dump(2);
}

std::size_t drop_cua_bundle(nlohmann::json& bundles) {
  if (!bundles.is_array()) return 0;
  // Edits the array in place, and elements that are not strings are always kept.
  auto& items = bundles.get_ref<nlohmann::json::array_t&>();
  const auto before = items.size();
  std::erase_if(items, [](const nlohmann::json& v) { return v.is_string() && v.get_ref<const std::string&>() == kCuaBundle; });
  // For example, ["@vorkel/base", "@vorkel/cua-bundle", "@vorkel/cua-bundle"] loses two elements,
  // and this returns 2.
  return before - items.size();
}

void ensure_project_manifest(const fs::path& project_dir) {
  std::error_code ec;
  // The error is ignored; a failed creation only shows up as the later write quietly failing.
  fs::create_directories(project_dir, ec);
  const fs::path manifest = project_dir / "package.json";
  // A missing manifest gets the default. An existing one is only ever edited, never replaced.
  if (!stat_ok(manifest)) {
    write_file(manifest, default_project_manifest());
    return;
  }
  auto text = read_file(manifest);
  // A byte-order mark is not JSON text; such a file is left alone like any other unreadable one.
  if (!text || !vk::text::is_utf8(*text) || text->starts_with("\xEF\xBB\xBF")) return;
  // Parses without exceptions, so malformed text yields a discarded value.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  auto zyr = doc.find("zyr");
  if (zyr == doc.end() || !zyr->is_object()) return;
  auto profile = zyr->find("profile");
  if (profile == zyr->end() || !profile->is_object()) return;
  auto bundles = profile->find("bundles");
  if (bundles == profile->end() || !bundles->is_array()) return;
  // When nothing was removed, the file is not rewritten and keeps its own formatting.
  if (drop_cua_bundle(*bundles) == 0) return;
  std::string out;
  try {
    // dump can throw, for instance on a string that is not valid UTF-8, and then the file is left
    // as it was.
    out = doc.dump(2);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  write_file(manifest, out);
}

#ifdef _WIN32
std::string archive_stamp(const fs::path& archive) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(archive.c_str(), GetFileExInfoStandard, &data)) return {};
  // The 64-bit size is the high word shifted by 32 and combined with the low word.
  const auto size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // FILETIME counts 100 ns from 1601-01-01; 11,644,473,600 s lie between that and 1970-01-01.
  const auto ticks = (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                     data.ftLastWriteTime.dwLowDateTime;
  const unsigned long long seconds = ticks / 10'000'000ULL;
  // A write time exactly at 1970-01-01 has 11,644,473,600 seconds and gives 0. Earlier times clamp
  // to 0 instead of wrapping around.
  const unsigned long long mtime = seconds < 11'644'473'600ULL ? 0 : seconds - 11'644'473'600ULL;
  return std::to_string(size) + ":" + std::to_string(mtime);
}
#else
std::string archive_stamp(const fs::path& archive) {
  struct stat st {};
  if (::stat(archive.c_str(), &st) != 0) return {};
  // Negative times clamp to 0, as on Windows, so the stamp text has the same form on both
  // platforms.
  const long long mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<long long>(st.st_mtim.tv_sec);
  return std::to_string(static_cast<long long>(st.st_size)) + ":" + std::to_string(mtime);
}
#endif

bool unpack_runtime_archive(const fs::path& archive, const fs::path& cache_dir) {
  const std::string stamp = archive_stamp(archive);
  const fs::path entry = cache_dir / "lib" / "index.js";
  const fs::path stamp_file = cache_dir / ".archive-stamp";
  // The cache is reused only when the stamp is non-empty, the entry is a regular file and the
  // stamp file matches byte for byte, e.g. "5120:1000".
  if (!stamp.empty() && is_regular(entry)) {
    if (auto found = read_file(stamp_file); found && *found == stamp) return true;
  }
  std::error_code ec;
  // Creates the cache's parent so the extraction has a place to go; errors are ignored here.
  fs::create_directories(cache_dir.parent_path(), ec);
  // The archive is opened and its directory read before the old copy is touched; extraction goes into
  // a sibling folder that replaces the cache only once complete, so a bad archive leaves the old one.
  auto opened = vk::zip::Archive::open(archive);
  if (!opened) return false;
  // The stamp is written only after extract_all succeeds, so a failed run never marks the cache
  // current.
  if (!vk::zip::extract_all(*opened, cache_dir)) return false;
  // An empty stamp writes nothing, so the next run extracts again.
  if (!stamp.empty()) write_file(stamp_file, stamp);
  // An archive without lib/index.js still returns false here.
  return is_regular(entry);
}

}  // namespace vorkel::sidecar
