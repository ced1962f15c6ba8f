/*
 * Each hook casts the App to GtkApp and forwards to that app's page inbox or main-loop wait.
 */
#include "../gtk_app.hpp"

#include <webshell/gtk_testing.hpp>

#include <utility>

namespace webshell::gtk::testing {

void post_to_message_reader(App& app, std::function<void()> job, bool bodies) {
  // A reference dynamic_cast throws std::bad_cast when app belongs to another backend.
  auto& inbox = dynamic_cast<GtkApp&>(app).page_inbox();
  (bodies ? inbox.body_reader() : inbox.reader()).post(std::move(job));
}

std::size_t page_bytes_held_on_main(App& app) { return dynamic_cast<GtkApp&>(app).page_inbox().bytes_held_on_main(); }

vk::Result<void> run_and_wait(App& app, const std::function<void()>& fn) {
  return dynamic_cast<GtkApp&>(app).run_and_wait(fn);
}

}  // namespace webshell::gtk::testing
