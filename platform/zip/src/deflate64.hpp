// Deflate64 decoding: Deflate with a 64 KiB window, length code 285 carrying 16 extra bits
// (lengths 3 to 65538) and distance codes 30 and 31 (up to 65536 back). zlib does not read it.
//
// The decoder pulls compressed chunks from `Src` (next(p, n) -> bool) and pushes decoded bytes to
// `Out` (emit, truncated, corrupt); one Deflate64 object per thread, reused across entries.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vk/result.hpp"

namespace vk::zip::detail {

class Deflate64 {
 public:
  Deflate64() : buf_(kHistory + kChunk) {}

  template <class Src, class Out>
  Result<void> run(Src& src, Out& out);

 private:
  static constexpr std::size_t kHistory = 65536;
  static constexpr std::size_t kMaxMatch = 65538;
  static constexpr std::size_t kChunk = 256 * 1024;
  static constexpr unsigned kFastBits = 10;
  static constexpr int kMaxSymbols = 320;

  // A canonical Huffman code: codes of up to kFastBits bits by one table look-up, longer ones by
  // walking the lengths.
  struct Code {
    std::array<std::uint16_t, 1u << kFastBits> fast;  // symbol << 4 | length, or 0
    std::array<std::uint16_t, 16> count;
    std::array<std::uint16_t, kMaxSymbols> symbols;   // by length, then by value
    // False when the lengths over-subscribe the code space.
    bool build(const std::uint8_t* lengths, int n);
  };

  // Bits of the input, least significant first. Past the end of the input it reads zero bits and
  // counts them, so that a caller sees a stream that ends early.
  template <class Src>
  struct Bits {
    Src& src;
    const unsigned char* p = nullptr;
    const unsigned char* end = nullptr;
    std::uint64_t buf = 0;
    unsigned count = 0;
    unsigned padding = 0;
    bool eof = false;

    void refill() {
      while (count <= 56) {
        if (end - p >= 8) {
          std::uint64_t w;
          std::memcpy(&w, p, 8);
          buf |= w << count;
          p += (63 - count) >> 3;
          count |= 56;
          return;
        }
        if (p == end) {
          std::size_t n = 0;
          if (!eof && src.next(p, n)) {
            end = p + n;
            continue;
          }
          eof = true;
          count += 8;  // zero bits
          padding += 8;
          continue;
        }
        buf |= static_cast<std::uint64_t>(*p++) << count;
        count += 8;
      }
    }
    std::uint32_t take(unsigned n) {
      if (count < n) refill();
      const auto v = static_cast<std::uint32_t>(buf & ((std::uint64_t{1} << n) - 1));
      buf >>= n;
      count -= n;
      return v;
    }
    // True when what was taken ran past the end of the input.
    bool overrun() const { return count < padding; }
  };

  // The next symbol, or -1 for a bit pattern that the code does not assign.
  template <class Src>
  static int decode(Bits<Src>& in, const Code& code);

  template <class Src, class Out>
  Result<void> read_dynamic(Bits<Src>& in, Out& out);

  Result<void> flush_if_full(std::size_t& op, std::size_t& flushed, auto& out);

  std::vector<unsigned char> buf_;  // kHistory bytes of history, then the bytes being decoded
  Code lit_{};
  Code dist_{};
  Code lengths_code_{};
};

inline bool Deflate64::Code::build(const std::uint8_t* lengths, int n) {
  count.fill(0);
  for (int i = 0; i < n; ++i) ++count[lengths[i]];
  count[0] = 0;
  int left = 1;
  for (int len = 1; len < 16; ++len) {
    left = (left << 1) - count[len];
    if (left < 0) return false;
  }
  // Where each length's symbols start in `symbols`, and each length's first code.
  std::array<std::uint16_t, 16> offset{};
  std::array<std::uint32_t, 16> next{};
  std::uint32_t c = 0;
  for (int len = 1; len < 16; ++len) {
    offset[len] = static_cast<std::uint16_t>(offset[len - 1] + count[len - 1]);
    c = (c + count[len - 1]) << 1;
    next[len] = c;
  }
  fast.fill(0);
  for (int s = 0; s < n; ++s) {
    const unsigned len = lengths[s];
    if (len == 0) continue;
    symbols[offset[len]++] = static_cast<std::uint16_t>(s);
    const std::uint32_t code = next[len]++;
    if (len > kFastBits) continue;
    std::uint32_t rev = 0;
    for (unsigned i = 0; i < len; ++i) rev |= ((code >> i) & 1u) << (len - 1 - i);
    for (std::uint32_t k = rev; k < (1u << kFastBits); k += 1u << len) {
      fast[k] = static_cast<std::uint16_t>(s << 4 | len);
    }
  }
  return true;
}

template <class Src>
int Deflate64::decode(Bits<Src>& in, const Code& code) {
  if (in.count < 15) in.refill();
  const std::uint16_t e = code.fast[in.buf & ((1u << kFastBits) - 1)];
  if (e != 0) {
    in.buf >>= e & 15;
    in.count -= e & 15;
    return e >> 4;
  }
  // Canonical walk: codes of each length are consecutive, first bit of the code first.
  int c = 0, first = 0, index = 0;
  for (unsigned len = 1; len < 16; ++len) {
    c |= static_cast<int>((in.buf >> (len - 1)) & 1);
    const int n = code.count[len];
    if (c - first < n) {
      in.buf >>= len;
      in.count -= len;
      return code.symbols[index + c - first];
    }
    index += n;
    first = (first + n) << 1;
    c <<= 1;
  }
  return -1;
}

template <class Src, class Out>
Result<void> Deflate64::read_dynamic(Bits<Src>& in, Out& out) {
  static constexpr std::uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  const int nlit = static_cast<int>(in.take(5)) + 257;
  const int ndist = static_cast<int>(in.take(5)) + 1;
  const int nlen = static_cast<int>(in.take(4)) + 4;
  if (nlit > 286) return out.corrupt("too many length or literal codes");
  std::uint8_t lengths[kMaxSymbols + 32] = {};
  for (int i = 0; i < nlen; ++i) lengths[order[i]] = static_cast<std::uint8_t>(in.take(3));
  if (!lengths_code_.build(lengths, 19)) return out.corrupt("bad code lengths code");
  int i = 0;
  while (i < nlit + ndist) {
    const int sym = decode(in, lengths_code_);
    if (sym < 0) return out.corrupt("bad code lengths code");
    if (sym < 16) {
      lengths[i++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    std::uint8_t value = 0;
    int repeat;
    if (sym == 16) {
      if (i == 0) return out.corrupt("repeated length with no first length");
      value = lengths[i - 1];
      repeat = 3 + static_cast<int>(in.take(2));
    } else if (sym == 17) {
      repeat = 3 + static_cast<int>(in.take(3));
    } else {
      repeat = 11 + static_cast<int>(in.take(7));
    }
    if (i + repeat > nlit + ndist) return out.corrupt("too many code lengths");
    while (repeat-- > 0) lengths[i++] = value;
  }
  if (in.overrun()) return out.truncated();
  if (lengths[256] == 0) return out.corrupt("no end-of-block code");
  if (!lit_.build(lengths, nlit)) return out.corrupt("bad literal/length code lengths");
  if (!dist_.build(lengths + nlit, ndist)) return out.corrupt("bad distance code lengths");
  return {};
}

inline Result<void> Deflate64::flush_if_full(std::size_t& op, std::size_t& flushed, auto& out) {
  if (op + kMaxMatch <= buf_.size()) return {};
  if (auto r = out.emit(reinterpret_cast<const char*>(buf_.data() + flushed), op - flushed); !r) return r;
  std::memmove(buf_.data(), buf_.data() + op - kHistory, kHistory);
  op = flushed = kHistory;
  return {};
}

template <class Src, class Out>
Result<void> Deflate64::run(Src& src, Out& out) {
  static constexpr std::uint16_t len_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
  static constexpr std::uint8_t len_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
  static constexpr std::uint32_t dist_base[32] = {
      1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,   49,   65,   97,    129,   193,
      257,  385,  513,  769,  1025, 1537,  2049,  3073,  4097,  6145,  8193, 12289, 16385, 24577, 32769, 49153};
  static constexpr std::uint8_t dist_extra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                  7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

  Bits<Src> in{src};
  std::size_t op = 0;       // where the next decoded byte goes in buf_
  std::size_t flushed = 0;  // buf_[flushed, op) is decoded but not yet emitted
  unsigned char* const buf = buf_.data();
  bool last = false;
  while (!last) {
    last = in.take(1) != 0;
    const unsigned type = in.take(2);
    if (type == 0) {
      in.take(in.count & 7);  // to a byte boundary
      const std::uint32_t len = in.take(16);
      const std::uint32_t nlen = in.take(16);
      if (in.overrun()) return out.truncated();
      if ((len ^ 0xFFFF) != nlen) return out.corrupt("stored block length does not match its complement");
      for (std::uint32_t k = 0; k < len; ++k) {
        if (auto r = flush_if_full(op, flushed, out); !r) return r;
        buf[op++] = static_cast<unsigned char>(in.take(8));
      }
      if (in.overrun()) return out.truncated();
      continue;
    }
    if (type == 3) return out.corrupt("invalid block type");
    if (type == 1) {
      std::uint8_t lengths[288 + 32];
      std::memset(lengths, 8, 144);
      std::memset(lengths + 144, 9, 112);
      std::memset(lengths + 256, 7, 24);
      std::memset(lengths + 280, 8, 8);
      std::memset(lengths + 288, 5, 32);
      lit_.build(lengths, 288);
      dist_.build(lengths + 288, 32);
    } else if (auto r = read_dynamic(in, out); !r) {
      return r;
    }
    for (;;) {
      if (auto r = flush_if_full(op, flushed, out); !r) return r;
      const int sym = decode(in, lit_);
      if (in.overrun()) return out.truncated();
      if (sym < 256) {
        if (sym < 0) return out.corrupt("invalid literal/length code");
        buf[op++] = static_cast<unsigned char>(sym);
        continue;
      }
      if (sym == 256) break;
      if (sym > 285) return out.corrupt("invalid literal/length code");
      const std::size_t len = len_base[sym - 257] + in.take(len_extra[sym - 257]);
      const int d = decode(in, dist_);
      if (d < 0) return out.corrupt("invalid distance code");
      const std::size_t dist = dist_base[d] + in.take(dist_extra[d]);
      if (in.overrun()) return out.truncated();
      if (dist > op) return out.corrupt("distance too far back");
      unsigned char* to = buf + op;
      const unsigned char* from = to - dist;
      if (dist >= len) {
        std::memcpy(to, from, len);
      } else {
        for (std::size_t k = 0; k < len; ++k) to[k] = from[k];
      }
      op += len;
    }
  }
  return out.emit(reinterpret_cast<const char*>(buf + flushed), op - flushed);
}

}  // namespace vk::zip::detail
