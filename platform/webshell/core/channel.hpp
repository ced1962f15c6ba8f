// The command channel: checks a page call and serves it or hands it to the program.
// Order: call key, foreign web view, access check, then module commands or the invoke handler.
#pragma once

#include "modules.hpp"

#include <webshell/app.hpp>
#include <webshell/serial_worker.hpp>

#include <algorithm>

namespace webshell {

class CommandChannel {
 public:
  // `queued_bound`: the bytes of calls waiting for each worker.
  explicit CommandChannel(App& app, std::size_t queued_bound = kMaxQueuedCallBytes);

  // Main thread. Answers through `responder`, at once for refusals and module commands.
  void handle(Call call, Responder responder);
  // Main thread: what handle() would refuse the call for by its head alone (key, sender, command),
  // before its arguments are read; nullopt when it may go on.
  std::optional<std::string> early_refusal(const Call& head) const;

  // Main thread: `page` went; its calls waiting for a worker are dropped unanswered.
  void page_gone(const PageLife* page);

  // The module commands the channel serves itself: events, the opener's URLs, the updater plug-in's.
  static void add_commands(std::vector<ModuleCommand>& out);

 private:
  std::optional<std::string> refusal(const Call& call, bool args_read, std::optional<AccessGrant>& grant) const;
  void serve_module(const Call& call, const Responder& responder);
  // Whether the app carries what a command needs.
  bool carried(Needs needs) const;
  template <class P>
  bool has_plugin() const {
    const auto& plugins = app_.parts_.plugins;
    return std::any_of(plugins.begin(), plugins.end(), [](const Plugin& p) { return std::holds_alternative<P>(p); });
  }

  App& app_;
  // Last: their jobs end before anything else goes. Each page's calls take turns with other pages'.
  SerialWorker dialogs_;
  SerialWorker images_;
};

std::string not_found_text(const std::string& command);
std::string not_allowed_text(const std::string& command);

}  // namespace webshell
