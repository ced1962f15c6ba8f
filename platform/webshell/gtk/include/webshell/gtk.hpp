// The GTK 3 / WebKitGTK 4.1 backend of the shell (Linux, X11).
//
// The thread that builds the app becomes the main thread: it runs the GTK main loop in App::run().
// Every call from another thread is posted to that loop; queries wait for its answer. Building fails
// with a clear text when no display can be opened.
#pragma once

#include <webshell/app.hpp>

#include <memory>

namespace webshell::gtk {

std::shared_ptr<Backend> backend();

}  // namespace webshell::gtk
