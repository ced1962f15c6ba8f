// Safe extraction: every entry is checked before anything is written, the output goes to a
// temporary sibling folder, and that folder takes the destination's place only when complete.
// Entries are independent files, so several threads decode and write them at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "entry_reader.hpp"
#include "vk/zip.hpp"

namespace vk::zip {

namespace {

namespace fs = std::filesystem;

struct Planned {
  const Entry* entry;
  std::string rel;  // "/"-separated, no empty, "." or ".." parts; empty for the root itself
  bool executable;
};

Error refused(const Entry& e, const std::string& why) {
  return error(detail::describe(e) + " is refused: " + why);
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The entry's path below the destination, or why it may not be extracted.
Result<std::string> relative_path(const Entry& e) {
  const std::string& n = e.name;
  if (n.empty()) return refused(e, "empty name");
  if (n.find('\0') != std::string::npos) return refused(e, "NUL character in name");
  if (n[0] == '/' || n[0] == '\\') return refused(e, "absolute path");
  if (n.size() >= 2 && ascii_letter(n[0]) && n[1] == ':') return refused(e, "drive letter");
  if (n.find(':') != std::string::npos) return refused(e, "\":\" in name");
  std::string rel;
  rel.reserve(n.size());
  std::size_t start = 0;
  while (start <= n.size()) {
    std::size_t end = n.find_first_of("/\\", start);
    if (end == std::string::npos) end = n.size();
    const std::string_view part(n.data() + start, end - start);
    if (part == "..") return refused(e, "\"..\" component");
    if (!part.empty() && part != ".") {
      if (!rel.empty()) rel += '/';
      rel += part;
    }
    start = end + 1;
  }
  if (rel.empty() && !e.is_dir) return refused(e, "empty name");
  return rel;
}

struct Plan {
  std::set<std::string> dirs;  // every folder to make, parents before children
  std::vector<Planned> files;  // largest first, so that no big entry starts last
};

Result<Plan> plan(const Archive& archive, const Limits& limits) {
  const auto& entries = archive.entries();
  if (entries.size() > limits.max_entries) {
    return error("Archive " + archive.path().string() + " has " + std::to_string(entries.size()) +
                 " entries, more than the limit of " + std::to_string(limits.max_entries));
  }
  Plan out;
  std::unordered_map<std::string, std::size_t> file_at;  // a name given twice: the later entry wins
  std::uint64_t total = 0;
  for (const Entry& e : entries) {
    VK_TRY_ASSIGN(const std::string rel, relative_path(e));
    if (e.is_symlink) return refused(e, "symbolic link");
    if (e.encrypted()) return refused(e, "encrypted");
    std::size_t parents = rel.size();
    if (!e.is_dir) {
      if (auto why = detail::unsupported_method(e.method); !why.empty()) {
        return error(detail::describe(e) + ": " + why);
      }
      if (e.uncompressed_size > limits.max_total_size - total) {
        return error("Archive " + archive.path().string() + " expands to more than the limit of " +
                     std::to_string(limits.max_total_size) + " bytes");
      }
      total += e.uncompressed_size;
      const std::uint32_t mode = e.external_attributes >> 16;
      const bool unix_mode = (e.made_by >> 8) == 3 || (e.made_by >> 8) == 19 ||
                             (e.external_attributes & 0x8000) != 0;
      Planned p{&e, rel, unix_mode && (mode & 0111) != 0};
      if (auto [it, added] = file_at.try_emplace(p.rel, out.files.size()); added) {
        out.files.push_back(std::move(p));
      } else {
        out.files[it->second] = std::move(p);
      }
      parents = rel.rfind('/');
      if (parents == std::string::npos) parents = 0;
    }
    for (std::size_t slash = 0; slash < parents; ++slash) {
      slash = rel.find('/', slash);
      if (slash == std::string::npos || slash > parents) slash = parents;
      out.dirs.insert(rel.substr(0, slash));
    }
  }
  for (const Planned& p : out.files) {
    if (out.dirs.count(p.rel)) return refused(*p.entry, "a folder of the same name is in the archive");
  }
  std::stable_sort(out.files.begin(), out.files.end(), [](const Planned& a, const Planned& b) {
    return a.entry->uncompressed_size > b.entry->uncompressed_size;
  });
  return out;
}

std::string os_error() { return std::strerror(errno); }

// Writes planned files below the open folder `root`, whose folders already exist. One per thread.
class Writer {
 public:
  Writer(const Archive& archive, int root, const std::string& shown_dest, const std::atomic<bool>& stop,
         std::uint64_t memory_limit)
      : reader_(archive, memory_limit), root_(root), shown_(shown_dest), stop_(stop) {}

  Result<void> write(const Planned& p) {
    rel_ = &p.rel;
    fd_ = ::openat(root_, p.rel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   p.executable ? 0777 : 0666);
    if (fd_ < 0) return error("Cannot create " + shown(p.rel) + ": " + os_error());
    auto r = reader_.read(*p.entry, sink_);
    if (::close(fd_) != 0 && r) r = error("Cannot write " + shown(p.rel) + ": " + os_error());
    fd_ = -1;
    return r;
  }

  // After a failed write: what the entry's decoder needed beyond this writer's memory, else 0.
  std::uint64_t memory_wanted() const { return reader_.memory_wanted(); }

  // Takes away what a failed write left, so that the entry can be written again.
  Result<void> remove(const Planned& p) {
    if (::unlinkat(root_, p.rel.c_str(), 0) != 0) return error("Cannot remove " + shown(p.rel) + ": " + os_error());
    return {};
  }

 private:
  std::string shown(const std::string& rel) const { return shown_ + "/" + rel; }

  Result<void> write_chunk(std::span<const char> chunk) {
    // Another thread failed: the extraction is lost anyway, so stop writing this entry too.
    if (stop_.load(std::memory_order_relaxed)) return error("stopped");
    const char* p = chunk.data();
    std::size_t n = chunk.size();
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return error("Cannot write " + shown(*rel_) + ": " + os_error());
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }

  detail::EntryReader reader_;
  int root_;
  const std::string& shown_;
  const std::atomic<bool>& stop_;
  int fd_ = -1;
  const std::string* rel_ = nullptr;
  const Sink sink_ = [this](std::span<const char> chunk) { return write_chunk(chunk); };
};

// Makes the folders, then writes the files on `threads` threads (the caller's included), each
// taking the next file not yet taken. Each thread's decoder may hold an equal share of
// `memory`; an entry that needs more waits until the threads are done and is written alone with
// all of it. The first failure in archive order is the one reported.
Result<void> write_all(const Archive& archive, const Plan& plan, int root, const std::string& shown,
                       unsigned threads, std::uint64_t memory) {
  for (const std::string& dir : plan.dirs) {
    if (::mkdirat(root, dir.c_str(), 0777) != 0) {
      return error("Cannot create folder " + shown + "/" + dir + ": " + os_error());
    }
  }
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, plan.files.size())));
  const std::uint64_t share = std::max<std::uint64_t>(1, memory / threads);

  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure_lock;
  const Entry* failed_entry = nullptr;
  Result<void> failure;
  std::vector<const Planned*> alone;  // entries whose decoder needs more than a share
  const auto fail = [&](const Planned& p, Result<void> r) {
    if (r.error() != "stopped" && (!failed_entry || p.entry < failed_entry)) {
      failed_entry = p.entry;
      failure = std::move(r);
    }
  };
  const auto work = [&] {
    Writer writer(archive, root, shown, stop, share);
    while (!stop.load(std::memory_order_relaxed)) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= plan.files.size()) return;
      const Planned& p = plan.files[i];
      auto r = writer.write(p);
      if (r) continue;
      const std::uint64_t wanted = writer.memory_wanted();
      if (wanted > share && wanted <= memory) r = writer.remove(p);
      std::lock_guard lock(failure_lock);
      if (r) {
        alone.push_back(&p);
        continue;
      }
      fail(p, std::move(r));
      stop = true;
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the work gets done all the same
    }
  }
  work();
  for (std::thread& t : helpers) t.join();

  if (alone.empty()) return failure;
  // The threads' decoders are gone: one decoder may now hold all of the memory.
  std::sort(alone.begin(), alone.end(), [](const Planned* a, const Planned* b) { return a->entry < b->entry; });
  const std::atomic<bool> go_on{false};
  Writer writer(archive, root, shown, go_on, memory);
  for (const Planned* p : alone) {
    if (failed_entry && p->entry > failed_entry) break;
    if (auto r = writer.write(*p); !r) {
      fail(*p, std::move(r));
      break;
    }
  }
  return failure;
}

// A name for a sibling of `dest` that nobody else is using.
fs::path sibling(const fs::path& dest, const char* kind) {
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  std::string name = ".";
  name += dest.filename().string();
  name += kind;
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(stamp);
  name += '-';
  name += std::to_string(counter++);
  return dest.parent_path() / name;
}

}  // namespace

Result<void> extract_all(const Archive& archive, const fs::path& dest_dir, const Limits& limits,
                         unsigned threads) {
  VK_TRY_ASSIGN(const Plan planned, plan(archive, limits));

  fs::path dest = dest_dir.lexically_normal();
  if (!dest.has_filename()) dest = dest.parent_path();
  if (dest.empty() || dest.filename() == "." || dest.filename() == "..") {
    return error("Cannot extract into \"" + dest_dir.string() + "\": not a folder name");
  }
  if (dest.parent_path().empty()) dest = fs::path(".") / dest;
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return error("Cannot create folder " + dest.parent_path().string() + ": " + ec.message());

  fs::path tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = sibling(dest, ".tmp-");
    if (::mkdir(tmp.c_str(), 0777) == 0) break;
    if (errno != EEXIST || attempt == 10) {
      return error("Cannot create folder " + tmp.string() + ": " + os_error());
    }
  }
  const auto discard = [&](Error e) -> Result<void> {
    std::error_code ignored;
    fs::remove_all(tmp, ignored);
    return e;
  };

  const int root = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return discard(error("Cannot open folder " + tmp.string() + ": " + os_error()));
  Result<void> r = write_all(archive, planned, root, dest.string(), threads, limits.max_decoder_memory);
  ::close(root);
  if (!r) return discard(error(r.error()));

  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0) {
    if (::rename(tmp.c_str(), dest.c_str()) != 0) {
      return discard(error("Cannot move the extracted files to " + dest.string() + ": " + os_error()));
    }
    return {};
  }
  const fs::path old = sibling(dest, ".old-");
  if (::rename(dest.c_str(), old.c_str()) != 0) {
    return discard(error("Cannot replace " + dest.string() + ": " + os_error()));
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    const std::string why = os_error();
    ::rename(old.c_str(), dest.c_str());
    return discard(error("Cannot replace " + dest.string() + ": " + why));
  }
  fs::remove_all(old, ec);  // the new folder is in place; leftovers of the old one do no harm
  return {};
}

}  // namespace vk::zip
