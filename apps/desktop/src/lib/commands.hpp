// The command dispatcher: the program's single entry for page calls.
//
// invoke_handler matches the name against a command table (the program's is program_commands()) on
// the main thread and hands the call to a detached task, which decodes the arguments, runs the body
// and answers.
#pragma once

#include "declaration.hpp"

#include <vk/runtime.hpp>
#include <vk/thread_annotations.hpp>
#include <webshell/app.hpp>

#include <memory>
#include <span>

namespace vorkel::lib {

// The app the dispatcher hands to bodies. Set once after the build, before the run loop starts.
class AppSlot {
 public:
  void set(const webshell::AppHandle& app);
  webshell::AppHandle get() const;

 private:
  mutable vk::Mutex mu_;
  std::weak_ptr<webshell::App> app_ TS_GUARDED_BY(mu_);
};

// Decodes, runs the body and answers the call once. A task of the run time.
vk::runtime::Task<void> run_command(const Command& command, webshell::AppHandle app, webshell::Invocation call);

// Main thread; never blocks: answers false for a name that is not in `commands`, else starts the task.
// The table outlives the app and every call it starts.
webshell::InvokeHandler invoke_handler(std::span<const Command> commands, std::shared_ptr<AppSlot> app);

}  // namespace vorkel::lib
