/*
 * Keeps page event listeners in one mutex-guarded list. For each emit, it works out which web
 * views receive which handlers. listen appends a listener with a fresh id, and unlisten and forget
 * erase from the list. route groups the matching listeners into one message per web view, in the
 * order each view is first seen.
 */
#include "events.hpp"

#include <algorithm>
#include <cctype>

namespace webshell {

bool valid_event_name(const std::string& name) {
  // An empty name is refused. The cast to unsigned char keeps isalnum defined for bytes above 127.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::uint32_t EventHub::listen(const std::string& event, const std::string& webview_label,
                               const std::string& window_label, std::uint32_t handler) {
  vk::MutexLock lock(mu_);
  // Ids start at 1 and rise by one per listen, whatever the event or view.
  const std::uint32_t id = next_id_++;
  listeners_.push_back({event, webview_label, window_label, handler, id});
  return id;
}

void EventHub::unlisten(const std::string& event, std::uint32_t id, const std::string& webview_label) {
  vk::MutexLock lock(mu_);
  // Since the event and web view must also match, a page removes only its own listener; a wrong
  // event name removes nothing.
  std::erase_if(listeners_,
                [&](const Listener& l) { return l.id == id && l.event == event && l.webview == webview_label; });
}

void EventHub::forget(const std::string& webview_label) {
  vk::MutexLock lock(mu_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.webview == webview_label; });
}

std::vector<std::pair<std::string, EventMessage>> EventHub::route(const std::string& event,
                                                                  const std::string& payload_json,
                                                                  const std::optional<std::string>& label) const {
  std::vector<std::pair<std::string, EventMessage>> out;
  vk::MutexLock lock(mu_);
  for (const auto& l : listeners_) {
    // Listeners recorded for foreign views are passed over even though they are in the list.
    if (l.event != event || is_foreign_webview(l.webview)) continue;
    if (label && l.webview != *label && l.window != *label) continue;
    // One entry per web view: listeners of views A, B, A give two messages, and A's message
    // carries two handlers.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& d) { return d.first == l.webview; });
    if (it == out.end()) {
      out.push_back({l.webview, EventMessage{event, payload_json, {}}});
      it = out.end() - 1;
    }
    it->second.handlers.push_back(l.handler);
  }
  return out;
}

}  // namespace webshell
