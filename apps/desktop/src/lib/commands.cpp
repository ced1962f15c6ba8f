#include "commands.hpp"

#include "program_commands.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace vorkel::lib {

void CommandBodies::set(std::string_view name, Body body) {
  if (find_command(name) == nullptr) throw std::logic_error("no command " + std::string(name));
  bodies_[std::string(name)] = std::move(body);
}

void CommandBodies::set_typed(std::string_view name, const std::vector<Param>& params, Body body) {
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) throw std::logic_error("no command " + std::string(name));
  const auto same = [](const Param& a, const Param& b) {
    return a.kind == b.kind && std::ranges::equal(a.variants, b.variants);
  };
  if (!std::ranges::equal(entry->params, params, same)) {
    throw std::logic_error("the body given for " + std::string(name) + " takes other parameters than the command");
  }
  bodies_[std::string(name)] = std::move(body);
}

const Body* CommandBodies::find(std::string_view name) const {
  const auto it = bodies_.find(name);
  return it == bodies_.end() || !it->second ? nullptr : &it->second;
}

std::string not_built_text(std::string_view command) {
  return "Command " + std::string(command) + " is not built yet";
}

void AppSlot::set(const webshell::AppHandle& app) {
  std::lock_guard lock(mu_);
  app_ = app;
}

webshell::AppHandle AppSlot::get() const {
  std::lock_guard lock(mu_);
  return app_.lock();
}

vk::runtime::Task<void> run_command(std::shared_ptr<const CommandBodies> bodies, webshell::AppHandle app,
                                    const CommandEntry& entry, webshell::Invocation call) {
  const webshell::Responder responder = call.responder;
  try {
    auto args = decode_args(entry, webshell::CallArgs(call.call));
    if (!args) {
      responder.reject(args.error());
      co_return;
    }
    const Body* body = bodies->find(entry.name);
    if (body == nullptr) {
      responder.reject(not_built_text(entry.name));
      co_return;
    }
    auto result = co_await (*body)(std::move(app), std::move(args.value()));
    if (result) {
      responder.resolve(std::move(result.value()).dump());
    } else {
      responder.reject(result.error());
    }
  } catch (const std::exception& e) {
    // A body that throws is a bug; the page still gets an answer instead of waiting forever.
    responder.reject(std::string("Command ") + std::string(entry.name) + " failed: " + e.what());
  }
}

webshell::InvokeHandler invoke_handler(std::shared_ptr<const CommandBodies> bodies, std::shared_ptr<AppSlot> app) {
  return [bodies = std::move(bodies), app = std::move(app)](webshell::Invocation& call) {
    const CommandEntry* entry = find_command(call.call.command);
    if (entry == nullptr) return false;
    vk::runtime::spawn(run_command(bodies, app->get(), *entry, std::move(call)));
    return true;
  };
}

}  // namespace vorkel::lib
