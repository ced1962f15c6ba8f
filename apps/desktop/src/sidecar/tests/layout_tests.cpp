/*
 * Tests the sidecar layout resolvers against folders built inside a TempDir, with a SidecarShell
 * pointed at them. The groups cover the project manifest rules, lookup order for node, the reaper
 * and pnpm, the source root, host runtime resolution, archive stamps and the unpack cache, and the
 * temp-folder fallback for local data. Where development and release builds differ, kDevBuild
 * picks the expectation, since development builds may fall back on the source tree or on PATH.
 */
#include "sidecar/layout.hpp"

#include "test_support.hpp"

#include <vk/text.hpp>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#endif

#include <zip_writer.hpp>

namespace vorkel::sidecar {
namespace {

using testing::read;
using testing::TempDir;
using testing::write;

#ifdef _WIN32
// The file name probed in each candidate folder; the PATH fallback checked below stays the bare
// "node" on every platform.
constexpr const char* kNode = "node.exe";
#else
constexpr const char* kNode = "node";
#endif

// A user's folder named beyond ASCII and beyond any one Windows code page.
constexpr const char8_t* kUserBeyondAscii = u8"J\u00FCrgen \u8A2D\u5B9A";

// Compared byte for byte, so the two-space indent, the sorted keys and the missing final line end
// are all part of what ensure_project_manifest must write.
constexpr std::string_view kDefaultManifest = R"({
  "dependencies": {
    "@vorkel/desktop-host": "1.0.0"
  },
  "name": "@vorkel/desktop-runtime",
  "private": true,
  "version": "0.0.0",
  "zyr": {
    "profile": {
      "bundles": [
        "@vorkel/base",
        "@vorkel/web-app",
        "@vorkel/experimental-plugin-market-bundle",
        "@vorkel/experimental-session-titles-bundle"
      ]
    }
  }
})";

// Each case runs twice, under an ASCII user folder and under kUserBeyondAscii.
TEST(ProjectManifest, CreatesOrEditsOnlyWhatTheRulesSay) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::optional<std::string> after;   // nullopt: unchanged
  };
  const std::string untouched_with_cua_elsewhere = R"({"b":1,  "zyr":{"profile":{"bundles":["x"]},"other":["@vorkel/cua-bundle"]}})";
  // Only exact "@vorkel/cua-bundle" strings inside zyr.profile.bundles start a rewrite, and the
  // rewrite drops just those. The variant with a trailing space and the number 7 stay in their
  // order, while object keys come out sorted ("name" before "zyr"). A cua name elsewhere, a wrong
  // shape, broken JSON, invalid UTF-8 or a byte order mark leave the file's bytes as they were.
  const Case cases[] = {
      {"missing file gets the default", std::nullopt, std::string(kDefaultManifest)},
      {"no cua bundle keeps bytes", R"({"zyr": {"profile": {"bundles": ["@vorkel/base"]}}, "a": 1})", std::nullopt},
      {"cua elsewhere keeps bytes", untouched_with_cua_elsewhere, std::nullopt},
      {"both cua entries go, rewritten sorted",
       R"({"zyr":{"profile":{"bundles":["@vorkel/cua-bundle","a",7,"@vorkel/cua-bundle ","@vorkel/cua-bundle"]}},"name":"n"})",
       "{\n  \"name\": \"n\",\n  \"zyr\": {\n    \"profile\": {\n      \"bundles\": [\n        \"a\",\n        7,\n"
       "        \"@vorkel/cua-bundle \"\n      ]\n    }\n  }\n}"},
      {"empty objects and arrays stay compact", R"({"e":{},"f":[],"zyr":{"profile":{"bundles":["@vorkel/cua-bundle"]}}})",
       "{\n  \"e\": {},\n  \"f\": [],\n  \"zyr\": {\n    \"profile\": {\n      \"bundles\": []\n    }\n  }\n}"},
      {"bundles not an array", R"({"zyr":{"profile":{"bundles":"@vorkel/cua-bundle"}}})", std::nullopt},
      {"profile not an object", R"({"zyr":{"profile":["@vorkel/cua-bundle"]}})", std::nullopt},
      {"not JSON", R"({"zyr":{"profile":{"bundles":["@vorkel/cua-bundle"]}})", std::nullopt},
      {"not UTF-8", "{\"zyr\":{\"profile\":{\"bundles\":[\"@vorkel/cua-bundle\",\"\xff\"]}}}", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{\"zyr\":{\"profile\":{\"bundles\":[\"@vorkel/cua-bundle\"]}}}", std::nullopt},
  };
  for (const auto& c : cases) {
    // The project sits in the user's folder, whose name may be beyond ASCII.
    for (const fs::path& user : {fs::path("a"), fs::path(kUserBeyondAscii)}) {
      SCOPED_TRACE(c.name + (" in " + vk::text::path_utf8(user)));
      TempDir dir;
      const auto project = dir / user / "project";
      // With no file, the project folder is not made either, so the missing-file case also needs
      // the call to create it.
      if (c.before) write(project / "package.json", *c.before);
      ensure_project_manifest(project);
      // An unchanged case must keep the exact bytes, including odd spacing.
      EXPECT_EQ(read(project / "package.json"), c.after ? *c.after : *c.before);
    }
  }
}

TEST(ProjectManifest, FolderNamedLikeTheManifestIsLeftAlone) {
  TempDir dir;
  fs::create_directories(dir / "package.json");
  ensure_project_manifest(dir.path());
  // A directory in place of the manifest is neither removed nor overwritten.
  EXPECT_TRUE(fs::is_directory(dir / "package.json"));
}

TEST(NodeExecutable, FirstCandidateThatExistsWins) {
  struct Case {
    const char* name;
    bool beside, shipped, beside_is_dir;
    const char* expected;  // the folder below the temp dir; null for the bare name (found on PATH)
  };
  // "a directory counts" shows that the lookup tests only whether the path exists, not its type.
  // In "neither", a release build still returns the shipped path although nothing is there, while
  // a development build returns the bare name for a PATH search.
  const Case cases[] = {
      {"beside the executable", true, true, false, "exe"},
      {"a directory counts", true, false, true, "exe"},
      {"shipped in binaries", false, true, false, "res/binaries"},
      {"neither", false, false, false, kDevBuild ? nullptr : "res/binaries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "exe");
    if (c.beside) {
      if (c.beside_is_dir) {
        fs::create_directories(dir / "exe" / kNode);
      } else {
        write(dir / "exe" / kNode, "");
      }
    }
    // The shipped candidate is resource_dir/binaries.
    if (c.shipped) write(dir / "res/binaries" / kNode, "");
    SidecarShell shell;
    shell.executable_dir = dir / "exe";
    shell.resource_dir = dir / "res";
    const fs::path want = c.expected ? dir / c.expected / kNode : fs::path("node");
    EXPECT_EQ(resolve_node_executable(shell), want);
  }
}

// Windows has no reaper: a job object ends the child's tree (windows/tests/child_process_tests.cpp).
#ifndef _WIN32
TEST(SidecarReaper, BesideTheProgramThenShippedThenWhereTheBuildPutIt) {
  struct Case {
    const char* name;
    bool beside, beside_runs, shipped;
    const char* expected;  // relative to the folder; "BUILT" for the development build's own
  };
  // Unlike node, the candidate beside the program must be executable, or the shipped one wins.
  // With nothing installed, a development build finds the reaper its own build produced, and a
  // release build finds none.
  const Case cases[] = {
      {"beside the program", true, true, true, "exe/vorkel-sidecar-reaper"},
      {"beside but not executable", true, false, true, "res/binaries/vorkel-sidecar-reaper"},
      {"shipped binaries", false, false, true, "res/binaries/vorkel-sidecar-reaper"},
      {"none installed", false, false, false, "BUILT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "exe");
    // owner_all includes the execute bit; the other choice leaves only read and write.
    const auto place = [](const fs::path& p, bool runs) {
      write(p, "");
      fs::permissions(p, runs ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    };
    if (c.beside) place(dir / "exe/vorkel-sidecar-reaper", c.beside_runs);
    if (c.shipped) place(dir / "res/binaries/vorkel-sidecar-reaper", true);
    SidecarShell shell;
    shell.executable_dir = dir / "exe";
    shell.resource_dir = dir / "res";
    const auto got = resolve_sidecar_reaper(shell);
    if (std::string_view(c.expected) != "BUILT") {
      EXPECT_EQ(got, dir / c.expected);
    } else if constexpr (kDevBuild) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->filename(), kReaperName);
      EXPECT_EQ(::access(got->c_str(), X_OK), 0);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}
#endif

// The root is three components above the given folder: "/r/apps/desktop/src" gives "/r", and
// "/apps/desktop/src" gives the root itself. Fewer components, or a relative path, give nullopt.
TEST(SourceRoot, IsTheThirdAncestor) {
  EXPECT_EQ(source_root_of("/r/apps/desktop/src"), fs::path("/r"));
  EXPECT_EQ(source_root_of("/apps/desktop/src"), fs::path("/"));
  EXPECT_EQ(source_root_of("/desktop/src"), std::nullopt);
  EXPECT_EQ(source_root_of("relative/two"), std::nullopt);
#ifdef _WIN32
  EXPECT_EQ(source_root_of("C:\\r\\apps\\desktop\\src"), fs::path("C:\\r"));
  EXPECT_EQ(source_root_of("C:\\apps\\desktop\\src"), fs::path("C:\\"));
  EXPECT_EQ(source_root_of("C:\\desktop\\src"), std::nullopt);
#endif
}

// The program's folders below `user` in a temporary folder.
struct LayoutFixture {
  TempDir tmp;
  fs::path dir;
  SidecarShell shell;
  // project_dir_at_build is three levels below dir/src, so source_root_of yields dir/src, where
  // the development cases look for desktop-host and node_modules. Only res is created; the code
  // under test makes the other folders.
  explicit LayoutFixture(const fs::path& user = "a") : dir(tmp / user) {
    shell.resource_dir = dir / "res";
    shell.app_data_dir = dir / "appdata";
    shell.local_data_dir = dir / "local";
    shell.version = "1.2.3";
    shell.project_dir_at_build = dir / "src/apps/desktop/src";
    fs::create_directories(dir / "res");
  }
};

// A packaged desktop-host folder puts the project in appdata/project without writing a manifest.
// primary_runtime is the UTF-8 text of res/runtime/primary-runtime, whether or not it exists.
TEST(HostRuntime, FolderThenDevelopmentCases) {
  {
    SCOPED_TRACE("packaged folder: its script, no manifest written");
    LayoutFixture f;
    write(f.dir / "res/desktop-host/lib/index.js", "");
    const auto layout = resolve_host_runtime(f.shell);
    EXPECT_EQ(layout.host_script, f.dir / "res/desktop-host/lib/index.js");
    EXPECT_EQ(layout.host_dir, f.dir / "res/desktop-host");
    EXPECT_EQ(layout.project_dir, f.dir / "appdata/project");
    EXPECT_EQ(layout.primary_runtime, vk::text::path_utf8(f.dir / "res" / "runtime" / "primary-runtime"));
    EXPECT_FALSE(fs::exists(f.dir / "appdata/project/package.json"));
  }
  if constexpr (kDevBuild) {
    for (bool built : {false, true}) {
      SCOPED_TRACE(built ? "development, built project" : "development, plain project");
      LayoutFixture f;
      const fs::path built_project = f.dir / "src/apps/desktop/.desktop-build/development/project";
      if (built) write(built_project / "package.json", "{}");
      const auto layout = resolve_host_runtime(f.shell);
      const fs::path project = built ? built_project : f.dir / "src/apps/desktop/.desktop-dev/project";
      EXPECT_EQ(layout.host_script, f.dir / "src/apps/desktop-host/lib/index.js");
      EXPECT_EQ(layout.host_dir, f.dir / "src/apps/desktop-host");
      EXPECT_EQ(layout.project_dir, project);
      EXPECT_EQ(layout.primary_runtime, "");
      EXPECT_EQ(read(project / "package.json"), built ? "{}" : std::string(kDefaultManifest));
    }
  }
}

TEST(HostRuntime, PrimaryRuntimeTextIsLossy) {
  // A folder name that is no Unicode text (bytes that are not UTF-8, on Windows an unpaired surrogate)
  // is shown with U+FFFD in its place.
#ifdef _WIN32
  const fs::path name = std::wstring(L"r\xD800");
  const fs::path shown = std::wstring(L"r\xFFFD");
#else
  const fs::path name = "r\xff";
  const fs::path shown = "r\xEF\xBF\xBD";
#endif
  LayoutFixture f;
  f.shell.resource_dir = f.dir / name;
  // Wine makes no folder of such a name; the release build names the packaged folder all the same,
  // a development build falls back on the source tree.
  std::error_code ec;
  if (fs::create_directories(*f.shell.resource_dir / "desktop-host/lib", ec)) {
    write(*f.shell.resource_dir / "desktop-host/lib/index.js", "");
  } else if (kDevBuild) {
    GTEST_SKIP() << "no folder of that name here (" << ec.message() << "), and the source tree is used";
  }
  // Only the folder's name is replaced; the rest of the path stays as it was.
  EXPECT_EQ(resolve_host_runtime(f.shell).primary_runtime, vk::text::path_utf8(f.dir / shown / "runtime" / "primary-runtime"));
}

// The shipped res/pnpm script wins over the source tree's copy, which counts only in development
// builds; with neither present, the result is nullopt.
TEST(PnpmScript, ShippedThenSourceTreeThenNone) {
  LayoutFixture f;
  EXPECT_EQ(resolve_pnpm_script(f.shell), std::nullopt);
  write(f.dir / "src/node_modules/pnpm/bin/pnpm.cjs", "");
  EXPECT_EQ(resolve_pnpm_script(f.shell), kDevBuild ? std::optional(f.dir / "src/node_modules/pnpm/bin/pnpm.cjs") : std::nullopt);
  write(f.dir / "res/pnpm/bin/pnpm.cjs", "");
  EXPECT_EQ(resolve_pnpm_script(f.shell), f.dir / "res/pnpm/bin/pnpm.cjs");
}

// Sets the file's last write time, in seconds since 1970 (before it when negative).
bool set_write_time(const fs::path& p, long long seconds) {
#ifdef _WIN32
  // FILETIME counts 100 ns from 1601-01-01, 11,644,473,600 s before 1970-01-01.
  const auto ticks = static_cast<unsigned long long>(seconds + 11'644'473'600LL) * 10'000'000ULL;
  // FILETIME holds the 64-bit tick count as low and high 32-bit halves.
  const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const HANDLE file = ::CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // The access and write times are set to the same value; a null creation time leaves that time
  // unchanged.
  const bool set = ::SetFileTime(file, nullptr, &time, &time) != FALSE;
  ::CloseHandle(file);
  return set;
#else
  struct utimbuf times {};
  // Both times are set, as on Windows.
  times.actime = times.modtime = static_cast<time_t>(seconds);
  return ::utime(p.c_str(), &times) == 0;
#endif
}

// The stamp is "size:seconds": 5 bytes written at 1700000000 give "5:1700000000". A time before
// 1970 clamps to 0, so -5 gives "5:0", and a missing archive gives an empty stamp.
TEST(ArchiveStamp, SizeColonSecondsOrEmpty) {
  TempDir dir;
  write(dir / "a.zip", "12345");
  ASSERT_TRUE(set_write_time(dir / "a.zip", 1700000000));
  EXPECT_EQ(archive_stamp(dir / "a.zip"), "5:1700000000");
  ASSERT_TRUE(set_write_time(dir / "a.zip", -5));
  EXPECT_EQ(archive_stamp(dir / "a.zip"), "5:0");
  EXPECT_EQ(archive_stamp(dir / "missing.zip"), "");
}

TEST(ArchiveUnpack, MatchingStampReusesTheCacheUntouched) {
  LayoutFixture f;
  // Not a ZIP at all: reuse must not read it.
  write(f.dir / "res/desktop-host.zip", "not a zip");
  const fs::path cache = f.dir / "local/runtime-cache/1.2.3/desktop-host";
  write(cache / "lib/index.js", "// cached");
  write(cache / ".archive-stamp", archive_stamp(f.dir / "res/desktop-host.zip"));
  const auto layout = resolve_host_runtime(f.shell);
  EXPECT_EQ(layout.host_script, cache / "lib/index.js");
  EXPECT_EQ(layout.host_dir, cache);
  EXPECT_EQ(layout.project_dir, f.dir / "appdata/project");
  EXPECT_EQ(read(cache / "lib/index.js"), "// cached");
  EXPECT_EQ(read(f.dir / "appdata/project/package.json"), kDefaultManifest);

  // A line end after the stamp is a different stamp: unpack again, which fails here and falls through.
  write(cache / ".archive-stamp", archive_stamp(f.dir / "res/desktop-host.zip") + "\n");
  // The stamp is compared as exact text, so this one no longer matches. Unpacking a non-ZIP fails
  // without touching the cached copy.
  EXPECT_FALSE(unpack_runtime_archive(f.dir / "res/desktop-host.zip", cache));
  EXPECT_EQ(read(cache / "lib/index.js"), "// cached");  // the unreadable archive left the old copy
}

void write_archive(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& files) {
  vk::zip::testing::ZipWriter w;
  std::uint16_t method = 0;
  for (const auto& [name, data] : files) {
    w.add_file(name, data, method);
    // The method code cycles 0, 8, 93, 0, so the three-file archive below uses each code once.
    method = method == 0 ? 8 : method == 8 ? 93 : 0;
  }
  write(p, w.finish());
}

TEST(ArchiveUnpack, UnpacksStampsAndReusesOnTheNextStart) {
  // The local data folder sits in the user's folder, whose name may be beyond ASCII.
  for (const fs::path& user : {fs::path("a"), fs::path(kUserBeyondAscii)}) {
    SCOPED_TRACE(vk::text::path_utf8(user));
    LayoutFixture f(user);
    const fs::path zip = f.dir / "res/desktop-host.zip";
    // The nested lib/util entry checks that unpacking creates intermediate folders.
    write_archive(zip, {{"lib/index.js", "// v1"}, {"package.json", "{}"}, {"lib/util/a.js", "a"}});
    const fs::path cache = f.dir / "local/runtime-cache/1.2.3/desktop-host";
    const auto layout = resolve_host_runtime(f.shell);
    EXPECT_EQ(layout.host_script, cache / "lib/index.js");
    EXPECT_EQ(read(cache / "lib/index.js"), "// v1");
    EXPECT_EQ(read(cache / "lib/util/a.js"), "a");
    EXPECT_EQ(read(cache / ".archive-stamp"), archive_stamp(zip));
    EXPECT_EQ(read(f.dir / "appdata/project/package.json"), kDefaultManifest);

    // Next start: the stamp matches, so a change in the cache survives.
    write(cache / "lib/index.js", "// touched");
    EXPECT_EQ(resolve_host_runtime(f.shell).host_script, cache / "lib/index.js");
    EXPECT_EQ(read(cache / "lib/index.js"), "// touched");

    // A new version unpacks beside the old one.
    f.shell.version = "1.2.4";
    EXPECT_EQ(resolve_host_runtime(f.shell).host_dir, f.dir / "local/runtime-cache/1.2.4/desktop-host");
    EXPECT_TRUE(fs::exists(cache / "lib/index.js"));
  }
}

TEST(ArchiveUnpack, FailuresFallBackAndKeepThePreviousCache) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
  };
  // A missing lib/index.js or an entry that climbs out with ".." makes resolution fall back on the
  // packaged res/desktop-host folder. Nothing is written outside the cache, and for the escaping
  // name the earlier cached copy stays as it was.
  const Case cases[] = {
      {"no entry script", {{"lib/other.js", "x"}}},
      {"escaping name", {{"lib/index.js", "x"}, {"../evil.js", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutFixture f;
    write_archive(f.dir / "res/desktop-host.zip", c.files);
    const fs::path cache = f.dir / "local/runtime-cache/1.2.3/desktop-host";
    write(cache / "lib/index.js", "// old");
    write(f.dir / "res/desktop-host/lib/index.js", "");
    const auto layout = resolve_host_runtime(f.shell);
    EXPECT_EQ(layout.host_dir, f.dir / "res/desktop-host");
    EXPECT_FALSE(fs::exists(f.dir / "evil.js"));
    if (std::string(c.name) == "escaping name") {
      EXPECT_EQ(read(cache / "lib/index.js"), "// old");
    }
  }
}

// With no local_data_dir set, the cache goes under temp_dir/vorkel/runtime-cache/<version>, and
// the vorkel folder is created.
TEST(LocalData, FallsBackToAPrivateTempFolder) {
  TempDir dir;
  SidecarShell shell;
  shell.temp_dir = dir.path();
  shell.version = "9.9.9";
  EXPECT_EQ(runtime_cache_root(shell), dir / "vorkel/runtime-cache/9.9.9");
  EXPECT_TRUE(fs::is_directory(dir / "vorkel"));
}

// A file or a symbolic link where temp_dir/vorkel should be makes local_data_base refuse the
// fallback, so runtime_cache_root has no folder either.
TEST(LocalData, NoFallbackWhereTheFolderIsNotOurs) {
  struct Case {
    const char* name;
    void (*place)(const fs::path& folder);
  };
  const Case cases[] = {
      {"a file in its place", [](const fs::path& folder) { write(folder, ""); }},
#ifndef _WIN32  // wine makes no symbolic links
      {"a link to a folder elsewhere",
       [](const fs::path& folder) {
         fs::create_directory(folder.parent_path() / "elsewhere");
         fs::create_directory_symlink(folder.parent_path() / "elsewhere", folder);
       }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SidecarShell shell;
    shell.temp_dir = dir.path();
    shell.version = "9.9.9";
    c.place(dir / "vorkel");
    EXPECT_EQ(local_data_base(shell), std::nullopt);
    EXPECT_EQ(runtime_cache_root(shell), std::nullopt);
  }
}

}  // namespace
}  // namespace vorkel::sidecar
