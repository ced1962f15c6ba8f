// The command dispatcher: the program's single entry for page calls.
//
// invoke_handler matches the name against the 47 commands on the main thread and hands the call to a
// detached task, which decodes the arguments, runs the body and answers. Bodies come from a table that
// the modules fill (wiring.cpp); a command without a body answers not_built_text.
#pragma once

#include "args.hpp"

#include <vk/reply.hpp>
#include <vk/result.hpp>
#include <vk/runtime.hpp>
#include <webshell/app.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vorkel::lib {

// What a body answers: a JSON value, or the error text.
using BodyResult = vk::runtime::Task<vk::Result<vk::json::Reply>>;

// A command body: the decoded arguments in, the result out; the dispatcher writes the JSON. Bodies
// fetch their states from the app's registry. Runs on a worker of the run time.
using Body = std::function<BodyResult(webshell::AppHandle app, Args args)>;

class CommandBodies {
 public:
  // `name` must be one of the 47 commands (std::logic_error otherwise).
  void set(std::string_view name, Body body);
  const Body* find(std::string_view name) const;

 private:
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
