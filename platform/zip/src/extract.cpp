// Safe extraction: every entry is checked before anything is written, the output goes to a
// temporary sibling folder, and that folder takes the destination's place only when complete.
// Entries are independent files, so several threads decode and write them at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>

#include <vk/win32_text.hpp>
#endif

#include <vk/text.hpp>
#include <vk/thread_annotations.hpp>

#include <algorithm>
#include <map>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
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
  const Entry* entry = nullptr;
  std::string rel;  // "/"-separated, no empty, "." or ".." parts
  std::size_t folder_id = 0;  // the same for every file of one folder; 0 for the root
  bool executable = false;
#ifdef _WIN32
  std::string key;  // name_key(rel)
#endif
};

Error refused(const Entry& e, const std::string& why) {
  return error(detail::describe(e) + " is refused: " + why);
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string shown_path(const fs::path& p) { return vk::text::path_utf8(p); }

#ifdef _WIN32
// The temporary folder as an absolute "\\?\" path: below it Win32 rewrites no name (trailing dots,
// device names, the 260-character limit), since the entry names were checked for those already.
using Root = std::wstring;

std::wstring below(const Root& root, const std::string& rel) {
  std::wstring out = root;
  out += L'\\';
  if (auto wide = vk::text::widen(rel)) out += *wide;  // names are checked to be UTF-8
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(root.size()), out.end(), L'/', L'\\');
  return out;
}
int create_file(const Root& root, const std::string& rel, bool) {
  return ::_wopen(below(root, rel).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}
int make_folder(const Root& root, const std::string& rel) { return ::_wmkdir(below(root, rel).c_str()); }
int remove_file(const Root& root, const std::string& rel) { return ::_wunlink(below(root, rel).c_str()); }

// Each file is made by its whole path.
class Creator {
 public:
  explicit Creator(const Root& root) : root_(root) {}
  int create(const std::string& rel, bool executable) { return create_file(root_, rel, executable); }

 private:
  const Root& root_;
};
int make_new_folder(const fs::path& dir) { return ::_wmkdir(dir.c_str()); }
int rename_path(const fs::path& from, const fs::path& to) { return ::_wrename(from.c_str(), to.c_str()); }
unsigned process_id() { return static_cast<unsigned>(::_getpid()); }

// Everything below `path` ("\\?\" form), then `path` itself; links are removed, never followed.
bool remove_below(const std::wstring& path) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                           nullptr, 0);
  bool ok = true;
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      const DWORD attributes = found.dwFileAttributes;
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        ok = remove_below(child) && ok;
        continue;
      }
      if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(child.c_str())
                                                                        : ::DeleteFileW(child.c_str());
      ok = removed != FALSE && ok;
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }
  return ::RemoveDirectoryW(path.c_str()) != FALSE && ok;
}

std::wstring long_form(const fs::path& p, std::error_code& ec) {
  const fs::path absolute = fs::absolute(p, ec);
  return L"\\\\?\\" + absolute.lexically_normal().make_preferred().native();
}

// The file system compares names without case: one key for names that differ only in case.
std::string name_key(const std::string& rel) {
  auto wide = vk::text::widen(rel);
  if (!wide || wide->empty()) return rel;
  const int n = static_cast<int>(wide->size());
  std::wstring upper(wide->size(), L'\0');
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide->data(), n, upper.data(), n, nullptr, nullptr,
                      0) != n) {
    return rel;
  }
  return vk::text::narrow(upper);
}

// What Windows would not store under the name given, or would take for something else.
std::string windows_fault(std::string_view part) {
  for (const char c : part) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>\"|?*").find(c) != std::string_view::npos) {
      return "character not allowed in a Windows file name";
    }
  }
  if (part.back() == '.' || part.back() == ' ') return "name ends with a dot or a blank, which Windows drops";
  if (vk::text::is_windows_device_name(part)) return "Windows device name";
  return {};
}
#else
// The open temporary folder: entries are made relative to it, so no path is resolved twice.
using Root = int;

int create_file(int folder, const char* name, bool executable) {
  return ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0777 : 0666);
}
int make_folder(Root root, const std::string& rel) { return ::mkdirat(root, rel.c_str(), 0777); }
int remove_file(Root root, const std::string& rel) { return ::unlinkat(root, rel.c_str(), 0); }

// Makes a writer's files in the folder of the last one, kept open: a run of files in one folder
// resolves its path once, and each file is made by its own name in it.
class Creator {
 public:
  explicit Creator(Root root) : root_(root) {}
  Creator(const Creator&) = delete;
  Creator& operator=(const Creator&) = delete;
  ~Creator() {
    if (folder_fd_ >= 0) ::close(folder_fd_);
  }

  // The new file's descriptor, or -1 with errno set.
  int create(const std::string& rel, bool executable) {
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string::npos) return create_file(root_, rel.c_str(), executable);
    const std::string_view folder(rel.data(), slash);
    if (folder_fd_ < 0 || folder != folder_) {
      if (folder_fd_ >= 0) ::close(folder_fd_);
      folder_.assign(folder);
      folder_fd_ = ::openat(root_, folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (folder_fd_ < 0) return -1;
    }
    return create_file(folder_fd_, rel.c_str() + slash + 1, executable);
  }

 private:
  Root root_;
  std::string folder_;
  int folder_fd_ = -1;
};
int make_new_folder(const fs::path& dir) { return ::mkdir(dir.c_str(), 0777); }
int rename_path(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()); }
unsigned process_id() { return static_cast<unsigned>(::getpid()); }
const std::string& name_key(const std::string& rel) { return rel; }
#endif

#ifdef _WIN32
const std::string& key_of(const Planned& p) { return p.key; }
#else
const std::string& key_of(const Planned& p) { return p.rel; }
#endif

// Makes `dir` below `root` and whichever of its parents are missing. A folder that exists was made
// by another thread: the temporary folder is ours alone, and no file has a folder's name.
int make_folders(const Root& root, const std::string& dir) {
  if (make_folder(root, dir) == 0 || errno == EEXIST) return 0;
  const std::size_t slash = dir.rfind('/');
  if (errno != ENOENT || slash == std::string::npos || make_folders(root, dir.substr(0, slash)) != 0) return -1;
  return make_folder(root, dir) == 0 || errno == EEXIST ? 0 : -1;
}

// The entry's path below the destination, or why it may not be extracted.
Result<std::string> relative_path(const Entry& e) {
  const std::string& n = e.name;
  if (n.empty()) return refused(e, "empty name");
  if (n.find('\0') != std::string::npos) return refused(e, "NUL character in name");
  if (n[0] == '/' || n[0] == '\\') return refused(e, "absolute path");
  if (n.size() >= 2 && ascii_letter(n[0]) && n[1] == ':') return refused(e, "drive letter");
  if (n.find(':') != std::string::npos) return refused(e, "\":\" in name");
#ifdef _WIN32
  if (!vk::text::is_utf8(n)) return refused(e, "name is not UTF-8");
#endif
  std::string rel;
  rel.reserve(n.size());
  std::size_t start = 0;
  while (start <= n.size()) {
    std::size_t end = start;  // find_first_of would search the set once for each byte
    while (end < n.size() && n[end] != '/' && n[end] != '\\') ++end;
    const std::string_view part(n.data() + start, end - start);
    if (part == "..") return refused(e, "\"..\" component");
#ifdef _WIN32
    if (!part.empty() && part != ".") {
      if (const std::string why = windows_fault(part); !why.empty()) return refused(e, why);
    }
#endif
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
  // Every folder to make, parents before children, as first given: by key (name_key).
  std::map<std::string, std::string> dirs;
  // By folder, each folder's files largest first (see batches()).
  std::vector<Planned> files;
};

Result<Plan> plan(const Archive& archive, const Limits& limits) {
  const auto& entries = archive.entries();
  if (entries.size() > limits.max_entries) {
    return error("Archive " + shown_path(archive.path()) + " has " + std::to_string(entries.size()) +
                 " entries, more than the limit of " + std::to_string(limits.max_entries));
  }
  Plan out;
  // Views of the files' own keys: `files` is made large enough for every entry, so it never moves.
  std::unordered_map<std::string_view, std::size_t> file_at;  // a name given twice: the later entry wins
  std::unordered_map<std::string_view, std::size_t> folder_ids;  // by key, the folders that files were found in
  file_at.reserve(entries.size());
  out.files.reserve(entries.size());
  std::uint64_t total = 0;
  for (const Entry& e : entries) {
    VK_TRY_ASSIGN(std::string rel, relative_path(e));
    if (e.is_symlink) return refused(e, "symbolic link");
    if (e.encrypted()) return refused(e, "encrypted");
    const std::string* named = &rel;  // the path whose folders are planned
    std::size_t parents = rel.size();
    if (!e.is_dir) {
      if (auto why = detail::unsupported_method(e.method); !why.empty()) {
        return error(detail::describe(e) + ": " + why);
      }
      if (e.uncompressed_size > limits.max_total_size - total) {
        return error("Archive " + shown_path(archive.path()) + " expands to more than the limit of " +
                     std::to_string(limits.max_total_size) + " bytes");
      }
      total += e.uncompressed_size;
      const std::uint32_t mode = e.external_attributes >> 16;
      const bool unix_mode = (e.made_by >> 8) == 3 || (e.made_by >> 8) == 19 ||
                             (e.external_attributes & 0x8000) != 0;
      parents = rel.rfind('/');
      if (parents == std::string::npos) parents = 0;
      Planned& kept = out.files.emplace_back();
      kept.entry = &e;
      kept.rel = std::move(rel);
      kept.executable = unix_mode && (mode & 0111) != 0;
#ifdef _WIN32
      kept.key = name_key(kept.rel);
#endif
      if (auto [it, added] = file_at.try_emplace(key_of(kept), out.files.size() - 1); !added) {
        // Written from the later entry, as it spells the name; the folders are planned already.
        Planned& first = out.files[it->second];
        first.entry = kept.entry;
        first.executable = kept.executable;
        if (first.rel != kept.rel) first.rel = std::move(kept.rel);  // never where the name is the key
        out.files.pop_back();
        continue;
      }
      if (parents == 0) continue;
      named = &kept.rel;
      // Files of one folder name it again and again: its parents were added with it the first time.
      const std::string& key = key_of(kept);
      const auto [folder, added] =
          folder_ids.try_emplace(std::string_view(key).substr(0, key.rfind('/')), folder_ids.size() + 1);
      kept.folder_id = folder->second;
      if (!added) continue;
    }
    // The folder and those of its parents not planned yet, from the longest: a planned folder's
    // parents are all planned.
    for (std::size_t end = parents; end != 0 && end != std::string::npos; end = named->rfind('/', end - 1)) {
      std::string dir = named->substr(0, end);
      if (!out.dirs.try_emplace(name_key(dir), dir).second) break;
    }
  }
  // A file named as a folder: the first one in the archive is named.
  std::size_t clash = out.files.size();
  for (const auto& [key, name] : out.dirs) {
    if (const auto it = file_at.find(key); it != file_at.end()) clash = std::min(clash, it->second);
  }
  if (clash < out.files.size()) return refused(*out.files[clash].entry, "a folder of the same name is in the archive");
  std::stable_sort(out.files.begin(), out.files.end(), [](const Planned& a, const Planned& b) {
    return a.folder_id != b.folder_id ? a.folder_id < b.folder_id
                                      : a.entry->uncompressed_size > b.entry->uncompressed_size;
  });
  return out;
}

// errno as an OS error after `context`, read before anything else may set it.
Error os_error(std::string_view context) { return errno_error(errno, context); }

// Writes planned files below the open folder `root`, whose folders already exist. One per thread.
class Writer {
 public:
  Writer(const Archive& archive, const Root& root, const std::string& shown_dest, const std::atomic<bool>& stop,
         std::uint64_t memory_limit)
      : archive_(archive), reader_(memory_limit), root_(root), creator_(root), shown_(shown_dest), stop_(stop) {}

  Result<void> write(const Planned& p) {
    rel_ = &p.rel;
    fd_ = creator_.create(p.rel, p.executable);
    if (fd_ < 0) return os_error("Cannot create " + shown(p.rel));
    auto r = reader_.read(archive_, *p.entry, sink_);
    if (::close(fd_) != 0 && r) r = os_error("Cannot write " + shown(p.rel));
    fd_ = -1;
    return r;
  }

  // After a failed write: what the entry's decoder needed beyond this writer's memory, else 0.
  std::uint64_t memory_wanted() const { return reader_.memory_wanted(); }

  // Takes away what a failed write left, so that the entry can be written again.
  Result<void> remove(const Planned& p) {
    if (remove_file(root_, p.rel) != 0) return os_error("Cannot remove " + shown(p.rel));
    return {};
  }

 private:
  std::string shown(const std::string& rel) const { return shown_ + "/" + rel; }

  Result<void> write_chunk(std::span<const char> chunk) {
    // Another thread failed: the extraction is lost anyway, so stop writing this entry too.
    if (stop_.load(std::memory_order_relaxed)) return vk::stopped("another entry failed");
    const char* p = chunk.data();
    std::size_t n = chunk.size();
    while (n > 0) {
      const auto w = ::write(fd_, p, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
      if (w < 0) {
        if (errno == EINTR) continue;
        return os_error("Cannot write " + shown(*rel_));
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }

  const Archive& archive_;
  detail::EntryReader reader_;
  const Root& root_;
  Creator creator_;
  const std::string& shown_;
  const std::atomic<bool>& stop_;
  int fd_ = -1;
  const std::string* rel_ = nullptr;
  const Sink sink_ = [this](std::span<const char> chunk) { return write_chunk(chunk); };
};

// What one thread writes in turn, [first, end) of the plan's files: files of one folder, so that a
// thread resolves each folder once and threads seldom wait for one folder's lock; small enough that
// every thread has several; the batches with the largest files first, so that no big entry starts last.
std::vector<std::pair<std::size_t, std::size_t>> batches(const std::vector<Planned>& files, unsigned threads) {
  const std::size_t most = std::clamp<std::size_t>(files.size() / (8 * std::size_t{threads}), 1, 64);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < files.size();) {
    std::size_t end = i + 1;
    while (end < files.size() && end - i < most && files[end].folder_id == files[i].folder_id) ++end;
    out.emplace_back(i, end);
    i = end;
  }
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    return files[a.first].entry->uncompressed_size > files[b.first].entry->uncompressed_size;
  });
  return out;
}

// The threads' work: making the plan's folders, each folder's subfolders all by one thread, and
// writing the batches of files. Adding a name to a folder takes that folder's lock, and so does
// looking up a name not there yet, so threads making folders in one parent, or finding their own
// not made yet, would wait for each other. A folder, once made, gives its subfolders and its
// batches to any thread: files are written while deeper folders are still being made (one folder
// of many subfolders is made by one thread alone). Folders are taken before batches, as they bring
// more work; batches largest first.
class Schedule {
 public:
  Schedule(const Plan& plan, const Root& root, const std::string& shown, unsigned threads,
           const std::atomic<bool>& stop)
      : root_(root), shown_(shown), batches_(batches(plan.files, threads)), stop_(stop) {
    names_.push_back(nullptr);  // the root, made already
    children_.emplace_back();
    std::unordered_map<std::string_view, std::size_t> at;  // by key
    at.reserve(plan.dirs.size());
    for (const auto& [key, name] : plan.dirs) {
      // Parents come first in the map. One not found (none: every parent is planned) is made with its child.
      const std::size_t slash = key.rfind('/');
      const auto parent = slash == std::string::npos ? at.end() : at.find(std::string_view(key).substr(0, slash));
      children_[parent == at.end() ? 0 : parent->second].push_back(names_.size());
      at.emplace(key, names_.size());
      names_.push_back(&name);
      children_.emplace_back();
    }
    batches_in_.resize(names_.size());
    for (std::size_t b = 0; b < batches_.size(); ++b) {
      const std::string& key = key_of(plan.files[batches_[b].first]);
      const std::size_t slash = key.rfind('/');
      const auto folder = slash == std::string::npos ? at.end() : at.find(std::string_view(key).substr(0, slash));
      batches_in_[folder == at.end() ? 0 : folder->second].push_back(b);
    }
    vk::MutexLock lock(mu_);
    ready(0);
  }

  // Makes folders and writes batches (`write(first, end)`, false when the extraction failed) until
  // all are done, a folder could not be made (made() says why) or `stop` is set.
  template <class Write>
  void work(Write&& write) {
    for (;;) {
      std::size_t folder = kNone;
      std::size_t batch = kNone;
      {
        vk::MutexLock lock(mu_);
        while (folders_.empty() && files_.empty() && busy_ > 0 && made_ && !stop_.load()) lock.wait(cv_);
        if ((folders_.empty() && files_.empty()) || !made_ || stop_.load()) return;
        if (!folders_.empty()) {
          folder = folders_.back();
          folders_.pop_back();
        } else {
          std::pop_heap(files_.begin(), files_.end(), std::greater<>());
          batch = files_.back();
          files_.pop_back();
        }
        ++busy_;
      }
      if (folder != kNone) {
        make_subfolders(folder);
      } else {
        write(batches_[batch].first, batches_[batch].second);
      }
      vk::MutexLock lock(mu_);
      if (--busy_ == 0 || !made_ || stop_.load()) cv_.notify_all();
    }
  }

  // Once every thread's work() has returned: whether all folders were made.
  Result<void> made() {
    vk::MutexLock lock(mu_);
    return std::move(made_);
  }

 private:
  static constexpr std::size_t kNone = SIZE_MAX;

  void make_subfolders(std::size_t parent) {
    for (const std::size_t child : children_[parent]) {
      if (make_folders(root_, *names_[child]) != 0) {
        Result<void> why = os_error("Cannot create folder " + shown_ + "/" + *names_[child]);
        vk::MutexLock lock(mu_);
        if (made_) made_ = std::move(why);
        return;
      }
      if (!children_[child].empty() || !batches_in_[child].empty()) {
        vk::MutexLock lock(mu_);
        ready(child);
      }
    }
  }

  // `folder` is made: its subfolders and its files are work for any thread.
  void ready(std::size_t folder) TS_REQUIRES(mu_) {
    if (!children_[folder].empty()) folders_.push_back(folder);
    for (const std::size_t b : batches_in_[folder]) {
      files_.push_back(b);
      std::push_heap(files_.begin(), files_.end(), std::greater<>());
    }
    if (batches_in_[folder].size() + (children_[folder].empty() ? 0 : 1) > 1) {
      cv_.notify_all();
    } else {
      cv_.notify_one();
    }
  }

  const Root& root_;
  const std::string& shown_;
  const std::vector<std::pair<std::size_t, std::size_t>> batches_;
  const std::atomic<bool>& stop_;
  std::vector<const std::string*> names_;  // as first given
  std::vector<std::vector<std::size_t>> children_;
  std::vector<std::vector<std::size_t>> batches_in_;  // by folder
  vk::Mutex mu_;
  std::condition_variable cv_;
  std::vector<std::size_t> folders_ TS_GUARDED_BY(mu_);  // folders whose subfolders no thread has taken
  std::vector<std::size_t> files_ TS_GUARDED_BY(mu_);    // a heap of batches whose folder is made
  std::size_t busy_ TS_GUARDED_BY(mu_) = 0;  // threads at work
  Result<void> made_ TS_GUARDED_BY(mu_);
};

// Makes the folders and writes the files on `threads` threads (the caller's included), each taking
// the next work there is (see Schedule). Each thread's decoder may hold an equal share of `memory`;
// an entry that needs more waits until the threads are done and is written alone with all of it. The
// first failure in archive order is the one reported.
Result<void> write_all(const Archive& archive, const Plan& plan, const Root& root, const std::string& shown,
                       unsigned threads, std::uint64_t memory) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, plan.files.size())));
  const std::uint64_t share = std::max<std::uint64_t>(1, memory / threads);
  std::atomic<bool> stop{false};
  Schedule schedule(plan, root, shown, threads, stop);

  struct Found {
    vk::Mutex mu;
    const Entry* failed_entry TS_GUARDED_BY(mu) = nullptr;
    Result<void> failure TS_GUARDED_BY(mu);
    std::vector<const Planned*> alone TS_GUARDED_BY(mu);  // entries whose decoder needs more than a share
  } found;
  const auto fail = [&](const Planned& p, Result<void> r) TS_REQUIRES(found.mu) {
    if (r.error_kind() != ErrorKind::stopped && (!found.failed_entry || p.entry < found.failed_entry)) {
      found.failed_entry = p.entry;
      found.failure = std::move(r);
    }
  };
  // False when the extraction has failed.
  const auto write = [&](Writer& writer, const Planned& p) {
    auto r = writer.write(p);
    if (r) return true;
    const std::uint64_t wanted = writer.memory_wanted();
    if (wanted > share && wanted <= memory) r = writer.remove(p);
    vk::MutexLock lock(found.mu);
    if (r) {
      found.alone.push_back(&p);
      return true;
    }
    fail(p, std::move(r));
    stop = true;
    return false;
  };
  const auto work = [&] {
    Writer writer(archive, root, shown, stop, share);
    schedule.work([&](std::size_t first, std::size_t end) {
      for (std::size_t i = first; i < end; ++i) {
        if (!write(writer, plan.files[i])) return;
      }
    });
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
  if (auto made = schedule.made(); !made) return made;

  vk::MutexLock lock(found.mu);  // no one else takes it now: the threads are joined
  if (found.alone.empty()) return std::move(found.failure);
  // The threads' decoders are gone: one decoder may now hold all of the memory.
  std::sort(found.alone.begin(), found.alone.end(),
            [](const Planned* a, const Planned* b) { return a->entry < b->entry; });
  const std::atomic<bool> go_on{false};
  Writer writer(archive, root, shown, go_on, memory);
  for (const Planned* p : found.alone) {
    if (found.failed_entry && p->entry > found.failed_entry) break;
    if (auto r = writer.write(*p); !r) {
      fail(*p, std::move(r));
      break;
    }
  }
  return std::move(found.failure);
}

// A name for a sibling of `dest` that nobody else is using.
fs::path sibling(const fs::path& dest, const char* kind) {
  static std::atomic<unsigned> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  std::string name = ".";
  name += shown_path(dest.filename());
  name += kind;
  name += std::to_string(process_id());
  name += '-';
  name += std::to_string(stamp);
  name += '-';
  name += std::to_string(counter++);
  return dest.parent_path() / fs::path(std::u8string(name.begin(), name.end()));
}

}  // namespace

bool remove_tree(const fs::path& dir) {
#ifdef _WIN32
  std::error_code ec;
  const std::wstring path = long_form(dir, ec);
  return !ec && remove_below(path);
#else
  std::error_code ec;
  fs::remove_all(dir, ec);
  return !ec;
#endif
}

Result<void> extract_all(const Archive& archive, const fs::path& dest_dir, const Limits& limits,
                         unsigned threads) {
  VK_TRY_ASSIGN(const Plan planned, plan(archive, limits));

  fs::path dest = dest_dir.lexically_normal();
  if (!dest.has_filename()) dest = dest.parent_path();
  if (dest.empty() || dest.filename() == "." || dest.filename() == "..") {
    return error("Cannot extract into \"" + shown_path(dest_dir) + "\": not a folder name");
  }
  if (dest.parent_path().empty()) dest = fs::path(".") / dest;
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return vk::text::system_error(ec, "Cannot create folder " + shown_path(dest.parent_path()));

  fs::path tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = sibling(dest, ".tmp-");
    if (make_new_folder(tmp) == 0) break;
    if (errno != EEXIST || attempt == 10) {
      return os_error("Cannot create folder " + shown_path(tmp));
    }
  }
  const auto discard = [&](Error e) -> Result<void> {
    remove_tree(tmp);
    return e;
  };

#ifdef _WIN32
  const Root root = long_form(tmp, ec);
  if (ec) return discard(vk::text::system_error(ec, "Cannot open folder " + shown_path(tmp)));
#else
  const int root = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return discard(os_error("Cannot open folder " + shown_path(tmp)));
#endif
  Result<void> r = write_all(archive, planned, root, shown_path(dest), threads, limits.max_decoder_memory);
#ifndef _WIN32
  ::close(root);
#endif
  if (!r) return discard(r.failure());

  if (!fs::exists(fs::symlink_status(dest, ec))) {
    if (rename_path(tmp, dest) != 0) {
      return discard(os_error("Cannot move the extracted files to " + shown_path(dest)));
    }
    return {};
  }
  const fs::path old = sibling(dest, ".old-");
  if (rename_path(dest, old) != 0) {
    return discard(os_error("Cannot replace " + shown_path(dest)));
  }
  if (rename_path(tmp, dest) != 0) {
    Error why = os_error("Cannot replace " + shown_path(dest));
    rename_path(old, dest);
    return discard(std::move(why));
  }
  remove_tree(old);  // the new folder is in place; leftovers of the old one do no harm
  return {};
}

}  // namespace vk::zip
