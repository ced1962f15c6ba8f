/*
 * Runs the POSIX private-folder calls on real entries inside a fresh mkdtemp folder per test:
 * folders of mode 0700, 0755 and 0777, a symbolic link, a plain file, a missing parent and, as
 * root, a folder owned by another uid. Accepted cases must end at mode 0700, with the returned
 * descriptor on the same inode as the path. Refused cases must give the exact error text.
 */
#include <vk/private_folder.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace text = vk::text;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh folder in the temporary folder, removed afterwards.
class PrivateFolder : public testing::Test {
 protected:
  PrivateFolder() {
    std::string pattern = (fs::temp_directory_path() / "private-folder-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable buffer; the throw
    // fails the test before it runs.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~PrivateFolder() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(root_, ec);
  }
  fs::path at(const std::string& name) const { return root_ / name; }

 private:
  fs::path root_;
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // lstat reports a link itself, not its target. 0xFFFF is outside the 07777 mask, so a missing
  // path never equals an expected mode.
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

void make_folder(const fs::path& p, unsigned mode) {
  fs::create_directory(p);
  ::chmod(p.c_str(), mode);
}

TEST_F(PrivateFolder, CreatesOrAcceptsOurFolderAndRefusesWhatCouldRedirectIt) {
  const fs::path real = at("real");
  make_folder(real, 0700);
  make_folder(at("open"), 0755);
  make_folder(at("shared"), 0777);
  // Following the link would close up its target.
  make_folder(at("target"), 0755);
  fs::create_directory_symlink(at("target"), at("link"));
  std::fclose(std::fopen(at("file").c_str(), "w"));

  struct Case {
    fs::path dir;
    std::optional<std::string> error;  // nullopt: accepted, and mode 0700 afterwards
  };
  const std::string not_private = " is not a private folder of this user: ";
  const std::vector<Case> cases = {
      {real, std::nullopt},
      {at("created"), std::nullopt},
      {at("open"), std::nullopt},  // ours, so closed up before use
      {at("shared"), std::nullopt},
      {at("link"), at("link").string() + not_private + "it is a symbolic link"},
      {at("file"), at("file").string() + not_private + "it is not a folder"},
      {at("no") / "parent",
       "cannot create " + (at("no") / "parent").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto made = text::make_private_folder(c.dir);
    if (!c.error) {
      ASSERT_TRUE(made.ok()) << c.dir << ": " << made.error();
      EXPECT_EQ(mode_of(c.dir), 0700u) << c.dir;
      struct stat by_fd {}, by_path {};
      ASSERT_EQ(::fstat(made->get(), &by_fd), 0);
      ASSERT_EQ(::stat(c.dir.c_str(), &by_path), 0);
      // A matching inode shows that the descriptor is the folder at that path.
      EXPECT_EQ(by_fd.st_ino, by_path.st_ino) << c.dir;
    } else {
      ASSERT_FALSE(made.ok()) << c.dir;
      EXPECT_EQ(made.error(), *c.error);
    }
  }
  // The link's target keeps 0755, so the refused link was never followed.
  EXPECT_EQ(mode_of(at("target")), 0755u);

  // Opening never creates.
  auto missing = text::open_private_folder(at("missing"));
  ASSERT_FALSE(missing.ok());
  // open_private_folder returns errno_error with no context, so only the system's message is
  // expected.
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(at("missing")));

  // Only root can chown a folder away; the earlier checks have already run by the time this skips.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  make_folder(at("theirs"), 0700);
  ASSERT_EQ(::chown(at("theirs").c_str(), 65534, 65534), 0);
  auto theirs = text::make_private_folder(at("theirs"));
  ASSERT_FALSE(theirs.ok());
  EXPECT_EQ(theirs.error(), at("theirs").string() + not_private + "it belongs to another user");
}

// The check for folders the system made looks only: an open folder is refused, not changed.
TEST_F(PrivateFolder, CheckChangesNothing) {
  make_folder(at("private"), 0700);
  make_folder(at("open"), 0755);
  fs::create_directory_symlink(at("private"), at("link"));
  std::fclose(std::fopen(at("file").c_str(), "w"));
  struct Case {
    const char* name;
    bool is_private;
  };
  const Case cases[] = {{"private", true}, {"open", false}, {"link", false}, {"file", false}, {"missing", false}};
  // "missing" fails to open and "link" is refused by O_NOFOLLOW, so both give false.
  for (const auto& c : cases) EXPECT_EQ(text::is_private_folder(at(c.name)), c.is_private) << c.name;
  // The check must leave the open folder's mode as it was and create nothing.
  EXPECT_EQ(mode_of(at("open")), 0755u);
  EXPECT_FALSE(fs::exists(at("missing")));
}

}  // namespace
