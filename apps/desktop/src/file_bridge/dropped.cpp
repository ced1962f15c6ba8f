#include "file_bridge.hpp"

#include <vk/text.hpp>

#ifdef _WIN32
#include <vk/win32_handle.hpp>
#include <vk/win32_text.hpp>

#include <windows.h>
#else
#include <vk/private_folder.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <exception>

namespace vorkel::file_bridge {
namespace {

// What a dropped path names, links followed.
struct Found {
  bool is_directory = false;
  std::uint64_t size = 0;
};

// Room for at most `cap` + 1 bytes, `size_hint` + 1 at first: the read grows it only when the file
// did. Empty when that much memory cannot be had.
std::vector<std::uint8_t> first_buffer(std::uint64_t size_hint, std::uint64_t cap) {
  std::vector<std::uint8_t> out;
  try {
    out.resize(static_cast<std::size_t>(std::min(size_hint, cap) + 1));
  } catch (const std::bad_alloc&) {
  }
  return out;
}

// After the last read of `got` bytes into `out`: the content, or empty when it passed the cap.
std::vector<std::uint8_t> finish_read(std::vector<std::uint8_t> out, std::size_t got, std::uint64_t cap) {
  if (got > cap) return {};
  out.resize(got);
  // Only the probe byte is spare when the file kept its size; shrinking then would copy the whole file.
  if (out.capacity() - got > 4096) out.shrink_to_fit();
  return out;
}

// Grows `out` when it is full; false when it may not grow (the cap is passed).
bool make_room(std::vector<std::uint8_t>& out, std::size_t got, std::uint64_t cap) {
  if (got < out.size()) return true;
  if (out.size() > cap) return false;
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap + 1, out.size() * 2)));
  return true;
}

#ifdef _WIN32
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The path as the system's calls take it: made absolute, past MAX_PATH in the \\?\ form that
// lifts the limit. None for text that is not UTF-8, and for the device namespace (\\.\, which is
// also where a name such as NUL or C:\x\CON leads): consoles, pipes and volumes are no dropped files.
std::optional<std::wstring> system_path(const std::string& path) {
  auto wide = vk::text::widen(path);
  if (!wide || wide->empty()) return std::nullopt;
  const DWORD need = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (need == 0) return std::nullopt;
  std::wstring full(need, L'\0');
  const DWORD n = ::GetFullPathNameW(wide->c_str(), need, full.data(), nullptr);
  if (n == 0 || n >= need) return std::nullopt;
  full.resize(n);
  if (full.starts_with(L"\\\\.\\")) return std::nullopt;
  if (full.starts_with(L"\\\\?\\")) {
    // Verbatim already: drives and shares only (the others reach devices).
    const std::wstring_view rest = std::wstring_view(full).substr(4);
    const bool drive = rest.size() >= 2 && rest[1] == L':';
    return drive || rest.starts_with(L"UNC\\") ? std::optional(full) : std::nullopt;
  }
  if (full.size() < MAX_PATH) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::optional<Found> look_up(const std::wstring& path) {
  // Attributes only: a file another program holds without sharing still opens this way.
  const vk::win32::Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h || ::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.get(), &info)) {
    return std::nullopt;
  }
  return Found{(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
               (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow};
}

// The whole file when it holds at most `cap` bytes at the time of reading; empty otherwise or on any
// error (a file held without read sharing included). Reads at most cap + 1 bytes.
std::vector<std::uint8_t> read_capped(const std::wstring& path, std::uint64_t size_hint, std::uint64_t cap) {
  const vk::win32::Handle h(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h || ::GetFileType(h.get()) != FILE_TYPE_DISK) return {};
  std::vector<std::uint8_t> out = first_buffer(size_hint, cap);
  if (out.empty()) return {};
  std::size_t got = 0;
  for (;;) {
    if (!make_room(out, got, cap)) return {};
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1u << 30));
    if (!::ReadFile(h.get(), out.data() + got, want, &n, nullptr)) return {};
    if (n == 0) break;
    got += n;
  }
  return finish_read(std::move(out), got, cap);
}
#else
using vk::text::UniqueFd;

std::optional<std::string> system_path(const std::string& path) { return path; }

std::optional<Found> look_up(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const bool dir = S_ISDIR(st.st_mode);
  if (!dir && !S_ISREG(st.st_mode)) return std::nullopt;
  return Found{dir, static_cast<std::uint64_t>(st.st_size)};
}

// The whole file when it holds at most `cap` bytes at the time of reading; empty otherwise or on any
// error. Reads at most cap + 1 bytes, whatever the file claims or turns into meanwhile.
std::vector<std::uint8_t> read_capped(const std::string& path, std::uint64_t size_hint, std::uint64_t cap) {
  // Non-blocking open: something swapped in for the file (a FIFO) must not hang the reader.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::vector<std::uint8_t> out = first_buffer(size_hint, cap);
  if (out.empty()) return {};
  std::size_t got = 0;
  for (;;) {
    if (!make_room(out, got, cap)) return {};
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return finish_read(std::move(out), got, cap);
}
#endif

}  // namespace

std::vector<FileEntry> collect_dropped_files(const std::vector<std::string>& paths) {
  std::vector<FileEntry> out;
  for (const std::string& path : paths) {
    // The system would read the name only up to a NUL: another file than the one named.
    if (path.find('\0') != std::string::npos) continue;
    const auto native = system_path(path);
    if (!native) continue;
    const auto found = look_up(*native);
    if (!found) continue;
    FileEntry e;
    e.path = path;
    e.name = std::string(last_component(path).value_or(path));
    e.is_directory = found->is_directory;
    if (!e.is_directory) {
      e.media_type = std::string(media_type_for_path(path));
      const std::uint64_t cap = e.media_type.starts_with("image/") ? kMaxDroppedImageBytes : kMaxDroppedFileBytes;
      if (found->size <= cap) e.bytes = read_capped(*native, found->size, cap);
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string to_json_text(const std::vector<FileEntry>& entries) {
  std::size_t room = 2;
  for (const auto& e : entries) room += 96 + e.path.size() + e.name.size() + 4 * e.bytes.size();
  std::string out;
  out.reserve(room);
  out += '[';
  for (const auto& e : entries) {
    if (out.size() > 1) out += ',';
    vk::json::ObjectWriter w(out);
    w.value("path", vk::json::Value(e.path))
        .value("name", vk::json::Value(e.name))
        .value("isDirectory", vk::json::Value(e.is_directory))
        .value("mediaType", vk::json::Value(e.media_type))
        .bytes("bytes", e.bytes);
    w.finish();
  }
  out += ']';
  return out;
}

vk::runtime::Task<vk::Result<std::vector<FileEntry>>> read_dropped_paths(std::vector<std::string> paths) {
  try {
    co_return co_await vk::runtime::run_blocking([&] { return collect_dropped_files(paths); });
  } catch (const std::exception& e) {
    co_return vk::Error{std::string("Failed to read dropped paths: ") + e.what()};
  }
}

}  // namespace vorkel::file_bridge
