// Opening an archive: end of central directory (ZIP64 too) and the central directory itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <vk/win32_text.hpp>
#endif

#include <vk/text.hpp>
#include <vk/thread_cache.hpp>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "entry_reader.hpp"
#include "le.hpp"
#include "vk/zip.hpp"

namespace vk::zip {

namespace {

constexpr std::uint32_t kEocdSig = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kZip64EocdSig = 0x06064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EocdSize = 56;
constexpr std::size_t kCentralSize = 46;
// What Archive::read's decoders may keep between calls.
constexpr std::uint64_t kKeptDecoderMemory = std::uint64_t{16} << 20;


struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t end_limit = 0;  // the directory must end before this offset
};

// Finds the end-of-central-directory record: the last one whose comment reaches exactly to the end
// of the file, or failing that (trailing bytes after the archive) the last one that fits.
Result<Directory> find_directory(int fd, std::uint64_t file_size, const std::string& where) {
  if (file_size < kEocdSize) return error("Not a ZIP archive (too short): " + where);
  const std::size_t tail_len =
      static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEocdSize + 0xFFFF + kLocatorSize));
  const std::uint64_t tail_off = file_size - tail_len;
  std::vector<unsigned char> tail(tail_len);
  if (auto r = detail::pread_exact(fd, tail.data(), tail_len, tail_off); !r) {
    return prefixed("Cannot read " + where + ": ", r.failure());
  }
  std::size_t found = SIZE_MAX;
  std::size_t fallback = SIZE_MAX;
  for (std::size_t i = tail_len - kEocdSize + 1; i-- > 0;) {
    if (detail::le32(&tail[i]) != kEocdSig) continue;
    const std::size_t end = i + kEocdSize + detail::le16(&tail[i + 20]);
    if (end == tail_len) {
      found = i;
      break;
    }
    if (end < tail_len && fallback == SIZE_MAX) fallback = i;
  }
  if (found == SIZE_MAX) found = fallback;
  if (found == SIZE_MAX) {
    return error("Not a ZIP archive (no end of central directory record): " + where);
  }
  const unsigned char* e = &tail[found];
  const std::uint64_t eocd_pos = tail_off + found;
  const auto corrupt = [&](const std::string& what) {
    return error("Corrupt ZIP archive (" + what + "): " + where);
  };
  std::uint32_t disk = detail::le16(e + 4);
  std::uint32_t cd_disk = detail::le16(e + 6);
  Directory dir;
  std::uint64_t on_disk = detail::le16(e + 8);
  dir.entries = detail::le16(e + 10);
  dir.size = detail::le32(e + 12);
  dir.offset = detail::le32(e + 16);
  dir.end_limit = eocd_pos;
  // Values that say "look in the ZIP64 record"; without one of them, a locator signature right
  // before the end record may be the tail of an entry comment, and the plain record is whole
  // when its directory ends where the record starts.
  const bool escaped = disk == 0xFFFF || cd_disk == 0xFFFF || on_disk == 0xFFFF ||
                       dir.entries == 0xFFFF || dir.size == 0xFFFFFFFF || dir.offset == 0xFFFFFFFF;
  const bool plain_whole = !escaped && dir.offset + dir.size == eocd_pos;

  if (!plain_whole && found >= kLocatorSize && detail::le32(e - kLocatorSize) == kZip64LocatorSig) {
    const unsigned char* loc = e - kLocatorSize;
    const std::uint64_t z64_pos = detail::le64(loc + 8);
    const std::uint64_t loc_pos = eocd_pos - kLocatorSize;
    if (detail::le32(loc + 4) != 0 || detail::le32(loc + 16) > 1) {
      return error("Multi-part ZIP archives are not supported: " + where);
    }
    if (z64_pos > loc_pos || loc_pos - z64_pos < kZip64EocdSize) {
      return corrupt("bad ZIP64 end of central directory locator");
    }
    unsigned char z[kZip64EocdSize];
    if (auto r = detail::pread_exact(fd, z, sizeof z, z64_pos); !r) {
      return prefixed("Cannot read " + where + ": ", r.failure());
    }
    if (detail::le32(z) != kZip64EocdSig) return corrupt("no ZIP64 end of central directory record");
    // The record's own length runs from after that field to the locator (extensible data included).
    if (detail::le64(z + 4) != loc_pos - z64_pos - 12) {
      return corrupt("ZIP64 end of central directory record of " + std::to_string(detail::le64(z + 4) + 12) +
                     " bytes where its locator leaves " + std::to_string(loc_pos - z64_pos));
    }
    disk = detail::le32(z + 16);
    cd_disk = detail::le32(z + 20);
    on_disk = detail::le64(z + 24);
    dir.entries = detail::le64(z + 32);
    dir.size = detail::le64(z + 40);
    dir.offset = detail::le64(z + 48);
    dir.end_limit = z64_pos;
  }
  if (disk != 0 || cd_disk != 0) return error("Multi-part ZIP archives are not supported: " + where);
  if (on_disk != dir.entries) {
    return corrupt("the end record counts " + std::to_string(on_disk) + " entries on this disk but " +
                   std::to_string(dir.entries) + " in all");
  }
  if (dir.offset > dir.end_limit || dir.size > dir.end_limit - dir.offset) {
    return error("Truncated or corrupt ZIP archive (central directory out of bounds): " + where);
  }
  if (dir.offset + dir.size != dir.end_limit) {
    return corrupt(std::to_string(dir.end_limit - dir.offset - dir.size) +
                   " unexpected bytes between the central directory and its end record");
  }
  if (dir.entries > dir.size / kCentralSize) {
    return corrupt("central directory too small for " + std::to_string(dir.entries) + " entries");
  }
  return dir;
}

bool unix_host(std::uint16_t made_by) {
  const unsigned host = made_by >> 8;
  return host == 3 || host == 19;  // Unix, OS X
}

// Unix file types as ZIP stores them, whatever the system reading the archive.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kTypeDir = 0040000;
constexpr std::uint32_t kTypeLink = 0120000;

void classify(Entry& e) {
  const std::uint32_t mode = e.external_attributes >> 16;
  // Some writers put a Unix mode in the high half whatever host they name, and say so with 0x8000.
  const bool has_mode = unix_host(e.made_by) || (e.external_attributes & 0x8000) != 0;
  const char last = e.name.empty() ? '\0' : e.name.back();
  e.is_dir = last == '/' || last == '\\' || (e.external_attributes & 0x10) != 0 ||
             (has_mode && (mode & kTypeMask) == kTypeDir);
  // 0x400: a Windows reparse point, which is how links come from there.
  e.is_symlink = (has_mode && (mode & kTypeMask) == kTypeLink) || (e.external_attributes & 0x400) != 0;
}

// Parses one central directory record at `p` (with `avail` bytes left); returns its length.
Result<std::size_t> parse_record(const unsigned char* p, std::size_t avail, Entry& e,
                                 const std::string& where) {
  const auto corrupt = [&](const std::string& what) {
    return error("Corrupt ZIP archive (" + what + "): " + where);
  };
  if (avail < kCentralSize || detail::le32(p) != kCentralSig) {
    return corrupt("bad central directory record");
  }
  const std::size_t name_len = detail::le16(p + 28);
  const std::size_t extra_len = detail::le16(p + 30);
  const std::size_t comment_len = detail::le16(p + 32);
  const std::size_t total = kCentralSize + name_len + extra_len + comment_len;
  if (total > avail) return corrupt("central directory record overruns the directory");
  e.made_by = detail::le16(p + 4);
  e.flags = detail::le16(p + 8);
  e.method = detail::le16(p + 10);
  e.crc32 = detail::le32(p + 16);
  e.compressed_size = detail::le32(p + 20);
  e.uncompressed_size = detail::le32(p + 24);
  std::uint32_t disk_start = detail::le16(p + 34);
  e.external_attributes = detail::le32(p + 38);
  e.local_header_offset = detail::le32(p + 42);
  e.name.assign(reinterpret_cast<const char*>(p + kCentralSize), name_len);

  const bool need_usize = e.uncompressed_size == 0xFFFFFFFF;
  const bool need_csize = e.compressed_size == 0xFFFFFFFF;
  const bool need_offset = e.local_header_offset == 0xFFFFFFFF;
  const bool need_disk = disk_start == 0xFFFF;
  // Without a ZIP64 field the values stand as written: an entry of exactly 4 GiB - 1 bytes.
  if (need_usize || need_csize || need_offset || need_disk) {
    const unsigned char* x = p + kCentralSize + name_len;
    const unsigned char* x_end = x + extra_len;
    while (x_end - x >= 4) {
      const std::uint16_t id = detail::le16(x);
      const std::size_t len = detail::le16(x + 2);
      if (static_cast<std::size_t>(x_end - x - 4) < len) break;
      if (id == 0x0001) {
        const unsigned char* f = x + 4;
        const unsigned char* f_end = f + len;
        const auto take64 = [&](std::uint64_t& v) {
          if (f_end - f < 8) return false;
          v = detail::le64(f);
          f += 8;
          return true;
        };
        if ((need_usize && !take64(e.uncompressed_size)) ||
            (need_csize && !take64(e.compressed_size)) ||
            (need_offset && !take64(e.local_header_offset))) {
          return corrupt("short ZIP64 extra field");
        }
        if (need_disk) {
          if (f_end - f < 4) return corrupt("short ZIP64 extra field");
          disk_start = detail::le32(f);
        }
        break;
      }
      x += 4 + len;
    }
  }
  if (disk_start != 0) return error("Multi-part ZIP archives are not supported: " + where);
  classify(e);
  return total;
}

}  // namespace

namespace detail {

#ifdef _WIN32
Result<void> pread_exact(int fd, void* buf, std::size_t len, std::uint64_t offset) {
  const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    // An offset in the OVERLAPPED makes the read positioned on a handle opened for plain I/O.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!::ReadFile(h, p, static_cast<DWORD>(std::min<std::size_t>(len, 1u << 30)), &n, &at)) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_HANDLE_EOF) return vk::text::system_error(err);
    }
    if (n == 0) return error("unexpected end of file");
    p += n;
    len -= n;
    offset += n;
  }
  return {};
}
#else
Result<void> pread_exact(int fd, void* buf, std::size_t len, std::uint64_t offset) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    const ssize_t n = ::pread(fd, p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) return error("unexpected end of file");
    p += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}
#endif

}  // namespace detail

Result<Archive> Archive::open(const std::filesystem::path& path) {
  const std::string where = vk::text::path_utf8(path);
  Archive a;
  a.path_ = path;
#ifdef _WIN32
  a.fd_ = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (a.fd_ < 0) return errno_error(errno, "Cannot open archive " + where);
  struct _stat64 st {};
  if (::_fstat64(a.fd_, &st) != 0) return errno_error(errno, "Cannot read " + where);
  if ((st.st_mode & _S_IFMT) != _S_IFREG) return error("Not a ZIP archive (not a file): " + where);
#else
  a.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (a.fd_ < 0) return errno_error(errno, "Cannot open archive " + where);
  struct stat st {};
  if (::fstat(a.fd_, &st) != 0) return errno_error(errno, "Cannot read " + where);
  if (!S_ISREG(st.st_mode)) return error("Not a ZIP archive (not a file): " + where);
#endif
  a.file_size_ = static_cast<std::uint64_t>(st.st_size);

  VK_TRY_ASSIGN(const auto dir, find_directory(a.fd_, a.file_size_, where));
  a.data_limit_ = dir.offset;

  std::vector<unsigned char> cd(static_cast<std::size_t>(dir.size));
  if (auto r = detail::pread_exact(a.fd_, cd.data(), cd.size(), dir.offset); !r) {
    return prefixed("Cannot read " + where + ": ", r.failure());
  }
  a.entries_.resize(static_cast<std::size_t>(dir.entries));
  std::size_t pos = 0;
  for (Entry& e : a.entries_) {
    VK_TRY_ASSIGN(const auto len, parse_record(cd.data() + pos, cd.size() - pos, e, where));
    pos += len;
    if (e.local_header_offset >= a.data_limit_ || e.compressed_size > a.data_limit_ - e.local_header_offset) {
      return error("Truncated or corrupt ZIP archive (" + detail::describe(e) +
                   " lies outside the archive's data): " + where);
    }
  }
  return a;
}

Archive::Archive(Archive&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      file_size_(other.file_size_),
      data_limit_(other.data_limit_),
      entries_(std::move(other.entries_)) {}

Archive& Archive::operator=(Archive&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    file_size_ = other.file_size_;
    data_limit_ = other.data_limit_;
    entries_ = std::move(other.entries_);
  }
  return *this;
}

Archive::~Archive() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> Archive::read(const Entry& entry, const Sink& sink) const {
  // A reader per thread, kept from call to call: setting up the buffers and decoders costs more
  // than reading a small entry. A sink that reads another entry meanwhile gets a reader of its own.
  struct Kept {
    detail::EntryReader reader;
    bool busy = false;
  };
  Kept& kept = vk::thread_cache<Kept, struct ArchiveReadReader>();
  if (kept.busy) return detail::EntryReader().read(*this, entry, sink);
  kept.busy = true;
  struct Release {
    Kept& kept;
    ~Release() {
      // What a large dictionary took is not kept for the thread's later reads.
      kept.reader.shed(kKeptDecoderMemory);
      kept.busy = false;
    }
  } release{kept};
  return kept.reader.read(*this, entry, sink);
}

Result<std::string> Archive::read_all(const Entry& entry) const {
  std::string data;
  data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entry.uncompressed_size, 1 << 26)));
  VK_TRY(read(entry, [&](std::span<const char> chunk) -> Result<void> {
    data.append(chunk.data(), chunk.size());
    return {};
  }));
  return data;
}

}  // namespace vk::zip
