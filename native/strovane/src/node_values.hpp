// Reading JavaScript arguments and keeping exceptions out of Node-API, shared by the receiver
// and producer modules. JavaScript thread only.
#pragma once

#define NAPI_VERSION 8
#include <node_api.h>

#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "dropping.hpp"  // for call-backs Node.js makes without a caller to report to

namespace zyr_strovane {

// A Node-API call in a method body failed: `guarded` raises the text as the method's error, unless
// the call left a JavaScript exception pending, which then stands.
class NodeCallFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline void check(napi_status status, const char* text) {
  if (status != napi_ok) throw NodeCallFailed(text);
}

// A call on the way out (a release, a finalizer) where no one is left to report to: it fails
// only on a handle we got wrong.
inline void expect_ok(napi_status status) {
  assert(status == napi_ok && "a Node-API handle was used after it was given back");
  static_cast<void>(status);
}

inline bool exception_pending(napi_env env) {
  bool pending = false;
  return napi_is_exception_pending(env, &pending) == napi_ok && pending;
}

// Drops a pending JavaScript exception that no caller will see.
inline void clear_pending(napi_env env) {
  napi_value ignored;
  if (exception_pending(env)) static_cast<void>(napi_get_and_clear_last_exception(env, &ignored));
}

// Fills a new object. The first refused call leaves `ok` false (a JavaScript exception may be
// pending) and skips the rest.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(napi_env e) : env(e) { ok = napi_create_object(env, &object) == napi_ok; }

  ObjectBuilder& number(const char* key, double value) {
    napi_value v = nullptr;
    return set(key, ok && napi_create_double(env, value, &v) == napi_ok, v);
  }
  ObjectBuilder& string(const char* key, std::string_view value) {
    napi_value v = nullptr;
    return set(key, ok && napi_create_string_utf8(env, value.data(), value.size(), &v) == napi_ok, v);
  }
  ObjectBuilder& boolean(const char* key, bool value) {
    napi_value v = nullptr;
    return set(key, ok && napi_get_boolean(env, value, &v) == napi_ok, v);
  }
  ObjectBuilder& null(const char* key) {
    napi_value v = nullptr;
    return set(key, ok && napi_get_null(env, &v) == napi_ok, v);
  }
  ObjectBuilder& value(const char* key, napi_value v) { return set(key, ok && v != nullptr, v); }

  napi_env env;
  napi_value object = nullptr;
  bool ok = false;

 private:
  ObjectBuilder& set(const char* key, bool made, napi_value v) {
    ok = made && napi_set_named_property(env, object, key, v) == napi_ok;
    return *this;
  }
};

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
  } catch (const NodeCallFailed& e) {
    if (!exception_pending(env)) raise(e.what());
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
