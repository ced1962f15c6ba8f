/*
 * Answers front-end file requests for the proxy. `clean_asset_path` turns a request target into a
 * relative path. `FileServer` first tries its cache without blocking, mapping that path through
 * `alias_` to the resolver's table key and then to an LRU entry. On a miss, `load` asks the
 * resolver and caches the result, or falls back to reading the development folder. On Linux, large
 * embedded assets are also copied into a sealed memory file that sockets can send from.
 */
#include "file_server.hpp"

#include <fstream>
#include <system_error>

#include "request.hpp"

#ifdef _WIN32
#include <vk/win32_text.hpp>
#endif
#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vorkel::proxy {

namespace {

// Once the alias map holds this many entries it is emptied all at once, so requests for many
// distinct paths cannot grow it without bound.
constexpr std::size_t kMaxAliases = 4096;
constexpr std::string_view kHtml = "text/html; charset=utf-8";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Both spellings occur: the cleaned path gives "index.html" and the resolver's table key gives
// "/index.html".
bool is_entry_page(std::string_view key) { return key == "/index.html" || key == "index.html"; }

// A path that names no file falls back to the entry page: that answer is HTML whatever was asked for.
std::string_view content_type_for(std::string_view cleaned, std::string_view key) {
  return is_entry_page(key) ? kHtml : mime_for_extension(cleaned);
}

}  // namespace

std::string_view mime_for_extension(std::string_view path) {
  if (ends_with(path, ".html")) return kHtml;
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript; charset=utf-8";
  if (ends_with(path, ".css")) return "text/css; charset=utf-8";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".json")) return "application/json";
  if (ends_with(path, ".woff2")) return "font/woff2";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".ico")) return "image/x-icon";
  return "application/octet-stream";
}

bool contains_rev_marker(std::string_view target) { return target.find("rev=") != std::string_view::npos; }

// For example, "/a/b.js?rev=3" gives "a/b.js", "//x" gives "x", and "/?q" gives "index.html"; any
// "..", even inside "a..b", is refused.
std::optional<std::string_view> clean_asset_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path == "/") return std::string_view("index.html");
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.find("..") != std::string_view::npos) return std::nullopt;
  return path;
}

FileServer::FileServer(AssetResolver resolver, std::optional<std::filesystem::path> dev_dir,
                       std::size_t cache_bytes)
    : resolver_(std::move(resolver)), dev_dir_(std::move(dev_dir)), budget_(cache_bytes) {}

// A hit needs both maps: an alias whose entry was evicted still misses here and goes to `load`. A
// hit moves the entry to the front of the LRU.
std::optional<FileAnswer> FileServer::cached(const std::string& cleaned) {
  vk::MutexLock lock(mu_);
  const auto alias = alias_.find(cleaned);
  if (alias == alias_.end()) return std::nullopt;
  const auto it = by_key_.find(alias->second);
  if (it == by_key_.end()) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second);
  return FileAnswer{it->second->bytes, content_type_for(cleaned, it->second->key), true, it->second->file};
}

std::optional<FileAnswer> FileServer::load(const std::string& cleaned) {
  std::optional<FrontendAsset> asset;
  if (resolver_) asset = resolver_(cleaned);
  if (!asset) return from_dev_dir(cleaned);

  // Without a table key the cleaned path is the key, so two paths that resolve to one asset are
  // then cached as two entries.
  std::string key = asset->path.empty() ? cleaned : asset->path;
  auto bytes = std::make_shared<const std::string>(std::move(asset->bytes));
  const std::string_view type = content_type_for(cleaned, key);
  // Made before the lock: it writes the bytes once more.
  auto file = bytes->size() >= kSendFromFileAt ? MemoryFile::of(*bytes) : nullptr;
  vk::MutexLock lock(mu_);
  // Clearing aliases keeps the cached bytes; a path seen again goes through the resolver once more
  // and finds its entry by key.
  if (alias_.size() >= kMaxAliases) alias_.clear();
  alias_[cleaned] = key;
  // Another thread may have cached this key since `cached` missed; its entry is reused and the
  // bytes just built are dropped.
  if (const auto it = by_key_.find(key); it != by_key_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return FileAnswer{it->second->bytes, type, true, it->second->file};
  }
  // Only assets of at most a quarter of the budget are cached (16 MiB with the default 64 MiB).
  // Larger ones are answered but not kept. Eviction stops before reaching the new front entry,
  // because its size alone never passes the budget.
  if (bytes->size() <= budget_ / 4) {
    used_ += bytes->size();
    lru_.push_front(Entry{key, bytes, file});
    by_key_[key] = lru_.begin();
    while (used_ > budget_) {
      used_ -= lru_.back().bytes->size();
      by_key_.erase(lru_.back().key);
      lru_.pop_back();
    }
  }
  return FileAnswer{std::move(bytes), type, true, std::move(file)};
}

// Folder files are answered with `stable` false and no memory file, and are never cached, so edits
// show on the next request.
std::optional<FileAnswer> FileServer::from_dev_dir(const std::string& cleaned) const {
  if (!dev_dir_) return std::nullopt;
  // Only paths below the folder: no absolute form, no drive.
  if (cleaned.empty() || cleaned.front() == '\\' || cleaned.find(':') != std::string::npos) return std::nullopt;
#ifdef _WIN32
  // A narrow path would be read in the ANSI code page; the target is UTF-8.
  const auto wide = vk::text::widen(cleaned);
  if (!wide) return std::nullopt;
  const std::filesystem::path file = *dev_dir_ / *wide;
#else
  const std::filesystem::path file = *dev_dir_ / cleaned;
#endif
  // The error_code overloads make a missing or unreadable file return nothing instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxBody) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  // A short read, such as from a file that shrank after its size was taken, is refused.
  if (in.bad() || static_cast<std::uintmax_t>(in.gcount()) != size) return std::nullopt;
  return FileAnswer{std::make_shared<const std::string>(std::move(bytes)), mime_for_extension(cleaned)};
}

std::shared_ptr<const MemoryFile> MemoryFile::of(std::string_view bytes) {
#if defined(__linux__)
  const int fd = ::memfd_create("vorkel-asset", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  // The descriptor is owned from here on, so each early `nullptr` return closes it through the
  // destructor.
  auto file = std::make_shared<const MemoryFile>(fd);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return nullptr;
    done += static_cast<std::size_t>(n);
  }
  // Sealed: what a socket sends from it can never change under it.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return nullptr;
  return file;
#else
  (void)bytes;
  return nullptr;
#endif
}

MemoryFile::~MemoryFile() {
#if defined(__linux__)
  ::close(fd_);
#endif
}

// Cleaning the target first keeps ".." paths away from both the cache and the disk.
std::optional<FileAnswer> serve_frontend_asset(FileServer& files, std::string_view target) {
  const auto cleaned = clean_asset_path(target);
  if (!cleaned) return std::nullopt;
  const std::string path(*cleaned);
  if (auto hit = files.cached(path)) return hit;
  return files.load(path);
}

}  // namespace vorkel::proxy
