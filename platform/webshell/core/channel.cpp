#include "channel.hpp"

#include "events.hpp"
#include "modules.hpp"

#include <webshell/args.hpp>
#include <webshell/guarded.hpp>

#include <nlohmann/json.hpp>

#include <exception>

namespace webshell {
namespace {

using nlohmann::json;

std::string not_supported_text(const std::string& command) {
  return "Command " + command + " is not supported by this shell";
}

// Any JSON value as the page wrote it (a JSON text is a JavaScript expression); absent or null gives
// "null". Never a tree: an event's payload may be as large as a message.
vk::Result<std::string> payload_text(const CallArgs& args, std::string_view key) {
  VK_TRY_ASSIGN(const CallArgs::RawValue* value, args.raw(key, false));
  return value ? std::string(value->text) : std::string("null");
}

// The call's argument text, wherever it is held.
const std::string& payload_of(const Call& call) {
  return call.args && call.args->payload() ? *call.args->payload() : call.json;
}

void answer_void(const Responder& r, const vk::Result<void>& result) {
  if (result.ok())
    r.resolve("null");
  else
    r.reject(result.error());
}

}  // namespace

std::string not_found_text(const std::string& command) { return "Command " + command + " not found"; }
std::string not_allowed_text(const std::string& command) { return "Command " + command + " not allowed by ACL"; }

CommandChannel::CommandChannel(App& app) : app_(app) {}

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

void CommandChannel::serve_module(const Call& call, const Responder& r) {
  const std::string rest = call.command.substr(7);
  const auto bar = rest.find('|');
  const std::string module = rest.substr(0, bar);
  const std::string cmd = bar == std::string::npos ? std::string() : rest.substr(bar + 1);
  // Read where the message was read when the backend did, else here.
  const std::shared_ptr<const CallArgs> args_read = call.args ? call.args : std::make_shared<const CallArgs>(call);
  const CallArgs& args = *args_read;

  if (module == "event") {
    if (cmd == "listen") {
      auto event = args.text("event");
      if (!event) return r.reject(event.error());
      auto handler = args.u32("handler");
      if (!handler) return r.reject(handler.error());
      if (!valid_event_name(*event)) return r.reject("invalid event name: " + *event);
      r.resolve(json(app_.events_->listen(*event, call.webview_label, call.window_label, *handler)).dump());
      return;
    }
    if (cmd == "unlisten") {
      auto event = args.text("event");
      if (!event) return r.reject(event.error());
      auto id = args.u32("eventId");
      if (!id) return r.reject(id.error());
      app_.events_->unlisten(*event, *id, call.webview_label);
      r.resolve("null");
      return;
    }
    if (cmd == "emit") {
      auto event = args.text("event");
      if (!event) return r.reject(event.error());
      auto payload = payload_text(args, "payload");
      if (!payload) return r.reject(payload.error());
      answer_void(r, app_.emit_routed(std::nullopt, *event, *payload, true));
      return;
    }
    if (cmd == "emit_to") {
      // The target is a label, or an object carrying one.
      auto t = args.find("target");
      if (!t) return r.reject(t.error());
      const json& target = **t;
      std::string label;
      if (target.is_string())
        label = target.get<std::string>();
      else if (target.is_object() && target.contains("label") && target["label"].is_string())
        label = target["label"].get<std::string>();
      else
        return r.reject(args.invalid("target", "expected a label").message);
      auto event = args.text("event");
      if (!event) return r.reject(event.error());
      auto payload = payload_text(args, "payload");
      if (!payload) return r.reject(payload.error());
      answer_void(r, app_.emit_routed(label, *event, *payload, true));
      return;
    }
  } else if (module == "opener" && cmd == "open_url") {
    if (!has_plugin<plugin::Opener>()) return r.reject(not_supported_text(call.command));
    auto url = args.text("url");
    if (!url) return r.reject(url.error());
    auto with_app = args.optional_text("with");
    if (!with_app) return r.reject(with_app.error());
    const std::optional<std::string>& with = *with_app;
    const auto& scope = app_.parts_.context.opener_scope;
    if (!scope || !scope(*url))
      return r.reject("Not allowed to open url " + *url + (with ? " with " + *with : std::string()));
    answer_void(r, app_.opener().open_url(*url, with));
    return;
  } else if (module == "updater") {
    if (auto updater = app_.updater()) {
      return updater->serve(app_.resources_shared(), call.webview_label, cmd, call.raw ? std::string("{}") : payload_of(call),
                            [r](bool ok, std::string text) { ok ? r.resolve(std::move(text)) : r.reject(std::move(text)); });
    }
  } else {
    if ((module == "dialog" && !has_plugin<plugin::Dialog>()) || (module == "opener" && !has_plugin<plugin::Opener>()))
      return r.reject(not_supported_text(call.command));
    if (serve_builtin_module(app_.shared_from_this(), ModuleCall{call, module, cmd, args}, r)) return;
  }
  r.reject(not_supported_text(call.command));
}

}  // namespace webshell
