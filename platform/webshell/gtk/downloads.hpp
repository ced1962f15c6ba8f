// Downloads started in any web view (the program's own, guests, the account page): the program's
// hook says where each goes; without an answer it is cancelled, never saved where WebKit would put it.
#pragma once

#include <webkit2/webkit2.h>

namespace webshell::gtk {

class GtkApp;

// Main thread: routes the downloads of `context` through the app's download hook.
void take_downloads(WebKitWebContext* context, GtkApp& app);

}  // namespace webshell::gtk
