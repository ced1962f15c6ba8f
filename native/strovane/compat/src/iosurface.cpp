/*
 * Keeps the IOSurface and CoreFoundation objects in this process as reference-counted heap
 * objects. Dictionaries are keyed by object address, and surfaces sit on a sealed memfd whose
 * first page holds a header. IOSurfaceCreate validates the requested sizes, writes the header and
 * seals the file. IOSurfaceLookupFromMachPort accepts a memfd from a port only after checking its
 * seals, header and size. Surfaces that resolve to the same file share one SurfaceMemory through a
 * table keyed by device and inode. Locking maps the pixels once per SurfaceMemory and otherwise
 * only counts.
 */
#include "compat/iosurface.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "ports.hpp"
#include <vk/thread_annotations.hpp>

// Every object starts with its reference count; CFRelease deletes through the virtual destructor.
struct CompatObject {
  virtual ~CompatObject() = default;
  // The creator holds the first reference, and CFRelease deletes the object when the count drops
  // from 1.
  std::atomic<long> references{1};
};

struct CompatString : CompatObject {
  // The count is so large that no run of CFRelease calls can reach zero, so the static key objects
  // are never deleted.
  explicit CompatString(const char* t) : text(t) { references = 1L << 40; }  // constants never die
  std::string text;
};

struct CompatNumber : CompatObject {
  int64_t value = 0;
};

struct CompatDictionary : CompatObject {
  ~CompatDictionary() override {
    for (auto& [key, value] : values) CFRelease(value);
  }
  // Keys are compared by address, so a lookup finds only the exact constant object that was
  // stored, never another string with the same text. The dictionary holds one reference to each
  // value and none to its keys.
  std::map<const void*, CFTypeRef> values;
};

// The memory of one surface: its memfd, what its first page said when it was checked, and its
// mapping. Every surface object of this process that names the same memfd shares one, so a surface
// received frame after frame is checked and mapped once while any of them lives.
struct SurfaceMemory {
  SurfaceMemory() = default;
  SurfaceMemory(const SurfaceMemory&) = delete;
  SurfaceMemory& operator=(const SurfaceMemory&) = delete;
  ~SurfaceMemory();

  compat::FdPtr memfd;
  uint32_t width = 0, height = 0, row_bytes = 0, element_bytes = 0, pixel_format = 0;
  uint64_t alloc_size = 0;
  // Device and inode are set only for memory that came in through a port lookup, which is also
  // when known is true.
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;  // entered in the table of received memory
  vk::Mutex map_mutex;
  // This is the start of the pixel mapping, after the header page, and it stays null until the
  // first successful lock.
  void* base TS_GUARDED_BY(map_mutex) = nullptr;
};

struct CompatSurface : CompatObject {
  std::shared_ptr<SurfaceMemory> memory;
  std::atomic<int> locks{0};
};

namespace {

constexpr uint32_t surface_magic = 0x53465a5a;
constexpr size_t header_size = 4096;  // pixel data starts on its own page

struct SurfaceHeader {
  uint32_t magic;
  uint32_t width;
  uint32_t height;
  uint32_t row_bytes;
  uint32_t element_bytes;
  uint32_t pixel_format;
  uint64_t alloc_size;
};

const CompatString width_key("IOSurfaceWidth");
const CompatString height_key("IOSurfaceHeight");
const CompatString row_key("IOSurfaceBytesPerRow");
const CompatString element_key("IOSurfaceBytesPerElement");
const CompatString alloc_key("IOSurfaceAllocSize");
const CompatString format_key("IOSurfacePixelFormat");

// Received memory by file identity. An entry lives only as long as its memory, and a live memory
// keeps its memfd open, so an identity found here cannot have been reused for another file.
vk::Mutex known_mutex;
// Entries hold weak pointers, so the table never keeps memory alive. A lookup upgrades the entry
// to share memory that is already mapped and validated.
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<SurfaceMemory>> known_memory TS_GUARDED_BY(known_mutex);

std::shared_ptr<SurfaceMemory> memory_of(compat::FdPtr memfd, const SurfaceHeader& header) {
  auto memory = std::make_shared<SurfaceMemory>();
  memory->memfd = std::move(memfd);
  memory->width = header.width;
  memory->height = header.height;
  memory->row_bytes = header.row_bytes;
  memory->element_bytes = header.element_bytes;
  memory->pixel_format = header.pixel_format;
  memory->alloc_size = header.alloc_size;
  return memory;
}

IOSurfaceRef surface_of(std::shared_ptr<SurfaceMemory> memory) {
  auto* surface = new CompatSurface;
  surface->memory = std::move(memory);
  return surface;
}

// The found value is cast to CompatNumber without a type check, so the caller must store only
// numbers under these keys.
bool number(CFDictionaryRef properties, CFStringRef key, int64_t& out) {
  auto it = properties->values.find(key);
  if (it == properties->values.end()) return false;
  out = static_cast<const CompatNumber*>(it->second)->value;
  return true;
}

// The entry of memory that has gone. Apart from the destructor, which the lock checks skip.
void forget_known_memory(dev_t device, ino_t inode) {
  vk::MutexLock lock(known_mutex);
  auto it = known_memory.find({device, inode});
  // The entry is erased only if it has expired. A lookup that ran after the old memory died may
  // already have put new live memory for the same file here, and that entry must stay.
  if (it != known_memory.end() && it->second.expired()) known_memory.erase(it);
}

}  // namespace

SurfaceMemory::~SurfaceMemory() {
  // The mapping length is alloc_size, matching the length that IOSurfaceLock mapped.
  if (base != nullptr) munmap(base, alloc_size);
  if (known) forget_known_memory(device, inode);
}

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{0};
const CFStringRef kIOSurfaceWidth = &width_key;
const CFStringRef kIOSurfaceHeight = &height_key;
const CFStringRef kIOSurfaceBytesPerRow = &row_key;
const CFStringRef kIOSurfaceBytesPerElement = &element_key;
const CFStringRef kIOSurfaceAllocSize = &alloc_key;
const CFStringRef kIOSurfacePixelFormat = &format_key;

void CFRelease(CFTypeRef object) {
  auto* o = static_cast<CompatObject*>(const_cast<void*>(object));
  // fetch_sub returns the old count, so the object is deleted by whichever caller moves the count
  // from 1 to 0.
  if (o->references.fetch_sub(1) == 1) delete o;
}

CFTypeRef CFRetain(CFTypeRef object) {
  static_cast<CompatObject*>(const_cast<void*>(object))->references.fetch_add(1);
  return object;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType, const void* value) {
  auto* n = new CompatNumber;
  // This copies the bytes of one int64_t, the only number type offered here.
  std::memcpy(&n->value, value, sizeof n->value);
  return n;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) {
  return new CompatDictionary;
}

void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value) {
  // The new value is retained before the old one is released. Setting the same value again
  // therefore goes from 1 to 2 and back to 1 and never frees it.
  CFRetain(value);
  auto [it, inserted] = dictionary->values.emplace(key, value);
  if (!inserted) {
    CFRelease(it->second);
    it->second = value;
  }
}

IOSurfaceRef IOSurfaceCreate(CFDictionaryRef properties) {
  int64_t width = 0, height = 0, element = 0, format = 0, row = 0, alloc = 0;
  if (!number(properties, kIOSurfaceWidth, width) || !number(properties, kIOSurfaceHeight, height) ||
      !number(properties, kIOSurfaceBytesPerElement, element) || !number(properties, kIOSurfacePixelFormat, format)) {
    return nullptr;
  }
  if (!number(properties, kIOSurfaceBytesPerRow, row)) {
    // With no row size given, it is width times element size rounded up to 64 bytes. For example,
    // width 100 and 4 bytes give 400, which rounds to 448. With no allocation size, it is row
    // times height, so height 10 gives 4480.
    row = static_cast<int64_t>(IOSurfaceAlignProperty(kIOSurfaceBytesPerRow, static_cast<size_t>(width * element)));
  }
  if (!number(properties, kIOSurfaceAllocSize, alloc)) alloc = row * height;
  // Values must fit the 32-bit header fields, allocations are capped at 2^40 bytes, and an
  // explicit row or allocation smaller than the pixels is rejected.
  if (width <= 0 || height <= 0 || element <= 0 || row < width * element || alloc < row * height ||
      width > 0xFFFFFFFF || height > 0xFFFFFFFF || row > 0xFFFFFFFF || alloc > (int64_t{1} << 40)) {
    return nullptr;
  }
  int fd = memfd_create("strovane-surface", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  auto memfd = std::make_shared<compat::Fd>(fd);
  SurfaceHeader header{surface_magic,           static_cast<uint32_t>(width),   static_cast<uint32_t>(height),
                       static_cast<uint32_t>(row), static_cast<uint32_t>(element), static_cast<uint32_t>(format),
                       static_cast<uint64_t>(alloc)};
  // The file is the header page plus the allocation, for example 4096 + 4480 bytes. The seals then
  // fix that size and stop further sealing.
  if (ftruncate(fd, static_cast<off_t>(header_size + alloc)) != 0 ||
      pwrite(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return nullptr;
  }
  auto memory = memory_of(memfd, header);
  return surface_of(std::move(memory));
}

mach_port_t IOSurfaceCreateMachPort(IOSurfaceRef surface) {
  return surface == nullptr ? MACH_PORT_NULL : compat::insert_surface_right(surface->memory->memfd);
}

IOSurfaceRef IOSurfaceLookupFromMachPort(mach_port_t port) {
  compat::FdPtr memfd = compat::surface_fd(port);
  if (!memfd) return nullptr;
  struct stat info {};
  if (fstat(memfd->fd, &info) != 0) return nullptr;
  vk::MutexLock lock(known_mutex);
  // The lookup runs under known_mutex, so two lookups of the same file cannot both validate it and
  // create separate SurfaceMemory objects. operator[] inserts an empty entry when none is found.
  auto& entry = known_memory[{info.st_dev, info.st_ino}];
  if (auto memory = entry.lock()) return surface_of(std::move(memory));
  // The sender made the memfd; trust only what the kernel enforces: the seals fix its size.
  constexpr int required = F_SEAL_SHRINK | F_SEAL_GROW;
  SurfaceHeader header{};
  int seals = fcntl(memfd->fd, F_GET_SEALS);
  // The file size must equal the header page plus the allocation the header claims, so a mapping
  // of alloc_size bytes at offset 4096 stays inside the sealed file.
  if (seals < 0 || (seals & required) != required ||
      pread(memfd->fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      header.magic != surface_magic || static_cast<uint64_t>(info.st_size) != header_size + header.alloc_size) {
    // This removes the empty entry that operator[] inserted, so rejected files leave nothing in
    // the table.
    known_memory.erase({info.st_dev, info.st_ino});
    return nullptr;
  }
  auto memory = memory_of(memfd, header);
  memory->device = info.st_dev;
  memory->inode = info.st_ino;
  memory->known = true;
  // The entry stores a weak reference only, so the table does not keep the memory alive.
  entry = memory;
  return surface_of(std::move(memory));
}

size_t IOSurfaceGetWidth(IOSurfaceRef surface) { return surface->memory->width; }
size_t IOSurfaceGetHeight(IOSurfaceRef surface) { return surface->memory->height; }
size_t IOSurfaceGetBytesPerRow(IOSurfaceRef surface) { return surface->memory->row_bytes; }
size_t IOSurfaceGetBytesPerElement(IOSurfaceRef surface) { return surface->memory->element_bytes; }
size_t IOSurfaceGetAllocSize(IOSurfaceRef surface) { return surface->memory->alloc_size; }
uint32_t IOSurfaceGetPixelFormat(IOSurfaceRef surface) { return surface->memory->pixel_format; }

size_t IOSurfaceAlignProperty(CFStringRef property, size_t value) {
  // Values round up to a multiple of 64, for example 400 to 448, while 448 stays 448.
  if (property == kIOSurfaceBytesPerRow || property == kIOSurfaceAllocSize) return (value + 63) / 64 * 64;
  return value;
}

IOReturn IOSurfaceLock(IOSurfaceRef surface, IOSurfaceLockOptions, uint32_t*) {
  if (surface == nullptr || compat::take_fault(compat::failing_surface_locks)) return kIOReturnError;
  SurfaceMemory& memory = *surface->memory;
  vk::MutexLock lock(memory.map_mutex);
  // The first lock of any surface that shares this memory maps it, and later locks reuse base. The
  // mapping lasts until the SurfaceMemory is destroyed, not until unlock.
  if (memory.base == nullptr) {
    void* base = mmap(nullptr, memory.alloc_size, PROT_READ | PROT_WRITE, MAP_SHARED, memory.memfd->fd,
                      static_cast<off_t>(header_size));
    if (base == MAP_FAILED) return kIOReturnError;
    memory.base = base;
  }
  surface->locks.fetch_add(1);
  return kIOReturnSuccess;
}

IOReturn IOSurfaceUnlock(IOSurfaceRef surface, IOSurfaceLockOptions, uint32_t*) {
  if (surface == nullptr) return kIOReturnError;
  int held = surface->locks.load();
  // The count is decremented only while it is positive, so an unlock with no matching lock returns
  // an error and leaves the count at 0.
  while (held > 0 && !surface->locks.compare_exchange_weak(held, held - 1)) {
  }
  return held > 0 ? kIOReturnSuccess : kIOReturnError;
}

void* IOSurfaceGetBaseAddress(IOSurfaceRef surface) {
  if (surface == nullptr) return nullptr;
  vk::MutexLock lock(surface->memory->map_mutex);
  return surface->memory->base;
}
