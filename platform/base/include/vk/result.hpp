// Result<T>: a value or the system's own error text. Errors cross module edges as values.
//
// A failure passes up with one line; the enclosing function's own Result type may differ:
//   VK_TRY_ASSIGN(auto menu, build_menu(texts));   // the value, or return the error
//   VK_TRY(create_folder(file));                   // a Result<void>, or a value not needed
//   VK_CO_TRY_ASSIGN(auto info, co_await fetch(state));  // the same in a coroutine (co_return)
//   VK_CO_TRY(co_await save(file, snapshot));
// A step that must undo something first checks the result itself, then hands it to VK_TRY.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vk {

struct Error {
  std::string message;
};

inline Error error(std::string message) { return Error{std::move(message)}; }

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

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e.message)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_; }

 private:
  std::string err_;
  bool failed_ = false;
};

}  // namespace vk

// The forms behind the four macros; `ret` is return or co_return. VK_TRY_ASSIGN declares a hidden
// local in the enclosing scope, so it stands as a statement of its own (not as an unbraced if body).
#define VK_RESULT_CONCAT_(a, b) a##b
#define VK_RESULT_NAME_(n) VK_RESULT_CONCAT_(vk_result_, n)
#define VK_TRY_(ret, ...)                                            \
  do {                                                               \
    if (auto&& vk_result_ = (__VA_ARGS__); !vk_result_.ok()) {       \
      ret ::vk::Error{vk_result_.error()};                           \
    }                                                                \
  } while (false)
#define VK_TRY_ASSIGN_(ret, tmp, decl, ...)                          \
  auto tmp = (__VA_ARGS__);                                          \
  if (!tmp.ok()) ret ::vk::Error{tmp.error()};                       \
  decl = std::move(tmp).value()

#define VK_TRY(...) VK_TRY_(return, __VA_ARGS__)
#define VK_CO_TRY(...) VK_TRY_(co_return, __VA_ARGS__)
#define VK_TRY_ASSIGN(decl, ...) VK_TRY_ASSIGN_(return, VK_RESULT_NAME_(__COUNTER__), decl, __VA_ARGS__)
#define VK_CO_TRY_ASSIGN(decl, ...) VK_TRY_ASSIGN_(co_return, VK_RESULT_NAME_(__COUNTER__), decl, __VA_ARGS__)
