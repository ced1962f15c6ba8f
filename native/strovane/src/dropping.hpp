// Running code where no exception may escape and no one is left to report it to.
#pragma once

namespace zyr_strovane {

// Runs `body`; an exception it throws is dropped.
template <typename Body>
void dropping(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace zyr_strovane
