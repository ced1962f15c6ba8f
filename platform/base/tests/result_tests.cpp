#include <vk/result.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <coroutine>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The least coroutine the co_ forms can leave: it runs to its end at once and keeps what it returned,
// so that the base layer tests its macros without a run time.
template <class T>
class Eager {
 public:
  struct promise_type {
    std::optional<T> value;
    Eager get_return_object() { return Eager(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(T v) { value.emplace(std::move(v)); }
    void unhandled_exception() { throw; }
  };
  Eager(Eager&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Eager& operator=(Eager&&) = delete;
  ~Eager() {
    if (handle_) handle_.destroy();
  }
  T get() { return std::move(*handle_.promise().value); }
  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  T await_resume() { return get(); }

 private:
  explicit Eager(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

vk::Result<int> number(bool ok) {
  if (!ok) return vk::error("no number");
  return 7;
}

vk::Result<void> step(bool ok, std::vector<std::string>& log) {
  if (!ok) return vk::error("step failed");
  log.push_back("step");
  return {};
}

// Both forms in a plain function whose result type differs from its steps'.
vk::Result<std::string> plain(bool first, bool second, std::vector<std::string>& log) {
  VK_TRY(step(first, log));
  VK_TRY_ASSIGN(const int n, number(second));
  log.push_back("got " + std::to_string(n));
  return std::to_string(n * 2);
}

Eager<vk::Result<int>> number_later(bool ok) { co_return number(ok); }

Eager<vk::Result<std::string>> coroutine(bool first, bool second, std::vector<std::string>& log) {
  VK_CO_TRY(step(first, log));
  VK_CO_TRY_ASSIGN(const int n, co_await number_later(second));
  log.push_back("got " + std::to_string(n));
  co_return std::to_string(n * 2);
}

TEST(Result, TryPassesTheFirstErrorUpAndStops) {
  const struct {
    bool first, second;
    const char* answer;  // the value, or the error text
    std::vector<std::string> log;
  } cases[] = {
      {true, true, "14", {"step", "got 7"}},
      {false, true, "step failed", {}},
      {true, false, "no number", {"step"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    auto r = plain(c.first, c.second, log);
    EXPECT_EQ(r ? *r : r.error(), c.answer);
    EXPECT_EQ(log, c.log);

    std::vector<std::string> co_log;
    auto co = coroutine(c.first, c.second, co_log).get();
    EXPECT_EQ(co ? *co : co.error(), c.answer);
    EXPECT_EQ(co_log, c.log);
  }
}

TEST(Result, TryAssignMovesTheValueOut) {
  const auto take = [](vk::Result<std::unique_ptr<int>> given) -> vk::Result<int> {
    VK_TRY_ASSIGN(auto owned, std::move(given));
    VK_TRY_ASSIGN(auto again, vk::Result<std::unique_ptr<int>>(std::move(owned)));  // a second one in one scope
    return *again;
  };
  EXPECT_EQ(take(std::make_unique<int>(5)).value(), 5);
  EXPECT_EQ(take(vk::error("gone")).error(), "gone");
}

// A caller branches on the kind, so each of the four forms passes it up with its code.
TEST(Result, TryKeepsTheKindAndCode) {
  using vk::ErrorKind;
  const vk::Error errors[] = {vk::error("bad"), vk::cancelled("asked to stop"), vk::stopped("another failed"),
                              vk::timed_out("no answer in 5 s"), vk::os_error(28, "No space left on device"),
                              vk::hresult_error(static_cast<long>(0x80070005), "Access is denied.")};
  for (const vk::Error& e : errors) {
    const auto fail_void = [&]() -> vk::Result<void> { return e; };
    const auto fail_int = [&]() -> vk::Result<int> { return e; };
    const auto plain_try = [&]() -> vk::Result<std::string> {
      VK_TRY(fail_void());
      return std::string("unreached");
    };
    const auto plain_assign = [&]() -> vk::Result<void> {
      VK_TRY_ASSIGN(int n, fail_int());
      (void)n;
      return {};
    };
    const auto co_try = [&]() -> Eager<vk::Result<int>> {
      VK_CO_TRY(fail_void());
      co_return 1;
    };
    const auto co_assign = [&]() -> Eager<vk::Result<std::string>> {
      VK_CO_TRY_ASSIGN(int n, fail_int());
      co_return std::to_string(n);
    };
    const vk::Error passed[] = {plain_try().failure(), plain_assign().failure(),
                                co_try().get().failure(),
                                co_assign().get().failure()};
    for (const vk::Error& p : passed) {
      EXPECT_EQ(p.message, e.message);
      EXPECT_EQ(p.kind, e.kind) << e.message;
      EXPECT_EQ(p.code, e.code) << e.message;
      EXPECT_EQ(p.domain, e.domain) << e.message;
    }
  }
  EXPECT_EQ(vk::Result<void>(vk::error("x")).error_kind(), ErrorKind::other);
  EXPECT_EQ(vk::Result<int>(vk::os_error(5, "denied")).failure().code, 5);
}

// Callers print these texts as strerror gave them before; the code beside it is the errno value.
TEST(Result, ErrnoErrorKeepsTheCLibraryText) {
  for (int err : {ENOENT, EACCES, ENOSPC, EEXIST, 0, 100000}) {
    const vk::Error bare = vk::errno_error(err);
    EXPECT_EQ(bare.message, std::strerror(err)) << err;
    EXPECT_EQ(bare.kind, vk::ErrorKind::os);
    EXPECT_EQ(bare.code, err);
    EXPECT_EQ(bare.domain, vk::ErrorDomain::errno_value);
    EXPECT_EQ(vk::errno_error(err, "cannot lock x").message, std::string("cannot lock x: ") + std::strerror(err));
  }
}

// A code is read by its domain: the same number is a different error as errno, a Windows code, an
// HRESULT or an NTSTATUS; an error passed on with a prefix keeps kind, code and domain.
TEST(Result, ErrorsNameTheirCodesDomainAndKeepItWhenPrefixed) {
  using vk::ErrorDomain;
  struct Case {
    vk::Error e;
    int code;
    ErrorDomain domain;
  };
  const Case cases[] = {
      {vk::error("bad"), 0, ErrorDomain::none},
      {vk::cancelled("asked to stop"), 0, ErrorDomain::none},
      {vk::os_error(5, "Input/output error"), 5, ErrorDomain::errno_value},
      {vk::errno_error(ENOSPC, "cannot write"), ENOSPC, ErrorDomain::errno_value},
      {vk::windows_error(5, "Access is denied."), 5, ErrorDomain::windows},
      {vk::hresult_error(static_cast<long>(0x80070005), "Access is denied."), static_cast<int>(0x80070005),
       ErrorDomain::hresult},
      {vk::ntstatus_error(static_cast<long>(0xC0000022), "denied"), static_cast<int>(0xC0000022),
       ErrorDomain::ntstatus},
      {vk::os_error(ErrorDomain::windows, 32, "in use"), 32, ErrorDomain::windows},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.code, c.code) << c.e.message;
    EXPECT_EQ(c.e.domain, c.domain) << c.e.message;
    EXPECT_EQ(c.e.kind == vk::ErrorKind::os, c.domain != ErrorDomain::none) << c.e.message;
    const vk::Error passed = vk::prefixed("cannot save x: ", vk::Result<int>(c.e).failure());
    EXPECT_EQ(passed.message, "cannot save x: " + c.e.message);
    EXPECT_EQ(passed.kind, c.e.kind) << c.e.message;
    EXPECT_EQ(passed.code, c.code) << c.e.message;
    EXPECT_EQ(passed.domain, c.domain) << c.e.message;
  }
}

}  // namespace
