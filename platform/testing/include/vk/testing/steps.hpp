// Small steps of tests that wait for the world: polling a condition, reading the environment,
// running a shell command.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace vk::testing {

// Polls `done` every `poll` until it holds or `limit` has passed; answers whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// The environment variable `name`, or `fallback` when it is not set.
std::string env_or(const char* name, const char* fallback = "");

// Runs a command line through the shell (test-controlled words only) and answers its standard
// output without the last line end.
std::string sh(const std::string& command);

}  // namespace vk::testing
