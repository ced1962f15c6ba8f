// The desktop program's entry point: the shell on its GTK backend.
#include <lib/run.hpp>

#include <webshell/gtk.hpp>

int main() { return vorkel::lib::run({webshell::gtk::backend(), nullptr, nullptr, nullptr}); }
