/*
 * Tests of Child, which starts a program and exchanges lines with it: output reassembled into
 * lines whatever the write boundaries, expect picking one JSON message by op while keeping the
 * rest in order, input reaching the program, exit codes including death by signal and start
 * failure, and stopping while a descendant holds the output pipe open.
 */
#include <vk/testing/child.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vk::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(Child& child) {
  std::vector<std::string> out;
  while (auto line = child.read_line(10s)) out.push_back(*line);
  return out;
}

TEST(Child, OutputComesInLinesWhateverTheWritesAndTheLastLineNeedsNoEnd) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one write", "printf 'a\\nb\\n'", {"a", "b"}},
      {"split inside a line", "printf 'on'; sleep 0.1; printf 'e\\ntw'; sleep 0.1; printf 'o\\n'", {"one", "two"}},
      {"unterminated last line", "printf 'a\\nlast'", {"a", "last"}},
      {"empty lines kept", "printf '\\n\\nx\\n'", {"", "", "x"}},
      {"nothing", "true", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child({"sh", "-c", c.script});
    EXPECT_EQ(lines_of(child), c.lines);
    EXPECT_EQ(child.wait_exit(10s), 0);
  }
}

TEST(Child, ExpectTakesTheMatchingLineAndLeavesTheOthers) {
  Child child({"sh", "-c", R"(echo '{"op":"a"}'; echo 'not json'; echo '{"op":"b","n":1}'; echo '["op"]')"});
  auto b = child.expect("b", 10s);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["n"], 1);
  // No line has op c, so this waits out its 200 ms.
  EXPECT_FALSE(child.expect("c", 200ms));
  // Lines that expect passed over stay readable in order, other ops and non-object lines included.
  EXPECT_EQ(lines_of(child), (std::vector<std::string>{R"({"op":"a"})", "not json", R"(["op"])"}));
}

TEST(Child, WritesReachItsInput) {
  Child child({"cat"});
  ASSERT_TRUE(child.send({{"op", "x"}}));
  ASSERT_TRUE(child.write("raw\n"));
  EXPECT_EQ(child.read_line(10s), R"({"op":"x"})");
  EXPECT_EQ(child.read_line(10s), "raw");
}

TEST(Child, ExitCodesAndStartFailures) {
  Child three({"sh", "-c", "exit 3"}, {.pipes = false});
  EXPECT_EQ(three.wait_exit(10s), 3);
  Child killed({"sh", "-c", "kill -TERM $$"}, {.pipes = false});
  // A shell killed by a signal reports 128 plus the signal number, 143 for SIGTERM.
  EXPECT_EQ(killed.wait_exit(10s), 128 + SIGTERM);
  EXPECT_THROW(Child({"vk-testing-no-such-program"}), std::runtime_error);
}

// A descendant that keeps the output pipe open must not hold up stopping the child.
TEST(Child, StopsWhileADescendantHoldsItsOutput) {
  std::optional<std::string> holder;
  {
    // The background sleep inherits the output pipe and prints its pid, kept so it can be killed
    // afterwards.
    Child child({"sh", "-c", "sleep 300 & echo $!; wait"});
    holder = child.read_line(10s);
    ASSERT_TRUE(holder);
    child.stop();
    // A zero wait must already find the exit status, so stop has to return without waiting for the
    // pipe's end.
    EXPECT_EQ(child.wait_exit(0ms), 128 + SIGTERM);
  }
  ::kill(std::stoi(*holder), SIGKILL);
}

}  // namespace
}  // namespace vk::testing
