// Caller code run where no exception may pass: inside a GLib callback, a hook or a posted closure.
#pragma once

#include <exception>
#include <string>

namespace webshell {

// The text of the exception being handled (call inside a catch block).
std::string current_exception_text();

void report_exception(const char* what, const std::string& text) noexcept;

// Runs `f`; an exception it throws is written to stderr as "<what> failed: <text>" and stops there.
// Answers whether `f` returned normally.
template <class F>
bool guarded(const char* what, F&& f) noexcept {
  try {
    f();
    return true;
  } catch (...) {
    report_exception(what, current_exception_text());
    return false;
  }
}

}  // namespace webshell
