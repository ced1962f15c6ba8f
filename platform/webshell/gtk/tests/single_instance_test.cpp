#include "../single_instance.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace webshell::gtk {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "si-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(SingleInstance, SecondLaunchHandsOverToThePrimaryAndANewPrimaryFollowsARelease) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "app";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Handover> got;
  std::unique_ptr<SingleInstance> primary;
  auto role = SingleInstance::acquire(dir, {{"first"}, "/"}, [&](Handover h) {
    std::lock_guard lock(mu);
    got.push_back(std::move(h));
    cv.notify_all();
  }, primary);
  ASSERT_TRUE(role.ok()) << role.error();
  EXPECT_EQ(*role, SingleInstance::Role::Primary);

  std::unique_ptr<SingleInstance> none;
  auto second = SingleInstance::acquire(dir, {{"prog", "--open", "x"}, "/work"}, nullptr, none);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, SingleInstance::Role::Secondary);
  EXPECT_FALSE(none);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].argv, (std::vector<std::string>{"prog", "--open", "x"}));
    EXPECT_EQ(got[0].cwd, "/work");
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
