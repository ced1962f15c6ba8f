// The eight file-bridge commands through the program's dispatcher, the drop report and downloads of
// program windows, on the in-memory shell.
#include <file_bridge/file_bridge.hpp>

#include <lib/testing/shell_fixture.hpp>

#include <test_server.hpp>
#include <vk/testing/steps.hpp>
#include <vk/text.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

namespace {

namespace fs = std::filesystem;
using shelltest::Answer;
using shelltest::Shell;
using shelltest::ShellOptions;
using vk::testing::read_file;
using vk::testing::ScratchDir;
using vk::testing::write_file;

// Names outside ASCII: on Windows a path is UTF-16 and reaches the page only as UTF-8.
const std::string kPhoto = "\xD1\x81\xD0\xBD\xD0\xB8\xD0\xBC\xD0\xBE\xD0\xBA.png";  // "снимок.png"
const std::string kFolder = "\xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0";             // "папка"

using vk::text::path_utf8;
using vk::text::utf8_path;
// A path as a JSON string, as the answers and events carry it.
std::string quoted(const fs::path& p) { return nlohmann::json(path_utf8(p)).dump(); }

// Temp and Download point at scratch folders, so drag folders and downloads land where the tests
// can list and read them.
struct FileBridgeShell {
  ScratchDir config, temp, downloads;
  std::unique_ptr<Shell> shell;

  explicit FileBridgeShell(webshell::headless::Script script = {}) {
    ShellOptions o;
    o.script = std::move(script);
    // These paths are set after the script is moved in, so they override any the test supplied.
    o.script.paths[webshell::BaseDir::Temp] = temp.path();
    o.script.paths[webshell::BaseDir::Download] = downloads.path();
    shell = std::make_unique<Shell>(config.path(), std::move(o));
  }
  Answer call(const std::string& command, const std::string& json = "{}") const { return shell->call(command, json); }
  // A failure is recorded but its text is still returned, so one bad call does not stop the rest
  // of a test.
  std::string ok(const std::string& command, const std::string& json = "{}") const {
    const Answer a = call(command, json);
    EXPECT_TRUE(a.ok) << command << ": " << a.text;
    return a.text;
  }
};

TEST(FileBridgeCommands, DragOutFromPrepareToRelease) {
  webshell::headless::Script script;
  // The scripted window answers the two drags in turn: the first as a drop, the second as a
  // cancel.
  script.drag_answers = {true, false};
  FileBridgeShell s(script);
  ASSERT_NE(s.shell->app->try_state<vorkel::file_bridge::FileBridgeState>(), nullptr);

  const std::string handle = s.ok("file_drag_prepare", R"({"source":{"kind":"bytes","bytes":[104,105],"name":"hi.txt"},"requestId":"r"})");
  // A 36-character UUID plus its two JSON quotes makes 38.
  ASSERT_EQ(handle.size(), 38u) << handle;  // a quoted UUID
  const fs::path drag_dir = s.temp / "vorkel-drag";
  ASSERT_EQ(std::distance(fs::directory_iterator(drag_dir), fs::directory_iterator()), 1);
  const fs::path file = fs::directory_iterator(drag_dir)->path() / "hi.txt";
  EXPECT_EQ(read_file(file), "hi");

  const std::string by_handle = R"({"handle":)" + handle + "}";
  EXPECT_EQ(s.ok("file_drag_start", by_handle), "true");
  EXPECT_EQ(s.ok("file_drag_start", by_handle), "false");
  // Both starts reach the window, and the last record carries the dragged path.
  EXPECT_EQ(s.shell->h().count("window.drag_file_out", "main"), 2u);
  EXPECT_EQ(s.shell->h().records().back().detail, path_utf8(file));
  EXPECT_EQ(s.ok("file_drag_release", by_handle), "null");
  // Release removes the whole per-drag folder, not only the file.
  EXPECT_FALSE(fs::exists(file.parent_path()));
  // After release the handle is unknown: start answers false and a second release still answers
  // null.
  EXPECT_EQ(s.ok("file_drag_start", by_handle), "false");
  EXPECT_EQ(s.ok("file_drag_release", by_handle), "null");

  // An unknown kind is a null answer, not a failure.
  EXPECT_EQ(s.ok("file_drag_prepare", R"({"source":{"kind":"nope"},"requestId":"r"})"), "null");
  // No sidecar is running: a resource answers null at once.
  EXPECT_EQ(s.ok("file_drag_prepare", R"({"source":{"kind":"resource","address":"a"},"requestId":"r"})"), "null");
  EXPECT_EQ(s.ok("file_drag_cancel", R"({"requestId":"r"})"), "null");
  // A prepare without its request id fails before anything is made.
  const auto before = std::distance(fs::directory_iterator(drag_dir), fs::directory_iterator());
  // A missing requestId fails the command, and the check further down shows no folder was made for
  // it.
  EXPECT_FALSE(s.call("file_drag_prepare", R"({"source":{"kind":"bytes","bytes":[1]}})").ok);
  EXPECT_FALSE(s.call("file_drag_start", R"({"handle":5})").ok);
  EXPECT_EQ(std::distance(fs::directory_iterator(drag_dir), fs::directory_iterator()), before);
}

TEST(FileBridgeCommands, DroppedFilesAndTheDropReport) {
  FileBridgeShell s;
  const fs::path a = s.temp / "a.png", photo = s.temp / utf8_path(kPhoto);
  write_file(a, "PNG");
  write_file(photo, "JPG");
  const auto entry = [](const fs::path& p, const std::string& name, const std::string& bytes) {
    return R"({"path":)" + quoted(p) + R"(,"name":")" + name + R"(","isDirectory":false,"mediaType":"image/png","bytes":)" +
           bytes + "}";
  };
  // The nonexistent path is left out, and the others keep their order. The photo's media type
  // comes from its ".png" extension, not from its content.
  EXPECT_EQ(s.ok("read_dropped_paths", nlohmann::json{{"paths", {path_utf8(a), "/nonexistent", path_utf8(photo)}}}.dump()),
            "[" + entry(a, "a.png", "[80,78,71]") + "," + entry(photo, kPhoto, "[74,80,71]") + "]");
  // A path that is not a string fails the whole command.
  EXPECT_FALSE(s.call("read_dropped_paths", R"({"paths":[1]})").ok);

  s.shell->listen("zyr://drag-drop");
  webshell::WindowEvent drop;
  drop.kind = webshell::WindowEvent::Kind::DragDrop;
  drop.paths = {a, photo};
  drop.point = {10, 20};
  s.shell->h().fire_window_event("main", drop);
  const auto events = s.shell->events_in_main();
  ASSERT_EQ(events.size(), 1u);
  // The drop position reaches the page as floating-point x and y.
  EXPECT_EQ(events[0], R"(zyr://drag-drop {"paths":[)" + quoted(a) + "," + quoted(photo) +
                           R"(],"position":{"x":10.0,"y":20.0}})");
}

TEST(FileBridgeCommands, ClipboardSavingAndPicking) {
  webshell::headless::Script script;
  ScratchDir scratch;
  const fs::path chosen = scratch / utf8_path(kFolder);
  fs::create_directory(chosen);
  // Answers are consumed in order: the first save dialog picks this path, the second is cancelled.
  script.save_answers = {chosen / utf8_path(kPhoto), std::nullopt};
  script.folder_answers = {chosen, std::nullopt};
  FileBridgeShell s(script);
  vk::http::testing::TestServer server;  // plain HTTP: the program's client trusts only the system's CAs
  vk::http::testing::Reply png;
  png.body = "\x89PNG";
  png.headers = {{"Content-Type", "image/png; x=1"}};
  server.route("/p.png", png);

  EXPECT_EQ(s.ok("clipboard_image_read", R"({"url":")" + server.url("/p.png") + R"("})"),
            R"({"bytes":[137,80,78,71],"mediaType":"image/png"})");
  // An HTTP error status becomes the command's failure text.
  EXPECT_EQ(s.call("clipboard_image_read", R"({"url":")" + server.url("/gone") + R"("})"),
            (Answer{false, "Failed to fetch clipboard image: HTTP 404 Not Found"}));

  const std::string url = server.url("/p.png");
  EXPECT_EQ(s.ok("file_save", R"({"request":{"url":")" + url + R"(","mode":"download","name":"p.png"}})"),
            R"({"status":"saved","path":)" + quoted(s.downloads / "p.png") + "}");
  // The second download of the same name finds p.png taken and gets the numbered name; a null
  // mediaType is accepted.
  EXPECT_EQ(s.ok("file_save", R"({"request":{"url":")" + url + R"(","mode":"download","name":"p.png","mediaType":null}})"),
            R"({"status":"saved","path":)" + quoted(s.downloads / "p (1).png") + "}");
  // Save-as without a name writes to the path the dialog answered.
  EXPECT_EQ(s.ok("file_save", R"({"request":{"url":")" + url + R"(","mode":"saveAs"}})"),
            R"({"status":"saved","path":)" + quoted(chosen / utf8_path(kPhoto)) + "}");
  EXPECT_EQ(read_file(chosen / utf8_path(kPhoto)), "\x89PNG");
  EXPECT_EQ(s.ok("file_save", R"({"request":{"url":")" + url + R"(","mode":"saveAs"}})"), R"({"status":"cancelled"})");
  // A request without a url fails instead of answering cancelled.
  EXPECT_FALSE(s.call("file_save", R"({"request":{"mode":"saveAs"}})").ok);

  EXPECT_EQ(s.ok("directory_pick"), quoted(chosen));
  EXPECT_EQ(s.ok("directory_pick"), "null");
}

// A save whose page went while its file was fetched opens no dialog and writes nothing.
TEST(FileBridgeCommands, ASaveWhosePageWentWritesNothing) {
  webshell::headless::Script script;
  ScratchDir scratch;
  script.save_answers = {scratch / "chosen.png"};
  FileBridgeShell s(script);
  std::promise<void> asked;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  vk::http::testing::TestServer server;
  // The handler signals that the fetch has started, then holds the reply until the test has
  // reloaded the page.
  server.route("/p.png", [&](const vk::http::testing::LoggedRequest&) {
    asked.set_value();
    released.wait();
    vk::http::testing::Reply png;
    png.body = "\x89PNG";
    return png;
  });
  for (const char* mode : {"download", "saveAs"}) {
    SCOPED_TRACE(mode);
    // Promises are single-use, so each mode gets fresh ones.
    asked = {};
    go = {};
    released = go.get_future().share();
    auto answer = std::async(std::launch::async, [&] {
      return s.call("file_save", R"({"request":{"url":")" + server.url("/p.png") + R"(","mode":")" + mode +
                                     R"(","name":"p.png"}})");
    });
    asked.get_future().wait();
    // Loading a page into the main window while the fetch is in flight is what makes the asking
    // page go away.
    s.shell->h().page_load("main", "app://localhost/index.html");
    go.set_value();
    EXPECT_EQ(answer.get(), (Answer{false, "the page that asked has gone"}));
  }
  // Neither mode opened a dialog or left a file anywhere.
  EXPECT_EQ(s.shell->h().count("dialog.save_file"), 0u);
  EXPECT_TRUE(fs::is_empty(s.downloads.path()));
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

#ifdef _WIN32
// Windows names may hold an unpaired surrogate, which no UTF-8 spells: the picked folder still
// reaches the page, with U+FFFD in its place, as every other path answer does.
TEST(FileBridgeCommands, PickedFolderWithAnUnpairedSurrogate) {
  webshell::headless::Script script;
  ScratchDir scratch;
  const fs::path broken = scratch / std::wstring(L"a\xD800" L"b");
  script.folder_answers = {broken};
  FileBridgeShell s(script);
  EXPECT_EQ(s.call("directory_pick"), (Answer{true, quoted(scratch / utf8_path("a\xEF\xBF\xBD" "b"))}));
}
#endif

TEST(FileBridgeCommands, DownloadsOfProgramWindowsGetFreshNames) {
  FileBridgeShell s;
  write_file(s.downloads / "report.pdf", "kept");
  auto first = s.shell->h().start_download("report.pdf");
  // "../report.pdf" has its "/" replaced by "_" and its leading dots trimmed, giving
  // "_report.pdf".
  auto second = s.shell->h().start_download("../report.pdf");
  ASSERT_TRUE(first.ok() && second.ok());
  // The existing report.pdf is never replaced; the new download takes the first free numbered
  // name.
  EXPECT_EQ(*first, s.downloads / "report (1).pdf");
  EXPECT_EQ(*second, s.downloads / "_report.pdf");
  EXPECT_EQ(read_file(s.downloads / "report.pdf"), "kept");
}

}  // namespace
