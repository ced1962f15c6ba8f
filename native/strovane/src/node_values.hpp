// Reading JavaScript arguments and keeping exceptions out of Node-API, shared by the receiver
// and producer modules. JavaScript thread only.
#pragma once

#define NAPI_VERSION 8
#include <node_api.h>

#include <cmath>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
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

// The name of a Node-API status, for failure texts.
inline const char* status_name(napi_status status) {
  static const char* const names[] = {
      "napi_ok", "napi_invalid_arg", "napi_object_expected", "napi_string_expected", "napi_name_expected",
      "napi_function_expected", "napi_number_expected", "napi_boolean_expected", "napi_array_expected",
      "napi_generic_failure", "napi_pending_exception", "napi_cancelled", "napi_escape_called_twice",
      "napi_handle_scope_mismatch", "napi_callback_scope_mismatch", "napi_queue_full", "napi_closing",
      "napi_bigint_expected", "napi_date_expected", "napi_arraybuffer_expected", "napi_detachable_arraybuffer_expected",
      "napi_would_deadlock"};
  auto index = static_cast<size_t>(status);
  return index < sizeof names / sizeof names[0] ? names[index] : "napi_status unknown";
}

// "<what>: <status name>".
inline std::string failure_text(const char* what, napi_status status) {
  return std::string(what) + ": " + status_name(status);
}

// A failure with no call, promise or connection left to carry it (a release or clean-up on the way
// out): one line on standard error, so that it is never silent. Any thread.
inline void report_unowned(const std::string& text) noexcept {
  std::fprintf(stderr, "strovane: %s\n", text.c_str());
}

// A call on the way out whose failure nobody is left to hear of: reported as above.
inline void unowned(napi_status status, const char* what) noexcept {
  if (status != napi_ok) dropping([&] { report_unowned(failure_text(what, status)); });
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

// Settles a promise with undefined, or rejects it with an Error of `text`; the status of the first
// call that failed. JavaScript thread.
inline napi_status resolve_undefined(napi_env env, napi_deferred deferred) {
  napi_value undefined;
  napi_status status = napi_get_undefined(env, &undefined);
  return status != napi_ok ? status : napi_resolve_deferred(env, deferred, undefined);
}
inline napi_status reject_with(napi_env env, napi_deferred deferred, const std::string& text) {
  napi_value message, error;
  napi_status status = napi_create_string_utf8(env, text.data(), text.size(), &message);
  if (status == napi_ok) status = napi_create_error(env, nullptr, message, &error);
  return status != napi_ok ? status : napi_reject_deferred(env, deferred, error);
}

// Fills a new object. The first refused call leaves `ok` false (a JavaScript exception may be
// pending) and skips the rest.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(napi_env e) : env(e) {
    status = napi_create_object(env, &object);
    ok = status == napi_ok;
  }

  ObjectBuilder& number(const char* key, double value) {
    napi_value v = nullptr;
    return set(key, ok && made(napi_create_double(env, value, &v)), v);
  }
  ObjectBuilder& string(const char* key, std::string_view value) {
    napi_value v = nullptr;
    return set(key, ok && made(napi_create_string_utf8(env, value.data(), value.size(), &v)), v);
  }
  ObjectBuilder& boolean(const char* key, bool value) {
    napi_value v = nullptr;
    return set(key, ok && made(napi_get_boolean(env, value, &v)), v);
  }
  ObjectBuilder& null(const char* key) {
    napi_value v = nullptr;
    return set(key, ok && made(napi_get_null(env, &v)), v);
  }
  ObjectBuilder& value(const char* key, napi_value v) { return set(key, ok && v != nullptr, v); }

  napi_env env;
  napi_value object = nullptr;
  bool ok = false;
  napi_status status = napi_ok;  // of the first refused call

 private:
  ObjectBuilder& set(const char* key, bool made, napi_value v) {
    if (!ok) return *this;
    if (!made) {
      ok = false;
      if (status == napi_ok) status = napi_generic_failure;
      return *this;
    }
    status = napi_set_named_property(env, object, key, v);
    ok = status == napi_ok;
    return *this;
  }
  // Keeps the status of a value's own making.
  bool made(napi_status s) {
    if (s != napi_ok) status = s;
    return s == napi_ok;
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
