// The sidecar's Windows child process under wine, with the test child win_probe: JSON lines both
// ways, arguments and environment as given from an awkward folder, no handle but the standard three
// inherited, and the job that ends the child's whole tree. (Wine here shows no console window for any
// child, so the hidden start cannot be told apart.)
#include "sidecar/child_process.hpp"
#include "sidecar/sidecar.hpp"

#include <vk/thread_annotations.hpp>
#include <vk/win_probe.hpp>
#include <vk/win32_handles.hpp>
#include <vk/win32_text.hpp>

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace vorkel::sidecar {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vk::runtime::block_on;

class RunTime : public ::testing::Environment {
 public:
  void SetUp() override { vk::runtime::start({.workers = 2, .blocking = 2}); }
  void TearDown() override { vk::runtime::shutdown(); }
};
const auto* const kRunTime = ::testing::AddGlobalTestEnvironment(new RunTime);

// Lines of one child's output, read through the PipeReader.
class Lines {
 public:
  explicit Lines(PipeReader& reader) : reader_(reader) {}
  // The next line as JSON; null at end of output.
  json next() {
    while (buffer_.find('\n') == std::string::npos) {
      char chunk[8192];
      auto n = block_on(reader_.read_some(chunk));
      if (!n || *n == 0) return nullptr;
      buffer_.append(chunk, *n);
    }
    const auto end = buffer_.find('\n');
    json line = json::parse(buffer_.substr(0, end));
    buffer_.erase(0, end + 1);
    return line;
  }

 private:
  PipeReader& reader_;
  std::string buffer_;
};

Spawned spawn_probe(const std::filesystem::path& program, std::vector<std::string> args,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
  SpawnPlan plan{program, std::move(args), std::move(env), {}};
  auto spawned = ChildProcess::spawn(vk::runtime::worker_executor(), plan);
  if (!spawned) throw std::runtime_error(spawned.error());
  return std::move(*spawned);
}

class Process {
 public:
  explicit Process(unsigned long pid) : h_(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid)) {}
  ~Process() {
    if (h_ != nullptr) {
      ::TerminateProcess(h_, 1);  // a failed test leaves nothing behind
      ::CloseHandle(h_);
    }
  }
  bool opened() const { return h_ != nullptr; }
  bool ends_within(std::chrono::milliseconds limit) const {
    return ::WaitForSingleObject(h_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  }

 private:
  HANDLE h_;
};

// Starts `program` the plain way (every inheritable handle of ours goes along) with its output on a
// pipe and reads its first `count` lines; fewer when it ends before. The caller ends the process.
struct PlainStart {
  vk::win32::Handle process;
  std::vector<json> lines;
};

PlainStart start_plain(const std::filesystem::path& program, const std::wstring& args, std::size_t count) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &sa, 0)) throw std::runtime_error("CreatePipe failed");
  const vk::win32::Handle reading(read_end);
  vk::win32::Handle writing(write_end);
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = write_end;
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  std::wstring command = L"\"" + program.native() + L"\" " + args;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &si, &pi)) {
    throw std::runtime_error("CreateProcessW failed");
  }
  ::CloseHandle(pi.hThread);
  writing.reset(nullptr);
  PlainStart started{vk::win32::Handle(pi.hProcess), {}};
  std::string out;
  char chunk[512];
  DWORD n = 0;
  while (std::count(out.begin(), out.end(), '\n') < static_cast<std::ptrdiff_t>(count) &&
         ::ReadFile(read_end, chunk, sizeof chunk, &n, nullptr) && n > 0) {
    out.append(chunk, n);
  }
  for (std::size_t end; started.lines.size() < count && (end = out.find('\n')) != std::string::npos;) {
    started.lines.push_back(json::parse(out.substr(0, end)));
    out.erase(0, end + 1);
  }
  return started;
}

TEST(SidecarProcess, SpeaksJsonLinesBothWaysAndEndsAtEndOfInput) {
  auto s = spawn_probe(vk::testing::win_probe(), {"echo"});
  Lines lines(*s.stdout_reader);
  const json hello = lines.next();
  ASSERT_EQ(hello["type"], "hello");
  EXPECT_EQ(hello["pid"], s.child->pid());

  // Longer than the pipe's buffer, so writes and reads both come in pieces.
  const std::vector<json> sent = {
      {{"type", "desktop-auth"}, {"secret", "abc"}},
      {{"text", "caf\xc3\xa9 \xe6\x9b\xb4\xe6\x96\xb0"}},
      {{"bytes", std::string(300'000, 'x')}},
  };
  for (const auto& message : sent) {
    auto written = block_on(s.stdin_writer->write_all(message.dump() + "\n"));
    ASSERT_TRUE(written) << written.error();
  }
  for (const auto& message : sent) EXPECT_EQ(lines.next(), json({{"echo", message}}));

  s.stdin_writer->close();
  EXPECT_EQ(lines.next(), nullptr);
  EXPECT_TRUE(block_on(s.child->wait_for(10s)));
  EXPECT_TRUE(s.child->try_wait());
}

TEST(SidecarProcess, ArgumentsAndEnvironmentArriveAsGivenFromAnAwkwardFolder) {
  vk::testing::ScratchDir dir;
  const auto program = vk::testing::copy_probe(dir, std::filesystem::path(vk::testing::kAwkwardFolder) / L"node probe.exe");
  // The sidecar's own arguments: paths with blanks, an empty primary runtime, quotes and backslashes.
  const std::vector<std::string> args = {
      "echo",
      "C:\\Program Files\\Vorkel\\host\\index.js",
      "--stdio-ipc",
      "",
      "C:\\Users\\J\xc3\xb6rg O'Neil\\project\\",
      "say \"hi\" & exit",
      "%PATH%",
  };
  ::SetEnvironmentVariableW(L"PROBE_ENV", L"ours");
  auto s = spawn_probe(program, args, {{"probe_env", "theirs \xe6\x9b\xb4"}});
  ::SetEnvironmentVariableW(L"PROBE_ENV", nullptr);
  const json hello = Lines(*s.stdout_reader).next();
  EXPECT_EQ(hello["args"], json(args));
  // Names compare without case on Windows: the entry is replaced, not doubled.
  EXPECT_EQ(hello["env"], "theirs \xe6\x9b\xb4");
  (void)s.child->kill_group();
  EXPECT_TRUE(block_on(s.child->wait_for(10s)));
}

TEST(SidecarProcess, AStartThatFailsAnswersTheSystemsText) {
  vk::testing::ScratchDir dir;
  SpawnPlan plan{dir.path() / "missing node.exe", {"x"}, {}, {}};
  auto spawned = ChildProcess::spawn(vk::runtime::worker_executor(), plan);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), vk::text::system_error_text(ERROR_FILE_NOT_FOUND));

  plan.program = "no-such-program-on-path";
  spawned = ChildProcess::spawn(vk::runtime::worker_executor(), plan);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), vk::text::system_error_text(ERROR_FILE_NOT_FOUND));
}

// Both pipes admit only this user: a protected DACL with one entry, which allows our own SID.
TEST(SidecarProcess, ItsPipesAdmitOnlyThisUser) {
  HANDLE raw = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw));
  const vk::win32::Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  ASSERT_TRUE(::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size));
  const PSID us = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

  auto s = spawn_probe(vk::testing::win_probe(), {"echo"});
  const std::pair<const char*, HANDLE> pipes[] = {{"stdin", s.stdin_writer->native()},
                                                  {"stdout", s.stdout_reader->native()}};
  for (const auto& [which, pipe] : pipes) {
    SCOPED_TRACE(which);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    const vk::win32::LocalSecurity owned(descriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "inherits entries from elsewhere";
    ASSERT_NE(dacl, nullptr) << "no DACL: everyone may open it";
    ASSERT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_TRUE(::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), us));
  }
  (void)s.child->kill_group();
  EXPECT_TRUE(block_on(s.child->wait_for(10s)));
}

// A socket the program opened before the start, inheritable as sockets are by default: a child
// started with inheritance but no handle list sees it (so the probe can tell), the sidecar does not.
TEST(SidecarProcess, InheritsNoHandleButItsStandardThree) {
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  const SOCKET sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(sock, INVALID_SOCKET);
  ASSERT_TRUE(::SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  const std::string value = std::to_string(sock);

  {  // control: plain inheritance
    ::SetEnvironmentVariableA("PROBE_HANDLE", value.c_str());
    auto plain = start_plain(vk::testing::win_probe(), L"echo", 1);
    ::SetEnvironmentVariableA("PROBE_HANDLE", nullptr);
    ::TerminateProcess(plain.process.get(), 0);
    ASSERT_EQ(plain.lines.size(), 1u);
    ASSERT_EQ(plain.lines[0]["inherited"], true) << "the probe cannot see an inherited handle here";
  }

  auto s = spawn_probe(vk::testing::win_probe(), {"echo"}, {{"PROBE_HANDLE", value}});
  EXPECT_EQ(Lines(*s.stdout_reader).next()["inherited"], false);
  (void)s.child->kill_group();
  EXPECT_TRUE(block_on(s.child->wait_for(10s)));
  ::closesocket(sock);
}

// However the sidecar ends, its own children end with it: a kill of the group, its own exit after
// the end of its input, and the end of the program that holds the job.
TEST(SidecarProcess, TheJobEndsTheChildsOwnChild) {
  enum class End { KillGroup, ChildExits };
  for (const End end : {End::KillGroup, End::ChildExits}) {
    auto s = spawn_probe(vk::testing::win_probe(), {"grandchild"});
    Lines lines(*s.stdout_reader);
    ASSERT_EQ(lines.next()["type"], "hello");
    Process grandchild(lines.next()["grandchild"].get<unsigned long>());
    ASSERT_TRUE(grandchild.opened());
    EXPECT_FALSE(grandchild.ends_within(200ms));
    if (end == End::KillGroup) {
      ASSERT_TRUE(s.child->kill_group());
    } else {
      s.stdin_writer->close();
    }
    EXPECT_TRUE(block_on(s.child->wait_for(10s)));
    EXPECT_TRUE(grandchild.ends_within(10s)) << (end == End::KillGroup ? "kill_group" : "child's exit");
  }
}

TEST(SidecarProcess, TheWholeTreeEndsWithTheProgram) {
  // The host stands in for the program; it holds the job and passes on the probe's first lines.
  auto host = start_plain(vk::testing::built_program("VORKEL_JOB_HOST"),
                          L"\"" + vk::testing::win_probe().native() + L"\"", 2);
  ASSERT_EQ(host.lines.size(), 2u);
  Process child(host.lines[0]["pid"].get<unsigned long>());
  Process grandchild(host.lines[1]["grandchild"].get<unsigned long>());
  ASSERT_TRUE(child.opened());
  ASSERT_TRUE(grandchild.opened());
  EXPECT_FALSE(child.ends_within(200ms));

  // The program ends abruptly: nothing of its own code runs, only the job's handle closes.
  ::TerminateProcess(host.process.get(), 1);
  ::WaitForSingleObject(host.process.get(), 10'000);
  EXPECT_TRUE(child.ends_within(10s));
  EXPECT_TRUE(grandchild.ends_within(10s));
}

// A program that ends after making its child and before the child runs: a child put into its job only
// after its creation would stay there suspended for good.
TEST(SidecarProcess, AChildWhoseProgramEndsWhileStartingItEnds) {
  auto host = start_plain(vk::testing::built_program("VORKEL_JOB_HOST"),
                          L"\"" + vk::testing::win_probe().native() + L"\" end-while-starting", 1);
  ASSERT_EQ(host.lines.size(), 1u) << "the host wrote no pid";
  EXPECT_EQ(::WaitForSingleObject(host.process.get(), 10'000), WAIT_OBJECT_0);
  Process child(host.lines[0]["pid"].get<unsigned long>());
  if (child.opened()) EXPECT_TRUE(child.ends_within(10s)) << "the child outlived its program outside any job";
}

// The handles this process holds. (Wine answers GetProcessHandleCount with 0: each handle value is
// asked about instead.)
DWORD handle_count() {
  DWORD n = 0;
  for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
    DWORD flags = 0;
    if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++n;
  }
  return n;
}

// Each start's job closes with its child: when its exit is seen, and, for a handle dropped while the
// child runs (which leaves it running), once the child ends.
TEST(SidecarProcess, TheJobClosesWithTheChild) {
  constexpr int kStarts = 20;
  DWORD before = 0;
  // One start first: the run time's and the system's own handles for starts are made by then.
  for (int i = 0; i <= kStarts; ++i) {
    if (i == 1) before = handle_count();
    const bool dropped_running = i % 2 == 1;
    const char* what = dropped_running ? "dropped while running" : "exit seen";
    auto s = spawn_probe(vk::testing::win_probe(), {"echo"});
    Lines lines(*s.stdout_reader);
    ASSERT_EQ(lines.next()["type"], "hello") << what;
    Process child(s.child->pid());
    if (dropped_running) {
      s.child.reset();
      if (i == 1) EXPECT_FALSE(child.ends_within(200ms)) << "a dropped handle ended the child";
      s.stdin_writer->close();
      ASSERT_TRUE(child.ends_within(10s)) << what;
    } else {
      s.stdin_writer->close();
      ASSERT_TRUE(block_on(s.child->wait_for(10s))) << what;
    }
  }
  // The wait that closes a dropped child's job runs on the system's thread pool.
  EXPECT_TRUE(vk::testing::eventually([&] { return handle_count() < before + kStarts / 2; }))
      << handle_count() - before << " more handles after " << kStarts << " starts";
}

// The host's own tasks on this process: the credential-style line out, a ready line back through the
// reader (boot state and event), then the shutdown that the sidecar answers by ending.
TEST(SidecarHost, BootsAndShutsDownOverTheProcess) {
  auto s = spawn_probe(vk::testing::win_probe(), {"relay"});
  auto state = new_sidecar_state();
  state->stdin_writer = std::move(s.stdin_writer);
  state->child = s.child;
  struct {
    vk::Mutex mutex;
    std::vector<std::pair<std::string, std::string>> list TS_GUARDED_BY(mutex);
  } events;
  auto shell = std::make_shared<SidecarShell>();
  shell->emit = [&](std::string_view name, std::string payload) {
    vk::MutexLock lock(events.mutex);
    events.list.emplace_back(name, std::move(payload));
  };
  StartProxy proxy = [](std::string upstream, std::string) -> vk::runtime::Task<vk::Result<std::string>> {
    co_return upstream == "http://127.0.0.1:9/" ? std::string("http://127.0.0.1:5555/") : std::string("wrong");
  };
  Lines(*s.stdout_reader).next();  // hello
  std::promise<void> read_all;
  vk::runtime::spawn([](std::shared_ptr<SidecarShell> sh, StartProxy p, std::shared_ptr<SidecarState> st,
                        PipeReader& reader, std::promise<void>& done) -> vk::runtime::Task<void> {
    co_await read_sidecar_output(*sh, p, st, reader);
    done.set_value();
  }(shell, proxy, state, *s.stdout_reader, read_all));

  auto sent = block_on(sidecar_send_line(state, *vk::json::parse_strict(R"({"type":"ready","url":"http://127.0.0.1:9/","injections":[1]})")));
  ASSERT_TRUE(sent) << sent.error();
  const BootOutcome boot = block_on(wait_for_boot(state));
  ASSERT_TRUE(std::holds_alternative<BootInfo>(boot));
  EXPECT_EQ(std::get<BootInfo>(boot).url, "http://127.0.0.1:5555/");

  block_on(sidecar_shutdown(state));
  EXPECT_TRUE(s.child->try_wait());
  ASSERT_EQ(read_all.get_future().wait_for(10s), std::future_status::ready);
  vk::MutexLock lock(events.mutex);
  ASSERT_EQ(events.list.size(), 1u);
  EXPECT_EQ(events.list[0].first, "zyr://sidecar-ready");
  EXPECT_EQ(json::parse(events.list[0].second)["url"], "http://127.0.0.1:5555/");
}

// The start task with a local data folder whose name holds an unpaired surrogate (wine cannot make
// such a folder, so the compile cache is not created, which the start ignores): the start goes on and
// ends through the boot state and an event, never silently. `node` is the probe, which writes what it
// was given and ends before it is ready; without it no Node.js is found.
struct StartedSidecar {
  vk::testing::ScratchDir dir;
  vk::Mutex mutex;
  std::condition_variable emitted;
  std::vector<std::string> events TS_GUARDED_BY(mutex);
  std::shared_ptr<SidecarState> state = new_sidecar_state();

  explicit StartedSidecar(bool with_node) {
    auto shell = std::make_shared<SidecarShell>();
    shell->emit = [this](std::string_view name, std::string) {
      vk::MutexLock lock(mutex);
      events.emplace_back(name);
      emitted.notify_all();
    };
    if (with_node) vk::testing::copy_probe(dir, L"exe\\node.exe");
    shell->executable_dir = dir.path() / (with_node ? L"exe" : L"exe\xD800");
    shell->local_data_dir = dir.path() / L"local\xD800";
    shell->resource_dir = dir.path() / "res";
    shell->app_data_dir = dir.path() / "appdata";
    shell->project_dir_at_build = dir.path() / "src" / "apps" / "desktop" / "src";
    shell->version = "1.0.8";
    StartProxy proxy = [](std::string, std::string) -> vk::runtime::Task<vk::Result<std::string>> {
      co_return vk::Error{"no proxy here"};
    };
    vk::runtime::spawn(start_sidecar(shell, std::move(proxy), state));
  }
  ~StartedSidecar() { block_on(sidecar_shutdown(state)); }

  // The boot's answer, or "no answer" when the start ended without one.
  std::string boot() {
    auto got = block_on(vk::runtime::with_timeout(60s, desktop_boot_ready(state)));
    if (!got) return "no answer";
    return *got ? "ready" : got->error();
  }

  // The events once there is one: a failed start publishes its boot state before the event.
  std::vector<std::string> first_events() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    vk::MutexLock lock(mutex);
    while (events.empty())
      if (lock.wait_until(emitted, end) == std::cv_status::timeout) break;
    return events;
  }
};

TEST(SidecarStart, APathWithAnUnpairedSurrogateStillEndsInABootState) {
  vk::testing::ScratchDir reports;
  const auto report = reports.path() / "probe.json";
  ::SetEnvironmentVariableW(L"PROBE_REPORT", report.c_str());
  {
    StartedSidecar s(/*with_node=*/true);
    EXPECT_EQ(s.boot(), "Sidecar exited before it was ready: null");
    EXPECT_EQ(s.first_events(), std::vector<std::string>{"zyr://sidecar-fatal"});
  }
  ::SetEnvironmentVariableW(L"PROBE_REPORT", nullptr);
  std::ifstream in(report, std::ios::binary);
  const json got = json::parse(in, nullptr, false);
  ASSERT_TRUE(got.is_object());
  const std::string cache = got["compile_cache"].is_string() ? got["compile_cache"].get<std::string>() : "";
  EXPECT_NE(cache.find("local\xEF\xBF\xBD\\runtime-cache\\1.0.8\\v8-compile-cache"), std::string::npos) << cache;
  EXPECT_EQ(got["args"].at(1), "--stdio-ipc");

  StartedSidecar missing(/*with_node=*/false);
  const std::string failed = missing.boot();
  EXPECT_TRUE(failed.starts_with("Failed to launch Node Sidecar (")) << failed;
  EXPECT_EQ(missing.first_events(), std::vector<std::string>{"zyr://sidecar-fatal"});
}

}  // namespace
}  // namespace vorkel::sidecar
