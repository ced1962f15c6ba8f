/*
 * Builds ZIP archives in memory for tests. add() compresses an entry's data (stored, deflate, zstd
 * or xz) unless compressed bytes are given, appends its local header, payload and optional data
 * descriptor to out_, and keeps its central directory record in central_. finish() appends those
 * records after the entries, adds a ZIP64 end record and locator when counts, sizes or offsets
 * need them, writes the end record, and empties both buffers so another archive can be started.
 * EntryPlan fields can set the local name, CRC, size and flags apart from what the data gives.
 * write_file() stores the finished bytes.
 */
#include "zip_writer.hpp"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

namespace vk::zip::testing {

namespace {

// Appends the low 16 bits little-endian: 0x1234 becomes the bytes 0x34, 0x12.
void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
// The low 32-bit half goes first, as ZIP fields are little-endian throughout.
void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}

// XZ's preset 6 takes some 90 MiB of tables per call. Under the sanitizers, allocating and freeing
// that for each entry was most of the extraction tests' time; one thread's encoder gets the same
// blocks back from call to call instead (liblzma initialises what it needs itself).
class ReusingLzmaAllocator {
 public:
  // liblzma passes the third member back as `self` to alloc and release, which is how the static
  // callbacks reach this object.
  ReusingLzmaAllocator() : allocator_{&ReusingLzmaAllocator::alloc, &ReusingLzmaAllocator::release, this} {}
  ReusingLzmaAllocator(const ReusingLzmaAllocator&) = delete;
  ReusingLzmaAllocator& operator=(const ReusingLzmaAllocator&) = delete;
  ~ReusingLzmaAllocator() {
    for (auto& [size, block] : idle_) std::free(block);
  }
  const lzma_allocator* get() const { return &allocator_; }

 private:
  static void* alloc(void* self, std::size_t count, std::size_t size) {
    auto& me = *static_cast<ReusingLzmaAllocator*>(self);
    // count * size would wrap around; a null return is how the callback reports failure to
    // liblzma.
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    const std::size_t bytes = count * size;
    void* block = nullptr;
    // Only a block of exactly the same size is reused; idle_ is a multimap because several idle
    // blocks can share one size.
    if (auto it = me.idle_.find(bytes); it != me.idle_.end()) {
      block = it->second;
      me.idle_.erase(it);
    } else {
      // malloc(0) may return null, which would read as failure, so a zero-byte request gets one
      // byte.
      block = std::malloc(bytes == 0 ? 1 : bytes);
      if (!block) return nullptr;
    }
    // Remembered so that release() can file the block under its size in idle_.
    me.sizes_[block] = bytes;
    return block;
  }
  // Blocks are never freed here, only returned to idle_ for the next call of the same thread's
  // encoder.
  static void release(void* self, void* block) {
    if (!block) return;
    auto& me = *static_cast<ReusingLzmaAllocator*>(self);
    auto it = me.sizes_.find(block);
    me.idle_.emplace(it->second, block);
    me.sizes_.erase(it);
  }

  lzma_allocator allocator_;
  std::multimap<std::size_t, void*> idle_;
  std::map<void*, std::size_t> sizes_;
};

// Written in place of a 32-bit size or offset to say the real value is in the ZIP64 extra field.
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kDosTime = 0x6000;  // 12:00
constexpr std::uint16_t kDosDate = 0x5A21;  // 2025-01-01

}  // namespace

std::string ZipWriter::compress(std::uint16_t method, const std::string& data) {
  switch (method) {
    case 0:
      return data;
    case 8: {
      z_stream z{};
      // Negative window bits give raw deflate with no zlib header or trailer, the form ZIP stores;
      // level 6, memory level 8.
      if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
      }
      // Sized by deflateBound so one Z_FINISH call can finish the stream; if it does not, rc is
      // not Z_STREAM_END and this throws.
      std::string out(deflateBound(&z, data.size()), '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z.avail_in = static_cast<uInt>(data.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&z, Z_FINISH);
      out.resize(z.total_out);
      deflateEnd(&z);
      if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
      return out;
    }
    // Both method numbers are written with zstd at level 3.
    case 20:
    case 93: {
      // One context per thread: making one per entry dominates archives of many small files.
      thread_local std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> ctx(ZSTD_createCCtx(),
                                                                              ZSTD_freeCCtx);
      std::string out(ZSTD_compressBound(data.size()), '\0');
      const std::size_t n = ZSTD_compressCCtx(ctx.get(), out.data(), out.size(), data.data(), data.size(), 3);
      if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress");
      out.resize(n);
      return out;
    }
    case 95: {
      thread_local ReusingLzmaAllocator allocator;
      // The bound is the worst case, so the encoder has room; pos ends as the length actually
      // written.
      std::string out(lzma_stream_buffer_bound(data.size()), '\0');
      std::size_t pos = 0;
      if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, allocator.get(),
                                  reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                                  reinterpret_cast<std::uint8_t*>(out.data()), &pos,
                                  out.size()) != LZMA_OK) {
        throw std::runtime_error("lzma_easy_buffer_encode");
      }
      out.resize(pos);
      return out;
    }
    default:
      throw std::runtime_error("the test writer cannot compress method " + std::to_string(method));
  }
}

void ZipWriter::add(const EntryPlan& e) {
  // Given compressed bytes are used as they are, while e.method is still written to both headers.
  const std::string payload = e.compressed ? *e.compressed : compress(e.method, e.data);
  const std::uint32_t crc = e.crc ? *e.crc
                                  : static_cast<std::uint32_t>(crc32_z(
                                        0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()));
  const std::uint64_t usize = e.size ? *e.size : e.data.size();
  const std::uint64_t csize = payload.size();
  const std::uint64_t offset = out_.size();
  // Any value reaching 0xFFFFFFFF forces ZIP64, since that value itself is the marker; e.g. an
  // entry starting at offset 0xFFFFFFFF gets ZIP64 headers.
  const bool zip64 = e.zip64 || usize >= kMax32 || csize >= kMax32 || offset >= kMax32;
  const std::uint16_t flags = static_cast<std::uint16_t>((e.data_descriptor ? 0x08 : 0) | e.extra_flags);
  // Version needed: 4.5 for ZIP64, 2.0 otherwise.
  const std::uint16_t needed = zip64 ? 45 : 20;
  const std::string& local_name = e.local_name ? *e.local_name : e.name;

  // Local ZIP64 extra: id 1, 16 bytes, uncompressed then compressed size; zero when a data
  // descriptor carries the real values.
  std::string local_extra;
  if (zip64) {
    put16(local_extra, 0x0001);
    put16(local_extra, 16);
    put64(local_extra, e.data_descriptor ? 0 : usize);
    put64(local_extra, e.data_descriptor ? 0 : csize);
  }
  put32(out_, 0x04034b50);
  put16(out_, needed);
  put16(out_, flags);
  put16(out_, e.method);
  put16(out_, kDosTime);
  put16(out_, kDosDate);
  // With flag 0x08 the CRC and both sizes are zero here and follow the payload in the descriptor.
  put32(out_, e.data_descriptor ? 0 : crc);
  put32(out_, e.data_descriptor ? 0 : zip64 ? kMax32 : static_cast<std::uint32_t>(csize));
  put32(out_, e.data_descriptor ? 0 : zip64 ? kMax32 : static_cast<std::uint32_t>(usize));
  put16(out_, static_cast<std::uint32_t>(local_name.size()));
  put16(out_, static_cast<std::uint32_t>(local_extra.size()));
  out_ += local_name;
  out_ += local_extra;
  out_ += payload;
  // The descriptor puts the compressed size before the uncompressed one, in 8-byte fields when
  // ZIP64.
  if (e.data_descriptor) {
    put32(out_, 0x08074b50);
    put32(out_, crc);
    if (zip64) {
      put64(out_, csize);
      put64(out_, usize);
    } else {
      put32(out_, static_cast<std::uint32_t>(csize));
      put32(out_, static_cast<std::uint32_t>(usize));
    }
  }

  // The central ZIP64 extra always holds all three 8-byte values, matching the three fields set to
  // kMax32 below.
  std::string extra;
  if (zip64) {
    put16(extra, 0x0001);
    put16(extra, 24);
    put64(extra, usize);
    put64(extra, csize);
    put64(extra, offset);
  }
  std::string c;
  put32(c, 0x02014b50);
  put16(c, e.made_by);
  put16(c, needed);
  put16(c, flags);
  put16(c, e.method);
  put16(c, kDosTime);
  put16(c, kDosDate);
  put32(c, crc);
  put32(c, zip64 ? kMax32 : static_cast<std::uint32_t>(csize));
  put32(c, zip64 ? kMax32 : static_cast<std::uint32_t>(usize));
  put16(c, static_cast<std::uint32_t>(e.name.size()));
  put16(c, static_cast<std::uint32_t>(extra.size()));
  put16(c, static_cast<std::uint32_t>(e.comment.size()));
  put16(c, 0);  // disk
  put16(c, 0);  // internal attributes
  put32(c, e.external_attributes);
  put32(c, zip64 ? kMax32 : static_cast<std::uint32_t>(offset));
  c += e.name;
  c += extra;
  c += e.comment;
  central_.push_back(std::move(c));
}

void ZipWriter::add_file(std::string name, std::string data, std::uint16_t method) {
  EntryPlan e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  add(e);
}

void ZipWriter::add_dir(std::string name) {
  EntryPlan e;
  e.name = std::move(name);
  // Unix directory mode 0755 in the high 16 bits, and 0x10, the DOS directory attribute, in the
  // low ones.
  e.external_attributes = (040755u << 16) | 0x10;
  add(e);
}

void ZipWriter::add_symlink(std::string name, std::string target) {
  EntryPlan e;
  e.name = std::move(name);
  e.data = std::move(target);
  // Unix symlink type with mode 0777; the link target is stored as the entry's data.
  e.external_attributes = 0120777u << 16;
  add(e);
}

std::string ZipWriter::finish(const std::string& comment, bool zip64_end) {
  // out_ is moved from, so the entries' bytes are taken without a copy.
  std::string out = std::move(out_);
  const std::uint64_t cd_offset = out.size();
  for (const std::string& c : central_) out += c;
  const std::uint64_t cd_size = out.size() - cd_offset;
  const std::uint64_t count = central_.size();
  // The 16-bit count fields use 0xFFFF as their marker, so 65535 entries already need ZIP64.
  const bool zip64 = zip64_end || count >= 0xFFFF || cd_offset >= kMax32 || cd_size >= kMax32;
  if (zip64) {
    const std::uint64_t z64_offset = out.size();
    // ZIP64 end record: 44 is the length of what follows that field; made by (3 << 8) | 45, disk
    // numbers 0; then the locator, pointing at z64_offset with one disk in total.
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, (3 << 8) | 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, cd_size);
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, z64_offset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(count));
  put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(count));
  put32(out, zip64 ? kMax32 : static_cast<std::uint32_t>(cd_size));
  put32(out, zip64 ? kMax32 : static_cast<std::uint32_t>(cd_offset));
  put16(out, static_cast<std::uint32_t>(comment.size()));
  out += comment;
  // Clearing out_ after the move gives it a known empty state for the next archive.
  central_.clear();
  out_.clear();
  return out;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Checked once after writing, so a file that could not be opened fails here too.
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace vk::zip::testing
