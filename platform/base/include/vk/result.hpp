// Result<T>: a value or an error: the system's own text, and a kind that code may branch on (never
// on the text). Errors cross module edges as values.
//
// A failure passes up with one line; the enclosing function's own Result type may differ:
//   VK_TRY_ASSIGN(auto menu, build_menu(texts));   // the value, or return the error
//   VK_TRY(create_folder(file));                   // a Result<void>, or a value not needed
//   VK_CO_TRY_ASSIGN(auto info, co_await fetch(state));  // the same in a coroutine (co_return)
//   VK_CO_TRY(co_await save(file, snapshot));
// A step that must undo something first checks the result itself, then hands it to VK_TRY.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace vk {

// What went wrong, as far as a caller acts on it.
enum class ErrorKind {
  other,      // a failure the text describes
  cancelled,  // the caller, or the user through it, asked to stop
  stopped,    // given up because other work failed or the owner shuts down
  timed_out,  // a deadline passed
  os,         // the operating system refused; `code` holds its error number, `domain` says whose
};

// Whose numbers an error's `code` is.
enum class ErrorDomain {
  none,         // no code
  errno_value,  // the C library's errno
  windows,      // GetLastError's
  hresult,      // a COM HRESULT
  ntstatus,     // a Windows kernel NTSTATUS
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;
  int code = 0;  // the system's error code for ErrorKind::os, in `domain`
  ErrorDomain domain = ErrorDomain::none;
};

inline Error error(std::string message) { return Error{std::move(message)}; }
inline Error cancelled(std::string message) { return Error{std::move(message), ErrorKind::cancelled}; }
inline Error stopped(std::string message) { return Error{std::move(message), ErrorKind::stopped}; }
inline Error timed_out(std::string message) { return Error{std::move(message), ErrorKind::timed_out}; }
inline Error os_error(ErrorDomain domain, int code, std::string message) {
  return Error{std::move(message), ErrorKind::os, code, domain};
}
// An errno value, a GetLastError code, an HRESULT, an NTSTATUS as an OS error with `message`.
inline Error os_error(int err, std::string message) { return os_error(ErrorDomain::errno_value, err, std::move(message)); }
inline Error windows_error(unsigned long code, std::string message) {
  return os_error(ErrorDomain::windows, static_cast<int>(code), std::move(message));
}
inline Error hresult_error(long hr, std::string message) {
  return os_error(ErrorDomain::hresult, static_cast<int>(hr), std::move(message));
}
inline Error ntstatus_error(long status, std::string message) {
  return os_error(ErrorDomain::ntstatus, static_cast<int>(status), std::move(message));
}

// `e` with `prefix` before its text, its kind and code kept.
inline Error prefixed(std::string_view prefix, Error e) {
  e.message.insert(0, prefix);
  return e;
}

// An errno value as an OS error: the C library's text for it (strerror's), after `context` and ": "
// when there is one.
inline Error errno_error(int err, std::string_view context = {}) {
  std::string text = std::generic_category().message(err);
  return os_error(err, context.empty() ? std::move(text) : std::string(context) + ": " + text);
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}       // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  const Error& failure() const { return std::get<1>(v_); }
  ErrorKind error_kind() const { return failure().kind; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_.message; }
  const Error& failure() const { return err_; }
  ErrorKind error_kind() const { return err_.kind; }

 private:
  Error err_;
  bool failed_ = false;
};

namespace detail {
// The error a failed result passes up: kind and code kept where the result carries them.
template <class R>
Error passed_error(const R& r) {
  if constexpr (requires { r.failure(); }) {
    return r.failure();
  } else {
    return Error{r.error()};
  }
}
}  // namespace detail

}  // namespace vk

// The forms behind the four macros; `ret` is return or co_return. VK_TRY_ASSIGN declares a hidden
// local in the enclosing scope, so it stands as a statement of its own (not as an unbraced if body).
#define VK_RESULT_CONCAT_(a, b) a##b
#define VK_RESULT_NAME_(n) VK_RESULT_CONCAT_(vk_result_, n)
#define VK_TRY_(ret, ...)                                            \
  do {                                                               \
    if (auto&& vk_result_ = (__VA_ARGS__); !vk_result_.ok()) {       \
      ret ::vk::detail::passed_error(vk_result_);                    \
    }                                                                \
  } while (false)
#define VK_TRY_ASSIGN_(ret, tmp, decl, ...)                          \
  auto tmp = (__VA_ARGS__);                                          \
  if (!tmp.ok()) ret ::vk::detail::passed_error(tmp);                \
  decl = std::move(tmp).value()

#define VK_TRY(...) VK_TRY_(return, __VA_ARGS__)
#define VK_CO_TRY(...) VK_TRY_(co_return, __VA_ARGS__)
#define VK_TRY_ASSIGN(decl, ...) VK_TRY_ASSIGN_(return, VK_RESULT_NAME_(__COUNTER__), decl, __VA_ARGS__)
#define VK_CO_TRY_ASSIGN(decl, ...) VK_TRY_ASSIGN_(co_return, VK_RESULT_NAME_(__COUNTER__), decl, __VA_ARGS__)
