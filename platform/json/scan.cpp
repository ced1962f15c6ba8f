#include <vk/json.hpp>
#include <vk/json_scan.hpp>
#include <vk/text.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <functional>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vk::json {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Bookkeeping kept from one text to the next, up to this many entries: one huge message must not
// hold its room for the rest of the run.
constexpr std::size_t kKeep = 1024;

template <class T>
void release_if_large(std::vector<T>& v) {
  if (v.capacity() > kKeep) {
    std::vector<T>().swap(v);
  } else {
    v.clear();
  }
}

// Whether any byte of `w` is a quote, a backslash, a control character or not ASCII: the bytes a
// string scan must stop at. Exact for bytes below 0x80, and the high bit covers the rest.
bool has_special(std::uint64_t w) {
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  return (has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHighs) | (w & kHighs)) != 0;
}

// Past the bytes from p on that a string scan may pass over: at the first one it must stop at, or
// in front of the word that holds it.
const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed compare below 0x20 takes the control characters and every byte from 0x80.
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
        _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (has_special(w)) break;
    p += 8;
  }
  return p;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (p + 4 <= end checked by the caller), or -1.
int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the inside of a string that a scan accepted.
void decode_into(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t slash = s.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, slash - i));
    const char c = s[slash + 1];
    i = slash + 2;
    switch (c) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = static_cast<std::uint32_t>(hex4(s.data() + i));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const auto low = static_cast<std::uint32_t>(hex4(s.data() + i + 2));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        append_utf8(out, cp);
        break;
      }
      default: out += c; break;  // " \ /
    }
  }
}

}  // namespace

bool Scanner::fail(const char* what) {
  if (error_ == nullptr) {
    error_ = what;
    error_at_ = p_;
  }
  return false;
}

void Scanner::skip_space() {
  const char* p = p_;
  if (p == end_ || static_cast<unsigned char>(*p) > ' ') return;  // compact text: the usual case
  while (p < end_ && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  if (p != p_) ++spaces_;
  p_ = p;
}

bool Scanner::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
    return fail("invalid literal");
  }
  p_ += word.size();
  return true;
}

bool Scanner::string(Key* key) {
  // The position is kept in a local, and p_ set again only where the scan leaves or fails.
  const char* const open = p_ + 1;
  const char* p = open;
  const char* const end = end_;
  bool escaped = false;
  const auto failed = [&](const char* what) {
    p_ = p;
    return fail(what);
  };
  for (;;) {
    p = skip_plain(p, end);
    if (p >= end) return failed("unterminated string");
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c == '\\') {
      escaped = true;
      if (end - p < 2) return failed("unterminated string");
      const char e = p[1];
      if (e == 'u') {
        if (end - p < 6) return failed("unterminated \\u escape");
        const int unit = hex4(p + 2);
        if (unit < 0) return failed("invalid \\u escape");
        if (unit >= 0xDC00 && unit <= 0xDFFF) return failed("surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
        p += 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const int low = end - p >= 6 && p[0] == '\\' && p[1] == 'u' ? hex4(p + 2) : -1;
          if (low < 0xDC00 || low > 0xDFFF) return failed("surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
          p += 6;
        }
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        return failed("invalid escape");
      }
      p += 2;
      continue;
    }
    if (c < 0x20) return failed("control character in a string");
    if (c < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = vk::text::utf8_sequence_length(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (n == 0) return failed("ill-formed UTF-8 in a string");
    p += n;
  }
  if (key != nullptr) *key = Key{open, static_cast<std::uint32_t>(p - open), escaped};
  p_ = p + 1;  // past the closing quote
  return true;
}

bool Scanner::number() {
  const char* const start = p_;
  if (*p_ == '-') ++p_;
  if (p_ >= end_) return fail("invalid number");
  const char* const digits = p_;
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  } else {
    return fail("invalid number");
  }
  const std::size_t int_digits = static_cast<std::size_t>(p_ - digits);
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  bool exponent = false;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    exponent = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  // Only an exponent or more than 308 integer digits can leave the range of a double.
  if (exponent || int_digits > 308) {
    const std::string copy(start, p_);
    if (!std::isfinite(std::strtod(copy.c_str(), nullptr))) return fail("number overflow");
  }
  return true;
}

bool Scanner::unique_keys(std::size_t first) {
  const std::size_t n = keys_.size() - first;
  const Key* k = keys_.data() + first;
  // The decoded keys kept for the next object, but not one huge key's room.
  const auto release = [&] {
    for (std::string& d : sorted_)
      if (d.capacity() > kKeep) std::string().swap(d);
    if (sorted_.size() > kKeep) std::vector<std::string>().swap(sorted_);
  };
  if (n <= 16) {
    // Keys of different sizes differ unless an escape is involved: each escaped key is decoded once,
    // and only a pair of equal sizes is compared byte by byte.
    std::array<std::string_view, 16> key;
    bool escaped = false;
    for (std::size_t i = 0; i < n; ++i) {
      key[i] = {k[i].text, k[i].size};
      escaped = escaped || k[i].escaped;
    }
    if (escaped) {
      if (sorted_.size() < n) sorted_.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        if (!k[i].escaped) continue;
        sorted_[i].clear();
        decode_into(sorted_[i], key[i]);
        key[i] = sorted_[i];
      }
    }
    bool unique = true;
    for (std::size_t i = 1; i < n && unique; ++i) {
      for (std::size_t j = 0; j < i && unique; ++j) {
        unique = key[i].size() != key[j].size() || std::memcmp(key[i].data(), key[j].data(), key[i].size()) != 0;
      }
    }
    if (escaped) release();
    return unique || fail("duplicate key");
  }
  // Large objects: sort the decoded keys once rather than compare every pair.
  sorted_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    sorted_[i].clear();
    if (k[i].escaped) {
      decode_into(sorted_[i], {k[i].text, k[i].size});
    } else {
      sorted_[i].assign(k[i].text, k[i].size);
    }
  }
  std::sort(sorted_.begin(), sorted_.end());
  const bool unique = std::adjacent_find(sorted_.begin(), sorted_.end()) == sorted_.end();
  release();
  return unique || fail("duplicate key");
}

bool Scanner::object(std::size_t depth) {
  ++p_;
  skip_space();
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    return true;
  }
  const std::size_t first = keys_.size();
  // Up to 16 plain keys are compared as they come, each with the earlier ones of its size; with an
  // escaped key or more keys, unique_keys compares them all at the end. Either way a duplicate fails
  // at the end of the object, after any other fault in it.
  bool plain = true;
  bool duplicate = false;
  for (;;) {
    if (p_ >= end_ || *p_ != '"') return fail("expected a key");
    // Read field by field from where the scan wrote them (keys_ may move during the value).
    Key& slot = keys_.emplace_back();
    if (!string(&slot)) return false;
    const Key key{slot.text, slot.size, slot.escaped};
    if (key.escaped || keys_.size() - first > 16) {
      plain = false;
    } else if (plain && !duplicate) {
      for (std::size_t j = first; j + 1 < keys_.size(); ++j) {
        if (keys_[j].size == key.size && std::memcmp(keys_[j].text, key.text, key.size) == 0) duplicate = true;
      }
    }
    skip_space();
    if (p_ >= end_ || *p_ != ':') return fail("expected ':'");
    ++p_;
    skip_space();
    const char* const value_start = p_;
    const std::size_t spaces = spaces_;
    if (!value(depth)) return false;
    if (depth == 1) {
      std::string_view name(key.text, key.size);
      if (key.escaped) {
        std::string& decoded = decoded_.emplace_back();
        decode_into(decoded, name);
        name = decoded;
      }
      members_.push_back(Member{name, {value_start, static_cast<std::size_t>(p_ - value_start)}, kind_, spaces == spaces_});
    }
    skip_space();
    if (p_ < end_ && *p_ == ',') {
      ++p_;
      skip_space();
      continue;
    }
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      break;
    }
    return fail("expected ',' or '}'");
  }
  if (plain) {
    if (duplicate) return fail("duplicate key");
  } else if (!unique_keys(first)) {
    return false;
  }
  keys_.resize(first);
  return true;
}

bool Scanner::array(std::size_t depth) {
  ++p_;
  skip_space();
  if (p_ < end_ && *p_ == ']') {
    ++p_;
    return true;
  }
  for (;;) {
    // The body of a byte array: integers without sign or leading zero, each followed by a comma, in
    // a tight loop. Anything else, the last element included, goes the general way from its start.
    while (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      const char* q = p_ + 1;
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
      if (q == end_ || *q != ',' || q - p_ > 308) break;
      p_ = q + 1;
      skip_space();
    }
    if (!value(depth)) return false;
    skip_space();
    if (p_ < end_ && *p_ == ',') {
      ++p_;
      skip_space();
      continue;
    }
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    return fail("expected ',' or ']'");
  }
}

// `depth` counts the containers this value sits in (object() and array() get their own level);
// kind_ ends up as this value's kind.
bool Scanner::value(std::size_t depth) {
  if (p_ >= end_) return fail("unexpected end of input");
  bool ok = false;
  Kind kind = Kind::Null;
  switch (*p_) {
    case '{':
    case '[':
      if (depth >= max_depth) return fail("nesting deeper than 1000 levels");
      kind = *p_ == '{' ? Kind::Object : Kind::Array;
      ok = kind == Kind::Object ? object(depth + 1) : array(depth + 1);
      break;
    case '"': kind = Kind::String; ok = string(nullptr); break;
    case 't': kind = Kind::True; ok = literal("true"); break;
    case 'f': kind = Kind::False; ok = literal("false"); break;
    case 'n': kind = Kind::Null; ok = literal("null"); break;
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
        kind = Kind::Number;
        ok = number();
      } else {
        return fail("unexpected character");
      }
  }
  kind_ = kind;
  return ok;
}

Result<void> Scanner::scan(std::string_view text) {
  begin_ = p_ = text.data();
  end_ = p_ + text.size();
  error_ = error_at_ = nullptr;
  spaces_ = 0;
  release_if_large(members_);
  keys_.clear();
  if (!decoded_.empty()) decoded_.clear();
  skip_space();
  // The root's members are gathered at depth 1: value() opens the root object as depth 1.
  const bool ok = value(0);
  const Kind root = kind_;
  release_if_large(keys_);
  if (ok) {
    skip_space();
    if (p_ != end_) fail("expected end of input");
  }
  if (error_ != nullptr) {
    members_.clear();
    return error(std::string(error_) + " at byte " + std::to_string(error_at_ - begin_));
  }
  kind_ = root;
  if (kind_ != Kind::Object) members_.clear();
  return {};
}

const Scanner::Member* Scanner::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

namespace {

// Builds the tree of a value that a scan accepted: no character is in doubt, so it only reads.
// Numbers take the kinds the full reader gives them: unsigned and signed integers within 64 bits,
// every other one a double.
class TreeReader {
 public:
  explicit TreeReader(std::string_view raw) : p_(raw.data()), end_(raw.data() + raw.size()) {}

  Value value() {
    space();
    switch (*p_) {
      case '{':
        return container(Value::object(), '}', [this](Value& v) {
          space();
          std::string key = string();
          space();
          ++p_;  // ':'
          v.get_ref<Value::object_t&>().emplace(std::move(key), value());
        });
      case '[':
        return container(Value::array(), ']', [this](Value& v) { v.get_ref<Value::array_t&>().push_back(value()); });
      case '"': return string();
      case 't': p_ += 4; return true;
      case 'f': p_ += 5; return false;
      case 'n': p_ += 4; return nullptr;
      default: return number();
    }
  }

 private:
  // The container whose opening character is at p_, each member or element added by `add`.
  template <class Add>
  Value container(Value v, char close, const Add& add) {
    ++p_;
    space();
    if (*p_ == close) {
      ++p_;
      return v;
    }
    for (;;) {
      add(v);
      space();
      if (*p_++ == close) return v;  // else ','
    }
  }

  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  std::string string() {
    const char* const open = ++p_;
    // The closing quote is the first one after an even run of backslashes.
    for (;;) {
      p_ = static_cast<const char*>(std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_)));
      const char* q = p_;
      while (q > open && q[-1] == '\\') --q;
      if ((p_ - q) % 2 == 0) break;
      ++p_;
    }
    std::string out;
    decode_into(out, {open, static_cast<std::size_t>(p_ - open)});
    ++p_;
    return out;
  }

  Value number() {
    const char* const start = p_;
    bool integer = true;
    while (p_ < end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' ||
                         *p_ == 'E')) {
      integer = integer && *p_ != '.' && *p_ != 'e' && *p_ != 'E';
      ++p_;
    }
    if (integer) {
      if (*start == '-') {
        std::int64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) return v;
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) return v;
      }
    }
    double v = 0;
    // The scan let no number past the largest double: out of range is below the smallest.
    if (std::from_chars(start, p_, v).ec != std::errc()) v = *start == '-' ? -0.0 : 0.0;
    return v;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

Value value_of(std::string_view raw) { return TreeReader(raw).value(); }

std::string string_text(std::string_view raw) {
  std::string out;
  if (raw.size() >= 2) decode_into(out, raw.substr(1, raw.size() - 2));
  return out;
}

std::optional<std::int64_t> integer_value(std::string_view raw) {
  const bool negative = !raw.empty() && raw[0] == '-';
  if (negative) raw.remove_prefix(1);
  if (raw.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : raw) {
    if (c < '0' || c > '9') return std::nullopt;  // a fraction or an exponent: a float
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) return v <= max ? std::optional<std::int64_t>(static_cast<std::int64_t>(v)) : std::nullopt;
  if (v > max + 1) return std::nullopt;
  return v == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
}

std::string compact_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (in_string) {
      out += c;
      if (c == '\\') {
        out += raw[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
      in_string = c == '"';
    }
  }
  return out;
}

Kind kind_of(std::string_view raw) {
  switch (raw.empty() ? 'n' : raw.front()) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't': return Kind::True;
    case 'f': return Kind::False;
    case 'n': return Kind::Null;
    default: return Kind::Number;
  }
}

void each_element(std::string_view raw_array, const std::function<bool(std::string_view, Kind)>& each) {
  const char* p = raw_array.data();
  const char* const end = p + raw_array.size();
  const auto skip_space = [&] {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  };
  // Past the closing quote of the string whose opening quote is at p.
  const auto skip_string = [&] {
    for (++p; p < end && *p != '"'; ++p)
      if (*p == '\\') ++p;
    ++p;
  };
  if (p == end || *p != '[') return;
  ++p;
  for (;;) {
    skip_space();
    if (p >= end || *p == ']') return;
    const char* const start = p;
    if (*p == '"') {
      skip_string();
    } else if (*p == '[' || *p == '{') {
      std::size_t depth = 0;
      do {
        if (*p == '"') {
          skip_string();
          continue;
        }
        if (*p == '[' || *p == '{') ++depth;
        if (*p == ']' || *p == '}') --depth;
        ++p;
      } while (p < end && depth > 0);
    } else {
      while (p < end && *p != ',' && *p != ']' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
    }
    const std::string_view element(start, static_cast<std::size_t>(std::min(p, end) - start));
    if (!each(element, kind_of(element))) return;
    skip_space();
    if (p >= end || *p != ',') return;
    ++p;
  }
}

}  // namespace vk::json
