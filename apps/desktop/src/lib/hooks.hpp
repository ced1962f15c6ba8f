// The shell's run-event and window-event hooks: short routers from events to the modules that own
// the behaviour. Both run on the main thread.
#pragma once

#include <webshell/app.hpp>

namespace vorkel::lib {

// ExitRequested: blocks the main thread until the sidecar is shut down (never prevents the exit).
// Ready: remembers the app for main's page-load handler. Everything else nothing; relaunching after
// a requested restart is the shell's work at Exit.
void handle_run_event(const webshell::AppHandle& app, const webshell::RunEvent& event);

// main: focus gained clears exit_approved and refreshes the tray menu; focus lost and resizes
// refresh it; a close request is prevented and handed to the close policy. tray-menu: focus lost
// hides it after the grace time. Other windows and events: nothing.
void handle_window_event(const webshell::AppHandle& app, webshell::Window& window, webshell::WindowEvent& event);

// Page-load handler of `main` (set in its configuration, before the app exists): a new page drops a
// close prompt that was waiting for the old page's answer.
void on_main_page_load(const webshell::PageLoadEvent& event);

}  // namespace vorkel::lib
