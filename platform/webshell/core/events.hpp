// Page event listeners by web view, and who receives an emitted event. Thread-safe.
#pragma once

#include <webshell/ipc.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <vk/thread_annotations.hpp>

namespace webshell {

// Event names: letters, digits and "-/:_" ("zyr://sidecar-ready", "cua:stop-sharing").
bool valid_event_name(const std::string& name);

class EventHub {
 public:
  // Registers a page listener; answers its id (unique for the app's life).
  std::uint32_t listen(const std::string& event, const std::string& webview_label, const std::string& window_label,
                       std::uint32_t handler);
  // Removes the listener `id` of `event` if it belongs to `webview_label`.
  void unlisten(const std::string& event, std::uint32_t id, const std::string& webview_label);
  void forget(const std::string& webview_label);

  // The deliveries for one emit: one message per web view that listens, foreign views never.
  // `label` restricts to views whose label or window label equals it.
  std::vector<std::pair<std::string, EventMessage>> route(const std::string& event, const std::string& payload_json,
                                                          const std::optional<std::string>& label) const;

 private:
  struct Listener {
    std::string event;
    std::string webview;
    std::string window;
    std::uint32_t handler;
    std::uint32_t id;
  };
  mutable vk::Mutex mu_;
  std::vector<Listener> listeners_ TS_GUARDED_BY(mu_);
  std::uint32_t next_id_ TS_GUARDED_BY(mu_) = 1;
};

}  // namespace webshell
