// The front-end's files as the proxy serves them: the embedded assets through the shell's resolver,
// then the development build folder. Decompressed embedded assets are kept in a small LRU.
#pragma once

#include "desktop/proxy.hpp"

#include <vk/thread_annotations.hpp>

#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorkel::proxy {

// A large embedded asset's bytes also in a memory file, which a socket sends from without the program
// copying them (Linux; elsewhere none is made). Read only once made: any thread.
class MemoryFile {
 public:
  // Nothing when the system has no memory files or cannot make one now.
  static std::shared_ptr<const MemoryFile> of(std::string_view bytes);
  explicit MemoryFile(int fd) : fd_(fd) {}
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Assets this large are sent from a memory file: below it, copying the bytes costs less than the file.
inline constexpr std::size_t kSendFromFileAt = 128 * 1024;

struct FileAnswer {
  std::shared_ptr<const std::string> bytes;
  std::string_view content_type;  // one of the fixed texts of mime_for_extension
  bool stable = false;            // an embedded asset: the same bytes for the path for the whole run
  std::shared_ptr<const MemoryFile> file = nullptr;  // the same bytes, for a large embedded asset
};

std::string_view mime_for_extension(std::string_view path);
bool contains_rev_marker(std::string_view target);
// The target cut at "?" with its leading slashes removed ("" and "/" give "index.html"); nothing for a
// path holding "..". A view into `target` or a static text.
std::optional<std::string_view> clean_asset_path(std::string_view target);

// Thread-safe.
class FileServer {
 public:
  FileServer(AssetResolver resolver, std::optional<std::filesystem::path> dev_dir,
             std::size_t cache_bytes = 64u << 20);

  // Without blocking: a cached answer for a cleaned path, if any.
  std::optional<FileAnswer> cached(const std::string& cleaned);
  // Blocking (decompression, file reads): resolver, then the development folder.
  std::optional<FileAnswer> load(const std::string& cleaned);

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> bytes;
    std::shared_ptr<const MemoryFile> file;
  };
  std::optional<FileAnswer> from_dev_dir(const std::string& cleaned) const;

  // Set at construction, then only read.
  AssetResolver resolver_;
  std::optional<std::filesystem::path> dev_dir_;
  std::size_t budget_;

  vk::Mutex mu_;  // the cache
  std::size_t used_ TS_GUARDED_BY(mu_) = 0;
  std::list<Entry> lru_ TS_GUARDED_BY(mu_);  // front: most recent; keyed by the resolver's table key
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key_ TS_GUARDED_BY(mu_);
  // Cleaned path -> table key that answered it; bounded, cleared when full.
  std::unordered_map<std::string, std::string> alias_ TS_GUARDED_BY(mu_);
};

// Blocking convenience: the whole lookup for one request target.
std::optional<FileAnswer> serve_frontend_asset(FileServer& files, std::string_view target);

}  // namespace vorkel::proxy
