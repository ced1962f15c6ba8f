// SIGTERM, SIGINT and SIGHUP end the program the way a quit does, without asking anyone: the
// sidecar gets its shutdown line, its process group is killed, and the program exits with code 0.
// A second signal ends the program at once, still killing the sidecar's group first.
//
// The signal handler only writes the signal's number into a pipe; a thread of its own reads it and
// does the rest, so nothing unsafe runs in the handler and a busy main loop or run time cannot
// hold a second signal up.
#pragma once

#include <webshell/app.hpp>

namespace vorkel::lib {

// Main thread, at start-up; later calls do nothing. Until an app is given, a signal ends the program
// at once with code 0: nothing runs yet that a quit would have to stop.
void install_quit_signals();
// The app whose quit the signals run from now on (before it runs: the sidecar starts inside run()).
void set_quit_signal_app(const webshell::AppHandle& app);

}  // namespace vorkel::lib
