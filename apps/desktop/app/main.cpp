// The desktop program's entry point.
#include <lib/run.hpp>

#include <webshell/headless.hpp>

int main() {
  // The in-memory backend stands in until the GTK backend is built.
  return vorkel::lib::run({webshell::headless::backend(), nullptr, nullptr, nullptr});
}
