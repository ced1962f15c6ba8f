#include "channel.hpp"

#include "events.hpp"
#include "modules.hpp"

#include <webshell/args.hpp>
#include <webshell/guarded.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>

namespace webshell {
namespace {

using nlohmann::json;

// An event's payload: any JSON value as the page wrote it (a JSON text is a JavaScript expression);
// absent or null gives "null". Never a tree: a payload may be as large as a message.
struct EventPayload {
  std::string text;
};
// Where an event goes: a label, or an object carrying one.
struct EventTarget {
  std::string label;
};

}  // namespace

template <>
struct ArgRead<EventPayload> {
  static vk::Result<EventPayload> read(const CallArgs& args, std::string_view key) {
    VK_TRY_ASSIGN(const CallArgs::RawValue* value, args.raw(key, false));
    return EventPayload{value ? std::string(value->text) : std::string("null")};
  }
};
template <>
struct ArgRead<EventTarget> {
  static vk::Result<EventTarget> read(const CallArgs& args, std::string_view key) {
    VK_TRY_ASSIGN(const json* target, args.find(key));
    if (target->is_string()) return EventTarget{target->get<std::string>()};
    if (target->is_object() && target->contains("label") && (*target)["label"].is_string())
      return EventTarget{(*target)["label"].get<std::string>()};
    return args.invalid(key, "expected a label");
  }
};

namespace {

// The call's argument text, wherever it is held.
const std::string& payload_of(const Call& call) {
  return call.args && call.args->payload() ? *call.args->payload() : call.json;
}

// The modules of the platform's own pieces: a command of theirs the table lacks is one this platform
// has no piece for; any other is one this shell lacks.
bool platform_module(std::string_view module) {
  static constexpr std::string_view modules[] = {"app",       "image", "menu",    "path",
                                                 "resources", "tray",  "webview", "window"};
  return std::find(std::begin(modules), std::end(modules), module) != std::end(modules);
}

}  // namespace

std::string not_found_text(const std::string& command) { return "Command " + command + " not found"; }
std::string not_allowed_text(const std::string& command) { return "Command " + command + " not allowed by ACL"; }

CommandChannel::CommandChannel(App& app, std::size_t queued_bound)
    : app_(app), dialogs_(queued_bound), images_(queued_bound) {}

std::optional<std::string> CommandChannel::refusal(const Call& call, bool args_read,
                                                   std::optional<AccessGrant>& grant) const {
  if (call.call_key != app_.call_key()) return "Invalid call key for command " + call.command;
  // Guest and account pages have no bridge; a message that claims to come from one is forged or stale.
  if (is_foreign_webview(call.webview_label)) return not_allowed_text(call.command);
  const auto& check = app_.parts_.context.access_check;
  try {
    if (check) {
      AccessRequest request{call.command, call.window_label, call.webview_label, call.origin,
                            call.raw ? nullptr : &payload_of(call), &app_};
      request.args_read = args_read;
      grant = check(request);
    }
  } catch (...) {
    grant.reset();
  }
  if (!grant) return not_allowed_text(call.command);
  return std::nullopt;
}

std::optional<std::string> CommandChannel::early_refusal(const Call& head) const {
  std::optional<AccessGrant> grant;
  return refusal(head, false, grant);
}

void CommandChannel::handle(Call call, Responder responder) {
  std::optional<AccessGrant> grant;
  if (auto refused = refusal(call, true, grant)) {
    responder.reject(std::move(*refused));
    return;
  }
  if (!call.page) {
    // A backend without the inbox: the document the message named, among its view's only.
    auto page = app_.document_life(call.webview_label, call.document);
    if (!page) return responder.reject(page.error());
    call.page = std::move(*page);
  }
  // Its document has gone: nothing it asks for happens.
  if (!call.page->alive()) return;
  if (call.command.starts_with("plugin:")) {
    try {
      serve_module(call, responder);
    } catch (...) {
      responder.reject(current_exception_text());
    }
    return;
  }
  const std::string name = call.command;
  Responder keep = responder;
  Invocation inv{std::move(call), std::move(responder), std::move(*grant)};
  bool taken = false;
  try {
    taken = app_.parts_.invoke && app_.parts_.invoke(inv);
  } catch (...) {
    keep.reject(current_exception_text());
    return;
  }
  if (!taken) keep.reject(not_found_text(name));
}

void CommandChannel::add_commands(std::vector<ModuleCommand>& out) {
  out.push_back(command("event", "listen", {"event", "handler"},
                        [](const ModuleCall& mc, std::string event, std::uint32_t handler) -> vk::Result<json> {
                          if (!valid_event_name(event)) return vk::error("invalid event name: " + event);
                          return json(
                              mc.app.events_->listen(event, mc.call.webview_label, mc.call.window_label, handler));
                        }));
  out.push_back(command("event", "unlisten", {"event", "eventId"},
                        [](const ModuleCall& mc, std::string event, std::uint32_t id) -> vk::Result<json> {
                          mc.app.events_->unlisten(event, id, mc.call.webview_label);
                          return json(nullptr);
                        }));
  out.push_back(command("event", "emit", {"event", "payload"},
                        [](const ModuleCall& mc, std::string event, EventPayload payload) -> vk::Result<json> {
                          return null_or_error(mc.app.emit_routed(std::nullopt, event, payload.text, true));
                        }));
  out.push_back(command(
      "event", "emit_to", {"target", "event", "payload"},
      [](const ModuleCall& mc, EventTarget target, std::string event, EventPayload payload) -> vk::Result<json> {
        return null_or_error(mc.app.emit_routed(target.label, event, payload.text, true));
      }));

  ModuleCommand open_url =
      command("opener", "open_url", {"url", "with"},
              [](const ModuleCall& mc, std::string url, std::optional<std::string> with) -> vk::Result<json> {
                const auto& scope = mc.app.parts_.context.opener_scope;
                if (!scope || !scope(url))
                  return vk::error("Not allowed to open url " + url + (with ? " with " + *with : std::string()));
                return null_or_error(mc.app.opener().open_url(url, with));
              });
  open_url.needs = Needs::opener;
  out.push_back(std::move(open_url));
  ModuleCommand open_path = answering_command("opener", "open_path", [](const ModuleCall& mc, const Responder& r) {
    r.reject(not_supported_text(mc.call.command));
  });
  open_path.needs = Needs::opener;
  out.push_back(std::move(open_path));

  // The plug-in answers its own commands, later.
  for (std::string_view name : {"check", "download", "download_and_install", "install"}) {
    ModuleCommand c = answering_command("updater", name, [name](const ModuleCall& mc, const Responder& r) {
      mc.app.updater()->serve(mc.app.resources_shared(), mc.call.page->key(), std::string(name),
                              mc.call.raw ? std::string("{}") : payload_of(mc.call), [r](bool ok, std::string text) {
                                ok ? r.resolve(std::move(text)) : r.reject(std::move(text));
                              });
    });
    c.needs = Needs::updater;
    out.push_back(std::move(c));
  }
  // Global hot keys belong to the program, never to a page.
  add_not_supported_by_shell(out, "global-shortcut",
                             {"is_registered", "register", "register_all", "unregister", "unregister_all"});
}

bool CommandChannel::carried(Needs needs) const {
  switch (needs) {
    case Needs::nothing: return true;
    case Needs::dialog: return has_plugin<plugin::Dialog>();
    case Needs::opener: return has_plugin<plugin::Opener>();
    case Needs::updater: return app_.updater() != nullptr;
  }
  return false;
}

void CommandChannel::serve_module(const Call& call, const Responder& r) {
  const std::string_view rest = std::string_view(call.command).substr(7);
  const auto bar = rest.find('|');
  const std::string_view module = rest.substr(0, bar);
  const std::string_view name = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  const ModuleCommand* c = find_module_command(module, name);
  if (!c || !carried(c->needs)) {
    return r.reject(!c && platform_module(module) ? not_supported_here_text(call.command)
                                                  : not_supported_text(call.command));
  }
  if (c->runs == Runs::main) {
    // Read where the message was read when the backend did, else here.
    const std::shared_ptr<const CallArgs> args = call.args ? call.args : std::make_shared<const CallArgs>(call);
    c->body(ModuleCall{app_, call, *args}, r);
    return;
  }
  SerialWorker& worker = c->runs == Runs::dialog_worker ? dialogs_ : images_;
  // What waits for its turn is bounded too, and let go with its page.
  const std::size_t bytes = payload_of(call).size() + call.bytes.size() + kQueuedCallCost;
  std::shared_ptr<SerialWorker::Hold> hold = worker.hold(bytes);
  if (!hold) return r.reject(page_calls_queued_text(call.command, bytes, worker.held(), worker.bound()));
  const void* owner = call.page.get();
  worker.post([app = app_.shared_from_this(), call = std::make_shared<const Call>(call), c, r, hold] {
    // The page that asked has gone: nothing it asked for happens.
    if (call->page && !call->page->alive()) return;
    try {
      const auto args = call->args ? call->args : std::make_shared<const CallArgs>(*call);
      c->body(ModuleCall{*app, *call, *args}, r);
    } catch (...) {
      r.reject(current_exception_text());
    }
  }, owner);
}

void CommandChannel::page_gone(const PageLife* page) {
  dialogs_.drop(page);
  images_.drop(page);
}

}  // namespace webshell
