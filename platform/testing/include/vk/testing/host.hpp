// The host side of the end-to-end line protocol: a program under test reads JSON objects, one a
// line, on its standard input and reports JSON lines on its standard output.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>

namespace vk::testing {

// Writes `message` as one line on standard output and flushes it. Any thread.
void say(const nlohmann::json& message);

// Starts a detached thread that hands every JSON object read from standard input to `act`, one at a
// time, until the input ends. Lines that are not JSON objects are skipped.
void serve_stdin(std::function<void(const nlohmann::json&)> act);

}  // namespace vk::testing
