/*
 * Reads the named arguments of a command call and phrases the error texts for mismatched values.
 * CallArgs scans the call's JSON object once, with a per-thread scanner, into a flat list of
 * members holding each value's raw text and kind. A value is parsed into a json tree only when a
 * typed getter first asks for it, and the tree is cached on the member. Getters go through
 * look_up, which reports bytes payloads, unreadable text and missing required keys before any type
 * check. options() gives a CallArgs over a nested object that shares the same owned text.
 */
#include <webshell/args.hpp>

#include <vk/json.hpp>
#include <vk/thread_cache.hpp>

#include <limits>

namespace webshell {
namespace {

using nlohmann::json;

// What a JSON value is, in the words of the mismatch texts.
std::string describe(const json& v) {
  // Strings are shown dumped with their quotes and numbers in backticks, e.g. 5 reads integer `5`.
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "unknown value";
  }
}

// What makes the library's reader refuse a text, in its own words; nothing when it takes the text.
std::optional<std::string> parse_error(std::string_view text) {
  // A SAX handler that accepts every event and keeps only the parse error's message; returning
  // false stops the parse there.
  struct Refusal : nlohmann::json_sax<json> {
    std::optional<std::string> what;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
      what = e.what();
      return false;
    }
  } sax;
  json::sax_parse(text, &sax);
  return sax.what;
}

}  // namespace

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_type(const CallArgs::RawValue& value, std::string_view expected) {
  // Containers are named by kind alone: no tree of a large one just for the error text.
  if (value.kind == vk::json::Kind::Array) return "invalid type: sequence, expected " + std::string(expected);
  if (value.kind == vk::json::Kind::Object) return "invalid type: map, expected " + std::string(expected);
  return invalid_type(json::parse(value.text), expected);
}

vk::Result<std::string> read_text(const json& value) {
  if (!value.is_string()) return vk::error(invalid_type(value, "a string"));
  return value.get<std::string>();
}

vk::Result<bool> read_bool(const json& value) {
  if (!value.is_boolean()) return vk::error(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

vk::Result<std::uint32_t> read_u32(const json& value) {
  // Unsigned values up to 4294967295 pass. Negative or larger integers are an invalid value, e.g.
  // -1 gives invalid value: integer `-1`, expected u32; floats and other kinds are an invalid
  // type.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) return vk::error("invalid value: integer `" + value.dump() + "`, expected u32");
  return vk::error(invalid_type(value, "u32"));
}

CallArgs::CallArgs(const Call& call) : command_(call.command), bytes_(call.raw) {
  // A bytes call reads no members; every keyed getter then fails in look_up.
  if (!bytes_) read(call.json);
}

CallArgs::CallArgs(Call&& call)
    : command_(std::move(call.command)),
      bytes_(call.raw),
      owner_(std::make_shared<const std::string>(std::move(call.json))) {
  if (!bytes_) read(*owner_);
}

CallArgs::CallArgs(std::string command, std::optional<json> payload)
    : command_(std::move(command)), bytes_(!payload) {
  if (bytes_) return;
  owner_ = std::make_shared<const std::string>(vk::json::dump_compact(*payload));
  read(*owner_);
}

void read_module_arguments(Call& call) {
  // Only plugin: commands with JSON payloads get their arguments read up front; their JSON text
  // moves into the args, leaving call.json moved-from.
  if (!call.command.starts_with("plugin:") || call.raw) return;
  call.args = std::make_shared<const CallArgs>(
      CallArgs::of_text(call.command, std::make_shared<const std::string>(std::move(call.json))));
}

CallArgs CallArgs::of_text(std::string command, std::shared_ptr<const std::string> payload) {
  const std::string_view text = *payload;
  return CallArgs(std::move(command), std::move(payload), text);
}

CallArgs::CallArgs(std::string command, std::shared_ptr<const std::string> owner, std::string_view text)
    : command_(std::move(command)), owner_(std::move(owner)) {
  read(text);
}

void CallArgs::read(std::string_view text) {
  // An empty payload reads as an empty object, so getters report missing keys rather than
  // unreadable text.
  if (text.empty()) text = "{}";
  // One scanner is kept per thread and reused; keys are copied into owned strings as members are
  // taken.
  auto& scanner = vk::thread_cache<vk::json::Scanner, struct CallArgsScanner>();
  if (auto scanned = scanner.scan(text); !scanned) {
    // The library's words where it refuses the text too; the scanner's where only it does (a
    // duplicate key, nesting past the cap).
    unreadable_ = parse_error(text).value_or(scanned.error());
    return;
  }
  members_.reserve(scanner.members().size());
  for (const auto& m : scanner.members()) members_.push_back(Member{std::string(m.key), {m.value, m.kind}, {}});
}

const CallArgs::Member* CallArgs::member(std::string_view key) const {
  // Linear search. The scanner refuses duplicate keys, so at most one member matches.
  for (const Member& m : members_)
    if (m.key == key) return &m;
  return nullptr;
}

vk::Result<const CallArgs::Member*> CallArgs::look_up(std::string_view key, bool required) const {
  // Checks run in order: bytes payload, unreadable text, then a missing required key. An optional
  // key present as null reads as absent, while a required null passes on and fails the type check,
  // e.g. invalid type: null, expected a string.
  if (bytes_) {
    return vk::error("command " + command_ + " expected a value for key " + std::string(key) +
                     " but the IPC call used a bytes payload");
  }
  if (!unreadable_.empty()) return vk::error("invalid args for command `" + command_ + "`: " + unreadable_);
  const Member* m = member(key);
  if (m == nullptr && required) return vk::error("command " + command_ + " missing required key " + std::string(key));
  if (m != nullptr && !required && m->value.kind == vk::json::Kind::Null) return nullptr;
  return m;
}

vk::Result<const json*> CallArgs::find(std::string_view key, bool required) const {
  VK_TRY_ASSIGN(const Member* m, look_up(key, required));
  if (m == nullptr) return nullptr;
  // The tree is parsed on first request and cached, so later getters on the same key reuse it.
  if (!m->tree) m->tree = json::parse(m->value.text);
  return &*m->tree;
}

vk::Result<const CallArgs::RawValue*> CallArgs::raw(std::string_view key, bool required) const {
  VK_TRY_ASSIGN(const Member* m, look_up(key, required));
  return m ? &m->value : nullptr;
}

vk::Error CallArgs::invalid(std::string_view key, std::string_view mismatch) const {
  // E.g. key path and command open give: invalid args `path` for command `open`: followed by the
  // mismatch text.
  return vk::error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(mismatch));
}

vk::Result<std::string> CallArgs::text(std::string_view key) const {
  VK_TRY_ASSIGN(const json* value, find(key));
  auto read = read_text(*value);
  if (!read) return invalid(key, read.error());
  return read;
}

vk::Result<std::optional<std::string>> CallArgs::optional_text(std::string_view key) const {
  VK_TRY_ASSIGN(const json* value, find(key, false));
  if (value == nullptr) return std::optional<std::string>();
  auto read = read_text(*value);
  if (!read) return invalid(key, read.error());
  return std::optional<std::string>(std::move(read.value()));
}

vk::Result<std::uint32_t> CallArgs::u32(std::string_view key) const {
  VK_TRY_ASSIGN(const json* value, find(key));
  auto read = read_u32(*value);
  if (!read) return invalid(key, read.error());
  return read;
}

vk::Result<bool> CallArgs::flag(std::string_view key) const {
  VK_TRY_ASSIGN(const json* value, find(key));
  auto read = read_bool(*value);
  if (!read) return invalid(key, read.error());
  return read;
}

vk::Result<bool> CallArgs::optional_flag(std::string_view key, bool fallback) const {
  VK_TRY_ASSIGN(const json* value, find(key, false));
  // An absent or null key gives the fallback; a present value must be a boolean.
  if (value == nullptr) return fallback;
  auto read = read_bool(*value);
  if (!read) return invalid(key, read.error());
  return read;
}

vk::Result<CallArgs> CallArgs::options(std::string_view key) const {
  VK_TRY_ASSIGN(const RawValue* value, raw(key, false));
  // Absent or null options give the args of an empty object, so each optional getter falls back. A
  // non-object is a type error naming only its kind, and the nested CallArgs shares owner_ and
  // scans the member's text.
  if (value == nullptr) return CallArgs(command_, json::object());
  if (value->kind != vk::json::Kind::Object) return invalid(key, invalid_type(*value, "a map"));
  return CallArgs(command_, owner_, value->text);
}

}  // namespace webshell
