// What a command answers on success: a JSON value, written as text once, by whoever sends it.
//
// A Reply is made from anything an Ordered value is made from (nullptr, true, a string, an Ordered or a
// Value), so a body ends with `co_return nullptr;` or `co_return snapshot_value(s);`. Object keys keep the
// order they were written in. An answer that carries whole files as byte arrays is written straight from
// the bytes (ObjectWriter) and handed over with Reply::written: as a value it would take a node per byte.
//
// Thread-safety: a Reply belongs to one thread at a time.
#pragma once

#include <vk/json.hpp>

#include <concepts>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vk::json {

class Reply {
 public:
  template <class V>
    requires(!std::same_as<std::remove_cvref_t<V>, Reply> && std::constructible_from<Ordered, V &&>)
  Reply(V&& value) : value_(std::in_place_index<0>, std::forward<V>(value)) {}  // NOLINT: implicit by design

  // `json_text` must be one complete JSON value; it is sent as it is.
  static Reply written(std::string json_text) { return Reply(Written{std::move(json_text)}); }

  // The value; null for written text.
  const Ordered* value() const { return std::get_if<0>(&value_); }

  // Compact JSON text (dump_compact for a value).
  std::string dump() const& {
    if (auto* text = std::get_if<1>(&value_)) return text->text;
    return dump_compact(std::get<0>(value_));
  }
  std::string dump() && {
    if (auto* text = std::get_if<1>(&value_)) return std::move(text->text);
    return dump_compact(std::get<0>(value_));
  }

 private:
  struct Written {
    std::string text;
  };
  explicit Reply(Written w) : value_(std::in_place_index<1>, std::move(w)) {}

  std::variant<Ordered, Written> value_;
};

}  // namespace vk::json
