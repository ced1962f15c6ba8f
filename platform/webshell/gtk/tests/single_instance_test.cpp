/*
 * Tests SingleInstance on a fresh temporary directory. The first acquire becomes primary and takes
 * handovers through its callback. A second acquire on the same directory hands over its argv and
 * working directory and stays secondary. Once the primary releases, a third acquire becomes
 * primary again.
 */
#include "../single_instance.hpp"

#include <gtest/gtest.h>
#include <vk/thread_annotations.hpp>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>

namespace webshell::gtk {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "si-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so the template
    // needs a writable buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(SingleInstance, SecondLaunchHandsOverToThePrimaryAndANewPrimaryFollowsARelease) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "app";
  struct {
    vk::Mutex mu;
    std::condition_variable cv;
    std::vector<Handover> list TS_GUARDED_BY(mu);
  } got;
  std::unique_ptr<SingleInstance> primary;
  // The callback records under the mutex and notifies, because the wait below reads the list from
  // this thread.
  auto role = SingleInstance::acquire(dir, {{"first"}, "/"}, [&](Handover h) {
    vk::MutexLock lock(got.mu);
    got.list.push_back(std::move(h));
    got.cv.notify_all();
  }, primary);
  ASSERT_TRUE(role.ok()) << role.error();
  EXPECT_EQ(*role, SingleInstance::Role::Primary);

  std::unique_ptr<SingleInstance> none;
  auto second = SingleInstance::acquire(dir, {{"prog", "--open", "x"}, "/work"}, nullptr, none);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, SingleInstance::Role::Secondary);
  EXPECT_FALSE(none);
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    vk::MutexLock lock(got.mu);
    // Waits at most five seconds, and rechecks the list after each wakeup so spurious ones are
    // ignored.
    while (got.list.empty() && lock.wait_until(got.cv, end) == std::cv_status::no_timeout) {
    }
    ASSERT_FALSE(got.list.empty());
    EXPECT_EQ(got.list[0].argv, (std::vector<std::string>{"prog", "--open", "x"}));
    EXPECT_EQ(got.list[0].cwd, "/work");
  }

  // After a release (exit or restart) the next launch becomes primary instead of handing over.
  primary->release();
  std::unique_ptr<SingleInstance> next;
  auto third = SingleInstance::acquire(dir, {{"again"}, "/"}, nullptr, next);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(*third, SingleInstance::Role::Primary);
}

}  // namespace
}  // namespace webshell::gtk
