// Two launches in one test process: the second hands over through the pipe the first listens on.
#include "single_instance.hpp"

#include <vk/win32_handle.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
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
      std::lock_guard lock(mu_);
      got_.push_back(std::move(h));
      cv_.notify_all();
    };
  }
  // Waits until `n` have arrived (or gives up after a long while, failing the test).
  std::vector<Handover> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Handover> got_;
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

TEST(SingleInstance, IdentifiersThatCannotNameAMutexAreRefused) {
  for (const std::string& bad : {std::string(), std::string("a\\b"), std::string("a/b"), std::string(129, 'a'), std::string("caf\xc3")}) {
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

}  // namespace
}  // namespace webshell::windows
