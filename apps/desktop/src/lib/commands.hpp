// The command dispatcher: the program's single entry for page calls.
//
// invoke_handler matches the name against the program's 47 commands (program_commands.hpp) on the
// main thread and hands the call to a detached task, which decodes the arguments, runs the body and
// answers. A command without a body answers not_built_text.
#pragma once

#include "declaration.hpp"

#include <vk/runtime.hpp>
#include <webshell/app.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorkel::lib {

// The bodies the dispatcher runs, by command name.
class CommandBodies {
 public:
  // `name` must be one of the 47 commands (std::logic_error otherwise).
  void set(std::string_view name, Body body);
  // The same for a typed body, whose parameters must be the command's in kind and order
  // (std::logic_error otherwise).
  template <TypedBody F>
  void set(std::string_view name, F body) {
    set_typed(name, params_of<F>(), erase_body(std::move(body)));
  }
  const Body* find(std::string_view name) const;

 private:
  void set_typed(std::string_view name, const std::vector<Param>& params, Body body);
  std::map<std::string, Body, std::less<>> bodies_;
};

std::string not_built_text(std::string_view command);

// The app the dispatcher hands to bodies. Set once after the build, before the run loop starts.
class AppSlot {
 public:
  void set(const webshell::AppHandle& app);
  webshell::AppHandle get() const;

 private:
  mutable std::mutex mu_;
  std::weak_ptr<webshell::App> app_;
};

// Decodes, runs the body and answers the call once. A task of the run time.
vk::runtime::Task<void> run_command(std::shared_ptr<const CommandBodies> bodies, webshell::AppHandle app,
                                    const CommandEntry& entry, webshell::Invocation call);

// Main thread; never blocks: answers false for a name that is not a command, else starts the task.
webshell::InvokeHandler invoke_handler(std::shared_ptr<const CommandBodies> bodies, std::shared_ptr<AppSlot> app);

}  // namespace vorkel::lib
