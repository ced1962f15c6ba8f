// Reading JavaScript arguments and keeping exceptions out of Node-API, shared by the receiver
// and producer modules. JavaScript thread only.
#pragma once

#define NAPI_VERSION 8
#include <node_api.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "dropping.hpp"  // for call-backs Node.js makes without a caller to report to

namespace zyr_strovane {

// A JavaScript number that is finite, integral and within [min, max] (compared as doubles).
inline bool read_integer(napi_env env, napi_value value, double min, double max, uint64_t& out) {
  napi_valuetype type;
  double number = 0;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_number ||
      napi_get_value_double(env, value, &number) != napi_ok || !std::isfinite(number) ||
      std::floor(number) != number || number < min || number > max) {
    return false;
  }
  out = static_cast<uint64_t>(number);
  return true;
}

// 1 .. 2^53 - 1.
inline bool read_safe_integer(napi_env env, napi_value value, uint64_t& out) {
  return read_integer(env, value, 1, 9007199254740991.0, out);
}

// The data of an external carrying `tag`; null for anything else.
template <typename T>
T* tagged_external(napi_env env, napi_value value, const napi_type_tag& tag) {
  napi_valuetype type;
  bool tagged = false;
  void* data = nullptr;
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_external ||
      napi_check_object_type_tag(env, value, &tag, &tagged) != napi_ok || !tagged ||
      napi_get_value_external(env, value, &data) != napi_ok) {
    return nullptr;
  }
  return static_cast<T*>(data);
}

// The arguments of a call: the first N as given (missing ones are undefined) and how many came.
template <size_t N>
struct Arguments {
  size_t count = N;
  napi_value values[N] = {};
  napi_value operator[](size_t index) const { return values[index]; }
};

// Opens a callback that takes `min` to `max` arguments. Any other count throws `text`, which
// `guarded_method` raises as the callback's error.
template <size_t N>
Arguments<N> open_call(napi_env env, napi_callback_info info, const char* text, size_t min = N, size_t max = N) {
  Arguments<N> args;
  if (napi_get_cb_info(env, info, &args.count, args.values, nullptr, nullptr) != napi_ok || args.count < min ||
      args.count > max) {
    throw std::invalid_argument(text);
  }
  return args;
}

// Runs the body of a Node-API callback; an exception becomes a pending JavaScript Error (of
// `type` TypeError when asked) instead of unwinding into Node.js.
template <typename Body>
napi_value guarded(napi_env env, Body&& body, bool type_error = false) noexcept {
  auto raise = [&](const char* text) {
    if (type_error) {
      napi_throw_type_error(env, nullptr, text);
    } else {
      napi_throw_error(env, nullptr, text);
    }
  };
  try {
    return body();
  } catch (const std::exception& e) {
    raise(e.what());
  } catch (...) {
    raise("Native add-on failed");
  }
  return nullptr;
}

// A method whose exceptions become JavaScript errors (TypeErrors when `type_error`).
template <napi_value (*method)(napi_env, napi_callback_info), bool type_error = false>
napi_value guarded_method(napi_env env, napi_callback_info info) noexcept {
  return guarded(env, [&] { return method(env, info); }, type_error);
}

}  // namespace zyr_strovane
