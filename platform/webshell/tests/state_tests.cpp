/*
 * Checks StateRegistry's per-type values: a value is found by its type, and try_get gives null for
 * an absent type while get stops the program. A second value of one type stops the program on the
 * Builder, but once the app is built it is refused with false and the first value stays.
 */
#include <webshell/headless.hpp>

#include <gtest/gtest.h>

namespace {

struct Counter {
  int value = 0;
};
struct Other {};

TEST(StateRegistry, GetAndTryGetByType) {
  webshell::StateRegistry reg;
  EXPECT_EQ(reg.try_get<Counter>(), nullptr);
  auto c = std::make_shared<Counter>();
  EXPECT_TRUE(reg.manage(c));
  EXPECT_EQ(reg.get<Counter>(), c);
  EXPECT_EQ(reg.try_get<Other>(), nullptr);
}

TEST(StateRegistryDeathTest, TwiceBeforeBuildStopsTheProgram) {
  webshell::Builder builder(webshell::headless::backend());
  builder.manage(std::make_shared<Counter>());
  // EXPECT_DEATH runs the call in a child process and matches "already managed" against what it
  // wrote to stderr.
  EXPECT_DEATH(builder.manage(std::make_shared<Counter>()), "already managed");
}

TEST(StateRegistryDeathTest, MissingStateIsAProgrammingError) {
  webshell::StateRegistry reg;
  EXPECT_DEATH(reg.get<Counter>(), "not managed");
}

TEST(StateRegistry, AfterBuildASecondValueIsIgnored) {
  auto first = std::make_shared<Counter>();
  first->value = 1;
  webshell::Builder builder(webshell::headless::backend());
  builder.manage(first);
  // Built from an empty Context.
  auto app = builder.build({});
  ASSERT_TRUE(app.ok());
  auto second = std::make_shared<Counter>();
  EXPECT_FALSE((*app)->manage(second));
  EXPECT_EQ((*app)->state<Counter>()->value, 1);
  // A new type may still join after the build (the setup hook does so).
  EXPECT_TRUE((*app)->manage(std::make_shared<Other>()));
  EXPECT_NE((*app)->try_state<Other>(), nullptr);
}

}  // namespace
