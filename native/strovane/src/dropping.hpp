// Running code where no exception may escape and no one is left to report it to.
#pragma once

#include <exception>

#include <vk/result.hpp>

namespace zyr_strovane {

// Runs `body`; an exception it throws is dropped.
template <typename Body>
void dropping(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

// Runs a step of a worker's loop; an exception from below it (out of memory) becomes its failure,
// so that the loop still reaches its clean-up.
template <typename Step>
vk::Result<void> contained(Step&& step) noexcept {
  try {
    return step();
  } catch (const std::exception& e) {
    return vk::error(e.what());
  } catch (...) {
    return vk::error("Native add-on failed");
  }
}

}  // namespace zyr_strovane
