// SidecarState: the one shared record through which the program owns its Node.js sidecar (secret,
// stdin writer, child, boot state, request ids, reply registries), and the boot hand-over on it.
//
// Thread-safety: every field is guarded as noted; all functions here are tasks of the run time and
// safe from any worker.
#pragma once

#include "child_process.hpp"
#include "protocol.hpp"

#include <vk/json.hpp>
#include <vk/runtime.hpp>
#include <vk/thread_annotations.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace vorkel::sidecar {

struct BootInfo {
  std::string url;  // the local proxy's "http://127.0.0.1:<port>/"
  vk::json::Value injections;
  std::string secret;
};

struct BootFailure {
  std::string message;
  vk::json::Value diagnostic;  // null for failures the desktop finds itself
};

struct BootPending {};
using BootState = std::variant<BootPending, BootInfo, BootFailure>;
using BootOutcome = std::variant<BootInfo, BootFailure>;

// JSON forms, keys in the order url, injections, secret / message, diagnostic.
vk::json::Ordered to_json(const BootInfo& info);
vk::json::Ordered to_json(const BootFailure& failure);
std::string to_json_text(const BootInfo& info);
std::string to_json_text(const BootFailure& failure);

// Request id -> one-shot reply slot, under an async lock that is never held across a write or a wait.
template <class T>
class ReplyRegistry {
 public:
  using Sender = vk::runtime::ReplySender<T>;

  // An earlier entry under the same id is dropped, which closes its slot.
  vk::runtime::Task<void> insert(std::uint64_t id, Sender sender) {
    auto guard = co_await mutex_.lock();
    map_.insert_or_assign(id, std::move(sender));
  }
  vk::runtime::Task<std::optional<Sender>> remove(std::uint64_t id) {
    auto guard = co_await mutex_.lock();
    auto it = map_.find(id);
    if (it == map_.end()) co_return std::nullopt;
    std::optional<Sender> out(std::move(it->second));
    map_.erase(it);
    co_return out;
  }
  // Removes the entry and hands it `value`; false when nobody waits.
  vk::runtime::Task<bool> deliver(std::uint64_t id, T value) {
    auto guard = co_await mutex_.lock();
    auto it = map_.find(id);
    if (it == map_.end()) co_return false;
    Sender sender(std::move(it->second));
    map_.erase(it);
    co_return sender.send(std::move(value));
  }
  vk::runtime::Task<std::size_t> size() {
    auto guard = co_await mutex_.lock();
    co_return map_.size();
  }

 private:
  vk::runtime::AsyncMutex mutex_;
  std::unordered_map<std::uint64_t, Sender> map_;
};

// Every local proxy URL published in this run, newest first. Proxies are never stopped, so the list
// only grows; it is read without a lock (a web view's navigation handler on the main thread must not
// wait). add() and for_each() are thread-safe.
class ProxyUrls {
 public:
  ProxyUrls() = default;
  ProxyUrls(const ProxyUrls&) = delete;
  ProxyUrls& operator=(const ProxyUrls&) = delete;
  ~ProxyUrls();

  void add(std::string url);
  template <class F>
  void for_each(F&& f) const {
    for (const Node* n = head_.load(std::memory_order_acquire); n != nullptr; n = n->next) f(n->url);
  }

 private:
  struct Node {
    std::string url;
    const Node* next;
  };
  std::atomic<const Node*> head_{nullptr};
};

struct SidecarState {
  SidecarState();

  const std::string secret;  // 43 characters of URL-safe Base64, made once per process

  vk::runtime::AsyncMutex stdin_mutex;  // FIFO: senders write in the order they asked
  std::unique_ptr<PipeWriter> stdin_writer;  // guarded by stdin_mutex; never cleared

  vk::runtime::AsyncMutex child_mutex;
  std::shared_ptr<ChildProcess> child;  // guarded by child_mutex; taken out by sidecar_shutdown

  // The same child, for a kill that cannot wait for child_mutex (a second quit signal while the
  // shutdown holds it). Set once after the spawn; never cleared.
  vk::Mutex process_mutex;
  std::shared_ptr<ChildProcess> process TS_GUARDED_BY(process_mutex);

  vk::runtime::AsyncMutex boot_mutex;
  BootState boot;  // guarded by boot_mutex
  vk::runtime::Notifier boot_changed;
  ProxyUrls proxy_urls;  // filled by publish_boot_state

  std::atomic<std::uint64_t> next_request_id{1};
  ReplyRegistry<QuitInspection> pending_quit_inspections;
  ReplyRegistry<UpdateTaskOutcome> pending_update_tasks;
  ReplyRegistry<FileDragResourceReply> pending_file_drags;
};

std::shared_ptr<SidecarState> new_sidecar_state();

// 32 bytes from the OS's secure generator, URL-safe Base64 without padding.
std::string make_secret();

// Waits while the boot state is pending; no time-out. Cancellation leaves nothing registered.
vk::runtime::Task<BootOutcome> wait_for_boot(std::shared_ptr<SidecarState> state);
// Replaces the boot state and wakes every waiter; a BootInfo's url joins proxy_urls first. Called only
// by the start task, before its event.
vk::runtime::Task<void> publish_boot_state(std::shared_ptr<SidecarState> state, BootOutcome value);
// The BootInfo's url when Ready.
vk::runtime::Task<std::optional<std::string>> sidecar_proxy_url(std::shared_ptr<SidecarState> state);

}  // namespace vorkel::sidecar
