// The webview application shell, as the program uses it.
#pragma once

#include <webshell/app.hpp>
#include <webshell/ipc.hpp>
#include <webshell/plugins.hpp>
#include <webshell/state.hpp>
#include <webshell/types.hpp>
#include <webshell/window.hpp>
