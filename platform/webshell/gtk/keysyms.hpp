// The X key symbol of a shortcut's key name (X key symbols are also GDK key values); NoSymbol when
// the name is none. Shared by the global shortcuts and the accelerators shown in menus.
#pragma once

#include <X11/X.h>

#include <string>

namespace webshell::gtk {

KeySym keysym_for(const std::string& key);

}  // namespace webshell::gtk
