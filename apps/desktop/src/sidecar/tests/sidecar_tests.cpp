/*
 * Exercises the sidecar runtime. Requests are written as lines to the child's stdin and matched to
 * replies through per-type pending registries. The file also covers the boot-state publish and
 * wait handshake, the stdout reader, and full runs against a Node.js reference sidecar whose
 * behaviour is chosen through FIXTURE_MODE. Recorder collects the events the shell would emit and
 * lets a test wait for a count of them. PipeSidecar puts a plain pipe in place of stdin, so a test
 * reads the exact request lines and answers by calling deliver itself. NodeSidecar builds a
 * temporary resource tree and starts the sidecar with a fake proxy starter; its destructor shuts
 * the sidecar down and waits for the start task before its members are destroyed.
 */
#include "sidecar/sidecar.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <vk/testing/runtime_env.hpp>
#include <vk/thread_annotations.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace vorkel::sidecar {
namespace {

using namespace std::chrono_literals;
using testing::read;
using testing::TempDir;
using vk::runtime::block_on;
using vk::runtime::Task;
using Clock = std::chrono::steady_clock;

const auto* const kEnv = vk::testing::run_time_for_all_tests({4, 4});

// Events as the shell would receive them.
class Recorder {
 public:
  // Appends under the mutex and wakes every waiter, so each wait_for re-checks the count.
  void add(std::string_view event, std::string payload) {
    vk::MutexLock lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
    cv_.notify_all();
  }
  // Limits bound only what never comes: a Node.js start under AddressSanitizer on two busy cores has
  // taken more than 15 s.
  std::vector<std::pair<std::string, std::string>> wait_for(std::size_t count, std::chrono::seconds limit = 60s) {
    // The deadline is fixed once, so spurious wakeups never lengthen the wait. On timeout it
    // returns whatever has arrived, possibly fewer than count, and callers check the size. With a
    // count of 0 it returns a snapshot at once.
    const auto end = Clock::now() + limit;
    vk::MutexLock lock(mutex_);
    while (events_.size() < count)
      if (lock.wait_until(cv_, end) == std::cv_status::timeout) break;
    return events_;
  }

 private:
  vk::Mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_ TS_GUARDED_BY(mutex_);
};

// ---- requests over a plain pipe --------------------------------------------------------------

struct PipeSidecar {
  std::shared_ptr<SidecarState> state = new_sidecar_state();
  int read_fd = -1;

  PipeSidecar() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd = fds[0];
    // The PipeWriter owns the write end, so resetting stdin_writer closes it and lets line() reach
    // end of file.
    state->stdin_writer = std::make_unique<PipeWriter>(vk::runtime::worker_executor(), fds[1]);
  }
  ~PipeSidecar() {
    if (read_fd >= 0) ::close(read_fd);
  }
  // The next line with its LF; what is left at the pipe's end without one.
  std::string line() {
    // Reads until an LF is buffered and returns the line with its LF, so tests also check the
    // terminator. On end of file or a read error it returns the leftover bytes without an LF,
    // possibly an empty string.
    for (;;) {
      if (const auto lf = buffered.find('\n'); lf != std::string::npos) {
        std::string out = buffered.substr(0, lf + 1);
        buffered.erase(0, lf + 1);
        return out;
      }
      char chunk[65536];
      const ssize_t n = ::read(read_fd, chunk, sizeof chunk);
      if (n <= 0) return std::exchange(buffered, {});
      buffered.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Bytes read past the last returned line, kept for the next call.
  std::string buffered;
};

TEST(Requests, WithoutASidecarAnswerAtOnce) {
  // No stdin_writer is set, so every request fails at once with the same text.
  auto state = new_sidecar_state();
  const auto started = Clock::now();
  auto sent = block_on(sidecar_send_line(state, shutdown_message()));
  EXPECT_EQ(sent.error(), "Sidecar stdin is not connected");
  const QuitInspection q = block_on(sidecar_quit_inspection(state));
  EXPECT_EQ(q.error, "Sidecar stdin is not connected");
  // A failed quit inspection reports active tasks and no scheduled ones.
  EXPECT_TRUE(q.activeTasks);
  EXPECT_FALSE(q.scheduledTasks);
  EXPECT_EQ(block_on(sidecar_update_task_control(state, "lock")).error(), "Sidecar stdin is not connected");
  block_on(sidecar_shutdown(state));
  // The texts above show that no reply was waited for; this, that shutting down without a child did
  // not wait out the exit grace either.
  EXPECT_LT(Clock::now() - started, kShutdownExitWait);
  EXPECT_EQ(block_on(state->pending_quit_inspections.size()), 0u);
  EXPECT_EQ(block_on(state->pending_update_tasks.size()), 0u);
  // The quit inspection took id 1 and the lock request took 2. The plain send and the shutdown
  // take no id, which leaves the counter at 3.
  EXPECT_EQ(state->next_request_id.load(), 3u);  // ids are taken even when the send fails
}

TEST(Requests, ExactLinesAndRoutingByTypeThenId) {
  PipeSidecar p;
  // Each request line is read before the next request starts, which fixes the order of ids 1 and
  // 2.
  auto quit = std::async(std::launch::async, [&] { return block_on(sidecar_quit_inspection(p.state)); });
  EXPECT_EQ(p.line(), "{\"requestId\":1,\"type\":\"quit-inspection\"}\n");
  auto update = std::async(std::launch::async, [&] { return block_on(sidecar_update_task_control(p.state, "lock")); });
  EXPECT_EQ(p.line(), "{\"action\":\"lock\",\"requestId\":2,\"type\":\"update-tasks\"}\n");

  // Id 2 in the quit registry is nobody: the type picks the registry first.
  EXPECT_FALSE(block_on(p.state->pending_quit_inspections.deliver(2, QuitInspection{})));
  // deliver returns true only when a waiter with that id is registered. An error value becomes the
  // update call's error.
  EXPECT_TRUE(block_on(p.state->pending_update_tasks.deliver(2, vk::Error{"busy"})));
  // The fields are error, activeTasks and scheduledTasks, in that order.
  EXPECT_TRUE(block_on(p.state->pending_quit_inspections.deliver(1, QuitInspection{std::nullopt, false, true})));
  const QuitInspection q = quit.get();
  EXPECT_EQ(q.error, std::nullopt);
  EXPECT_FALSE(q.activeTasks);
  EXPECT_TRUE(q.scheduledTasks);
  EXPECT_EQ(update.get().error(), "busy");

  auto unlock = std::async(std::launch::async, [&] { return block_on(sidecar_update_task_control(p.state, "unlock")); });
  EXPECT_EQ(p.line(), "{\"action\":\"unlock\",\"requestId\":3,\"type\":\"update-tasks\"}\n");
  EXPECT_TRUE(block_on(p.state->pending_update_tasks.deliver(3, true)));
  EXPECT_EQ(*unlock.get(), true);

  block_on(sidecar_shutdown(p.state));
  EXPECT_EQ(p.line(), "{\"type\":\"shutdown\"}\n");
  // After all replies and the shutdown line, neither registry holds an entry.
  EXPECT_EQ(block_on(p.state->pending_quit_inspections.size()) + block_on(p.state->pending_update_tasks.size()), 0u);
}

// Forty lines of about 20000 bytes each: together they far exceed a pipe's buffer, so the reader
// runs concurrently and the senders are not left blocked.
TEST(Requests, ConcurrentSendsNeverInterleave) {
  PipeSidecar p;
  constexpr int kSenders = 40;
  const std::string big(20000, 'x');
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::string> lines;
    for (int i = 0; i < kSenders; ++i) lines.push_back(p.line());
    return lines;
  });
  std::vector<std::future<vk::Result<void>>> sends;
  // The bound counts the wait behind the other senders too; on a busy machine the last of forty may
  // wait longer than the shipped one, which this test is not about.
  constexpr auto kBound = std::chrono::minutes(2);
  for (int i = 0; i < kSenders; ++i) {
    sends.push_back(std::async(std::launch::async, [&, i] {
      return block_on(sidecar_send_line(p.state, vk::json::Value{{"type", "x"}, {"n", i}, {"pad", big}}, kBound));
    }));
  }
  for (auto& s : sends) EXPECT_TRUE(s.get().ok());
  p.state->stdin_writer.reset();  // the pipe's end: a line that never came ends the reader, not the run
  std::set<int> seen;
  for (const auto& line : reader.get()) {
    // A torn or mixed line would fail strict parsing; a failing line is printed only as its first
    // 80 bytes.
    auto parsed = vk::json::parse_strict(line);
    ASSERT_TRUE(parsed.ok()) << line.substr(0, 80);
    // A line that survived whole still has its own n, so forty distinct values means nothing was
    // lost or merged.
    seen.insert((*parsed)["n"].get<int>());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders));
}

TEST(Requests, WriteErrorsCarryTheSystemText) {
  PipeSidecar p;
  ::close(std::exchange(p.read_fd, -1));
  // With the read end closed, the write fails with EPIPE, and its system text "Broken pipe" is
  // passed through as the error.
  EXPECT_EQ(block_on(sidecar_send_line(p.state, shutdown_message())).error(), "Broken pipe");
  const QuitInspection q = block_on(sidecar_quit_inspection(p.state));
  EXPECT_EQ(q.error, "Broken pipe");
  EXPECT_TRUE(q.activeTasks);
  // The failed request leaves no pending entry behind.
  EXPECT_EQ(block_on(p.state->pending_quit_inspections.size()), 0u);
}

TEST(Requests, SilentSidecarTimesOutAndLateRepliesAreDropped) {
  PipeSidecar p;
  const auto started = Clock::now();
  // Nobody answers on the pipe. The quit inspection gives up after at least 3 s, and the update
  // after at least 10 s from the start.
  auto quit = std::async(std::launch::async, [&] { return block_on(sidecar_quit_inspection(p.state)); });
  auto update = std::async(std::launch::async, [&] { return block_on(sidecar_update_task_control(p.state, "lock")); });
  const QuitInspection q = quit.get();
  EXPECT_GE(Clock::now() - started, 3s);
  EXPECT_EQ(q.error, "Quit inspection timed out");
  EXPECT_TRUE(q.activeTasks);
  EXPECT_FALSE(q.scheduledTasks);
  EXPECT_EQ(update.get().error(), "Update task control timed out");
  EXPECT_GE(Clock::now() - started, 10s);
  // Both timed-out requests removed their own entries, so later deliveries for ids 1 and 2 return
  // false.
  EXPECT_EQ(block_on(p.state->pending_quit_inspections.size()) + block_on(p.state->pending_update_tasks.size()), 0u);
  // The late replies find nobody, and the next request is unaffected.
  EXPECT_FALSE(block_on(p.state->pending_quit_inspections.deliver(1, QuitInspection{})));
  EXPECT_FALSE(block_on(p.state->pending_update_tasks.deliver(2, true)));
  auto next = std::async(std::launch::async, [&] { return block_on(sidecar_quit_inspection(p.state)); });
  while (block_on(p.state->pending_quit_inspections.size()) == 0) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(block_on(p.state->pending_quit_inspections.deliver(3, QuitInspection{})));
  EXPECT_EQ(next.get().error, std::nullopt);
}

// ---- boot state ------------------------------------------------------------------------------

TEST(Boot, EveryWaiterWakesAndLaterStatesWin) {
  // Both waiters start before any state is published. The 50 ms sleep gives them time to block
  // first.
  auto state = new_sidecar_state();
  auto a = std::async(std::launch::async, [&] { return block_on(wait_for_boot(state)); });
  auto b = std::async(std::launch::async, [&] { return block_on(wait_for_boot(state)); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(block_on(sidecar_proxy_url(state)), std::nullopt);
  block_on(publish_boot_state(state, BootInfo{"http://127.0.0.1:1/", nullptr, state->secret}));
  for (auto* f : {&a, &b}) EXPECT_EQ(std::get<BootInfo>(f->get()).url, "http://127.0.0.1:1/");
  EXPECT_EQ(block_on(sidecar_proxy_url(state)), "http://127.0.0.1:1/");

  // A later failure replaces the ready state: the proxy URL disappears, and new waits return the
  // failure at once.
  block_on(publish_boot_state(state, BootFailure{"gone", nullptr}));
  EXPECT_EQ(block_on(sidecar_proxy_url(state)), std::nullopt);
  EXPECT_EQ(std::get<BootFailure>(block_on(wait_for_boot(state))).message, "gone");
  auto failed = block_on(desktop_boot_ready(state));
  // desktop_boot_ready reports the failure text, message then ": " then the diagnostic.
  EXPECT_EQ(failed.error(), "gone: null");
}

TEST(Boot, ACancelledWaitLeavesNothingBehind) {
  auto state = new_sidecar_state();
  // with_timeout cancels the wait after 50 ms. No registered waiter left on boot_changed shows
  // that cancelling removes the entry.
  EXPECT_FALSE(block_on(vk::runtime::with_timeout(50ms, wait_for_boot(state))).has_value());
  EXPECT_EQ(vk::runtime::detail::registered_waiters(state->boot_changed), 0u);
}

TEST(Reader, ALineOverTheCapIsSkippedWithOneLogLine) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string event = R"({"type":"plugin-operation","record":1})";
  // The stream holds an event, 65 'x' (over the cap of 64), an event ending in CRLF, and 64 'y'
  // (exactly the cap). It is small enough to write fully before any reader runs.
  const std::string stream = event + "\n" + std::string(65, 'x') + "\n" + event + "\r\n" + std::string(64, 'y') + "\n";
  ASSERT_EQ(::write(fds[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  ::close(fds[1]);
  PipeReader reader(vk::runtime::worker_executor(), fds[0]);
  Recorder events;
  SidecarShell shell;
  shell.emit = [&events](std::string_view name, std::string payload) { events.add(name, std::move(payload)); };
  auto state = new_sidecar_state();
  ::testing::internal::CaptureStderr();
  block_on(read_sidecar_output(shell, nullptr, state, reader, 64));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Only the 65-byte line is logged. The 64-byte line is within the cap and, not being JSON, is
  // dropped without a log line.
  EXPECT_EQ(log, "Skipped a Sidecar output line of 65 bytes (longer than 64)\n");
  std::vector<std::string> names;
  for (const auto& [name, payload] : events.wait_for(3)) names.push_back(name);
  // When output ends with no boot state, a sidecar-fatal event follows the two plugin events.
  EXPECT_EQ(names, (std::vector<std::string>{"zyr://plugin-operation", "zyr://plugin-operation", "zyr://sidecar-fatal"}));
}

std::size_t resident_bytes() {
  std::size_t pages = 0, resident = 0;
  // statm gives total pages and then resident pages; resident pages times the page size gives
  // bytes.
  std::istringstream(read("/proc/self/statm")) >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Returns what went wrong, or nothing.
std::string read_a_64MiB_line() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe2 failed";
  PipeReader reader(vk::runtime::worker_executor(), fds[0]);
  std::vector<std::pair<std::string, std::size_t>> events;  // name and payload size only
  SidecarShell shell;
  shell.emit = [&events](std::string_view name, std::string payload) { events.emplace_back(name, payload.size()); };
  const std::size_t before = resident_bytes();
  // 64 MiB is far more than a pipe holds, so the writer runs on its own thread. The inner loop
  // retries partial writes, and closing the fd ends the reader.
  std::thread writer([fd = fds[1]] {
    const std::string head = R"({"type":"plugin-operation","record":")";
    const std::string chunk(1 << 20, 'x');
    std::string tail = "\"}\n" + std::string(R"({"type":"plugin-operation","record":1})") + "\n";
    bool ok = ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
    for (int i = 0; ok && i < 64; ++i) {
      for (std::size_t off = 0; ok && off < chunk.size();) {
        const ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
        ok = n > 0;
        off += ok ? static_cast<std::size_t>(n) : 0;
      }
    }
    if (ok) (void)!::write(fd, tail.data(), tail.size());
    ::close(fd);
  });
  block_on(read_sidecar_output(shell, nullptr, new_sidecar_state(), reader));
  writer.join();
  if (events.size() != 3) return "events: " + std::to_string(events.size());  // two lines, then the boot failure
  // The payload is the JSON string value: 64 MiB of 'x' plus its two quotes.
  if (events[0].second != (std::size_t{64} << 20) + 2) return "payload of " + std::to_string(events[0].second);
  const std::size_t after = resident_bytes();
  // Resident memory may grow by less than 8 MiB after the line has been read and freed.
  if (after >= before + (8u << 20)) return "resident " + std::to_string(after) + " after " + std::to_string(before);
  return "";
}

// In a fresh process: what earlier tests left in the allocator would blur the figure.
TEST(Reader, MemoryIsBackToItsUsualSizeAfterA64MiBLine) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine, so the figure would be its own";
#endif
#endif
  // The threadsafe style re-executes the test binary for the child. The read therefore runs with
  // only this test's allocations behind it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child prints the fault text and exits 0 only when the text is empty. "^$" additionally
  // requires its stderr to be empty.
  EXPECT_EXIT(
      {
        const std::string fault = read_a_64MiB_line();
        std::fputs(fault.c_str(), stderr);
        std::_Exit(fault.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// ---- the reference sidecar ---------------------------------------------------------------------

std::string node_on_path() {
  const char* path = std::getenv("PATH");
  // With PATH unset only /usr/bin is searched. Each colon-separated entry is tried in order, and
  // an empty entry yields "/node".
  std::string dirs = path ? path : "/usr/bin";
  std::size_t start = 0;
  // The <= bound lets a trailing colon produce one last, empty entry.
  while (start <= dirs.size()) {
    const auto end = dirs.find(':', start);
    const std::string candidate = dirs.substr(start, end - start) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "/usr/bin/node";
}

// A process that ends while its stat file is read fails the read with ESRCH (which a stream's read
// throws on): any failure to read it means the process is gone.
bool process_gone(pid_t pid) {
  // A zombie ('Z') or dead ('X') state also counts as gone. The state letter sits two bytes after
  // the last ')', and rfind is used because the command name itself may contain ')'.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return true;
  const std::string stat(buffer, static_cast<std::size_t>(n));
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

struct NodeSidecar {
  // Declared before start_ended, which is initialised from it.
  std::promise<void> start_ended_;
  std::future<void> start_ended = start_ended_.get_future();
  TempDir dir;
  Recorder events;
  std::shared_ptr<SidecarState> state = new_sidecar_state();
  vk::Mutex proxy_mutex;
  std::vector<std::string> proxy_upstreams TS_GUARDED_BY(proxy_mutex);
  std::vector<std::string> refusals TS_GUARDED_BY(proxy_mutex);  // "<port> after <events so far>"

  // `refusal_error`: keeping the views off the proxy's port fails with it.
  explicit NodeSidecar(const std::string& mode, bool with_node = true, bool grandchild = false,
                       std::string refusal_error = {}) {
    const char* src = std::getenv("VK_SOURCE_DIR");
    const fs::path source = src ? src : ".";
    fs::create_directories(dir / "res" / "binaries");
    // The host sources are linked from VK_SOURCE_DIR, or from the working directory when that is
    // unset. The node link is left out when with_node is false, so launching fails.
    fs::create_directory_symlink(source / "apps/desktop-host", dir / "res/desktop-host");
    if (with_node) fs::create_symlink(node_on_path(), dir / "res/binaries/node");
    fs::create_directories(dir / "exe");
    ::setenv("FIXTURE_MODE", mode.c_str(), 1);
    ::setenv("FIXTURE_OUT", (dir / "fixture.json").c_str(), 1);
    ::setenv("FIXTURE_GRANDCHILD", grandchild ? "1" : "0", 1);
    ::setenv("FIXTURE_ESCAPEE", grandchild ? "1" : "0", 1);

    // The FIXTURE_* variables above are set process-wide before the start, so the child inherits
    // them.
    auto shell = std::make_shared<SidecarShell>();
    shell->emit = [this](std::string_view event, std::string payload) { events.add(event, std::move(payload)); };
    shell->resource_dir = dir / "res";
    shell->app_data_dir = dir / "appdata";
    shell->local_data_dir = dir / "local";
    shell->executable_dir = dir / "exe";
    shell->temp_dir = dir.path();
    shell->version = "1.0.8";
    // Records the refused port with the number of events emitted so far; wait_for(0, 0s) only
    // takes a snapshot. A non-empty refusal_error makes the refusal fail with that text.
    shell->refuse_local_port = [this, refusal_error](std::uint16_t port) -> vk::Result<void> {
      const auto seen = events.wait_for(0, 0s).size();
      vk::MutexLock lock(proxy_mutex);
      refusals.push_back(std::to_string(port) + " after " + std::to_string(seen));
      if (!refusal_error.empty()) return vk::error(refusal_error);
      return {};
    };
    // The nth upstream gets port 40000 + n, so the first ready yields 40001 and a second yields
    // 40002. A non-http upstream is rejected with the text that the bad-URL cases expect.
    StartProxy proxy = [this](std::string upstream, std::string secret) -> Task<vk::Result<std::string>> {
      EXPECT_EQ(secret, state->secret);
      std::size_t n;
      {
        vk::MutexLock lock(proxy_mutex);
        proxy_upstreams.push_back(upstream);
        n = proxy_upstreams.size();
      }
      if (!upstream.starts_with("http://")) co_return vk::Error{"Invalid upstream URL: " + upstream};
      co_return "http://127.0.0.1:" + std::to_string(40000 + n) + "/";
    };
    // signal's destructor fulfils start_ended_ when the wrapper's frame leaves its scope, however
    // the awaited start task ends.
    vk::runtime::spawn([](Task<void> start, std::promise<void>* ended) -> Task<void> {
      struct Signal {
        std::promise<void>* ended;
        ~Signal() { ended->set_value(); }
      } signal{ended};
      co_await std::move(start);
    }(start_sidecar(shell, std::move(proxy), state), &start_ended_));
  }
  // The start task reads the sidecar's output until its end and may still report on it (a boot that
  // never came) after the shutdown: its callbacks reach this object, so it ends first.
  ~NodeSidecar() {
    // The shutdown comes first so that the start task can reach its end.
    block_on(sidecar_shutdown(state));
    EXPECT_EQ(start_ended.wait_for(60s), std::future_status::ready);
  }

  BootOutcome boot() {
    // Bounded at 60 s. A timeout is turned into a failure, so callers can still compare messages.
    auto got = block_on(vk::runtime::with_timeout(60s, wait_for_boot(state)));
    EXPECT_TRUE(got.has_value());
    return got ? *got : BootOutcome(BootFailure{"test timed out", nullptr});
  }
  vk::json::Value record() {
    // Polls every 10 ms for up to 60 s until the fixture has written a record with firstLine. It
    // returns null if no such record appears.
    for (int i = 0; i < 6000; ++i) {
      auto parsed = vk::json::parse_lenient(read(dir / "fixture.json"));
      if (parsed && !(*parsed)["firstLine"].is_null()) return *parsed;
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }
  pid_t child_pid() {
    // Reads the child under child_mutex; 0 means there is no child.
    return block_on([](std::shared_ptr<SidecarState> s) -> Task<pid_t> {
      auto guard = co_await s->child_mutex.lock();
      co_return s->child ? s->child->pid() : 0;
    }(state));
  }
};

TEST(ReferenceSidecar, ModesGiveTheirBootStateAndEvents) {
  struct Case {
    const char* mode;
    std::string boot;                  // "ready <url>" or the failure text
    std::vector<std::string> events;   // names in order
    // Proxy ports kept from the views, each before its ready event; the sidecar's own port comes first.
    std::vector<std::string> refusals = {};
  };
  // In "fatal-then-ready" a later ready replaces the fatal state. In "ready-twice" the second
  // ready gets the second proxy port, and each refusal records how many events came before it.
  const Case cases[] = {
      {"normal", "ready http://127.0.0.1:40001/", {"zyr://sidecar-ready"}, {"40001 after 0"}},
      {"fatal-diagnostic", R"(Host failed to start: {"code":"E_HOST","detail":"line\n2"})", {"zyr://sidecar-fatal"}},
      {"fatal-no-message", "Unknown Sidecar startup error: null", {"zyr://sidecar-fatal"}},
      {"fatal-empty-message", ": null", {"zyr://sidecar-fatal"}},
      {"fatal-then-ready", "ready http://127.0.0.1:40001/", {"zyr://sidecar-fatal", "zyr://sidecar-ready"},
       {"40001 after 1"}},
      {"ready-twice", "ready http://127.0.0.1:40002/", {"zyr://sidecar-ready", "zyr://sidecar-ready"},
       {"40001 after 0", "40002 after 1"}},
      {"ready-no-url", "Invalid upstream URL: : null", {"zyr://sidecar-fatal"}},
      {"ready-bad-url", "Invalid upstream URL: not a url: null", {"zyr://sidecar-fatal"}},
      {"exit-before-ready", "Sidecar exited before it was ready: null", {"zyr://sidecar-fatal"}},
      {"garbage", "ready http://127.0.0.1:40001/", {"zyr://sidecar-ready"}, {"40001 after 0"}},
      {"non-utf8", "ready http://127.0.0.1:40001/", {"zyr://sidecar-ready"}, {"40001 after 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    NodeSidecar s(c.mode);
    auto events = s.events.wait_for(c.events.size());
    std::vector<std::string> names;
    for (const auto& [name, payload] : events) names.push_back(name);
    EXPECT_EQ(names, c.events);
    {
      vk::MutexLock lock(s.proxy_mutex);
      std::vector<std::string> expected;
      // Each proxy-port refusal is preceded by one for the sidecar's own port at the same event
      // count. For "normal" with upstream port P, the expected list is "P after 0", then "40001
      // after 0".
      for (std::size_t i = 0; i < c.refusals.size(); ++i) {
        const auto sidecar_port = local_url_port(s.proxy_upstreams.at(i));
        ASSERT_TRUE(sidecar_port) << s.proxy_upstreams[i];
        const std::string after = c.refusals[i].substr(c.refusals[i].find(' '));
        expected.push_back(std::to_string(*sidecar_port) + after);
        expected.push_back(c.refusals[i]);
      }
      EXPECT_EQ(s.refusals, expected);
    }
    auto answer = block_on(desktop_boot_ready(s.state));
    // A failure is compared as its text: message, ": ", diagnostic.
    EXPECT_EQ(answer ? "ready " + (*answer)["url"].get<std::string>() : answer.error(), c.boot);
    if (answer) {
      // The last event carries what the command answers, keys in the record's order.
      EXPECT_EQ(events.back().second, answer->dump());
      EXPECT_EQ((*answer)["secret"], s.state->secret);
    }
  }
}

// A proxy the untrusted views could still reach is never published.
TEST(ReferenceSidecar, ReadyWhoseProxyPortCannotBeRefusedIsAFailure) {
  // The refusal fails, so no ready is published and the error is prefixed "Local proxy is not
  // available: ".
  NodeSidecar s("normal", true, false, "the engine refused the loopback rules: bad");
  auto events = s.events.wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "zyr://sidecar-fatal");
  auto answer = block_on(desktop_boot_ready(s.state));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Local proxy is not available: the engine refused the loopback rules: bad: null");
}

TEST(ReferenceSidecar, ReadyPayloadCommandLineAndCredential) {
  NodeSidecar s("normal");
  auto events = s.events.wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  // Strict ordered parsing keeps the keys as sent, so the comparison also checks the order url,
  // injections, secret.
  auto payload = vk::json::parse_strict_ordered(events[0].second);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->dump(), R"({"url":"http://127.0.0.1:40001/","injections":{"features":{"plugins":true},"hostVersion":"1.0.0","label":"r)" "\xC3\xA9" "f" "\xC3\xA9" R"(rence"},"secret":")" +
                                 s.state->secret + R"("})");
  {
    vk::MutexLock lock(s.proxy_mutex);
    ASSERT_EQ(s.proxy_upstreams.size(), 1u);
    EXPECT_TRUE(s.proxy_upstreams[0].starts_with("http://127.0.0.1:"));
  }
  const auto rec = s.record();
  const fs::path host = s.dir / "res/desktop-host";
  EXPECT_EQ(rec["argv"][1], (host / "lib/index.js").string());
  EXPECT_EQ(rec["argv"].size(), 6u);  // no pnpm script found
  EXPECT_EQ(rec["argv"][2], "--stdio-ipc");
  EXPECT_EQ(rec["argv"][3], host.string());
  EXPECT_EQ(rec["argv"][4], (s.dir / "appdata/project").string());
  EXPECT_EQ(rec["argv"][5], (s.dir / "res/runtime/primary-runtime").string());
  EXPECT_EQ(rec["env"]["VORKEL_PACKAGED"], "1");
  EXPECT_EQ(rec["env"]["NODE_COMPILE_CACHE"], (s.dir / "local/runtime-cache/1.0.8/v8-compile-cache").string());
  EXPECT_TRUE(fs::is_directory(s.dir / "local/runtime-cache/1.0.8/v8-compile-cache"));
  // The first line the sidecar receives is the desktop-auth message carrying this state's secret.
  EXPECT_EQ(rec["firstLine"], R"({"secret":")" + s.state->secret + R"(","type":"desktop-auth"})");

  const QuitInspection q = block_on(sidecar_quit_inspection(s.state));
  EXPECT_EQ(q.error, std::nullopt);
  EXPECT_FALSE(q.activeTasks);
  // The fixture accepts "lock" and rejects an unknown action with an error naming it.
  EXPECT_EQ(block_on(sidecar_update_task_control(s.state, "lock")).value(), true);
  EXPECT_EQ(block_on(sidecar_update_task_control(s.state, "sideways")).error(), "Unknown action: sideways");

  const pid_t pid = s.child_pid();
  const auto started = Clock::now();
  block_on(sidecar_shutdown(s.state));
  // A clean exit in under 3 s shows no kill was needed.
  EXPECT_LT(Clock::now() - started, 3s);  // it obeyed: no kill needed
  EXPECT_TRUE(process_gone(pid));
  const auto lines = s.record()["lines"];
  EXPECT_EQ(lines.back(), R"({"type":"shutdown"})");
  // A second shutdown writes again and returns at once.
  block_on(sidecar_shutdown(s.state));
}

TEST(ReferenceSidecar, BootReadyWaitsAcrossALateReady) {
  NodeSidecar s("late");
  EXPECT_EQ(block_on(sidecar_proxy_url(s.state)), std::nullopt);
  auto answer = block_on(desktop_boot_ready(s.state));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["url"], "http://127.0.0.1:40001/");
  // Replies come 8 s late: the inspection gives up at 3 s and the late reply changes nothing.
  const QuitInspection q = block_on(sidecar_quit_inspection(s.state));
  EXPECT_EQ(q.error, "Quit inspection timed out");
  EXPECT_EQ(block_on(s.state->pending_quit_inspections.size()), 0u);
}

TEST(ReferenceSidecar, OneThatIgnoresShutdownIsKilledWithItsGroup) {
  NodeSidecar s("ignore-shutdown");
  ASSERT_TRUE(std::holds_alternative<BootInfo>(s.boot()));
  const auto rec = s.record();
  ASSERT_EQ(rec["pids"].size(), 1u);
  const pid_t grandchild = rec["pids"][0].get<pid_t>();
  const pid_t pid = s.child_pid();
  const auto started = Clock::now();
  // Two at once: the second returns only once the first is done with the process.
  auto second = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    block_on(sidecar_shutdown(s.state));
    return Clock::now();
  });
  block_on(sidecar_shutdown(s.state));
  const auto first_done = Clock::now();
  // The sidecar ignores the shutdown line, so the first call waits at least 4 s before killing,
  // and less than 10 s in all.
  EXPECT_GE(first_done - started, 4s);
  EXPECT_LT(first_done - started, 10s);
  EXPECT_GE(second.get() - started, 4s);
  EXPECT_TRUE(process_gone(pid));
  // The grandchild is given up to 2 s to go after the group is killed.
  for (int i = 0; i < 200 && !process_gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(grandchild));
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  // Polls every 10 ms until the deadline, then checks once more, so a process that goes at the
  // last moment still counts.
  for (auto end = Clock::now() + limit; Clock::now() < end && !process_gone(pid);) std::this_thread::sleep_for(10ms);
  return process_gone(pid);
}

// Its grandchild keeps the sidecar's stdout open, so only the end of the sidecar process itself can
// tell us to take the group down. Two more descendants left the group (setsid) and ignore the polite
// signals: they go too.
TEST(ReferenceSidecar, EveryEndOfTheSidecarTakesItsGroupWithIt) {
  struct Case {
    const char* mode;
    bool shutdown;     // we end it; otherwise it ends by itself
    const char* boot;  // boot outcome: "ready" or the failure text
  };
  const Case cases[] = {
      {"normal", true, "ready"},                                           // clean exit on "shutdown"
      {"crash", false, "ready"},                                           // killed by a signal
      {"exit-before-ready", false, "Sidecar exited before it was ready"},  // exits with status 3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The grandchild keeps stdout open, so the end of output cannot signal the sidecar's end here.
    NodeSidecar s(c.mode, true, /*grandchild=*/true);
    const auto rec = s.record();
    ASSERT_EQ(rec["pids"].size(), 1u);
    ASSERT_EQ(rec["escapees"].size(), 2u);
    const pid_t grandchild = rec["pids"][0].get<pid_t>();
    const pid_t pid = s.child_pid();
    const BootOutcome boot = s.boot();
    EXPECT_EQ(std::holds_alternative<BootInfo>(boot) ? "ready" : std::get<BootFailure>(boot).message, c.boot);
    const auto started = Clock::now();
    if (c.shutdown) block_on(sidecar_shutdown(s.state));
    EXPECT_TRUE(gone_within(pid, 3s));
    EXPECT_TRUE(gone_within(grandchild, 1s));
    for (const auto& escapee : rec["escapees"]) EXPECT_TRUE(gone_within(escapee.get<pid_t>(), 1s));
    // The whole teardown stays under 3 s, well short of the 4 s kill wait.
    EXPECT_LT(Clock::now() - started, 3s);  // never the 4 s wait for a kill
  }
}

TEST(ReferenceSidecar, FileDragResourcesAnsweredFailedSilentAndLate) {
  struct Case {
    const char* mode;
    std::optional<std::string> error;  // none: a resource with a path comes back
    std::chrono::milliseconds timeout;  // short where nothing comes in time anyway
  };
  // "silent" never answers and "late" answers after 8 s, so both use a 300 ms timeout and expect
  // the timeout text.
  const Case cases[] = {
      {"normal", std::nullopt, 2s},
      {"drag-error", "No resource for mem://doc", 2s},
      {"silent", "File drag resource request timed out", 300ms},
      {"late", "File drag resource request timed out", 300ms},  // its reply comes 8 s late
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    NodeSidecar s(c.mode);
    ASSERT_FALSE(s.record().is_null());  // it runs and reads its input (silent never says ready)
    const FileDragResourceReply reply = block_on(sidecar_file_drag_resource(s.state, 1, "mem://doc", c.timeout));
    EXPECT_EQ(reply.error, c.error);
    EXPECT_EQ(reply.resource.has_value(), !c.error);
    if (reply.resource) EXPECT_EQ(read((*reply.resource)["path"].get<std::string>()), "resource for mem://doc\n");
    // Whether answered, failed or timed out, the request leaves no pending entry.
    EXPECT_EQ(block_on(s.state->pending_file_drags.size()), 0u);

    block_on(sidecar_file_drag_cancel(s.state, 1));
    bool cancelled = false;
    // Polls for up to about 4 s until the cancel line is the last one the fixture recorded.
    for (int i = 0; i < 200 && !cancelled; ++i) {
      const auto lines = s.record()["lines"];
      cancelled = !lines.empty() && lines.back() == R"({"requestId":1,"type":"file-drag-cancel"})";
      if (!cancelled) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(s.record()["lines"][1], R"({"address":"mem://doc","requestId":1,"type":"file-drag-resource"})");
  }
}

TEST(ReferenceSidecar, OneThatStopsReadingCannotHangTheExit) {
  NodeSidecar s("stop-reading-stdin");
  ASSERT_TRUE(std::holds_alternative<BootInfo>(s.boot()));
  const pid_t pid = s.child_pid();
  // A line far larger than the pipe: its writer blocks holding the stdin lock.
  auto stuck = std::async(std::launch::async, [&] {
    // 4 MiB is far more than the pipe holds while the fixture has stopped reading, so this send
    // blocks.
    return block_on(sidecar_send_line(s.state, vk::json::Value{{"type", "x"}, {"pad", std::string(4 << 20, 'x')}}));
  });
  std::this_thread::sleep_for(200ms);
  const auto started = Clock::now();
  // exit_shutdown_block must finish within 10 s and end the child despite the blocked sender,
  // whose send then fails.
  block_on(exit_shutdown_block(s.state));
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(stuck.get().ok());
}

TEST(ReferenceSidecar, MissingNodeFailsTheBoot) {
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  NodeSidecar s("normal", /*with_node=*/false);
  auto answer = block_on(desktop_boot_ready(s.state));
  ::setenv("PATH", saved_path.c_str(), 1);
  // The expected launch path depends on kDevBuild: the bare name "node", or the bundled binary's
  // path.
  const std::string shown = kDevBuild ? "node" : (s.dir / "res/binaries/node").string();
  EXPECT_EQ(answer.error(), "Failed to launch Node Sidecar (" + shown + "): No such file or directory: null");
  auto events = s.events.wait_for(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "zyr://sidecar-fatal");
}

}  // namespace
}  // namespace vorkel::sidecar
