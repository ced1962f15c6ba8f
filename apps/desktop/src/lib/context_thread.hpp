// The thread the application context is built on: a stack of its own size and a name.
#pragma once

#include <vk/result.hpp>

#include <cstddef>
#include <functional>

namespace vorkel::lib {

inline constexpr std::size_t context_thread_stack = 8u * 1024 * 1024;

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it to end. Fails with the
// system's text when the thread cannot be created. `body` must not throw.
vk::Result<void> run_on_own_thread(std::size_t stack_bytes, const char* name, const std::function<void()>& body);

}  // namespace vorkel::lib
