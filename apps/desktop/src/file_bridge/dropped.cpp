#include "file_bridge.hpp"

#include <vk/private_folder.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace vorkel::file_bridge {
namespace {

using vk::text::UniqueFd;

// The whole file when it holds at most `cap` bytes at the time of reading; empty otherwise or on any
// error. Reads at most cap + 1 bytes, whatever the file claims or turns into meanwhile.
std::vector<std::uint8_t> read_capped(const std::string& path, std::uint64_t size_hint, std::uint64_t cap) {
  // Non-blocking open: something swapped in for the file (a FIFO) must not hang the reader.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::vector<std::uint8_t> out;
  try {
    out.resize(static_cast<std::size_t>(std::min(size_hint, cap) + 1));
  } catch (const std::bad_alloc&) {
    return {};
  }
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() > cap) return {};
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap + 1, out.size() * 2)));
    }
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > cap) return {};
  out.resize(got);
  // Only the probe byte is spare when the file kept its size; shrinking then would copy the whole file.
  if (out.capacity() - got > 4096) out.shrink_to_fit();
  return out;
}

}  // namespace

std::vector<FileEntry> collect_dropped_files(const std::vector<std::string>& paths) {
  std::vector<FileEntry> out;
  for (const std::string& path : paths) {
    // The system would read the name only up to a NUL: another file than the one named.
    if (path.find('\0') != std::string::npos) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    const bool dir = S_ISDIR(st.st_mode);
    if (!dir && !S_ISREG(st.st_mode)) continue;
    FileEntry e;
    e.path = path;
    e.name = std::string(last_component(path).value_or(path));
    e.is_directory = dir;
    if (!dir) {
      e.media_type = std::string(media_type_for_path(path));
      const std::uint64_t cap = e.media_type.starts_with("image/") ? kMaxDroppedImageBytes : kMaxDroppedFileBytes;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (size <= cap) e.bytes = read_capped(path, size, cap);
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
