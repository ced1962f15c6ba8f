#include "../gtk_app.hpp"

#include <webshell/gtk_testing.hpp>

#include <utility>

namespace webshell::gtk::testing {

void post_to_message_reader(App& app, std::function<void()> job) {
  dynamic_cast<GtkApp&>(app).page_inbox().reader().post(std::move(job));
}

vk::Result<void> run_and_wait(App& app, const std::function<void()>& fn) {
  return dynamic_cast<GtkApp&>(app).run_and_wait(fn);
}

}  // namespace webshell::gtk::testing
