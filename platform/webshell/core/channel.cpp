#include "channel.hpp"

#include "events.hpp"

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

// Any JSON value; absent or null gives "null".
vk::Result<std::string> payload_text(const CallArgs& args, std::string_view key) {
  VK_TRY_ASSIGN(const json* value, args.find(key, false));
  return value ? value->dump() : std::string("null");
}

template <class T>
void answer(const Responder& r, const vk::Result<T>& result, json (*to_json)(const T&)) {
  if (result.ok())
    r.resolve(to_json(result.value()).dump());
  else
    r.reject(result.error());
}

void answer_void(const Responder& r, const vk::Result<void>& result) {
  if (result.ok())
    r.resolve("null");
  else
    r.reject(result.error());
}

json bool_json(const bool& b) { return b; }
json text_json(const std::string& s) { return s; }
json double_json(const double& d) { return d; }
json size_json(const PhysicalSize& s) { return {{"width", s.width}, {"height", s.height}}; }
json position_json(const PhysicalPosition& p) { return {{"x", p.x}, {"y", p.y}}; }
json theme_json(const Theme& t) { return t == Theme::Dark ? "dark" : "light"; }

}  // namespace

std::string not_found_text(const std::string& command) { return "Command " + command + " not found"; }
std::string not_allowed_text(const std::string& command) { return "Command " + command + " not allowed by ACL"; }

CommandChannel::CommandChannel(App& app) : app_(app) {}

void CommandChannel::handle(Call call, Responder responder) {
  if (call.call_key != app_.call_key()) {
    responder.reject("Invalid call key for command " + call.command);
    return;
  }
  // Guest and account pages have no bridge; a message that claims to come from one is forged or stale.
  if (is_foreign_webview(call.webview_label)) {
    responder.reject(not_allowed_text(call.command));
    return;
  }
  const auto& check = app_.spec_.context.access_check;
  std::optional<AccessGrant> grant;
  try {
    if (check) {
      grant = check(AccessRequest{call.command, call.window_label, call.webview_label, call.origin,
                                  call.raw ? nullptr : &call.json});
    }
  } catch (...) {
    grant.reset();
  }
  if (!grant) {
    responder.reject(not_allowed_text(call.command));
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
    taken = app_.spec_.invoke && app_.spec_.invoke(inv);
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
  const CallArgs args(call);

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
      answer_void(r, app_.emit(*event, *payload));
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
      answer_void(r, app_.emit_to(label, *event, *payload));
      return;
    }
  } else if (module == "app") {
    if (cmd == "name") return r.resolve(json(app_.package_info().name).dump());
    if (cmd == "version") return r.resolve(json(app_.package_info().version).dump());
  } else if (module == "opener") {
    const bool has_opener = std::any_of(app_.spec_.plugins.begin(), app_.spec_.plugins.end(),
                                        [](const Plugin& p) { return std::holds_alternative<plugin::Opener>(p); });
    if (cmd == "open_url" && has_opener) {
      auto url = args.text("url");
      if (!url) return r.reject(url.error());
      auto with_app = args.optional_text("with");
      if (!with_app) return r.reject(with_app.error());
      const std::optional<std::string>& with = *with_app;
      const auto& scope = app_.spec_.context.opener_scope;
      if (!scope || !scope(*url))
        return r.reject("Not allowed to open url " + *url + (with ? " with " + *with : std::string()));
      answer_void(r, app_.opener().open_url(*url, with));
      return;
    }
  } else if (module == "updater") {
    if (auto updater = app_.updater()) {
      return updater->serve(cmd, call.raw ? std::string("{}") : call.json,
                            [r](bool ok, std::string text) { ok ? r.resolve(std::move(text)) : r.reject(std::move(text)); });
    }
  } else if (module == "window") {
    auto label_arg = args.optional_text("label");
    if (!label_arg) return r.reject(label_arg.error());
    const std::optional<std::string>& label = *label_arg;
    const std::string target = label ? *label : call.window_label;
    auto window = app_.get_window(target);
    static const char* const kServed[] = {
        "close",        "minimize",   "start_dragging", "toggle_maximize", "internal_toggle_maximize",
        "is_maximized", "is_minimized", "is_visible",   "is_focused",      "is_fullscreen",
        "is_decorated", "is_always_on_top", "title",    "scale_factor",    "inner_size",
        "outer_size",   "inner_position", "outer_position", "theme"};
    const bool served = std::any_of(std::begin(kServed), std::end(kServed), [&](const char* c) { return cmd == c; });
    if (served && !window) return r.reject("window not found: " + target);
    if (cmd == "close") return answer_void(r, window->close());
    if (cmd == "minimize") return answer_void(r, window->minimize());
    if (cmd == "start_dragging") return answer_void(r, window->start_dragging());
    if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") return answer_void(r, window->toggle_maximize());
    if (cmd == "is_maximized") return answer(r, window->is_maximized(), bool_json);
    if (cmd == "is_minimized") return answer(r, window->is_minimized(), bool_json);
    if (cmd == "is_visible") return answer(r, window->is_visible(), bool_json);
    if (cmd == "is_focused") return answer(r, window->is_focused(), bool_json);
    if (cmd == "is_fullscreen") return answer(r, window->is_fullscreen(), bool_json);
    if (cmd == "is_decorated") return answer(r, window->is_decorated(), bool_json);
    if (cmd == "is_always_on_top") return answer(r, window->is_always_on_top(), bool_json);
    if (cmd == "title") return answer(r, window->title(), text_json);
    if (cmd == "scale_factor") return answer(r, window->scale_factor(), double_json);
    if (cmd == "inner_size") return answer(r, window->inner_size(), size_json);
    if (cmd == "outer_size") return answer(r, window->outer_size(), size_json);
    if (cmd == "inner_position") return answer(r, window->inner_position(), position_json);
    if (cmd == "outer_position") return answer(r, window->outer_position(), position_json);
    if (cmd == "theme") return answer(r, window->theme(), theme_json);
  }
  r.reject(not_supported_text(call.command));
}

}  // namespace webshell
