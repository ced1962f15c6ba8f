// Drag-out preparation against a sidecar whose input is a pipe the test reads, and whose replies the
// test delivers as the sidecar reader does.
#include <file_bridge/file_bridge.hpp>

#include <sidecar/child_process.hpp>
#include <vk/private_folder.hpp>
#include <vk/testing/runtime_env.hpp>
#include <vk/testing/steps.hpp>
#include <vk/thread_annotations.hpp>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <vk/win32_handle.hpp>
#include <vk/win32_text.hpp>

#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>

#include <future>
#include <regex>
#include <set>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vorkel::file_bridge;
using vorkel::sidecar::FileDragResourceReply;
using vorkel::sidecar::SidecarState;
using vk::runtime::block_on;
using vk::testing::read_file;
using vk::testing::ScratchDir;
using vk::testing::write_file;

const auto* const kEnv = vk::testing::run_time_for_all_tests({4, 4});

// This matches a version-4 UUID: the version digit is 4 and the variant digit is one of 8, 9, a or
// b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

#ifdef _WIN32
// The sidecar's input: a named pipe whose writing end is overlapped, as the writer's stream needs; the
// test reads the other end.
class InputPipe {
 public:
  InputPipe() {
    static std::atomic<unsigned> counter{0};
    wchar_t name[96];
    // The process id and a counter make each pipe name unique within this run and between
    // concurrent runs.
    std::swprintf(name, 96, L"\\\\.\\pipe\\vorkel-drag-test-%lu-%u", ::GetCurrentProcessId(), counter.fetch_add(1));
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the name already exists, and one
    // instance allows only the test's single reader.
    write_ = ::CreateNamedPipeW(name, PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr);
    // The reading end is opened as a client of the same name.
    read_.reset(::CreateFileW(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(write_ != INVALID_HANDLE_VALUE && read_) << vk::text::system_error_text(::GetLastError());
  }
  void* writing_end() const { return write_; }
  // One byte, or false when none came by `deadline`. The pipe has no wait with a time-out: it is polled.
  bool read_byte(char& c, vk::runtime::Clock::time_point deadline) const {
    for (;;) {
      DWORD ready = 0;
      // A failed peek, for example after the writing end is closed, ends the read as "no byte".
      if (!::PeekNamedPipe(read_.get(), nullptr, 0, nullptr, &ready, nullptr)) return false;
      DWORD n = 0;
      if (ready > 0) return ::ReadFile(read_.get(), &c, 1, &n, nullptr) && n == 1;
      if (vk::runtime::Clock::now() >= deadline) return false;
      ::Sleep(5);
    }
  }

 private:
  // This handle is never closed here; the PipeWriter that receives it takes it over.
  HANDLE write_ = INVALID_HANDLE_VALUE;  // owned by the writer
  vk::win32::Handle read_;
};
#else
class InputPipe {
 public:
  InputPipe() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of any child process started meanwhile.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
  // Only the reading end is closed here; the writing end belongs to the writer.
  ~InputPipe() { ::close(read_fd_); }
  int writing_end() const { return write_fd_; }  // owned by the writer
  bool read_byte(char& c, vk::runtime::Clock::time_point deadline) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - vk::runtime::Clock::now());
    pollfd p{read_fd_, POLLIN, 0};
    // A deadline already passed is clamped to 0 so poll returns at once; a negative timeout would
    // make poll wait without end.
    return ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 1 && ::read(read_fd_, &c, 1) == 1;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};
#endif

// A sidecar connected through a pipe: its lines are read here, its replies delivered by hand.
struct FakeSidecar {
  std::shared_ptr<SidecarState> sidecar = vorkel::sidecar::new_sidecar_state();
  std::shared_ptr<FileBridgeState> state = new_file_bridge_state();
  ScratchDir temp;
  std::unique_ptr<InputPipe> input;

  explicit FakeSidecar(bool connected = true) {
    // A short time-out makes the silent-sidecar case end quickly; tests that need every reply
    // raise it.
    state->resource_timeout = 400ms;
    // With no stdin_writer, resource prepares find no sidecar and answer null at once.
    if (!connected) return;
    input = std::make_unique<InputPipe>();
    sidecar->stdin_writer =
        std::make_unique<vorkel::sidecar::PipeWriter>(vk::runtime::worker_executor(), input->writing_end());
  }

  // The next line, or "" when none comes within `limit`.
  std::string line(std::chrono::milliseconds limit = 3s) const {
    // One deadline covers the whole line, not each byte.
    const auto deadline = vk::runtime::Clock::now() + limit;
    std::string out;
    char c;
    while (input->read_byte(c, deadline)) {
      if (c == '\n') return out;
      out.push_back(c);
    }
    // On time-out, whatever part of the line arrived is returned, or "" if nothing came.
    return out;
  }
  bool deliver(std::uint64_t number, FileDragResourceReply reply) const {
    // The answer tells whether a prepare was still waiting under that number; a late reply gets
    // false.
    return block_on(sidecar->pending_file_drags.deliver(number, std::move(reply)));
  }

  std::future<vk::Result<std::optional<std::string>>> prepare(DragSource source, std::string id = "r1") const {
    // Each prepare runs on its own thread so the test can read the sidecar's line and deliver a
    // reply while the prepare waits. The source and id are moved into the lambda so they outlive
    // the caller's arguments.
    return std::async(std::launch::async, [this, source = std::move(source), id = std::move(id)] {
      return block_on(file_drag_prepare(sidecar, state, temp.path(), source, id));
    });
  }
  vk::Result<std::optional<std::string>> prepare_now(DragSource source, std::string id = "r1") const {
    return prepare(std::move(source), std::move(id)).get();
  }
  fs::path path_of(const std::string& handle) const {
    // The lookup happens under drags_mutex; an unknown or released handle gives an empty path.
    return block_on([](std::shared_ptr<FileBridgeState> s, std::string h) -> vk::runtime::Task<fs::path> {
      auto guard = co_await s->drags_mutex.lock();
      auto it = s->drags.find(h);
      co_return it == s->drags.end() ? fs::path() : it->second.path;
    }(state, handle));
  }
  // This is a copy, taken under its mutex, of the page's request id mapped to the sidecar request
  // number still awaited.
  std::map<std::string, std::uint64_t> pending() const {
    return block_on([](std::shared_ptr<FileBridgeState> s) -> vk::runtime::Task<std::map<std::string, std::uint64_t>> {
      auto guard = co_await s->pending_mutex.lock();
      co_return s->pending_resource_requests;
    }(state));
  }
  // The per-drag folders made so far.
  std::vector<fs::path> folders() const {
    std::vector<fs::path> out;
    // vorkel-drag exists only after a first prepare, so the check avoids iterating a missing
    // folder.
    if (fs::exists(temp / "vorkel-drag"))
      for (const auto& e : fs::directory_iterator(temp / "vorkel-drag")) out.push_back(e.path());
    return out;
  }
};

// As the command's argument reader makes it: straight from the text the page sent.
DragSource parsed(const std::string& text) { return read_drag_source(text); }

DragSource bytes_source(const std::string& bytes, const std::string& name = {}) {
  // The name field is left out when empty, so the bridge falls back to its default name.
  return parsed(R"({"kind":"bytes","bytes":)" + bytes + (name.empty() ? "" : R"(,"name":")" + name + "\"") + "}");
}

DragSource resource_source(const std::string& address, const std::string& name = "res.txt") {
  // The source is built directly rather than parsed from text.
  return DragSource{"resource", name, std::nullopt, address};
}

TEST(DragPrepare, BytesBecomeAFileInAFolderOfItsOwn) {
  FakeSidecar s(false);
  struct Case {
    std::string source;
    std::string name;
    std::string content;
  };
  const Case cases[] = {
      {R"({"kind":"bytes","bytes":[72,105,256,300,-1,1.5,"x",null,true,[1],{"a":1},1e2,-0]})", "file", std::string("Hi\0,", 4)},
      {R"({"kind":"bytes","bytes":[18446744073709551615,18446744073709551616,65]})", "file", "\xff" "A"},
      {R"({"kind":"bytes","bytes":[],"name":"  a:b?.txt "})", "a_b_.txt", ""},
      {R"({"kind":"bytes","bytes":["x",null],"name":7})", "file", ""},
      {R"({"kind":"bytes","bytes":[1,2,3],"name":"CON.txt","extra":true})", "_CON.txt", "\x01\x02\x03"},
  };
  std::set<fs::path> folders;
  std::set<std::string> handles;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto got = s.prepare_now(parsed(c.source));
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(got->has_value());
    const std::string handle = **got;
    EXPECT_TRUE(std::regex_match(handle, kUuid)) << handle;
    const fs::path path = s.path_of(handle);
    EXPECT_EQ(path.filename(), c.name);
    EXPECT_EQ(path.parent_path().parent_path(), s.temp / "vorkel-drag");
    EXPECT_TRUE(std::regex_match(path.parent_path().filename().string(), kUuid));
    // The handle and the folder's name are separate UUIDs, so the handle does not reveal the path.
    EXPECT_NE(path.parent_path().filename(), handle);
    EXPECT_EQ(read_file(path), c.content);
    // Each folder holds exactly the one file written into it.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
    folders.insert(path.parent_path());
    handles.insert(handle);
  }
  // No two prepares shared a folder or a handle.
  EXPECT_EQ(folders.size(), std::size(cases));
  EXPECT_EQ(handles.size(), std::size(cases));
  // The shared temporary folder is not used as is: vorkel-drag is this user's alone.
  EXPECT_TRUE(vk::text::is_private_folder(s.temp / "vorkel-drag"));
}

TEST(DragPrepare, NullAnswersLeaveNoFolder) {
  FakeSidecar s(false);
  const char* sources[] = {
      R"({"kind":"Bytes","bytes":[1]})",  // kinds compare with case
      R"({"kind":"RESOURCE","address":"x"})",
      R"({"bytes":[1]})",
      R"({"kind":5,"bytes":[1]})",
      R"({"kind":"bytes"})",
      R"({"kind":"bytes","bytes":"AQI="})",
      R"({"kind":"resource"})",
      R"({"kind":"resource","address":17})",
      R"([1,2,3])",
      R"("bytes")",
      R"(null)",
  };
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    auto got = s.prepare_now(parsed(source));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, std::nullopt);
  }
  // No null answer made a folder or left a sidecar request waiting.
  EXPECT_TRUE(s.folders().empty());
  EXPECT_TRUE(block_on(s.sidecar->pending_file_drags.size()) == 0);
}

TEST(DragPrepare, FolderAndWriteFailuresAnswerTheBareSystemText) {
  FakeSidecar s(false);
  // The temporary folder's place is taken by a file: nothing can be made below it.
  write_file(s.temp / "vorkel-drag", "not a folder");
  auto got = s.prepare_now(bytes_source("[1]"));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("vorkel-drag"), std::string::npos) << got.error();
  EXPECT_EQ(got.error().find("os error"), std::string::npos) << got.error();
  fs::remove(s.temp / "vorkel-drag");

#ifndef _WIN32  // wine makes no symbolic links (its CreateSymbolicLinkW does nothing)
  // A vorkel-drag that is a link to someone else's folder is not followed.
  ScratchDir elsewhere;
  // A vorkel-drag that is a link is refused, so nothing is written into the folder it points to.
  fs::create_directory_symlink(elsewhere.path(), s.temp / "vorkel-drag");
  EXPECT_FALSE(s.prepare_now(bytes_source("[1]")).ok());
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
#endif
}

TEST(DragPrepare, ConcurrentPreparesOfOneNameDoNotCollide) {
  FakeSidecar s(false);
  std::vector<std::future<vk::Result<std::optional<std::string>>>> runs;
  // The 24 prepares share one name and one id; each gets its own folder, and byte i marks which
  // prepare wrote which file.
  for (int i = 0; i < 24; ++i) runs.push_back(s.prepare(bytes_source("[" + std::to_string(i) + "]", "same.bin"), "id"));
  std::set<fs::path> paths;
  for (int i = 0; i < 24; ++i) {
    auto got = runs[i].get();
    ASSERT_TRUE(got.ok() && got->has_value());
    const fs::path p = s.path_of(**got);
    EXPECT_EQ(read_file(p), std::string(1, static_cast<char>(i)));
    paths.insert(p);
  }
  EXPECT_EQ(paths.size(), 24u);
}

TEST(DragRelease, DeletesTheDragFolderOnce) {
  FakeSidecar s(false);
  const std::string a = **s.prepare_now(bytes_source("[1]", "a.txt"));
  const std::string b = **s.prepare_now(bytes_source("[2]", "b.txt"));
  const fs::path pa = s.path_of(a);
  // Release removes only a's folder; b and the shared vorkel-drag folder stay.
  block_on(file_drag_release(s.state, a));
  EXPECT_FALSE(fs::exists(pa.parent_path()));
  EXPECT_TRUE(fs::exists(s.path_of(b)));
  EXPECT_TRUE(fs::is_directory(s.temp / "vorkel-drag"));
  EXPECT_EQ(s.path_of(a), fs::path());
  // Releasing twice, or releasing a handle that was never prepared, is a no-op.
  block_on(file_drag_release(s.state, a));  // a second release does nothing
  block_on(file_drag_release(s.state, "never-prepared"));
  EXPECT_TRUE(fs::exists(s.path_of(b)));
}

TEST(DragStart, DragsACopyOfThePreparedPath) {
  FakeSidecar s(false);
  const std::string h = **s.prepare_now(bytes_source("[1]", "x.txt"));
  struct {
    vk::Mutex mu;
    std::vector<fs::path> paths TS_GUARDED_BY(mu);
  } dragged;
  const auto dragged_paths = [&] {
    vk::MutexLock lock(dragged.mu);
    return dragged.paths;
  };
  const OsFileDrag drag = [&](const fs::path& p) -> vk::Result<bool> {
    vk::MutexLock lock(dragged.mu);
    dragged.paths.push_back(p);
    // The stub records each path and reports a drop only for its first call.
    return dragged.paths.size() == 1;  // the first ends in a drop, the second is cancelled
  };
  EXPECT_EQ(*block_on(file_drag_start(s.state, h, drag)), true);
  EXPECT_EQ(*block_on(file_drag_start(s.state, h, drag)), false);
  // Each start drags the same prepared path; nothing is re-created between them.
  EXPECT_EQ(dragged_paths(), (std::vector<fs::path>{s.path_of(h), s.path_of(h)}));
  // An unknown handle answers false without calling the drag, which the count of 2 below confirms.
  EXPECT_EQ(*block_on(file_drag_start(s.state, "unknown", drag)), false);

  const OsFileDrag broken = [](const fs::path&) -> vk::Result<bool> { return vk::error("drag task panicked"); };
  auto failed = block_on(file_drag_start(s.state, h, broken));
  ASSERT_FALSE(failed.ok());
  // An error from the drag is passed through unchanged.
  EXPECT_EQ(failed.error(), "drag task panicked");

  block_on(file_drag_release(s.state, h));
  // After release the handle no longer reaches the drag.
  EXPECT_EQ(*block_on(file_drag_start(s.state, h, drag)), false);
  EXPECT_EQ(dragged_paths().size(), 2u);
}

TEST(DragResource, TheSidecarsAnswerDecides) {
  FakeSidecar s;
  s.state->resource_timeout = 30s;  // every reply comes: a busy machine must not turn one into a time-out
  ScratchDir res;
  write_file(res / "r.txt", "resource bytes");
  struct Case {
    const char* what;
    std::function<FileDragResourceReply()> reply;
    bool handle;
  };
  // The sidecar's resource answer is an object whose "path" names the file to copy.
  const auto path_value = vk::json::Value{{"path", (res / "r.txt").string()}};
  const Case cases[] = {
      {"resource", [&] { return FileDragResourceReply{std::nullopt, path_value}; }, true},
      {"error and resource", [&] { return FileDragResourceReply{"partly", path_value}; }, true},
      {"error alone", [] { return FileDragResourceReply{"no such resource", std::nullopt}; }, false},
      {"resource not an object", [] { return FileDragResourceReply{std::nullopt, vk::json::Value("p")}; }, false},
      {"path not a text", [] { return FileDragResourceReply{std::nullopt, vk::json::Value{{"path", 1}}}; }, false},
  };
  // Each prepare takes the next request number, starting at 1.
  std::uint64_t number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = s.prepare(resource_source("mem://doc/1"), "front-1");
    ++number;
    // This is the request line the bridge writes to the sidecar's input; its fields appear in key
    // order.
    EXPECT_EQ(s.line(), R"({"address":"mem://doc/1","requestId":)" + std::to_string(number) +
                            R"(,"type":"file-drag-resource"})");
    // While waiting, the page's id maps to that request number.
    EXPECT_EQ(s.pending(), (std::map<std::string, std::uint64_t>{{"front-1", number}}));
    EXPECT_TRUE(s.deliver(number, c.reply()));
    auto got = run.get();
    ASSERT_TRUE(got.ok()) << got.error();
    // A resource with a "path" string gives a handle even when an error comes with it; an error
    // alone, or a malformed resource, gives null.
    EXPECT_EQ(got->has_value(), c.handle);
    if (c.handle) {
      EXPECT_EQ(read_file(s.path_of(**got)), "resource bytes");
      EXPECT_EQ(s.path_of(**got).filename(), "res.txt");
    }
    // The pending entry is gone once the prepare ends, whatever the outcome.
    EXPECT_TRUE(s.pending().empty());
  }
  EXPECT_EQ(read_file(res / "r.txt"), "resource bytes");  // copied, not moved

  // A path that names no file fails the prepare with the copy's text.
  auto run = s.prepare(resource_source("gone"));
  // Reading the line first ensures the request is registered before its reply is delivered.
  EXPECT_NE(s.line(), "");
  // This is the next request number after the loop's.
  EXPECT_TRUE(s.deliver(number + 1, FileDragResourceReply{std::nullopt, vk::json::Value{{"path", (res / "none").string()}}}));
  auto got = run.get();
  ASSERT_FALSE(got.ok());
#ifdef _WIN32
  EXPECT_EQ(got.error(), vk::text::system_error_text(ERROR_FILE_NOT_FOUND));
#else
  EXPECT_EQ(got.error(), "No such file or directory");
#endif
  // Only the two handles keep a folder: null answers and the failed copy left none.
  EXPECT_EQ(s.folders().size(), 2u);
}

TEST(DragResource, SilentLateAndAbsentSidecars) {
  {
    SCOPED_TRACE("not connected: null at once, nothing left waiting");
    FakeSidecar s(false);
    s.state->resource_timeout = 30s;
    const auto started = vk::runtime::Clock::now();
    // Without a sidecar the answer is null at once, however long the time-out.
    EXPECT_EQ(*s.prepare_now(resource_source("x")), std::nullopt);
    EXPECT_LT(vk::runtime::Clock::now() - started, 5s);
    EXPECT_TRUE(s.pending().empty());
    EXPECT_EQ(block_on(s.sidecar->pending_file_drags.size()), 0u);
  }
  {
    SCOPED_TRACE("silent, then late: null after the time-out, the late reply finds nobody");
    FakeSidecar s;
    auto run = s.prepare(resource_source("x"));
    EXPECT_NE(s.line(), "");
    // The 400 ms time-out from FakeSidecar ends this prepare with null.
    EXPECT_EQ(*run.get(), std::nullopt);
    EXPECT_TRUE(s.pending().empty());
    EXPECT_EQ(block_on(s.sidecar->pending_file_drags.size()), 0u);
    // After the time-out nobody waits for number 1, so the reply is refused and no file is copied.
    EXPECT_FALSE(s.deliver(1, FileDragResourceReply{std::nullopt, vk::json::Value{{"path", "/etc/hostname"}}}));
    EXPECT_TRUE(s.folders().empty());
  }
}

TEST(DragCancel, TellsTheSidecarAndThePrepareKeepsWaiting) {
  FakeSidecar s;
  s.state->resource_timeout = 30s;
  ScratchDir res;
  write_file(res / "r.txt", "r");
  auto run = s.prepare(resource_source("a"), "front");
  EXPECT_EQ(s.line(), R"({"address":"a","requestId":1,"type":"file-drag-resource"})");
  // Cancel writes a file-drag-cancel line with the same request number and drops the pending
  // entry, but the prepare keeps waiting.
  block_on(file_drag_cancel(s.sidecar, s.state, "front"));
  EXPECT_EQ(s.line(), R"({"requestId":1,"type":"file-drag-cancel"})");
  EXPECT_TRUE(s.pending().empty());
  // Still waiting: the sidecar's reply decides.
  EXPECT_TRUE(s.deliver(1, FileDragResourceReply{std::nullopt, vk::json::Value{{"path", (res / "r.txt").string()}}}));
  // The reply delivered after the cancel still produced a handle.
  EXPECT_TRUE(run.get()->has_value());

  // After the prepare has ended, a cancel writes nothing; so does one of an unknown id.
  block_on(file_drag_cancel(s.sidecar, s.state, "front"));
  block_on(file_drag_cancel(s.sidecar, s.state, "other"));
  // The short wait shows that neither later cancel wrote a line.
  EXPECT_EQ(s.line(300ms), "");
}

TEST(DragCancel, TwoPreparesUnderOneIdShareTheEntry) {
  FakeSidecar s;
  s.state->resource_timeout = 30s;
  auto first = s.prepare(resource_source("a"), "same");
  EXPECT_EQ(s.line(), R"({"address":"a","requestId":1,"type":"file-drag-resource"})");
  auto second = s.prepare(resource_source("b"), "same");
  EXPECT_EQ(s.line(), R"({"address":"b","requestId":2,"type":"file-drag-resource"})");
  // The second prepare under the same id replaced the entry, which now holds number 2.
  EXPECT_EQ(s.pending(), (std::map<std::string, std::uint64_t>{{"same", 2}}));
  // The first ends and takes the entry with it: a cancel now finds nothing to cancel.
  EXPECT_TRUE(s.deliver(1, FileDragResourceReply{"gone", std::nullopt}));
  // The first prepare's end removed the "same" entry even though it held the second's number.
  EXPECT_EQ(*first.get(), std::nullopt);
  EXPECT_TRUE(s.pending().empty());
  block_on(file_drag_cancel(s.sidecar, s.state, "same"));
  EXPECT_EQ(s.line(300ms), "");
  // The second prepare still waits and ends with its own reply.
  EXPECT_TRUE(s.deliver(2, FileDragResourceReply{"gone", std::nullopt}));
  EXPECT_EQ(*second.get(), std::nullopt);
}

}  // namespace
