// The single-pass scanner and the tree readers must agree on every text: the same accept or refuse,
// and for an accepted object the same members, and the tree built from scanned text is the tree read.
// An accepted value survives a dump and a re-read.
#include <vk/fuzz_check.hpp>
#include <vk/json.hpp>
#include <vk/json_scan.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace json = vk::json;

namespace {

// Every other type, including the integer, unsigned and float number types, maps to Number, so a
// scanned number is compared only as Number; a boolean splits into True or False by its value.
json::Kind kind_of(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return json::Kind::Null;
    case json::Value::value_t::boolean: return v.get<bool>() ? json::Kind::True : json::Kind::False;
    case json::Value::value_t::string: return json::Kind::String;
    case json::Value::value_t::array: return json::Kind::Array;
    case json::Value::value_t::object: return json::Kind::Object;
    default: return json::Kind::Number;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Whatever an earlier input left in the scanner's buffers must not show up in this scan's kind
  // or members.
  static json::Scanner scanner;  // kept across inputs, as the reader keeps it across lines

  const bool scanned = scanner.scan(text).ok();
  const auto strict = json::parse_strict(text);
  const auto ordered = json::parse_strict_ordered(text);
  // All three readers must agree on accepting or refusing every text, whatever its bytes.
  VK_FUZZ_CHECK(scanned == strict.ok());
  VK_FUZZ_CHECK(ordered.ok() == strict.ok());

  const auto lenient = json::parse_lenient(text);
  // A text the strict readers refuse may still be taken by the lenient one (a repeated key, a byte
  // order mark), so the lenient reader is held to the strict result only when the strict readers
  // accept.
  if (!strict.ok()) return 0;
  const json::Value& value = *strict;
  VK_FUZZ_CHECK(lenient && *lenient == value);
  // value_of may only take scanner-accepted text; the equality of scanned and strict.ok() above
  // ensures this text qualifies.
  VK_FUZZ_CHECK(json::dump_compact(json::value_of(text)) == json::dump_compact(value));

  const auto again = json::parse_strict(json::dump_compact(value));
  VK_FUZZ_CHECK(again.ok() && *again == value);
  const auto pretty = json::parse_strict(json::dump_pretty(value));
  VK_FUZZ_CHECK(pretty.ok() && *pretty == value);
  const auto from_ordered = json::parse_strict(json::dump_compact(*ordered));
  VK_FUZZ_CHECK(from_ordered.ok() && *from_ordered == value);

  VK_FUZZ_CHECK(scanner.kind() == kind_of(value));
  if (!value.is_object()) {
    VK_FUZZ_CHECK(scanner.members().empty());
    return 0;
  }
  const auto members = scanner.members();
  // A strict value has no repeated keys, so the sorted tree, the ordered tree and the scanner's
  // members must all count the same members.
  VK_FUZZ_CHECK(members.size() == value.size() && members.size() == ordered->size());
  std::size_t i = 0;
  // The ordered tree gives the written order, so member i of the scanner must carry the i-th
  // written key.
  for (const auto& [key, item] : ordered->items()) {
    const auto& m = members[i++];
    VK_FUZZ_CHECK(m.key == key);
    // find must return the address of that same stored member, not an equal copy.
    VK_FUZZ_CHECK(scanner.find(key) == &m);
    const json::Value& expected = value.at(key);
    VK_FUZZ_CHECK(m.kind == kind_of(expected));
    const auto raw = json::parse_strict(m.value);
    VK_FUZZ_CHECK(raw.ok() && *raw == expected);
    VK_FUZZ_CHECK(json::dump_compact(json::value_of(m.value)) == json::dump_compact(expected));
    const std::string compact = json::compact_text(m.value);
    if (m.compact) VK_FUZZ_CHECK(compact == m.value);
    const auto reread = json::parse_strict(compact);
    VK_FUZZ_CHECK(reread.ok() && *reread == expected);
    if (m.kind == json::Kind::String) VK_FUZZ_CHECK(json::string_text(m.value) == expected.get<std::string>());
    // Both sides give nullopt for floats and for integers beyond signed 64 bits, so e.g. 1e2
    // compares as nullopt with nullopt.
    if (m.kind == json::Kind::Number) VK_FUZZ_CHECK(json::integer_value(m.value) == json::as_i64(expected));
  }
  return 0;
}
