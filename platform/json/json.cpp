/*
 * JSON reading and writing on nlohmann-json. Each reader goes through parse_with, which refuses a
 * NUL byte (and, when strict, a byte order mark) and then drives nlohmann's SAX parser into a
 * Builder that assembles the tree itself; strict reading refuses a repeated key per object and all
 * reading caps nesting at max_depth. Reader errors are stripped of nlohmann's bracketed prefix and
 * made printable. Dumps replace invalid UTF-8 rather than fail, and ObjectWriter appends fields
 * straight to the caller's string.
 */
#include <vk/json.hpp>
#include <vk/text.hpp>

#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_set>
#include <utility>

namespace vk::json {
namespace {

// With replace, invalid UTF-8 in a string is written as U+FFFD instead of making the dump throw.
constexpr auto replace_invalid = nlohmann::json::error_handler_t::replace;

// The reader's messages quote the input; keep them valid UTF-8 and free of control characters.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t n = vk::text::utf8_sequence_length(s);
    const auto c = static_cast<unsigned char>(s[0]);
    // A length of 0, a control byte or DEL is written as a hex escape and only one byte is
    // consumed; e.g. a newline becomes \x0A.
    if (n == 0 || c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

std::string reader_message(const std::string& what) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; the rest is the useful part.
  std::string_view s = what;
  // Only a leading '[' with a following "] " is cut; otherwise the whole message is kept.
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find("] ");
    if (close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  return printable(s);
}

// Escapes one JSON pointer token: '~' becomes ~0 and '/' becomes ~1, so the key a/b~ gives
// /a~1b~0.
void append_pointer_token(std::string& out, std::string_view token) {
  out += '/';
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

// Builds the tree from nlohmann's SAX events, so that keys can be checked before they are merged.
template <class J>
class Builder {
 public:
  explicit Builder(bool reject_duplicates) : reject_duplicates_(reject_duplicates) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(typename J::number_integer_t v) { return put(J(v)); }
  bool number_unsigned(typename J::number_unsigned_t v) { return put(J(v)); }
  bool number_float(typename J::number_float_t v, const typename J::string_t&) { return put(J(v)); }
  bool string(typename J::string_t& v) { return put(J(std::move(v))); }
  bool binary(typename J::binary_t& v) { return put(J::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(J::object()); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Each open object has its own seen set, so one key in two sibling objects is no duplicate; for
  // the top-level object the pointer is empty and the location is left out.
  bool key(typename J::string_t& k) {
    Level& level = levels_.back();
    if (reject_duplicates_ && !level.seen.insert(k).second) {
      std::string msg = "duplicate key ";
      append_string(msg, k);
      const std::string where = pointer_of_open_object();
      if (!where.empty()) msg += " in the object at " + where;
      error_ = printable(msg);
      return false;
    }
    level.key = std::move(k);
    return true;
  }

  // Returning false stops the parse, so sax_parse returns false and parse_with reports this
  // message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = reader_message(ex.what());
    return false;
  }

  J& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Level {
    J* node;
    typename J::string_t key;  // the key of the value being read, in an object
    std::unordered_set<std::string> seen;
  };

  // Pointers kept in levels_ stay valid because a container only gains elements when its inner
  // level has closed.
  J* place(J&& v) {
    if (levels_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Level& level = levels_.back();
    if (level.node->is_array()) {
      level.node->push_back(std::move(v));
      return &level.node->back();
    }
    // The key was stored by key() just before this value's event.
    J& slot = (*level.node)[level.key];  // a repeated key (lenient) replaces the earlier value
    slot = std::move(v);
    return &slot;
  }

  bool put(J&& v) {
    place(std::move(v));
    return true;
  }

  bool open(J&& container) {
    // levels_ holds the open containers, so opening the container at depth max_depth + 1 fails.
    if (levels_.size() >= max_depth) {
      error_ = "nesting deeper than " + std::to_string(max_depth) + " levels";
      return false;
    }
    levels_.push_back(Level{place(std::move(container)), {}, {}});
    return true;
  }

  bool close() {
    levels_.pop_back();
    return true;
  }

  std::string pointer_of_open_object() const {
    std::string out;
    for (std::size_t i = 1; i < levels_.size(); ++i) {
      const Level& parent = levels_[i - 1];
      if (parent.node->is_array()) {
        // The open child is always the parent array's last element, hence size - 1; in {"a":[{}]}
        // the inner object is at /a/0.
        append_pointer_token(out, std::to_string(parent.node->size() - 1));
      } else {
        append_pointer_token(out, parent.key);
      }
    }
    return out;
  }

  bool reject_duplicates_;
  J root_;
  std::vector<Level> levels_;
  std::string error_;
};

// "line L, column C" of a byte offset, counted as the reader's own messages count them.
std::string position_of(std::string_view text, std::size_t at) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1);
}

template <class J>
Result<J> parse_with(std::string_view text, bool strict) {
  // Only the strict reader refuses the mark; the lenient one hands it to nlohmann's reader.
  if (strict && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return error("byte order mark before the JSON value");
  }
  // The lexer below takes a NUL byte for the end of input, which would let anything follow the value.
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    const auto at = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
    return error(position_of(text, at) + ": NUL byte in JSON text");
  }
  Builder<J> builder(strict);
  const char* first = text.data();
  const char* last = first + text.size();
  bool ok = false;
  try {
    // The true argument makes the whole input be one value with nothing after it; the false one
    // refuses comments.
    ok = J::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& ex) {  // allocation failure or a reader fault: no exception leaves here
    return error(reader_message(ex.what()));
  }
  // A refusal with no recorded message still yields an error, never an empty one.
  if (!ok) return error(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return std::move(builder.root());
}

template <class J>
std::string dump_with(const J& v, int indent) {
  // Indent -1 gives compact output; false keeps non-ASCII text unescaped.
  return v.dump(indent, ' ', false, replace_invalid);
}

template <class J>
std::optional<std::int64_t> as_i64_of(const J& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    // An unsigned value above the signed maximum, such as 9223372036854775808, gives nullopt
    // rather than wrapping.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.template get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

Result<Value> parse_strict(std::string_view text) { return parse_with<Value>(text, true); }

Result<Ordered> parse_strict_ordered(std::string_view text) { return parse_with<Ordered>(text, true); }

std::optional<Value> parse_lenient(std::string_view text) {
  auto r = parse_with<Value>(text, false);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

std::string dump_compact(const Value& value) { return dump_with(value, -1); }
std::string dump_compact(const Ordered& value) { return dump_with(value, -1); }
std::string dump_pretty(const Value& value) { return dump_with(value, 2); }
std::string dump_pretty(const Ordered& value) { return dump_with(value, 2); }

std::optional<std::int64_t> as_i64(const Value& value) { return as_i64_of(value); }
std::optional<std::int64_t> as_i64(const Ordered& value) { return as_i64_of(value); }

void append_string(std::string& out, std::string_view text) {
  // Dumping a string value escapes exactly as dump_compact does, invalid UTF-8 replaced included.
  out += dump_compact(Value(std::string(text)));
}

ObjectWriter::ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

void ObjectWriter::key(std::string_view key) {
  // The comma comes before every key but the first, so nothing has to be removed at the end.
  if (!first_) out_ += ',';
  first_ = false;
  append_string(out_, key);
  out_ += ':';
}

ObjectWriter& ObjectWriter::raw(std::string_view key, std::string_view json_fragment) {
  this->key(key);
  // The fragment is copied unchecked; the caller must supply one complete JSON value.
  out_ += json_fragment;
  return *this;
}

ObjectWriter& ObjectWriter::value(std::string_view key, const Value& value) {
  this->key(key);
  out_ += dump_compact(value);
  return *this;
}

ObjectWriter& ObjectWriter::value(std::string_view key, const Ordered& value) {
  this->key(key);
  out_ += dump_compact(value);
  return *this;
}

ObjectWriter& ObjectWriter::bytes(std::string_view key, std::span<const std::uint8_t> bytes) {
  this->key(key);
  append_byte_array(out_, bytes);
  return *this;
}

void ObjectWriter::finish() {
  // A repeated finish adds nothing, so the closing brace is written once.
  if (finished_) return;
  finished_ = true;
  out_ += '}';
}

}  // namespace vk::json
