/*
 * Turns one call's JSON payload into typed ArgValues, one per command parameter and in the
 * parameters' order. decode_args walks the parameters and handles two cases itself: DragSource
 * values are taken from the key's raw text, and a missing value becomes std::monostate. Every
 * other value goes to convert, which picks a converter by the parameter's kind. A converter's
 * mismatch text is wrapped by the payload's invalid() with the key, so the first failing parameter
 * becomes the whole answer.
 */
#include "args.hpp"

namespace vorkel::lib {
namespace {

using nlohmann::json;

// Each converter answers the value, or the mismatch description that ends the invalid-args text.
using Converted = vk::Result<ArgValue>;

// Lifts a reader's Result<T> into an ArgValue; a reader error passes through unchanged.
template <class T>
Converted as_arg(vk::Result<T> read) {
  VK_TRY_ASSIGN(T value, std::move(read));
  return ArgValue(std::move(value));
}

Converted to_texts(const json& v) {
  // A non-array fails as a whole; otherwise the first element that is not text ends the conversion
  // with that element's error.
  if (!v.is_array()) return vk::error(webshell::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const json& e : v) {
    VK_TRY_ASSIGN(std::string text, webshell::read_text(e));
    out.push_back(std::move(text));
  }
  return ArgValue(std::move(out));
}

// A struct field: nullptr when absent.
const json* field(const json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

vk::Error missing_field(const char* name) { return vk::error(std::string("missing field `") + name + "`"); }

// An object with the four numbers (any order, other keys ignored) or an array of exactly four.
Converted to_bounds(const json& v) {
  WebviewBounds b;
  // Maps positions to members so both forms fill x, y, width, height in the same order: [1,2,3,4]
  // gives x=1, y=2, width=3, height=4.
  double* const fields[] = {&b.x, &b.y, &b.width, &b.height};
  if (v.is_array()) {
    // Length texts: 3 elements give "invalid length 3, expected struct WebviewBounds with 4
    // elements", and 5 give "invalid length 5, expected fewer elements in array".
    const std::string length = "invalid length " + std::to_string(v.size());
    if (v.size() < 4) return vk::error(length + ", expected struct WebviewBounds with 4 elements");
    if (v.size() > 4) return vk::error(length + ", expected fewer elements in array");
    for (std::size_t i = 0; i < 4; ++i) {
      if (!v[i].is_number()) return vk::error(webshell::invalid_type(v[i], "f64"));
      *fields[i] = v[i].get<double>();
    }
    return ArgValue(b);
  }
  if (!v.is_object()) return vk::error(webshell::invalid_type(v, "struct WebviewBounds"));
  const char* const names[] = {"x", "y", "width", "height"};
  // Keys are checked in x, y, width, height order, so when both y and width are missing the error
  // names y.
  for (std::size_t i = 0; i < 4; ++i) {
    const json* f = field(v, names[i]);
    if (f == nullptr) return missing_field(names[i]);
    if (!f->is_number()) return vk::error(webshell::invalid_type(*f, "f64"));
    *fields[i] = f->get<double>();
  }
  return ArgValue(b);
}

// An optional text: absent or null is none.
vk::Result<std::optional<std::string>> optional_text(const json* v) {
  // Absent and null both mean an empty optional; any other value must read as text.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  VK_TRY_ASSIGN(std::string text, webshell::read_text(*v));
  return std::optional<std::string>(std::move(text));
}

// The array form: exactly [url, name, mediaType, mode], read in order.
Converted to_save_request_array(const json& v) {
  FileSaveRequest r;
  const std::size_t n = v.size();
  // Elements are read before the length is checked, so a wrong type among the leading elements is
  // reported before the length: [5] fails on url's type, not with "invalid length 1".
  if (n > 0) {
    VK_TRY_ASSIGN(r.url, webshell::read_text(v[0]));
  }
  if (n > 1) {
    VK_TRY_ASSIGN(r.name, optional_text(&v[1]));
  }
  if (n > 2) {
    VK_TRY_ASSIGN(r.media_type, optional_text(&v[2]));
  }
  if (n > 3) {
    VK_TRY_ASSIGN(r.mode, webshell::read_text(v[3]));
  }
  if (n < 4) return vk::error("invalid length " + std::to_string(n) + ", expected struct FileSaveRequest with 4 elements");
  if (n > 4) return vk::error("invalid length " + std::to_string(n) + ", expected fewer elements in array");
  return ArgValue(std::move(r));
}

Converted to_save_request(const json& v) {
  if (v.is_array()) return to_save_request_array(v);
  if (!v.is_object()) return vk::error(webshell::invalid_type(v, "struct FileSaveRequest"));
  FileSaveRequest r;
  // url and mode must be present, and are checked in that order; mediaType and name may be absent
  // or null.
  for (const auto& [name, out] : {std::pair{"url", &r.url}, std::pair{"mode", &r.mode}}) {
    const json* f = field(v, name);
    if (f == nullptr) return missing_field(name);
    VK_TRY_ASSIGN(*out, webshell::read_text(*f));
  }
  for (const auto& [name, out] : {std::pair{"mediaType", &r.media_type}, std::pair{"name", &r.name}}) {
    VK_TRY_ASSIGN(*out, optional_text(field(v, name)));
  }
  return ArgValue(std::move(r));
}

// An enumeration value: its name as a string, or the one-key object {"<name>": null}.
Converted to_enum(const json& v, std::span<const std::string_view> variants) {
  std::string s;
  if (v.is_object()) {
    // The object form needs exactly one key whose value is null; {"A": null} is read as "A".
    if (v.size() != 1) return vk::error("invalid value: map, expected map with a single key");
    if (!v.begin().value().is_null()) return vk::error(webshell::invalid_type(v.begin().value(), "unit variant"));
    s = v.begin().key();
  } else if (v.is_string()) {
    s = v.get<std::string>();
  } else {
    return vk::error(webshell::invalid_type(v, "a variant name"));
  }
  std::string expected;
  // Every name is collected while searching, so a miss lists all of them: variants a and b with
  // input c give "unknown variant `c`, expected one of `a`, `b`". Matching is exact and
  // case-sensitive.
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == s) return ArgValue(VariantIndex{i});
    expected += (expected.empty() ? "`" : ", `") + std::string(variants[i]) + "`";
  }
  return vk::error("unknown variant `" + s + "`, expected one of " + expected);
}

Converted convert(const Param& p, const json& v) {
  switch (p.kind) {
    case ArgKind::Text:
    // An absent optional never gets here, because decode_args turns a nullptr into monostate
    // first, so both kinds share the plain text reader.
    case ArgKind::OptionalText:
      return as_arg(webshell::read_text(v));
    case ArgKind::Bool:
      return as_arg(webshell::read_bool(v));
    case ArgKind::U32:
      return as_arg(webshell::read_u32(v));
    case ArgKind::Json:
    case ArgKind::OptionalJson:
      return ArgValue(v);
    case ArgKind::Texts:
      return to_texts(v);
    case ArgKind::Bounds:
      return to_bounds(v);
    case ArgKind::SaveRequest:
      return to_save_request(v);
    case ArgKind::Enum:
      return to_enum(v, p.variants);
    case ArgKind::DragSource:
      // decode_args handles DragSource before calling convert, so this kind only reaches the
      // generic error.
      break;  // read from the text, never from a tree
  }
  return vk::error("unsupported argument kind");
}

// These two kinds decide the flag given to payload.find.
bool optional_kind(ArgKind k) { return k == ArgKind::OptionalText || k == ArgKind::OptionalJson; }

}  // namespace

vk::Result<Args> decode_args(const CommandEntry& command, const webshell::CallArgs& payload) {
  Args args;
  args.reserve(command.params.size());
  for (const Param& p : command.params) {
    if (p.kind == ArgKind::DragSource) {
      // The drag source is parsed from the value's raw text, not from the decoded JSON tree.
      VK_TRY_ASSIGN(const webshell::CallArgs::RawValue* raw, payload.raw(p.key));
      args.emplace_back(file_bridge::read_drag_source(raw->text));
      continue;
    }
    VK_TRY_ASSIGN(const json* value, payload.find(p.key, !optional_kind(p.kind)));
    if (value == nullptr) {
      args.emplace_back(std::monostate{});
      continue;
    }
    auto converted = convert(p, *value);
    if (!converted) return payload.invalid(p.key, converted.error());
    args.push_back(std::move(converted.value()));
  }
  return args;
}

}  // namespace vorkel::lib
