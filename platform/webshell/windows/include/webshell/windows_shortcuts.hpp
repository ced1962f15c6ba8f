// Global shortcuts on Windows: the system's hot keys, registered on a message-only window that a
// thread of its own serves. A press is reported once however long the keys are held; the system
// reports no releases. Thread-safe.
#pragma once

#include <webshell/plugins.hpp>

#include <functional>
#include <memory>

namespace webshell::windows {

// Hands a handler call to the thread that runs handlers (the program's main thread); must not block.
using Post = std::function<void(std::function<void()>)>;

std::unique_ptr<GlobalShortcuts> make_global_shortcuts(Post post);

}  // namespace webshell::windows
