// Two launches in one test process: the second hands over through the pipe the first listens on.
#include "single_instance.hpp"

#include <vk/thread_annotations.hpp>
#include <vk/win32_handle.hpp>
#include <vk/win32_handles.hpp>
#include <vk/win32_text.hpp>
#include <vk/win_input.hpp>
#include <vk/win_probe.hpp>

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace webshell::windows {
namespace {

using vk::win32::Handle;

std::string identifier(const char* what) {
  return std::string("vorkel-test-") + what + "-" + std::to_string(::GetCurrentProcessId());
}

// The hand-overs a primary took.
class Received {
 public:
  SingleInstance::Callback callback() {
    return [this](Handover h) {
      vk::MutexLock lock(mu_);
      got_.push_back(std::move(h));
      cv_.notify_all();
    };
  }
  // Waits until `n` have arrived (or gives up after a long while, failing the test).
  std::vector<Handover> wait_for(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    vk::MutexLock lock(mu_);
    while (got_.size() < n)
      if (lock.wait_until(cv_, end) == std::cv_status::timeout) break;
    return got_;
  }

 private:
  vk::Mutex mu_;
  std::condition_variable cv_;
  std::vector<Handover> got_ TS_GUARDED_BY(mu_);
};

// What another process of the same user could write on the pipe: one message, then the answer.
// True when the listener answered it.
Handle open_pipe(const std::wstring& pipe_name) {
  Handle pipe;
  for (int i = 0; i < 100 && !pipe; ++i) {
    ::WaitNamedPipeW(pipe_name.c_str(), 10000);
    pipe.reset(::CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  }
  EXPECT_TRUE(pipe) << "the pipe could not be opened";
  return pipe;
}

bool write_directly(const std::wstring& pipe_name, const std::string& message) {
  const Handle pipe = open_pipe(pipe_name);
  if (!pipe) return false;
  DWORD mode = PIPE_READMODE_MESSAGE;
  ::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
  DWORD bytes = 0;
  // An oversized message is cut off by the listener: the write fails then, and nothing is answered.
  if (!::WriteFile(pipe.get(), message.data(), static_cast<DWORD>(message.size()), &bytes, nullptr)) return false;
  char answer = 0;
  return ::ReadFile(pipe.get(), &answer, 1, &bytes, nullptr) && bytes == 1;
}

TEST(SingleInstance, SecondLaunchHandsOverArgvAndCwdAndANewPrimaryFollowsARelease) {
  const std::string id = identifier("handover");
  Received received;
  std::unique_ptr<SingleInstance> primary;
  auto role = SingleInstance::acquire(id, {{"first"}, "C:\\"}, received.callback(), primary);
  ASSERT_TRUE(role.ok()) << role.error();
  ASSERT_EQ(*role, SingleInstance::Role::Primary);
  ASSERT_TRUE(primary);

  const Handover second{{"vorkel.exe", "--open", "caf\xc3\xa9 \xe6\x9b\xb4", ""}, "C:\\Users\\\xc3\xbc ser"};
  std::unique_ptr<SingleInstance> none;
  auto role2 = SingleInstance::acquire(id, second, nullptr, none);
  ASSERT_TRUE(role2.ok()) << role2.error();
  EXPECT_EQ(*role2, SingleInstance::Role::Secondary);
  EXPECT_FALSE(none);
  const auto got = received.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].argv, second.argv);
  EXPECT_EQ(got[0].cwd, second.cwd);

  // After a release (exit or restart) the next launch becomes primary instead of handing over.
  primary->release();
  primary->release();
  std::unique_ptr<SingleInstance> next;
  auto role3 = SingleInstance::acquire(id, {{"again"}, "C:\\"}, nullptr, next);
  ASSERT_TRUE(role3.ok()) << role3.error();
  EXPECT_EQ(*role3, SingleInstance::Role::Primary);
}

TEST(SingleInstance, ForgedOversizedAndSilentMessagesAreRefusedAndThePrimaryGoesOn) {
  const std::string id = identifier("forged");
  auto names = instance_names(id);
  ASSERT_TRUE(names.ok()) << names.error();
  Received received;
  std::unique_ptr<SingleInstance> primary;
  auto role = SingleInstance::acquire(id, {{"first"}, "C:\\"}, received.callback(), primary);
  ASSERT_TRUE(role.ok()) << role.error();
  ASSERT_EQ(*role, SingleInstance::Role::Primary);

  std::string oversized = encode_handover({{std::string(kMaxHandoverBytes, 'x')}, "C:\\"});
  const struct {
    const char* what;
    std::string message;
  } forged[] = {
      {"not JSON", "\x01\x02 hello"},
      {"not a hand-over", R"({"argv":[1],"cwd":"C:\\"})"},
      {"no cwd", R"({"argv":["a"]})"},
      {"over the cap", oversized},
  };
  for (const auto& f : forged) EXPECT_FALSE(write_directly(names->pipe, f.message)) << f.what;

  // A client that connects and says nothing holds the listener up for a while, not for ever.
  const Handle silent = open_pipe(names->pipe);
  ASSERT_TRUE(silent);
  const Handover real{{"vorkel.exe", "--real"}, "C:\\work"};
  std::unique_ptr<SingleInstance> none;
  auto role2 = SingleInstance::acquire(id, real, nullptr, none);
  ASSERT_TRUE(role2.ok()) << role2.error();
  EXPECT_EQ(*role2, SingleInstance::Role::Secondary);
  const auto got = received.wait_for(1);
  ASSERT_EQ(got.size(), 1u);  // none of the forged ones
  EXPECT_EQ(got[0].argv, real.argv);
  EXPECT_EQ(got[0].cwd, real.cwd);
}

TEST(SingleInstance, ALaunchGivesUpOnAPrimaryThatNeverAnswers) {
  const std::string id = identifier("mute");
  auto names = instance_names(id);
  ASSERT_TRUE(names.ok()) << names.error();
  // A stand-in primary: holds the mutex and takes the connection, then reads nothing.
  const Handle mutex(::CreateMutexW(nullptr, FALSE, names->mutex.c_str()));
  const Handle pipe(::CreateNamedPipeW(names->pipe.c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 16, 64 * 1024, 0,
                                       nullptr));
  ASSERT_TRUE(mutex && pipe);
  std::thread accept([&] { ::ConnectNamedPipe(pipe.get(), nullptr); });
  std::unique_ptr<SingleInstance> none;
  auto role = SingleInstance::acquire(id, {{"vorkel.exe"}, "C:\\"}, nullptr, none);
  ASSERT_FALSE(role.ok());
  EXPECT_EQ(role.error(), "the running instance did not take the hand-over");
  accept.join();
}

// The later launch's check of the pipe's server, given the user that server must run as: a server
// of any other user gets nothing, though it took the connection. (Every process here is one user's,
// so the other user is named instead.)
TEST(SingleInstance, AHandOverGoesOnlyToAServerOfTheLaunchsUser) {
  const std::wstring us = vk::win32::current_user_sid().value();
  const struct {
    const char* what;
    std::wstring server_must_be;
    bool taken;
  } cases[] = {
      {"another user", L"S-1-5-21-1111111111-2222222222-3333333333-1001", false},
      {"this user", us, true},
  };
  const Handover self{{"vorkel.exe", "--open", "C:\\private\\notes.txt"}, "C:\\"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring name = L"\\\\.\\pipe\\vorkel-test-server-" + std::to_wstring(::GetCurrentProcessId());
    const Handle pipe(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 16, 64 * 1024, 0,
                                         nullptr));
    ASSERT_TRUE(pipe);
    // A stand-in server: takes one message, answers it, and waits for the launch to let go.
    std::string got;
    std::thread server([&] {
      if (!::ConnectNamedPipe(pipe.get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return;
      std::vector<char> buffer(64 * 1024);
      DWORD n = 0;
      if (!::ReadFile(pipe.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) return;
      got.assign(buffer.data(), n);
      ::WriteFile(pipe.get(), "1", 1, &n, nullptr);
      ::ReadFile(pipe.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr);
    });
    const auto handed = hand_over(name, c.server_must_be, self);
    // Releases a server that no launch reached.
    Handle(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    server.join();
    if (c.taken) {
      EXPECT_TRUE(handed.ok()) << handed.error();
      EXPECT_EQ(got, encode_handover(self));
    } else {
      ASSERT_FALSE(handed.ok());
      EXPECT_EQ(handed.error(), "the pipe of the running instance belongs to another user");
      EXPECT_EQ(got, "") << "the arguments went to the other user's server";
    }
  }
}

// One entry of an access list: allowed or denied, to whom (SID text), which rights.
struct Entry {
  bool allowed = false;
  std::wstring sid;
  ACCESS_MASK rights = 0;
};

// The access list of the pipe `name` as a client reads it (opening it takes the primary's one
// instance for a moment); `protected_list` says whether it inherits nothing.
std::vector<Entry> pipe_access_list(const std::wstring& name, bool& protected_list) {
  std::vector<Entry> out;
  const Handle pipe(::CreateFileW(name.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(pipe) << "the pipe cannot be opened: " << ::GetLastError();
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!pipe || ::GetSecurityInfo(pipe.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list,
                                 nullptr, &descriptor) != ERROR_SUCCESS) {
    ADD_FAILURE() << "the pipe's descriptor cannot be read";
    return out;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  protected_list = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(list, i, &ace)) break;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    // Allowed and denied entries share one layout.
    const auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* sid = nullptr;
    ::ConvertSidToStringSidW(const_cast<DWORD*>(&entry->SidStart), &sid);
    out.push_back({header->AceType == ACCESS_ALLOWED_ACE_TYPE, sid ? sid : L"?", entry->Mask});
    ::LocalFree(sid);
  }
  ::LocalFree(descriptor);
  return out;
}

// Everything on the pipe: as written, or as the system maps it for files.
bool all_rights(ACCESS_MASK rights) { return rights == GENERIC_ALL || (rights & FILE_ALL_ACCESS) == FILE_ALL_ACCESS; }

TEST(SingleInstance, OnlyTheUserOpensThePrimarysPipeAndNeverOverTheNetwork) {
  const std::string id = identifier("acl");
  auto names = instance_names(id);
  ASSERT_TRUE(names.ok()) << names.error();
  std::unique_ptr<SingleInstance> primary;
  auto role = SingleInstance::acquire(id, {{"first"}, "C:\\"}, nullptr, primary);
  ASSERT_TRUE(role.ok()) << role.error();
  ASSERT_EQ(*role, SingleInstance::Role::Primary);
  bool protected_list = false;
  const auto entries = pipe_access_list(names->pipe, protected_list);
  EXPECT_TRUE(protected_list) << "the pipe inherits entries";
  const std::wstring user = vk::win32::current_user_sid().value();
  // Network logons denied first, then the user alone.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[0].allowed);
  EXPECT_EQ(entries[0].sid, L"S-1-5-2");
  EXPECT_TRUE(all_rights(entries[0].rights)) << std::hex << entries[0].rights;
  EXPECT_TRUE(entries[1].allowed);
  EXPECT_EQ(entries[1].sid, user);
  EXPECT_TRUE(all_rights(entries[1].rights)) << std::hex << entries[1].rights;
}

TEST(SingleInstance, IdentifiersThatCannotNameAMutexAreRefused) {
  const std::string bad_ones[] = {"", "a\\b", "a/b", std::string(129, 'a'), "caf\xc3"};
  for (const std::string& bad : bad_ones) {
    std::unique_ptr<SingleInstance> out;
    auto role = SingleInstance::acquire(bad, {{"x"}, "C:\\"}, nullptr, out);
    EXPECT_FALSE(role.ok()) << bad;
    EXPECT_FALSE(out);
  }
  auto names = instance_names("vorkel");
  ASSERT_TRUE(names.ok()) << names.error();
  EXPECT_EQ(names->mutex.rfind(L"Local\\vorkel-S-1-", 0), 0u);
  EXPECT_EQ(names->pipe.rfind(L"\\\\.\\pipe\\vorkel-S-1-", 0), 0u);
}

// The instance host, started with `args` in `folder`: its standard input a pipe the test closes to
// end it, its output lines collected.
class Host {
 public:
  Host(const std::vector<std::wstring>& args, const std::filesystem::path& folder) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE in_read = nullptr;
    HANDLE in_write = nullptr;
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    if (!::CreatePipe(&in_read, &in_write, &inherit, 0) || !::CreatePipe(&out_read, &out_write, &inherit, 0))
      throw std::runtime_error("CreatePipe failed");
    const Handle child_in(in_read);
    const Handle child_out(out_write);
    input_.reset(in_write);
    output_.reset(out_read);
    ::SetHandleInformation(input_.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(output_.get(), HANDLE_FLAG_INHERIT, 0);
    const auto program = vk::testing::built_program("VORKEL_INSTANCE_HOST");
    auto command = vk::text::command_line(program.native(), args);
    if (!command) throw std::runtime_error(command.error());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = child_in.get();
    si.hStdOutput = child_out.get();
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), command->data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                          folder.c_str(), &si, &pi))
      throw std::runtime_error("CreateProcessW failed");
    ::CloseHandle(pi.hThread);
    process_.reset(pi.hProcess);
    reader_ = std::thread([this] {
      char buffer[4096];
      DWORD n = 0;
      while (::ReadFile(output_.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
        vk::MutexLock lock(mu_);
        text_.append(buffer, n);
      }
    });
  }
  ~Host() {
    input_.reset();
    if (::WaitForSingleObject(process_.get(), 60'000) != WAIT_OBJECT_0) ::TerminateProcess(process_.get(), 99);
    reader_.join();
  }

  // Its output lines so far, once it has written at least `n` (or after a long while).
  std::vector<std::string> lines(std::size_t n) {
    std::vector<std::string> out;
    vk::testing::eventually([&] {
      vk::MutexLock lock(mu_);
      out.clear();
      std::size_t at = 0;
      for (std::size_t end; (end = text_.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = text_.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
      }
      return out.size() >= n;
    });
    return out;
  }
  // Ends it through its input; its exit code.
  DWORD end() {
    input_.reset();
    DWORD code = 99;
    if (::WaitForSingleObject(process_.get(), 60'000) == WAIT_OBJECT_0) ::GetExitCodeProcess(process_.get(), &code);
    return code;
  }

 private:
  Handle process_;
  Handle input_;
  Handle output_;
  std::thread reader_;
  vk::Mutex mu_;
  std::string text_ TS_GUARDED_BY(mu_);
};

TEST(SingleInstance, ASecondProgramHandsItsArgumentsAndFolderToTheFirstAndEndsWithZero) {
  if (!vk::testing::windows_can_be_made()) GTEST_SKIP() << "no windows can be made here (no display)";
  const std::wstring id = vk::text::widen(identifier("process")).value();
  vk::testing::ScratchDir dir;
  const auto folder = dir / L"second \u00fc";
  std::filesystem::create_directories(folder);

  Host first({id}, dir.path());
  ASSERT_EQ(first.lines(1), (std::vector<std::string>{"ready"}));
  {
    Host second({id, L"--open", L"a \"b\" c", L"\u66f4\u65b0"}, folder);
    EXPECT_EQ(second.end(), 0u);
  }
  const auto lines = first.lines(2);
  ASSERT_EQ(lines.size(), 2u);
  auto handover = decode_handover(lines[1]);
  ASSERT_TRUE(handover.ok()) << lines[1];
  ASSERT_EQ(handover->argv.size(), 5u);
  EXPECT_EQ(std::filesystem::path(vk::text::widen(handover->argv[0]).value()).filename(),
            vk::testing::built_program("VORKEL_INSTANCE_HOST").filename());
  EXPECT_EQ(std::vector<std::string>(handover->argv.begin() + 1, handover->argv.end()),
            (std::vector<std::string>{vk::text::narrow(id), "--open", "a \"b\" c", "\xe6\x9b\xb4\xe6\x96\xb0"}));
  EXPECT_EQ(std::filesystem::equivalent(std::filesystem::path(vk::text::widen(handover->cwd).value()), folder), true)
      << handover->cwd;
  EXPECT_EQ(first.end(), 0u);
}

}  // namespace
}  // namespace webshell::windows
