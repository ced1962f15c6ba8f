// What end-to-end hosts reach of the GTK backend beyond the shell's interface: the page-message
// reader, to hold it as a pause point, and the main loop's wait. `app` is an app of this backend.
#pragma once

#include <webshell/app.hpp>

#include <vk/result.hpp>

#include <cstddef>
#include <functional>

namespace webshell::gtk::testing {

// Queues `job` on the page-message reader, behind the messages already taken; or on the reader of the
// messages that come as request bodies.
void post_to_message_reader(App& app, std::function<void()> job, bool bodies = false);

// The bytes of page messages the main thread has held whole so far.
std::size_t page_bytes_held_on_main(App& app);

// Runs `fn` on the main thread and waits for it; what `fn` throws is rethrown here.
vk::Result<void> run_and_wait(App& app, const std::function<void()>& fn);

}  // namespace webshell::gtk::testing
