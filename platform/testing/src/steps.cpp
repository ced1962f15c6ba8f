/*
 * Shared helpers for tests: polling a condition up to a deadline, reading environment variables,
 * running a shell command for its output, a temporary folder that removes itself with its
 * contents, and whole-file reads and writes. On Windows popen maps to _popen, and the scratch
 * folder is made and removed by hand.
 */
#include <vk/testing/steps.hpp>

#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <random>
#include <string>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vk::testing {

// done is checked before the clock, so it runs at least once even with a zero limit and returns
// true at once without sleeping; a 100 ms limit with a 50 ms poll checks about three times.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

std::string env_or(const char* name, const char* fallback) {
  // Only an unset variable gives fallback; one set to empty answers empty.
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

#ifdef _WIN32
#define popen _popen
#define pclose _pclose
#endif

std::string sh(const std::string& command) {
  std::string out;
  // Collects the whole standard output, then strips every trailing CR and LF, so "id\r\n\n" gives
  // "id"; the exit status is dropped, and a command that cannot start gives empty.
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

ScratchDir::ScratchDir() {
#ifdef _WIN32
  // No mkdtemp: a random name, taken only if nobody made it first.
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Two 32-bit draws make one 64-bit name; create_directory answers false when the folder
    // exists, so a taken name is skipped, and 100 misses throw.
    const std::uint64_t n = (std::uint64_t{rd()} << 32) | rd();
    auto candidate = std::filesystem::temp_directory_path() / ("vk-test-" + std::to_string(n));
    if (std::filesystem::create_directory(candidate)) {
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("no fresh scratch folder");
#else
  std::string tmpl = (std::filesystem::temp_directory_path() / "vk-test-XXXXXX").string();
  // mkdtemp fills the Xs in place in tmpl's buffer and creates the folder with mode 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
#endif
}

#ifdef _WIN32
namespace {

// Removes `dir` (in the \\?\ form, so that nothing past MAX_PATH stays) with all it holds, links
// without what they lead to; false when something stays.
bool remove_tree(const std::wstring& dir) {
  WIN32_FIND_DATAW found;
  const HANDLE h =
      ::FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = dir + L"\\" + name;
      // Attributes are read before being cleared; clearing read-only lets the delete go through.
      const DWORD attributes = found.dwFileAttributes;
      ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      // A link to a folder is removed as an empty folder, not entered, so its target keeps its
      // files.
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        ::DeleteFileW(path.c_str());
      } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        ::RemoveDirectoryW(path.c_str());
      } else {
        remove_tree(path);
      }
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
  }
  // Failures below are not checked: this last removal fails while anything remains, and a folder
  // already gone counts as removed.
  return ::RemoveDirectoryW(dir.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

}  // namespace

ScratchDir::~ScratchDir() {
  const std::wstring& p = path_.native();
  // A path already starting with two backslashes, verbatim or network, is used as it is.
  const std::wstring verbatim = p.starts_with(LR"(\\)") ? p : LR"(\\?\)" + p;
  // A file that another process still holds goes once it is let go: wine's console host keeps a
  // child's output file a moment after the child has ended.
  vk::testing::eventually([&] { return remove_tree(verbatim); }, std::chrono::seconds(10),
                          std::chrono::milliseconds(50));
}
#else
ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Errors are swallowed, so a failed removal never throws from the destructor.
  std::filesystem::remove_all(path_, ignored);
}
#endif

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string.
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // Creates or truncates; a failure goes unreported.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace vk::testing
