// The desktop program's entry point: the shell on its GTK backend, or on Windows on its Win32
// backend with web views on WebView2.
#include <lib/run.hpp>

#ifdef _WIN32
#include "windows/no_runtime.hpp"

#include <webshell/webview2.hpp>
#include <webshell/win32.hpp>

int main() {
  // Without the engine nothing else starts: no sidecar, no lock, no window.
  if (auto runtime = webshell::webview2::runtime_version(); !runtime) return vorkel::app::no_runtime(runtime.error());
  return vorkel::lib::run({webshell::windows::backend_with(webshell::webview2::make_engine()), nullptr, nullptr, nullptr});
}
#else
#include <webshell/gtk.hpp>

int main() { return vorkel::lib::run({webshell::gtk::backend(), nullptr, nullptr, nullptr}); }
#endif
