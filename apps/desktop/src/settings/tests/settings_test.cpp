/*
 * Tests the settings files: the choice between the configuration folder and the private fallback
 * folder, the refusal of a fallback that is a link or another user's, whole-file reads and writes
 * with the system's error texts, and atomic replacement under a writer killed mid-write. The last
 * test spawns the settings_rewriter program and kills it at random moments while a thread keeps
 * reading the file. Each test works in its own scratch folder.
 */
#include <settings/settings.hpp>

#include <lib/testing/shell_fixture.hpp>

#include <gtest/gtest.h>
#include <vk/testing/steps.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

// Handed to posix_spawn so the rewriter inherits this process's environment.
extern char** environ;

namespace {

namespace settings = vorkel::settings;
namespace fs = std::filesystem;
using shelltest::read_file;
using shelltest::ScratchDir;
using shelltest::write_file;

// Permission bits by lstat, so a link reports its own mode and not its target's; 0xFFFF when the
// path cannot be examined, which no set of mode bits equals.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

TEST(SettingsFolder, ConfigFolderElsePrivateTempFolder) {
  ScratchDir tmp;
  const auto config = tmp.path() / "cfg" / "com.example";
  // settings_file creates the folder itself, which is why it must exist afterwards.
  const auto f = settings::settings_file(vk::Result<fs::path>(config), vk::Result<fs::path>(tmp.path()), "locale.txt");
  EXPECT_EQ(f.path, config / "locale.txt");
  EXPECT_FALSE(f.private_folder);
  EXPECT_TRUE(fs::is_directory(config));

  // A failed configuration folder sends the file to <temp>/vorkel, created as a private folder.
  const auto fallback = settings::settings_file(vk::Result<fs::path>(vk::error("no home")),
                                          vk::Result<fs::path>(tmp.path()), "locale.txt");
  EXPECT_EQ(fallback.path, tmp.path() / "vorkel" / "locale.txt");
  EXPECT_TRUE(fallback.private_folder);
  EXPECT_EQ(mode_of(tmp.path() / "vorkel"), 0700u);
  ASSERT_TRUE(settings::write_settings_file(fallback, "de").ok());
  EXPECT_EQ(settings::read_settings_file(fallback).value(), std::optional<std::string>("de"));
}

TEST(SettingsFolder, FallbackFolderThatIsNotPrivateIsNeverUsed) {
  ScratchDir tmp;
  const settings::SettingsFile file{tmp.path() / "vorkel" / "close-behavior.json", true};

  // A link planted where the folder belongs: nothing is read through it or written into its target.
  const auto elsewhere = tmp.path() / "elsewhere";
  fs::create_directory(elsewhere);
  write_file(elsewhere / "close-behavior.json", "planted");
  fs::create_directory_symlink(elsewhere, tmp.path() / "vorkel");
  // The link is refused at creation, a read treats it as holding no file, and a write fails with
  // the check's own text.
  EXPECT_FALSE(settings::create_settings_folder(file).ok());
  EXPECT_EQ(settings::read_settings_file(file).value(), std::nullopt);
  const auto refused = settings::write_settings_file(file, "mine");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            (tmp.path() / "vorkel").string() + " is not a private folder of this user: it is a symbolic link");
  EXPECT_EQ(read_file(elsewhere / "close-behavior.json"), "planted");
  // Exactly one entry: no temporary sibling was left in the link's target either.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  fs::remove(tmp.path() / "vorkel");

  // Our own folder left open to others is closed up before use.
  fs::create_directory(tmp.path() / "vorkel");
  ::chmod((tmp.path() / "vorkel").c_str(), 0777);
  // A folder of this user that is open to others is tightened to 0700 rather than refused.
  ASSERT_TRUE(settings::write_settings_file(file, "mine").ok());
  EXPECT_EQ(mode_of(tmp.path() / "vorkel"), 0700u);

  // Someone else's folder.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  ASSERT_EQ(::chown((tmp.path() / "vorkel").c_str(), 65534, 65534), 0);
  // Once owned by another user, the folder is refused: the write fails and the read finds nothing.
  EXPECT_FALSE(settings::write_settings_file(file, "again").ok());
  EXPECT_EQ(settings::read_settings_file(file).value(), std::nullopt);
}

TEST(SettingsFile, ReadsAndWritesWholeFiles) {
  ScratchDir tmp;
  const settings::SettingsFile file{tmp.path() / "shortcuts.json", false};
  EXPECT_EQ(settings::read_settings_file(file).value(), std::nullopt);
  // An empty text, a CRLF ending and bytes with a NUL and 0xff show the contents are kept byte for
  // byte.
  for (const std::string& text : {std::string("{\"a\":1}\r\n"), std::string(), std::string("\xff\x00z", 3)}) {
    ASSERT_TRUE(settings::write_settings_file(file, text).ok());
    EXPECT_EQ(settings::read_settings_file(file).value(), std::optional<std::string>(text));
  }

  // A folder where the file belongs: the write fails with the system's text and leaves nothing behind.
  const settings::SettingsFile blocked{tmp.path() / "locale.txt", false};
  fs::create_directory(blocked.path);
  const auto failed = settings::write_settings_file(blocked, "x");
  ASSERT_FALSE(failed.ok());
  // The rename over a folder fails; the temporary sibling is removed on that path, hence the count
  // of two below.
  EXPECT_EQ(failed.error(), "Is a directory");
  EXPECT_FALSE(settings::read_settings_file(blocked).ok());
  // shortcuts.json and the folder
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);

  const settings::SettingsFile no_folder{tmp.path() / "gone" / "x.txt", false};
  // Writes never create the folder, so opening the missing one fails.
  const auto missing = settings::write_settings_file(no_folder, "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// A writer killed at random moments, and a reader running all along, only ever see a whole file.
TEST(SettingsFile, InterruptedWritesNeverLeaveATornFile) {
  ScratchDir tmp;
  // The same two texts the rewriter uses; it writes b first and the file starts as a, so any b the
  // reader sees proves a rewrite landed.
  const std::string a = std::string(300000, 'a') + "\nend-A";
  const std::string b = std::string(200000, 'b') + "\nend-B";
  // Once in a plain folder, once in the private fallback.
  for (const bool priv : {false, true}) {
    const settings::SettingsFile file{tmp.path() / (priv ? "vorkel" : "cfg") / "close-behavior.json", priv};
    ASSERT_TRUE(settings::create_settings_folder(file).ok());
    ASSERT_TRUE(settings::write_settings_file(file, a).ok());

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, seen_b{0};
    std::thread reader([&] {
      while (!stop) {
        const std::string got = read_file(file.path);
        if (got == b) ++seen_b;
        if (got != a && got != b) ++torn;
      }
    });
    // A fixed seed gives the same kill delays on every run.
    std::mt19937 rng(42);
    const std::string rewriter = vk::testing::env_or("VORKEL_SETTINGS_REWRITER", "./settings_rewriter");
    for (int round = 0; round < 25; ++round) {
      const std::string path = file.path.string();
      const std::string mode = priv ? "private" : "plain";
      char* argv[] = {const_cast<char*>(rewriter.c_str()), const_cast<char*>(path.c_str()),
                      const_cast<char*>(mode.c_str()), nullptr};
      pid_t pid = 0;
      ASSERT_EQ(::posix_spawn(&pid, rewriter.c_str(), nullptr, nullptr, argv, environ), 0);
      if (round == 0) {
        // At least one write lands before the first kill, however slow the machine.
        for (int i = 0; i < 1000 && seen_b == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        // Up to 30 ms, so kills fall at varied points of a write, rename or flush.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
      }
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      // After the writer is dead and reaped, the file must be one of the two whole texts; a
      // leftover temporary file does not matter.
      const std::string after = read_file(file.path);
      EXPECT_TRUE(after == a || after == b) << "round " << round << ": " << after.size() << " bytes";
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    // Keeps the test from passing only because the writer never ran.
    EXPECT_GT(seen_b.load(), 0) << "the writer never got to write";
  }
}

}  // namespace
