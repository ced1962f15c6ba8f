// Reading one entry: local header checks, then the method's decoder, streaming in fixed buffers.
#include "entry_reader.hpp"

#include <archive.h>
#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include <vk/text.hpp>

#include "crc32.hpp"
#include "deflate64.hpp"
#include "le.hpp"

namespace vk::zip::detail {

namespace {

// Both reusable buffers are this size. Source reads at most this much per pread, and inflate's
// one-call path needs the recorded uncompressed size to be no larger than it.
constexpr std::size_t kBufferSize = 256 * 1024;
// Compared with the first four bytes at the local header offset, read little-endian.
constexpr std::uint32_t kLocalSig = 0x04034b50;
// Size of the fixed part of a local header. The name length sits at offset 26, the extra length at
// 28, and the name starts right after these 30 bytes.
constexpr std::size_t kLocalSize = 30;
// Bytes of local extra field guessed on the first read, so that a small entry takes one read.
constexpr std::size_t kExtraGuess = 64;

}  // namespace

// Each control byte, DEL, quote and backslash becomes \xNN, so no name can end the quoting early.
// Bytes of 0x80 and up pass unchanged. Example: name a"b gives Entry "a\x22b".
std::string describe(const Entry& entry) {
  std::string s = "Entry \"";
  for (unsigned char c : entry.name) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      s += esc;
    } else {
      s += static_cast<char>(c);
    }
  }
  s += '"';
  return s;
}

// The nine methods listed here are exactly the ones read() has a decoder case for.
std::string unsupported_method(std::uint16_t m) {
  switch (m) {
    case method::stored:
    case method::deflate:
    case method::deflate64:
    case method::bzip2:
    case method::lzma:
    case method::zstd_old:
    case method::zstd:
    case method::xz:
    case method::ppmd:
      return {};
    default:
      return "unsupported compression method " + std::to_string(m);
  }
}

// Decoder states kept across entries and freed once, with the reader. z_ready records whether
// inflateInit2 succeeded, so inflateEnd runs only on a stream that was set up.
struct EntryReader::Codecs {
  z_stream z{};
  bool z_ready = false;
  ZSTD_DCtx* zstd = nullptr;
  lzma_stream xz = LZMA_STREAM_INIT;
  lzma_stream lzma = LZMA_STREAM_INIT;
  libdeflate_decompressor* whole = nullptr;
  std::unique_ptr<Deflate64> deflate64;

  ~Codecs() {
    if (z_ready) inflateEnd(&z);
    libdeflate_free_decompressor(whole);
    ZSTD_freeDCtx(zstd);
    lzma_end(&xz);
    lzma_end(&lzma);
  }
};

// The entry's compressed bytes: first what the header read already brought, then further reads.
class EntryReader::Source {
 public:
  // buf_ is the reader's in_ buffer, which locate() has just filled with the header and the first
  // compressed bytes.
  Source(const Archive& archive, std::vector<unsigned char>& buf) : archive_(archive), buf_(buf) {}

  // pending points at compressed bytes already in the buffer. offset is the file position just
  // past them, and remaining is how many compressed bytes are still unread.
  void init(const unsigned char* pending, std::size_t pending_len, std::uint64_t offset,
            std::uint64_t remaining) {
    pending_ = pending;
    pending_len_ = pending_len;
    offset_ = offset;
    remaining_ = remaining;
  }

  // The next chunk, at most `max` bytes; false at the end of the data or on a read error.
  // The previous chunk must have been consumed: the buffer is reused.
  bool next(const unsigned char*& p, std::size_t& n, std::size_t max = SIZE_MAX) {
    // A new pread happens only once every pending byte has been handed out, because it overwrites
    // the buffer. Example: 600 KiB still unread gives reads of 256, 256 and 88 KiB.
    if (pending_len_ == 0 && remaining_ > 0) {
      const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buf_.size()));
      if (auto r = pread_exact(archive_.fd_, buf_.data(), len, offset_); !r) {
        // Setting remaining to 0 makes every later call return false. read() checks failed()
        // before the decoder's result, so this message wins over the "ends early" the decoder will
        // then report.
        failure_ = "Cannot read " + vk::text::path_utf8(archive_.path_) + ": " + r.error();
        remaining_ = 0;
        return false;
      }
      pending_ = buf_.data();
      pending_len_ = len;
      offset_ += len;
      remaining_ -= len;
    }
    if (pending_len_ == 0) return false;
    p = pending_;
    // Callers may take less than a chunk. lzma() uses this to take exactly its 9 header bytes and
    // leave the rest pending for the decoder.
    n = std::min(pending_len_, max);
    pending_ += n;
    pending_len_ -= n;
    return true;
  }

  // All of the data left, when the header's read brought it: taken by nothing yet.
  bool all_read(const unsigned char*& p, std::size_t& n) const {
    // This does not consume anything. If inflate's one-call attempt fails, the streaming decoder
    // still gets the same bytes through next().
    if (remaining_ != 0) return false;
    p = pending_;
    n = pending_len_;
    return true;
  }

  bool failed() const { return !failure_.empty(); }
  const std::string& failure() const { return failure_; }

 private:
  const Archive& archive_;
  std::vector<unsigned char>& buf_;
  const unsigned char* pending_ = nullptr;
  std::size_t pending_len_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_ = 0;
  std::string failure_;
};

// Counts, checksums and forwards the decoded bytes.
class EntryReader::Output {
 public:
  Output(const Entry& entry, const Sink& sink) : entry_(entry), sink_(sink) {}

  Result<void> emit(const char* p, std::size_t n) {
    if (n == 0) return {};
    // Written as a subtraction so the check cannot overflow: count_ never exceeds the recorded
    // size, so the difference never wraps. The sink therefore never receives more than
    // uncompressed_size bytes in all.
    if (n > entry_.uncompressed_size - count_) {
      return error(describe(entry_) + ": data is larger than its recorded size of " +
                   std::to_string(entry_.uncompressed_size) + " bytes");
    }
    // The CRC starts from 0 and covers exactly the bytes passed to the sink.
    crc_ = update_crc32(crc_, p, n);
    count_ += n;
    return sink_(std::span<const char>(p, n));
  }

  Result<void> finish() const {
    // The size is checked before the CRC, so output that stops short is reported as a size
    // mismatch rather than a CRC error.
    if (count_ != entry_.uncompressed_size) {
      return error(describe(entry_) + ": size mismatch (" + std::to_string(count_) +
                   " bytes, recorded " + std::to_string(entry_.uncompressed_size) + ")");
    }
    if (crc_ != entry_.crc32) return error(describe(entry_) + ": CRC-32 mismatch");
    return {};
  }

  bool complete() const { return count_ == entry_.uncompressed_size; }
  std::uint64_t expected() const { return entry_.uncompressed_size; }
  Error truncated() const { return error(describe(entry_) + ": compressed data ends early"); }
  // A null or empty reason adds nothing. Example: corrupt("bad LZMA properties") gives Entry "a":
  // corrupt compressed data (bad LZMA properties).
  Error corrupt(const char* why) const {
    return error(describe(entry_) + ": corrupt compressed data" +
                 (why && *why ? std::string(" (") + why + ")" : std::string()));
  }

 private:
  const Entry& entry_;
  const Sink& sink_;
  std::uint32_t crc_ = 0;
  std::uint64_t count_ = 0;
};

// Both buffers are allocated once here. The decoders inside Codecs are created lazily, by the
// first entry that needs each one.
EntryReader::EntryReader(std::uint64_t memory_limit)
    : memory_limit_(memory_limit),
      in_(kBufferSize),
      out_(kBufferSize),
      codecs_(std::make_unique<Codecs>()) {}

EntryReader::~EntryReader() = default;

// The zstd context is freed and nulled so that zstd() creates a new one. The two lzma streams are
// set up again by xz() and lzma() on every entry anyway.
void EntryReader::shed(std::uint64_t keep) {
  Codecs& c = *codecs_;
  if (c.zstd && ZSTD_sizeof_DCtx(c.zstd) > keep) {
    ZSTD_freeDCtx(c.zstd);
    c.zstd = nullptr;
  }
  if (lzma_memusage(&c.xz) > keep) lzma_end(&c.xz);
  if (lzma_memusage(&c.lzma) > keep) lzma_end(&c.lzma);
}

Result<void> EntryReader::read(const Archive& archive, const Entry& entry, const Sink& sink) {
  // Reset first so that memory_wanted() reports only on this read.
  memory_wanted_ = 0;
  // Encryption and method are refused before any I/O. locate() then checks the local header's own
  // flags as well.
  if (entry.encrypted()) {
    return error(describe(entry) + " is encrypted; encrypted entries are not supported");
  }
  if (auto why = unsupported_method(entry.method); !why.empty()) {
    return error(describe(entry) + ": " + why);
  }
  Source src(archive, in_);
  if (auto r = locate(archive, entry, src); !r) return r;
  Output out(entry, sink);
  Result<void> r;
  switch (entry.method) {
    case method::stored: r = stored(src, out); break;
    case method::deflate: r = inflate(src, out); break;
    case method::deflate64:
      if (!codecs_->deflate64) codecs_->deflate64 = std::make_unique<Deflate64>();
      r = codecs_->deflate64->run(src, out);
      break;
    case method::ppmd: r = ppmd(entry, src, out); break;
    case method::zstd:
    case method::zstd_old: r = zstd(src, out); break;
    case method::xz: r = xz(src, out); break;
    case method::lzma: r = lzma(entry, src, out); break;
    case method::bzip2: r = bzip2(src, out); break;
    default: break;
  }
  // A read error is reported ahead of whatever symptom the decoder showed after its input stopped.
  if (src.failed()) return error(src.failure());
  if (!r) return r;
  // Every decoder returns success only at the end of its stream. Size and CRC are checked here,
  // once, for all methods.
  return out.finish();
}

Result<void> EntryReader::locate(const Archive& archive, const Entry& entry, Source& src) {
  // Made only for an error: most entries need none.
  const auto where = [&] { return vk::text::path_utf8(archive.path_); };
  // Every bounds check below compares against data_limit_, not against the file size.
  const auto truncated = [&] {
    return error("Truncated ZIP archive (" + describe(entry) + " is cut off): " + where());
  };
  const std::uint64_t lho = entry.local_header_offset;
  // Written so the subtraction runs only when lho is below the limit and cannot wrap.
  if (lho >= archive.data_limit_ || archive.data_limit_ - lho < kLocalSize) return truncated();
  const std::uint64_t avail = archive.data_limit_ - lho;
  // Guesses the whole entry so a small one needs a single pread. Example: a 10-byte name and 1000
  // compressed bytes read 30+10+64+1000 = 1104 bytes.
  std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(
      {avail, in_.size(), kLocalSize + entry.name.size() + kExtraGuess + entry.compressed_size}));
  if (auto r = pread_exact(archive.fd_, in_.data(), got, lho); !r) {
    return prefixed("Cannot read " + where() + ": ", r.failure());
  }
  if (le32(in_.data()) != kLocalSig) {
    return error("Corrupt ZIP archive (no local header for " + describe(entry) + "): " + where());
  }
  const std::size_t name_len = le16(in_.data() + 26);
  const std::size_t header_len = kLocalSize + name_len + le16(in_.data() + 28);
  if (header_len > avail) return truncated();
  if (header_len > got) {
    // A local extra field longer than guessed; the header always fits the buffer.
    got = static_cast<std::size_t>(std::min<std::uint64_t>(
        {avail, in_.size(), header_len + entry.compressed_size}));
    // This reads again from the header start, so the header and the data after it lie contiguously
    // in in_.
    if (auto r = pread_exact(archive.fd_, in_.data(), got, lho); !r) {
      return prefixed("Cannot read " + where() + ": ", r.failure());
    }
  }
  // General-purpose flag bits 0 and 6, at offset 6.
  if ((le16(in_.data() + 6) & 0x0041) != 0) {
    return error(describe(entry) + " is encrypted; encrypted entries are not supported");
  }
  if (name_len != entry.name.size() ||
      std::memcmp(in_.data() + kLocalSize, entry.name.data(), name_len) != 0) {
    return error("Corrupt ZIP archive (local header of " + describe(entry) +
                 " does not match the central directory): " + where());
  }
  // Written as avail - header_len, which cannot wrap because header_len <= avail was checked
  // above.
  if (entry.compressed_size > avail - header_len) return truncated();
  // Continuing the example: header_len 40, got 1104, so pending = min(1064, 1000) = 1000 and
  // remaining = 0. all_read() then succeeds.
  const std::size_t pending = static_cast<std::size_t>(
      std::min<std::uint64_t>(got - header_len, entry.compressed_size));
  src.init(in_.data() + header_len, pending, lho + header_len + pending,
           entry.compressed_size - pending);
  return {};
}

Result<void> EntryReader::stored(Source& src, Output& out) {
  const unsigned char* p = nullptr;
  std::size_t n = 0;
  while (src.next(p, n)) {
    if (auto r = out.emit(reinterpret_cast<const char*>(p), n); !r) return r;
  }
  return {};
}

Result<void> EntryReader::inflate(Source& src, Output& out) {
  // An entry that fits both buffers is decoded in one call, quicker than streaming, and emitted only
  // when it came out at exactly its recorded size. Any other outcome is decoded again below, which
  // finds the fault and names it as it always has.
  const unsigned char* whole = nullptr;
  std::size_t whole_len = 0;
  // All compressed bytes must already be in memory and the output must fit out_. libdeflate is
  // given exactly the recorded size as its capacity.
  if (out.expected() <= out_.size() && src.all_read(whole, whole_len)) {
    if (!codecs_->whole) codecs_->whole = libdeflate_alloc_decompressor();
    const auto size = static_cast<std::size_t>(out.expected());
    std::size_t made = 0;
    if (codecs_->whole &&
        libdeflate_deflate_decompress(codecs_->whole, whole, whole_len, out_.data(), size, &made) ==
            LIBDEFLATE_SUCCESS &&
        made == size) {
      return out.emit(out_.data(), made);
    }
  }
  z_stream& z = codecs_->z;
  if (!codecs_->z_ready) {
    // Negative window bits means raw Deflate with no zlib header, as ZIP stores it.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return error("Out of memory for the Deflate decoder");
    codecs_->z_ready = true;
  } else {
    inflateReset(&z);
  }
  // Otherwise the previous entry's next_in, which points into the reused buffer, would be read
  // again.
  z.avail_in = 0;
  bool end = false;
  for (;;) {
    // New input is taken only once zlib has used all of the last chunk, because Source overwrites
    // its buffer on the next read.
    if (z.avail_in == 0 && !end) {
      const unsigned char* p = nullptr;
      std::size_t n = 0;
      if (src.next(p, n)) {
        z.next_in = const_cast<Bytef*>(p);
        z.avail_in = static_cast<uInt>(n);
      } else {
        end = true;
      }
    }
    z.next_out = reinterpret_cast<Bytef*>(out_.data());
    z.avail_out = static_cast<uInt>(out_.size());
    const int rc = ::inflate(&z, Z_NO_FLUSH);
    // Output is emitted on every round, including one that ends in an error, so the size limit in
    // emit applies as the bytes arrive.
    if (auto r = out.emit(out_.data(), out_.size() - z.avail_out); !r) return r;
    if (rc == Z_STREAM_END) return {};
    if (rc == Z_BUF_ERROR) {  // no progress possible: input is exhausted
      if (end) return out.truncated();
      continue;
    }
    if (rc != Z_OK) return out.corrupt(z.msg);
  }
}

Result<void> EntryReader::zstd(Source& src, Output& out) {
  if (!codecs_->zstd) {
    codecs_->zstd = ZSTD_createDCtx();
    if (!codecs_->zstd) return error("Out of memory for the Zstandard decoder");
  }
  ZSTD_DCtx* d = codecs_->zstd;
  // Resetting only the session lets one context serve each entry without being allocated again.
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  ZSTD_inBuffer in{nullptr, 0, 0};
  // Starting at nonzero means an entry with no compressed bytes at all is reported as truncated.
  std::size_t ret = 1;
  bool out_full = false;
  for (;;) {
    // A full output buffer may leave data inside the decoder. The next round therefore calls again
    // with the same input instead of fetching more.
    if (in.pos == in.size && !out_full) {
      const unsigned char* p = nullptr;
      std::size_t n = 0;
      if (!src.next(p, n)) break;
      in = ZSTD_inBuffer{p, n, 0};
    }
    ZSTD_outBuffer o{out_.data(), out_.size(), 0};
    ret = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(ret)) return out.corrupt(ZSTD_getErrorName(ret));
    if (auto r = out.emit(out_.data(), o.pos); !r) return r;
    out_full = o.pos == o.size;
  }
  // ret is 0 only right after a frame was completed and flushed.
  if (ret != 0) return out.truncated();
  return {};
}

namespace {

// `wanted`: what the decoder needed when its memory limit stopped it.
template <class Src, class Out>
Result<void> run_lzma(lzma_stream& s, Src& src, Out& out, std::vector<char>& buf, std::uint64_t& wanted) {
  // Switches to LZMA_FINISH once the source is empty. If the stream is then still incomplete,
  // liblzma returns LZMA_BUF_ERROR, reported as truncated.
  lzma_action action = LZMA_RUN;
  s.avail_in = 0;
  for (;;) {
    if (s.avail_in == 0 && action == LZMA_RUN) {
      const unsigned char* p = nullptr;
      std::size_t n = 0;
      if (src.next(p, n)) {
        s.next_in = p;
        s.avail_in = n;
      } else {
        action = LZMA_FINISH;
      }
    }
    s.next_out = reinterpret_cast<std::uint8_t*>(buf.data());
    s.avail_out = buf.size();
    const lzma_ret rc = lzma_code(&s, action);
    if (auto r = out.emit(buf.data(), buf.size() - s.avail_out); !r) return r;
    switch (rc) {
      case LZMA_OK: break;
      case LZMA_STREAM_END: return {};
      case LZMA_BUF_ERROR: return out.truncated();
      case LZMA_MEM_ERROR: return out.corrupt("out of memory");
      case LZMA_MEMLIMIT_ERROR:
        // Saved through the reference into memory_wanted_, so the caller can retry with a higher
        // limit.
        wanted = lzma_memusage(&s);
        return out.corrupt("dictionary too large");
      case LZMA_FORMAT_ERROR: return out.corrupt("not XZ data");
      case LZMA_OPTIONS_ERROR: return out.corrupt("unsupported options");
      default: return out.corrupt(nullptr);
    }
  }
}

}  // namespace

Result<void> EntryReader::xz(Source& src, Output& out) {
  // The stream is set up again on every entry. LZMA_CONCATENATED accepts several .xz streams one
  // after another, and memory_limit_ caps the decoder.
  if (lzma_stream_decoder(&codecs_->xz, memory_limit_, LZMA_CONCATENATED) != LZMA_OK) {
    return error("Out of memory for the XZ decoder");
  }
  return run_lzma(codecs_->xz, src, out, out_, memory_wanted_);
}

Result<void> EntryReader::lzma(const Entry& entry, Source& src, Output& out) {
  // ZIP's LZMA header: version (2 bytes), properties size (2 bytes, 5), then the properties.
  unsigned char head[9];
  std::size_t have = 0;
  // The max argument keeps any bytes after the 9-byte header pending for run_lzma.
  while (have < sizeof head) {
    const unsigned char* p = nullptr;
    std::size_t n = 0;
    if (!src.next(p, n, sizeof head - have)) return out.truncated();
    std::memcpy(head + have, p, n);
    have += n;
  }
  // The properties byte packs pb*45 + lp*9 + lc, so it must be below 225. Example: 93 gives lc 3,
  // lp 0, pb 2.
  if (le16(head + 2) != 5 || head[4] >= 9 * 5 * 5) return out.corrupt("bad LZMA properties");
  lzma_options_lzma opts{};
  opts.lc = head[4] % 9;
  opts.lp = (head[4] / 9) % 5;
  opts.pb = head[4] / 45;
  // Nothing refers further back than the entry's own size: a smaller dictionary is enough.
  const std::uint64_t dict = std::min<std::uint64_t>(le32(head + 5), std::max<std::uint64_t>(entry.uncompressed_size, LZMA_DICT_SIZE_MIN));
  opts.dict_size = static_cast<std::uint32_t>(std::max<std::uint64_t>(dict, LZMA_DICT_SIZE_MIN));
  // The size is known from the directory; an end marker may follow it or not.
  opts.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  // liblzma takes the 64-bit uncompressed size as two 32-bit halves.
  opts.ext_size_low = static_cast<std::uint32_t>(entry.uncompressed_size);
  opts.ext_size_high = static_cast<std::uint32_t>(entry.uncompressed_size >> 32);
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
  // No memory limit is passed to this decoder, unlike xz().
  if (lzma_raw_decoder(&codecs_->lzma, filters) != LZMA_OK) return out.corrupt("bad LZMA properties");
  return run_lzma(codecs_->lzma, src, out, out_, memory_wanted_);
}

Result<void> EntryReader::bzip2(Source& src, Output& out) {
  bz_stream b{};
  // Verbosity 0 and small 0. The state is made per entry, and the guard ends it on every return
  // below.
  if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) return error("Out of memory for the bzip2 decoder");
  struct End {
    bz_stream& b;
    ~End() { BZ2_bzDecompressEnd(&b); }
  } end_guard{b};
  bool end = false;
  for (;;) {
    if (b.avail_in == 0 && !end) {
      const unsigned char* p = nullptr;
      std::size_t n = 0;
      if (src.next(p, n)) {
        b.next_in = const_cast<char*>(reinterpret_cast<const char*>(p));
        b.avail_in = static_cast<unsigned>(n);
      } else {
        end = true;
      }
    }
    b.next_out = out_.data();
    b.avail_out = static_cast<unsigned>(out_.size());
    const int rc = BZ2_bzDecompress(&b);
    const std::size_t produced = out_.size() - b.avail_out;
    if (auto r = out.emit(out_.data(), produced); !r) return r;
    if (rc == BZ_STREAM_END) return {};
    if (rc != BZ_OK) return out.corrupt(nullptr);
    // Input is gone and this round made no output, so looping again could not progress.
    if (end && b.avail_in == 0 && produced == 0) return out.truncated();
  }
}

namespace {

// Little-endian writers for the local header built in ppmd().
void put16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint32_t v) {
  put16(p, v & 0xFFFF);
  put16(p + 2, v >> 16);
}
void put64(unsigned char* p, std::uint64_t v) {
  put32(p, static_cast<std::uint32_t>(v));
  put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

// PPMd (variant I, revision 1) is decoded by libarchive, which offers it only inside its own ZIP
// reader: that reader is given a one-entry stream, a local header made here followed by the
// entry's compressed bytes as they are read.
Result<void> EntryReader::ppmd(const Entry& entry, Source& src, Output& out) {
  // Room for the fixed header, a one-byte name and a 20-byte Zip64 extra field.
  struct Feed {
    unsigned char header[kLocalSize + 1 + 20];
    std::size_t header_len = 0;
    Source* src;
  } feed{{}, 0, &src};
  // At 0xFFFFFFFF or more, the 32-bit size fields hold 0xFFFFFFFF and the Zip64 extra field
  // carries the real sizes.
  const bool big = entry.uncompressed_size >= 0xFFFFFFFF || entry.compressed_size >= 0xFFFFFFFF;
  unsigned char* h = feed.header;
  put32(h, kLocalSig);
  // Version needed 63. Flags are 0, so no data descriptor is expected and the sizes come from this
  // header.
  put16(h + 4, 63);
  put16(h + 6, 0);
  put16(h + 8, method::ppmd);
  put32(h + 10, 0);  // time and date
  put32(h + 14, entry.crc32);
  put32(h + 18, big ? 0xFFFFFFFF : static_cast<std::uint32_t>(entry.compressed_size));
  put32(h + 22, big ? 0xFFFFFFFF : static_cast<std::uint32_t>(entry.uncompressed_size));
  put16(h + 26, 1);
  put16(h + 28, big ? 20 : 0);
  // A one-byte name; nothing here reads the name libarchive reports.
  h[kLocalSize] = 'x';
  feed.header_len = kLocalSize + 1;
  if (big) {
    unsigned char* x = h + feed.header_len;
    // Zip64 extra field tag 0x0001 with 16 bytes of data: the uncompressed size, then the
    // compressed size, as written below.
    put16(x, 0x0001);
    put16(x + 2, 16);
    put64(x + 4, entry.uncompressed_size);
    put64(x + 12, entry.compressed_size);
    feed.header_len += 20;
  }

  struct archive* a = archive_read_new();
  if (!a) return error("Out of memory for the PPMd decoder");
  struct Free {
    struct archive* a;
    ~Free() { archive_read_free(a); }
  } free_guard{a};
  // The first call hands over the built header, and later calls hand over Source chunks. It
  // returns -1 after a read error and 0 at the end of the data.
  const auto pull = [](struct archive*, void* client, const void** buffer) -> la_ssize_t {
    auto* f = static_cast<Feed*>(client);
    if (f->header_len != 0) {
      *buffer = f->header;
      return static_cast<la_ssize_t>(std::exchange(f->header_len, 0));
    }
    const unsigned char* p = nullptr;
    std::size_t n = 0;
    if (!f->src->next(p, n)) return f->src->failed() ? -1 : 0;
    *buffer = p;
    return static_cast<la_ssize_t>(n);
  };
  struct archive_entry* ae = nullptr;
  if (archive_read_support_format_zip_streamable(a) != ARCHIVE_OK ||
      archive_read_open(a, &feed, nullptr, pull, nullptr) != ARCHIVE_OK ||
      archive_read_next_header(a, &ae) != ARCHIVE_OK) {
    return out.corrupt(archive_error_string(a));
  }
  for (;;) {
    const la_ssize_t n = archive_read_data(a, out_.data(), out_.size());
    // End of the entry's data. read() then checks size and CRC through finish().
    if (n == 0) return {};
    if (n < 0) {
      // libarchive checks the CRC-32 too; our own check names it as for the other methods.
      if (out.complete()) {
        if (auto r = out.finish(); !r) return r;
      }
      const char* why = archive_error_string(a);
      // libarchive's message is matched on its text so that short input gets the same error as
      // with the other methods.
      if (why && std::strstr(why, "Truncated")) return out.truncated();
      return out.corrupt(why);
    }
    if (auto r = out.emit(out_.data(), static_cast<std::size_t>(n)); !r) return r;
  }
}

}  // namespace vk::zip::detail
