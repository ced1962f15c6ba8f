#include <vk/result.hpp>
#include <vk/runtime.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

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

vk::runtime::Task<vk::Result<int>> number_later(bool ok) { co_return number(ok); }

vk::runtime::Task<vk::Result<std::string>> coroutine(bool first, bool second, std::vector<std::string>& log) {
  VK_CO_TRY(step(first, log));
  VK_CO_TRY_ASSIGN(const int n, co_await number_later(second));
  log.push_back("got " + std::to_string(n));
  co_return std::to_string(n * 2);
}

TEST(Result, TryPassesTheFirstErrorUpAndStops) {
  if (!vk::runtime::started()) vk::runtime::start({2, 2});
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
    auto co = vk::runtime::block_on(coroutine(c.first, c.second, co_log));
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

}  // namespace
