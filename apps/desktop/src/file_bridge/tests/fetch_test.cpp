// Clipboard images, saving and folder picking against a local HTTP(S) server and the in-memory shell.
#include <file_bridge/file_bridge.hpp>

#include <test_server.hpp>
#include <vk/private_folder.hpp>
#include <vk/testing/steps.hpp>
#include <vk/text.hpp>
#include <lib/testing/shell_fixture.hpp>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <vk/win32_text.hpp>

#include <windows.h>
#else
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>

namespace {

namespace fs = std::filesystem;
using namespace vorkel::file_bridge;
using vk::http::testing::Reply;
using vk::http::testing::TestCa;
using vk::http::testing::TestServer;
using vk::runtime::block_on;
using vk::testing::read_file;
using vk::testing::ScratchDir;
using vk::testing::write_file;
using webshell::headless::Script;

Reply typed(std::string body, std::optional<std::string> content_type, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  if (content_type) r.headers.emplace_back("Content-Type", *content_type);
  return r;
}

// An app of the in-memory shell whose dialogs answer from `script`; its loop never runs, so dialogs
// answer on the calling thread.
webshell::AppHandle shell(Script script) {
  shelltest::ShellOptions o;
  o.modules = false;
  o.script = std::move(script);
  o.start = false;
  return shelltest::Shell(fs::path(), std::move(o)).app;
}

TEST(ClipboardImage, MediaTypeFromContentType) {
  struct Case {
    std::optional<std::string> content_type;
    std::string want;
  };
  const Case cases[] = {
      {"image/webp; charset=binary", "image/webp"},
      {" \timage/gif\t ", "image/gif"},
      {"  ;x", "image/png"},
      {std::nullopt, "image/png"},
      {"text/html", "text/html"},
      {"image/j\xC3\xA9pg", "image/png"},  // a byte outside visible ASCII
      {"image/\x01jpg", "image/png"},
      {"", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("<none>"));
    EXPECT_EQ(clipboard_media_type(c.content_type), c.want);
  }
}

TEST(ClipboardImage, FetchesOverHttpAndHttps) {
  TestCa ca;
  TestServer https(&ca);
  TestServer http;
  https.route("/i.webp", typed(std::string("\x00\x01\xff", 3), "image/webp; q=1"));
  https.route("/none", typed("", std::nullopt, 204));
  https.route("/page", typed("<p>", "text/html"));
  https.route("/missing", typed("no", "text/plain", 404));
  https.route("/odd", typed("x", std::nullopt, 299));
  https.route("/teapot", typed("x", std::nullopt, 499));
  https.route("/cut", [] {
    Reply r = typed("0123456789", "image/png");
    r.cut_after = 4;
    return r;
  }());
  http.route("/plain.png", typed("png", "image/png"));
  http.route("/to-file", Reply::redirect("file:///etc/passwd"));
  const auto settings = fetch_settings(ca.ca_file());

  auto read = [&](const std::string& url) { return block_on(clipboard_image_read(url, settings)); };
  auto ok = read(https.url("/i.webp"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->bytes, (std::vector<std::uint8_t>{0, 1, 255}));
  EXPECT_EQ(ok->media_type, "image/webp");
  EXPECT_EQ(to_json_text(*ok), R"({"bytes":[0,1,255],"mediaType":"image/webp"})");
  EXPECT_EQ(to_json_text(*read(https.url("/none"))), R"({"bytes":[],"mediaType":"image/png"})");
  EXPECT_EQ(read(https.url("/page"))->media_type, "text/html");
  EXPECT_EQ(read(https.url("/odd"))->bytes.size(), 1u);
  EXPECT_EQ(read(http.url("/plain.png"))->media_type, "image/png");

  EXPECT_EQ(read(https.url("/missing")).error(), "Failed to fetch clipboard image: HTTP 404 Not Found");
  EXPECT_EQ(read(https.url("/teapot")).error(), "Failed to fetch clipboard image: HTTP 499 <unknown status code>");
  EXPECT_TRUE(read(https.url("/cut")).error().starts_with("Failed to read clipboard image bytes: ")) << read(https.url("/cut")).error();
  // http and https only, redirects included.
  for (const std::string& url : {std::string("file:///etc/passwd"), http.url("/to-file"), std::string("ftp://127.0.0.1/x")}) {
    SCOPED_TRACE(url);
    const auto failed = read(url);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().starts_with("Failed to fetch clipboard image: ")) << failed.error();
    EXPECT_EQ(failed.error().find("HTTP "), std::string::npos) << failed.error();
  }
}

struct SaveFixture {
  TestCa ca;
  TestServer server{&ca};
  ScratchDir downloads;
  ScratchDir temp;
  vk::http::Settings settings = fetch_settings(ca.ca_file());

  SaveFixture() {
    server.route("/report", typed("PDF", "application/pdf"));
    server.route("/boom", typed("x", "text/plain", 500));
  }
  webshell::AppHandle app(Script script = {}, bool with_downloads = true) const {
    if (with_downloads) script.paths[webshell::BaseDir::Download] = downloads.path();
    script.paths[webshell::BaseDir::Temp] = temp.path();
    return shell(std::move(script));
  }
  vk::Result<SaveResult> save(const webshell::AppHandle& app, std::string mode, std::optional<std::string> name,
                              std::string path = "/report") const {
    return block_on(file_save(app, SaveRequest{server.url(path), std::move(mode), std::move(name)}, settings));
  }
};

TEST(FileSave, IntoTheDownloadFolderUnderFreeNames) {
  SaveFixture f;
  auto app = f.app();
  struct Case {
    std::string mode;
    std::optional<std::string> name;
    std::string file;
  };
  const Case cases[] = {
      {"download", std::nullopt, "download"},
      {"saveas", std::nullopt, "download (1)"},  // only "saveAs" exactly asks
      {"", "...", "download (2)"},
      {"x", "report.pdf", "report.pdf"},
      {"x", "report.pdf", "report (1).pdf"},
      {"x", " a/b:c.pdf ", "a_b_c.pdf"},
      {"x", "nul.txt", "_nul.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = f.save(app, c.mode, c.name);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, SaveResult(f.downloads / c.file));
    EXPECT_EQ(read_file(f.downloads / c.file), "PDF");
    EXPECT_EQ(vk::json::dump_compact(to_json(*got)),
              R"({"status":"saved","path":)" + vk::json::dump_compact(vk::json::Value(vk::text::path_utf8(f.downloads / c.file))) + "}");
  }
  EXPECT_EQ(webshell::headless::of(app).count("dialog.save_file"), 0u);

#ifndef _WIN32  // wine makes no symbolic links
  // A link in the way is never written through: the name is taken.
  ScratchDir elsewhere;
  fs::create_symlink(elsewhere / "target", f.downloads / "linked.txt");
  EXPECT_EQ(*f.save(app, "x", "linked.txt"), SaveResult(f.downloads / "linked (1).txt"));
  EXPECT_FALSE(fs::exists(elsewhere / "target"));
#endif
}

#ifndef _WIN32  // the system's known Downloads folder always resolves on Windows; the scripted environment cannot hide it
TEST(FileSave, WithoutADownloadFolderIntoAPrivateFolder) {
  SaveFixture f;
  auto app = f.app({}, false);
  auto got = f.save(app, "x", "a.txt");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(**got, f.temp / "vorkel-downloads" / "a.txt");
  EXPECT_TRUE(vk::text::is_private_folder(f.temp / "vorkel-downloads"));
}
#endif

TEST(FileSave, SaveAsAsksAfterTheBodyAndReplacesTheChosenFile) {
  SaveFixture f;
  ScratchDir chosen;
  write_file(chosen / "old.pdf", "old content");
  Script script;
  script.save_answers = {chosen / "old.pdf", std::nullopt, chosen / "missing-folder" / "x.pdf"};
  auto app = f.app(script);
  auto& h = webshell::headless::of(app);

  auto saved = f.save(app, "saveAs", "report.pdf");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(vk::json::dump_compact(to_json(*saved)),
            R"({"status":"saved","path":)" + vk::json::dump_compact(vk::json::Value(vk::text::path_utf8(chosen / "old.pdf"))) + "}");
  EXPECT_EQ(read_file(chosen / "old.pdf"), "PDF");
  EXPECT_EQ(std::distance(fs::directory_iterator(chosen.path()), fs::directory_iterator()), 1);  // no temporary left

  auto cancelled = f.save(app, "saveAs", std::nullopt);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(vk::json::dump_compact(to_json(*cancelled)), R"({"status":"cancelled"})");

  auto failed = f.save(app, "saveAs", "x");
  ASSERT_FALSE(failed.ok());
#ifdef _WIN32
  EXPECT_EQ(failed.error(), vk::text::system_error_text(ERROR_PATH_NOT_FOUND) + " (os error 3)");
#else
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
#endif

  // The dialog is given the sanitised name alone; a failed fetch shows none.
  EXPECT_EQ(f.save(app, "saveAs", "r", "/boom").error(), "Failed to fetch file for save: HTTP 500 Internal Server Error");
  EXPECT_EQ(f.save(app, "saveAs", "r", "/nothing").error(), "Failed to fetch file for save: HTTP 404 Not Found");
  std::vector<std::string> names;
  for (const auto& r : h.records())
    if (r.op == "dialog.save_file") names.push_back(r.detail);
  EXPECT_EQ(names, (std::vector<std::string>{"report.pdf", "download", "x"}));
  EXPECT_TRUE(fs::is_empty(f.downloads.path()));
}

#ifndef _WIN32  // modes and symbolic links: the Windows replace is in win_files_test.cpp
Bytes bytes_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// A save over a chosen file leaves the file as the user knows it: its mode, its links, its name.
TEST(ReplaceFile, KeepsTheChosenFileAsTheUserSeesIt) {
  const auto mode = [](const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  const auto make = [](const fs::path& p, mode_t m) {
    write_file(p, "old");
    ASSERT_EQ(::chmod(p.c_str(), m), 0);
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> setup;
    std::string chosen;   // what the dialog answered
    std::string written;  // where the content lands
    mode_t want_mode;     // 0: not checked
  };
  const std::string long_name = std::string(236, 'n') + ".txt";  // 240 bytes
  const Case cases[] = {
      {"private file", [&](const fs::path& d) { make(d / "a", 0600); }, "a", "a", 0600},
      {"group readable", [&](const fs::path& d) { make(d / "a", 0640); }, "a", "a", 0640},
      {"executable", [&](const fs::path& d) { make(d / "a", 0755); }, "a", "a", 0755},
      {"link to a private file",
       [&](const fs::path& d) {
         fs::create_directory(d / "real");
         make(d / "real" / "t", 0600);
         fs::create_symlink("real/t", d / "l");
       },
       "l", "real/t", 0600},
      {"chain of links",
       [&](const fs::path& d) {
         make(d / "t", 0644);
         fs::create_symlink(d / "t", d / "l1");
         fs::create_symlink("l1", d / "l2");
       },
       "l2", "t", 0644},
      {"dangling link", [](const fs::path& d) { fs::create_symlink("new", d / "l"); }, "l", "new", 0},
      {"240-byte name", [&](const fs::path& d) { make(d / long_name, 0600); }, long_name, long_name, 0600},
      {"255-byte name, new", [](const fs::path&) {}, std::string(255, 'x'), std::string(255, 'x'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir d;
    c.setup(d.path());
    std::set<fs::path> before;
    for (const auto& e : fs::directory_iterator(d.path())) before.insert(e.path());
    before.insert(d / c.chosen);
    if (c.written.find('/') == std::string::npos) before.insert(d / c.written);
    auto got = replace_file(d / c.chosen, bytes_of("new content"));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(read_file(d / c.written), "new content");
    if (c.want_mode != 0) EXPECT_EQ(mode(d / c.written), c.want_mode);
    if (c.chosen != c.written) EXPECT_TRUE(fs::is_symlink(d / c.chosen));
    std::set<fs::path> after;  // nothing new beside the chosen file: no temporary left
    for (const auto& e : fs::directory_iterator(d.path())) after.insert(e.path());
    EXPECT_EQ(after, before);
  }

  ScratchDir d;
  fs::create_symlink("loop", d / "loop");
  EXPECT_EQ(replace_file(d / "loop", {}).error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(replace_file(d / std::string(256, 'x'), {}).error(), "File name too long (os error 36)");

}

#endif

TEST(FileSave, RefusesOtherSchemesAndAnswersWriteErrors) {
  SaveFixture f;
  auto app = f.app();
  TestServer plain;
  plain.route("/to-file", Reply::redirect("file:///etc/hostname"));
  for (const std::string& url : {std::string("file:///etc/hostname"), plain.url("/to-file")}) {
    SCOPED_TRACE(url);
    auto got = block_on(file_save(app, SaveRequest{url, "x", std::nullopt}, f.settings));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().starts_with("Failed to fetch file for save: ")) << got.error();
  }
  EXPECT_TRUE(fs::is_empty(f.downloads.path()));
}

#ifndef _WIN32  // Unix permissions and users; wine keeps no access lists to test against
// Where a test of permissions runs: here when not root; as root, whom permissions do not bind, again in
// a child as the unprivileged user nobody; or nowhere, when no such user can run it.
struct Unprivileged {
  enum { kHere, kRan, kUnavailable } where = kHere;
  std::string output;  // the child's, or why none ran
  int status = 0;      // the child's exit status
};

Unprivileged run_unprivileged() {
  if (::geteuid() != 0) return {};
  const passwd* user = ::getpwnam("nobody");
  if (!user || user->pw_uid == 0) return {Unprivileged::kUnavailable, "there is no user nobody to run it as"};
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0)
    return {Unprivileged::kUnavailable, "setpriv is not installed to run it as nobody"};
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string command = "setpriv --reuid=" + std::to_string(user->pw_uid) + " --regid=" +
                              std::to_string(user->pw_gid) + " --clear-groups -- '" +
                              fs::read_symlink("/proc/self/exe").string() + "' --gtest_brief=1 --gtest_filter=" +
                              test->test_suite_name() + "." + test->name() + " 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  if (!child) return {Unprivileged::kUnavailable, "the child could not be started"};
  std::string output;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, child)) > 0;) output.append(buf, n);
  const int status = ::pclose(child);
  if (output.find("[==========]") == std::string::npos)
    return {Unprivileged::kUnavailable, "nobody cannot run the test: " + output};
  return {Unprivileged::kRan, output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A folder the user cannot write: a save over a file the user can write there is made in place (the
// temporary sibling cannot be), with the file's mode; a save into it as the download folder is denied.
TEST(FolderTheUserCannotWrite, SaveAsWritesInPlaceAndTheDownloadSaveIsDenied) {
  const Unprivileged as = run_unprivileged();
  if (as.where == Unprivileged::kUnavailable) GTEST_SKIP() << "root ignores permissions, and " << as.output;
  if (as.where == Unprivileged::kRan) {
    EXPECT_EQ(as.status, 0) << as.output;
    EXPECT_NE(as.output.find("[  PASSED  ] 1 test."), std::string::npos) << as.output;
    return;
  }
  ScratchDir d;
  fs::create_directory(d / "ro");
  write_file(d / "ro" / "f", "old");
  ASSERT_EQ(::chmod((d / "ro" / "f").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((d / "ro").c_str(), 0500), 0);
  auto in_place = replace_file(d / "ro" / "f", bytes_of("kept"));
  auto listing = [&] {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(d / "ro")) names.push_back(e.path().filename());
    return names;
  }();
  ::chmod((d / "ro").c_str(), 0700);
  ASSERT_TRUE(in_place.ok()) << in_place.error();
  EXPECT_EQ(read_file(d / "ro" / "f"), "kept");
  struct stat st;
  ASSERT_EQ(::stat((d / "ro" / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(listing, std::vector<fs::path>{"f"});

  SaveFixture f;
  auto app = f.app();
  ::chmod(f.downloads.path().c_str(), 0500);
  auto denied = f.save(app, "x", "a");
  ::chmod(f.downloads.path().c_str(), 0700);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
  EXPECT_TRUE(fs::is_empty(f.downloads.path()));
}

// What `save` answers for 2 MiB under a file size limit of 1 MiB, with SIGXFSZ ignored as the program
// ignores it at start-up: the write fails with "File too large" instead of the signal ending the process.
template <class Save>
auto past_file_size_limit(Save save) {
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit was{};
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  rlimit limit = was;
  limit.rlim_cur = 1 << 20;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::vector<std::uint8_t> large(2 << 20, 'n');
  auto answer = save(Bytes(large));
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, old_handler);
  return answer;
}

// In place, the new length is reserved before the old content is touched: a save the file system
// refuses for its size leaves the old bytes as they were, and says so; a shorter save cuts the file.
TEST(FolderTheUserCannotWrite, InPlaceSaveRefusedForItsSizeKeepsTheOldBytes) {
  const Unprivileged as = run_unprivileged();
  if (as.where == Unprivileged::kUnavailable) GTEST_SKIP() << "root ignores permissions, and " << as.output;
  if (as.where == Unprivileged::kRan) {
    EXPECT_EQ(as.status, 0) << as.output;
    EXPECT_NE(as.output.find("[  PASSED  ] 1 test."), std::string::npos) << as.output;
    return;
  }
  ScratchDir d;
  fs::create_directory(d / "ro");
  std::string old(100'000, '\0');
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>('a' + i % 26);
  write_file(d / "ro" / "f", old);
  ASSERT_EQ(::chmod((d / "ro").c_str(), 0500), 0);
  const auto too_large = past_file_size_limit([&](Bytes large) { return replace_file(d / "ro" / "f", large); });
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(), "File too large (os error 27); the file keeps its old content");
  EXPECT_TRUE(read_file(d / "ro" / "f") == old) << "the old content was lost";

  auto shorter = replace_file(d / "ro" / "f", bytes_of("short"));
  ::chmod((d / "ro").c_str(), 0700);
  ASSERT_TRUE(shorter.ok()) << shorter.error();
  EXPECT_EQ(read_file(d / "ro" / "f"), "short");
}

#endif

TEST(DirectoryPick, PickedOrCancelled) {
  Script script;
  script.folder_answers = {fs::path("/home/u/Projects"), std::nullopt};
  auto app = shell(script);
  EXPECT_EQ(block_on(directory_pick(app)), fs::path("/home/u/Projects"));
  EXPECT_EQ(block_on(directory_pick(app)), std::nullopt);
}

TEST(DownloadsOfProgramWindows, ReserveAFreshFileNeverAnExistingOne) {
  SaveFixture f;
  auto app = f.app();
  write_file(f.downloads / "setup.exe", "mine");
  const auto a = reserve_download_path(*app, "setup.exe");
  const auto b = reserve_download_path(*app, "setup.exe");
  const auto c = reserve_download_path(*app, "../../.bashrc");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, f.downloads / "setup (1).exe");
  EXPECT_EQ(*b, f.downloads / "setup (2).exe");
  EXPECT_EQ(*c, f.downloads / "_.._.bashrc");
  EXPECT_EQ(read_file(f.downloads / "setup.exe"), "mine");
  EXPECT_TRUE(fs::exists(*a));

  // A name as long as the file system allows leaves room for the engine's temporary suffix.
  const auto d = reserve_download_path(*app, std::string(300, 'n') + ".bin");
  ASSERT_TRUE(d.ok()) << d.error();
  const std::string name = d->filename().string();
  const std::size_t room = file_name_budget(f.downloads.path()) - webshell::kDownloadTemporarySuffixBytes;
  EXPECT_EQ(name, std::string(room - 4, 'n') + ".bin");
}

#ifndef _WIN32
// Past the user's file size limit a save into the download folder fails with the system's text and
// leaves no partial file there.
TEST(FileSave, PastTheFileSizeLimitLeavesNothingBehind) {
  ScratchDir d;
  const auto too_large =
      past_file_size_limit([&](Bytes large) { return save_unique_file(d.path(), "large.bin", large); });
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(), "File too large (os error 27)");
  EXPECT_TRUE(fs::is_empty(d.path()));
}
#endif

}  // namespace
