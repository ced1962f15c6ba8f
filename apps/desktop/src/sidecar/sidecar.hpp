// The sidecar host: starts the Node.js sidecar, reads its JSON lines for the whole run, carries the
// other modules' requests to it and stops it.
//
// Every operation is a task of the run time, safe to call from any worker; exit_shutdown_block is
// meant for a blocking wait (block_on) on the event-loop thread.
#pragma once

#include "layout.hpp"
#include "shell.hpp"
#include "state.hpp"

#include <vk/json.hpp>
#include <vk/result.hpp>
#include <vk/runtime.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <functional>
#include <memory>
#include <string>

namespace vorkel::sidecar {

using namespace std::chrono_literals;

inline constexpr auto kQuitInspectionTimeout = 3s;
inline constexpr auto kUpdateTaskTimeout = 10s;
inline constexpr auto kShutdownExitWait = 4s;
inline constexpr auto kFileDragResourceTimeout = 15s;
// A sidecar that stops reading must not hang its writers: lines give up after this long.
inline constexpr std::chrono::milliseconds kSendBound = 5s;
inline constexpr std::chrono::milliseconds kShutdownSendBound = 500ms;

// Starts a local proxy in front of the sidecar's HTTP base URL; answers the proxy's own URL.
using StartProxy = std::function<vk::runtime::Task<vk::Result<std::string>>(std::string upstream_url, std::string secret)>;

// The start task: resolve, spawn, send the credential, then read the sidecar's output until it
// ends. Spawned once, detached; reports only through the boot state and events.
vk::runtime::Task<void> start_sidecar(std::shared_ptr<const SidecarShell> shell, StartProxy start_proxy,
                                      std::shared_ptr<SidecarState> state);

// The start task's reading: every line of `reader` handled in turn until the output ends; lines
// over `max_line` bytes are skipped with one log line each.
vk::runtime::Task<void> read_sidecar_output(const SidecarShell& shell, const StartProxy& start_proxy,
                                            std::shared_ptr<SidecarState> state, PipeReader& reader,
                                            std::size_t max_line = kMaxLineBytes);

// The port of one of our local servers' addresses ("http://127.0.0.1:<port>/"): the digits after the
// authority's last colon; nullopt when there are none or they are no port.
std::optional<std::uint16_t> local_url_port(std::string_view url);

// Keeps the untrusted views off the port of `proxy_url` (the local proxy's "http://127.0.0.1:<port>/",
// or the sidecar's own address).
vk::Result<void> refuse_proxy_port(const SidecarShell& shell, const std::string& proxy_url);

// The port of the newest proxy published in this run; nullopt before the first. Never blocks.
std::optional<std::uint16_t> current_proxy_port(const SidecarState& state);

// Publishes Failed with `failure`, then emits zyr://sidecar-fatal with it (the start task, the reader).
vk::runtime::Task<void> publish_failure(const SidecarShell& shell, std::shared_ptr<SidecarState> state,
                                        BootFailure failure);

// Writes `message` as one compact line (sorted keys, LF). Lines of concurrent senders never
// interleave. Gives up with "Sidecar stdin write timed out" after `bound`.
vk::runtime::Task<vk::Result<void>> sidecar_send_line(std::shared_ptr<SidecarState> state, vk::json::Value message,
                                                      std::chrono::milliseconds bound = kSendBound);

// Registers `id` in `registry`, sends `message`, waits up to `timeout` after the flush.
// Error: the send failed (entry removed). nullopt: timed out or slot closed (entry removed).
template <class T>
vk::runtime::Task<vk::Result<std::optional<T>>> sidecar_request(std::shared_ptr<SidecarState> state,
                                                                ReplyRegistry<T>& registry, std::uint64_t id,
                                                                vk::json::Value message,
                                                                vk::runtime::Clock::duration timeout);

vk::runtime::Task<QuitInspection> sidecar_quit_inspection(std::shared_ptr<SidecarState> state);
vk::runtime::Task<UpdateTaskOutcome> sidecar_update_task_control(std::shared_ptr<SidecarState> state, std::string action);

// Asks the sidecar for the file behind `address` under request number `id` (the file bridge's own
// numbers). Never fails as such: a failed write or a time-out comes back as a reply with `error` and
// no `resource`.
vk::runtime::Task<FileDragResourceReply> sidecar_file_drag_resource(
    std::shared_ptr<SidecarState> state, std::uint64_t id, std::string address,
    vk::runtime::Clock::duration timeout = kFileDragResourceTimeout);
// Tells the sidecar to give up request `id`; a failed write is ignored.
vk::runtime::Task<void> sidecar_file_drag_cancel(std::shared_ptr<SidecarState> state, std::uint64_t id);

// Sends "shutdown", then waits up to 4 s for the child and kills its process group after that.
// Completes at once when no child is held; a concurrent second call returns after the first.
vk::runtime::Task<void> sidecar_shutdown(std::shared_ptr<SidecarState> state);
vk::runtime::Task<void> exit_shutdown_block(std::shared_ptr<SidecarState> state);
// Kills the sidecar's process group now, without waiting for anything. Any thread.
void sidecar_kill_now(SidecarState& state);

// Front-end boot hand-over. desktop_boot_ready waits for a settled boot state and answers the
// BootInfo, or fails with "<message>: <diagnostic as compact JSON>". Both log to stderr.
vk::runtime::Task<vk::Result<vk::json::Ordered>> desktop_boot_ready(std::shared_ptr<SidecarState> state);
void desktop_boot_failed(const std::string& message);
std::string boot_failure_text(const BootFailure& failure);

// ---- implementation of the template --------------------------------------------------------------

template <class T>
vk::runtime::Task<vk::Result<std::optional<T>>> sidecar_request(std::shared_ptr<SidecarState> state,
                                                                ReplyRegistry<T>& registry, std::uint64_t id,
                                                                vk::json::Value message,
                                                                vk::runtime::Clock::duration timeout) {
  auto [sender, receiver] = vk::runtime::make_reply_slot<T>();
  // Registered before the write, so a reply can never beat its waiter.
  co_await registry.insert(id, std::move(sender));
  auto sent = co_await sidecar_send_line(state, std::move(message));
  if (!sent) co_await registry.remove(id);
  VK_CO_TRY(sent);
  auto got = co_await vk::runtime::with_timeout(timeout, receiver.wait());
  if (got && *got) co_return std::optional<T>(std::move(**got));
  co_await registry.remove(id);
  // Once the entry is gone the slot can only hold a reply delivered before the removal: that one
  // still counts, even though the clock ran out while it was on its way.
  co_return co_await receiver.wait();
}

}  // namespace vorkel::sidecar
