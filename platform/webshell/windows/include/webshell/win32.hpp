// The Win32 backend of the shell: windows, tray, menus, dialogs and single instance on the system's
// own calls, with web views from the engine it is given.
#pragma once

#include <webshell/app.hpp>

#include <memory>

namespace webshell::windows {

class WebEngine;

// Makes the process per-monitor DPI aware (v2) and starts COM on the calling thread, which becomes
// the main thread. The engine hosts every web view.
std::shared_ptr<Backend> backend_with(std::shared_ptr<WebEngine> engine);

}  // namespace webshell::windows
