// Requests to end the program from outside it end the program the way a quit does, without asking
// anyone: the sidecar gets its shutdown line, its process group (job object) is killed, and the
// program exits with code 0. A second request ends the program at once, still killing the sidecar's
// group first.
//
// On Linux the requests are SIGTERM, SIGINT and SIGHUP; the handler only writes the signal's number
// into a pipe and a thread of its own does the rest, so nothing unsafe runs in the handler and a busy
// main loop or run time cannot hold a second signal up. On Windows they are the console's control
// events (Ctrl+C, Ctrl+Break, the console closing, log-off, shut-down) and the end of the session
// (WM_ENDSESSION to a hidden top-level window on a thread of its own); where the system ends the
// process once the handler returns, the handler waits for the quit to end it.
#pragma once

#include <webshell/app.hpp>

#include <string_view>

namespace vorkel::lib {

// Main thread, at start-up; later calls do nothing. Until an app is given, a request ends the program
// at once with code 0: nothing runs yet that a quit would have to stop.
void install_quit_signals();
// The app whose quit the requests run from now on (before it runs: the sidecar starts inside run()).
void set_quit_signal_app(const webshell::AppHandle& app);

// For the platform's delivery: one request named `what` ("SIGTERM", "CTRL_C_EVENT", ...). The first
// starts the quit and returns; a later one does not return. Thread-safe.
void quit_requested(std::string_view what);

}  // namespace vorkel::lib
