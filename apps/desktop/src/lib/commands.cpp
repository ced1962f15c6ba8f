/*
 * Runs page calls against a command table. The handler from invoke_handler looks up the called
 * name and, on a match, spawns run_command with the app taken from the shared AppSlot. That task
 * decodes the arguments, awaits the body, then resolves the responder with the reply's JSON text
 * or rejects it with the error text.
 */
#include "commands.hpp"

#include <exception>
#include <string>

namespace vorkel::lib {

void AppSlot::set(const webshell::AppHandle& app) {
  vk::MutexLock lock(mu_);
  app_ = app;
}

webshell::AppHandle AppSlot::get() const {
  vk::MutexLock lock(mu_);
  // lock() gives an empty handle once the app is gone; the slot's weak pointer never keeps the app
  // alive by itself.
  return app_.lock();
}

vk::runtime::Task<void> run_command(const Command& command, webshell::AppHandle app, webshell::Invocation call) {
  // Copied before the try block so that the catch handler, which cannot see anything declared
  // inside it, can still answer.
  const webshell::Responder responder = call.responder;
  try {
    auto args = decode_args(command.entry, webshell::CallArgs(call.call));
    if (!args) {
      responder.reject(args.error());
      co_return;
    }
    auto result = co_await command.body(std::move(app), call.call.page, std::move(args.value()));
    if (result) {
      responder.resolve(std::move(result.value()).dump());
    } else {
      responder.reject(result.error());
    }
  } catch (const std::exception& e) {
    // A body that throws is a bug; the page still gets an answer instead of waiting forever.
    responder.reject(std::string("Command ") + std::string(command.entry.name) + " failed: " + e.what());
  }
}

webshell::InvokeHandler invoke_handler(std::span<const Command> commands, std::shared_ptr<AppSlot> app) {
  return [commands, app = std::move(app)](webshell::Invocation& call) {
    const Command* command = find_command(commands, call.call.command);
    if (command == nullptr) return false;
    // The task is detached, so the handler returns at once; the call is moved in and must not be
    // touched afterwards here.
    vk::runtime::spawn(run_command(*command, app->get(), std::move(call)));
    return true;
  };
}

}  // namespace vorkel::lib
