// The decoding of a command's JSON arguments.
//
// A command names its parameters (key and kind); decode_args turns a call's payload into checked
// values in the parameters' order, or into the one error text the page gets (the shell's
// call-argument texts). A body takes those values as typed parameters: ArgOf<T> names the kind a
// parameter of type T is decoded as, read_arg<T> hands the decoded value over. Pure functions;
// thread-safe.
#pragma once

#include <file_bridge/drag_source.hpp>
#include <vk/result.hpp>
#include <webshell/args.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vorkel::lib {

enum class ArgKind {
  Text,
  Bool,
  U32,
  OptionalText,
  Json,
  OptionalJson,
  Texts,
  Bounds,       // WebviewBounds
  SaveRequest,  // FileSaveRequest
  Enum,         // one of the parameter's variant names
  DragSource,   // file_bridge::DragSource, any JSON value read straight from its text
};

struct Param {
  std::string_view key;
  ArgKind kind;
  // Enum only: the names taken, in the order the mismatch text lists them.
  std::span<const std::string_view> variants = {};
};

struct CommandEntry {
  std::string_view name;
  std::vector<Param> params;
};

// Logical pixels of a child web view.
struct WebviewBounds {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WebviewBounds&) const = default;
};

struct FileSaveRequest {
  std::string url;
  std::string mode;
  std::optional<std::string> media_type;
  std::optional<std::string> name;
  bool operator==(const FileSaveRequest&) const = default;
};

// An Enum argument: the index of its name in the parameter's variants.
struct VariantIndex {
  std::size_t index = 0;
  bool operator==(const VariantIndex&) const = default;
};

// One decoded argument. Absent optional values are std::monostate.
using ArgValue = std::variant<std::monostate, std::string, bool, std::uint32_t, nlohmann::json,
                              std::vector<std::string>, WebviewBounds, FileSaveRequest, VariantIndex,
                              file_bridge::DragSource>;

// The decoded arguments of one call, in the order of the command's parameters.
using Args = std::vector<ArgValue>;

// Reads the command's parameters in order from the call's arguments; the first failure is the answer.
// Keys the command does not name are ignored.
vk::Result<Args> decode_args(const CommandEntry& command, const webshell::CallArgs& payload);

// ---- Typed parameters ----------------------------------------------------------------------------

// An enumeration a body takes says how it is written: a specialisation with `values`, an array of
// every value in the order the mismatch text lists them, and `std::string_view name(E)`.
template <class E>
struct EnumArg;

// The kind a body parameter of type T is decoded as; types without one cannot be parameters.
template <class T>
struct ArgOf;

namespace detail {
template <ArgKind K>
struct KindIs {
  static constexpr ArgKind kind = K;
};
}  // namespace detail

template <>
struct ArgOf<std::string> : detail::KindIs<ArgKind::Text> {};
template <>
struct ArgOf<bool> : detail::KindIs<ArgKind::Bool> {};
template <>
struct ArgOf<std::uint32_t> : detail::KindIs<ArgKind::U32> {};
template <>
struct ArgOf<std::optional<std::string>> : detail::KindIs<ArgKind::OptionalText> {};
template <>
struct ArgOf<nlohmann::json> : detail::KindIs<ArgKind::Json> {};
template <>
struct ArgOf<std::optional<nlohmann::json>> : detail::KindIs<ArgKind::OptionalJson> {};
template <>
struct ArgOf<std::vector<std::string>> : detail::KindIs<ArgKind::Texts> {};
template <>
struct ArgOf<WebviewBounds> : detail::KindIs<ArgKind::Bounds> {};
template <>
struct ArgOf<FileSaveRequest> : detail::KindIs<ArgKind::SaveRequest> {};
template <>
struct ArgOf<file_bridge::DragSource> : detail::KindIs<ArgKind::DragSource> {};

template <class E>
  requires std::is_enum_v<E> && requires { EnumArg<E>::values; }
struct ArgOf<E> : detail::KindIs<ArgKind::Enum> {
  // The names, built once from EnumArg<E>.
  static std::span<const std::string_view> variants() {
    static const auto names = [] {
      std::array<std::string_view, std::size(EnumArg<E>::values)> out{};
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = EnumArg<E>::name(EnumArg<E>::values[i]);
      return out;
    }();
    return names;
  }
};

template <class T>
concept ArgType = requires { ArgOf<T>::kind; };

// The parameter `key` of type T.
template <ArgType T>
Param param_of(std::string_view key) {
  if constexpr (ArgOf<T>::kind == ArgKind::Enum) {
    return {key, ArgKind::Enum, ArgOf<T>::variants()};
  } else {
    return {key, ArgOf<T>::kind};
  }
}

// The decoded value of a parameter of type T, moved out. The value has T's kind: decode_args made it
// for a parameter of that kind.
template <ArgType T>
T read_arg(ArgValue&& value) {
  if constexpr (ArgOf<T>::kind == ArgKind::Enum) {
    return EnumArg<T>::values[std::get<VariantIndex>(value).index];
  } else if constexpr (ArgOf<T>::kind == ArgKind::OptionalText || ArgOf<T>::kind == ArgKind::OptionalJson) {
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    return std::get<typename T::value_type>(std::move(value));
  } else {
    return std::get<T>(std::move(value));
  }
}

}  // namespace vorkel::lib
