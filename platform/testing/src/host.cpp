/*
 * Exchanges JSON messages one per line: say writes each to standard output, and serve_stdin hands
 * each object read from standard input to a callback on a detached thread.
 */
#include <vk/testing/host.hpp>

#include <vk/thread_annotations.hpp>

#include <iostream>
#include <string>
#include <thread>

namespace vk::testing {

void say(const nlohmann::json& message) {
  static vk::Mutex mu;  // one message per line
  vk::MutexLock lock(mu);
  std::cout << message.dump() << std::endl;
}

void serve_stdin(std::function<void(const nlohmann::json&)> act) {
  std::thread([act = std::move(act)] {
    std::string line;
    while (std::getline(std::cin, line)) {
      // Parsing without exceptions turns a malformed line into a discarded value, which is skipped
      // with non-object JSON.
      auto request = nlohmann::json::parse(line, nullptr, false);
      if (request.is_object()) act(request);
    }
  }).detach();
}

}  // namespace vk::testing
