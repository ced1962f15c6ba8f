/*
 * Runs the reading side of the sidecar pipe and the requests sent to it. read_sidecar_output
 * splits the output into lines with LineSplitter, parses each with parse_sidecar_line and awaits
 * handle_message before reading on, so a Ready's proxy start and publish finish before any later
 * line is seen. Boot outcomes go to publish_boot_state first and then out as an event. Replies are
 * delivered into the state's pending registries by request id. Outgoing requests take an id from
 * next_request_id and go out through sidecar_send_line, which writes one line at a time under
 * stdin_mutex within a time bound.
 */
#include "sidecar.hpp"

#include "text.hpp"

#include <vk/text.hpp>

#include <charconv>
#include <cstdio>
#include <exception>
#include <system_error>

namespace vorkel::sidecar {
namespace {

using vk::runtime::Task;

// Published by the reader only when output ends while the boot state is still BootPending.
constexpr const char* kExitedBeforeReady = "Sidecar exited before it was ready";

// An unset callback is a no-op, and a std::exception thrown by the shell is swallowed, so a
// failing emit cannot end the read loop that calls it.
void emit(const SidecarShell& shell, std::string_view event, std::string payload) {
  if (!shell.emit) return;
  try {
    shell.emit(event, std::move(payload));
  } catch (const std::exception&) {
    // Emit failures are not the reader's concern.
  }
}

// The newline is appended first so that the text and its line end go to stderr in a single fwrite.
void log_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Runs the port refusals through run_blocking because refuse_local_port blocks until it holds.
Task<void> publish_ready(const SidecarShell& shell, std::shared_ptr<SidecarState> state, BootInfo info,
                         const std::string& sidecar_url) {
  // A page that could reach the proxy would be served with the session's cookie: the port is published
  // only once those pages refuse it. The sidecar's own port is refused too: its credential is its guard
  // there, and the untrusted pages have no business knocking.
  auto guarded = co_await vk::runtime::run_blocking([&]() -> vk::Result<void> {
    // The sidecar's own port is refused only when its URL has one; the proxy URL, by contrast,
    // must carry a port, or refuse_proxy_port fails. VK_TRY stops at the first failure.
    if (local_url_port(sidecar_url)) VK_TRY(refuse_proxy_port(shell, sidecar_url));
    return refuse_proxy_port(shell, info.url);
  });
  // A failed refusal publishes Failed instead, so the port is never handed to the front-end.
  if (!guarded) {
    co_await publish_failure(shell, state, BootFailure{"Local proxy is not available: " + guarded.error(), nullptr});
    co_return;
  }
  // Serialised before `info` is moved into the boot state; the state is set before the event goes
  // out.
  std::string payload = to_json_text(info);
  co_await publish_boot_state(state, std::move(info));
  emit(shell, "zyr://sidecar-ready", std::move(payload));
}

std::uint64_t registry_key(std::int64_t id) { return static_cast<std::uint64_t>(id); }

// One line, fully handled (proxy start, publish, event or reply) before the next is read.
Task<void> handle_message(const SidecarShell& shell, const StartProxy& start_proxy,
                          const std::shared_ptr<SidecarState>& state, SidecarMessage message) {
  if (auto* ready = std::get_if<msg::Ready>(&message)) {
    // Starts as an error so that a host without start_proxy publishes a failure with this text.
    vk::Result<std::string> proxy = vk::Error{"Local proxy is not available"};
    if (start_proxy) proxy = co_await start_proxy(ready->url, state->secret);
    if (proxy) {
      // The front-end receives the proxy's URL, not the sidecar's; the sidecar's URL is used only
      // for the port refusal.
      BootInfo info{std::move(*proxy), std::move(ready->injections), state->secret};
      co_await publish_ready(shell, state, std::move(info), ready->url);
    } else {
      BootFailure failure{proxy.error(), nullptr};
      co_await publish_failure(shell, state, std::move(failure));
    }
  } else if (auto* fatal = std::get_if<msg::Fatal>(&message)) {
    BootFailure failure{std::move(fatal->message), std::move(fatal->diagnostic)};
    co_await publish_failure(shell, state, std::move(failure));
  } else if (auto* quit = std::get_if<msg::QuitReply>(&message)) {
    // Negative ids were never handed out; as u64 they match nothing.
    co_await state->pending_quit_inspections.deliver(registry_key(quit->request_id), std::move(quit->reply));
  } else if (auto* update = std::get_if<msg::UpdateReply>(&message)) {
    co_await state->pending_update_tasks.deliver(registry_key(update->request_id), std::move(update->reply));
  } else if (auto* drag = std::get_if<msg::FileDragReply>(&message)) {
    co_await state->pending_file_drags.deliver(registry_key(drag->request_id), std::move(drag->reply));
  } else if (auto* event = std::get_if<msg::Event>(&message)) {
    emit(shell, event->name, std::move(event->payload));
  }
}

// One line of stderr for a line that was too long to take; its bytes were never held whole.
void log_skipped(const LineSplitter::Line& line, std::size_t max_line) {
  log_line("Skipped a Sidecar output line of " + std::to_string(line.length) + " bytes (longer than " +
           std::to_string(max_line) + ")");
}

}  // namespace

std::optional<std::uint16_t> local_url_port(std::string_view url) {
  // Our own servers' addresses only, so no URL parser, which the Windows build does not have.
  const auto scheme = url.find("://");
  const auto authority = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  const auto host_port = authority.substr(0, authority.find('/'));
  const auto colon = host_port.rfind(':');
  unsigned port = 0;
  const auto digits = colon == std::string_view::npos ? std::string_view() : host_port.substr(colon + 1);
  // "[::1]" yields digits "1]": from_chars stops at ']' and the end check rejects it. Digits that
  // overflow unsigned set ec and are rejected too.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

vk::Result<void> refuse_proxy_port(const SidecarShell& shell, const std::string& proxy_url) {
  // With no guard callback there is nothing to refuse, so this succeeds.
  if (!shell.refuse_local_port) return {};
  const auto port = local_url_port(proxy_url);
  if (!port) return vk::error("the local proxy's address has no port: " + proxy_url);
  return shell.refuse_local_port(*port);
}

// Keeps the port of only the first URL that for_each visits; later URLs are passed over, and an
// empty list leaves nullopt.
std::optional<std::uint16_t> current_proxy_port(const SidecarState& state) {
  std::optional<std::uint16_t> port;
  bool newest = true;
  state.proxy_urls.for_each([&](const std::string& url) {
    if (newest) port = local_url_port(url);
    newest = false;
  });
  return port;
}

// The state is published before the event, so a listener that reacts to the event already finds
// Failed.
Task<void> publish_failure(const SidecarShell& shell, std::shared_ptr<SidecarState> state, BootFailure failure) {
  std::string payload = to_json_text(failure);
  co_await publish_boot_state(state, std::move(failure));
  emit(shell, "zyr://sidecar-fatal", std::move(payload));
}

Task<void> read_sidecar_output(const SidecarShell& shell, const StartProxy& start_proxy,
                               std::shared_ptr<SidecarState> state, PipeReader& reader, std::size_t max_line) {
  LineSplitter lines(max_line);
  for (;;) {
    // Drains every complete line in the buffer before the next prepare(), since prepare() may move
    // the buffer and invalidate the views in `line`.
    while (auto line = lines.next()) {
      if (line->over_cap) {
        log_skipped(*line, max_line);
      } else if (auto message = parse_sidecar_line(line->text)) {
        co_await handle_message(shell, start_proxy, state, std::move(*message));
      }
    }
    auto got = co_await reader.read_some(lines.prepare());
    // A read error and end of stream (zero bytes) both end the loop.
    if (!got || *got == 0) break;
    lines.commit(*got);
  }
  // An unterminated last line is handled exactly like any other line.
  if (auto rest = lines.take_rest()) {
    if (rest->over_cap) {
      log_skipped(*rest, max_line);
    } else if (auto message = parse_sidecar_line(rest->text)) {
      co_await handle_message(shell, start_proxy, state, std::move(*message));
    }
  }
  // Output ended. A front-end still waiting for the boot would wait forever: tell it.
  bool pending = false;
  {
    // Checked under boot_mutex; if Ready or Failed was already published, nothing more is sent.
    auto guard = co_await state->boot_mutex.lock();
    pending = std::holds_alternative<BootPending>(state->boot);
  }
  if (pending) {
    BootFailure failure{kExitedBeforeReady, nullptr};
    co_await publish_failure(shell, state, std::move(failure));
  }
}

namespace {

Task<vk::Result<void>> send_locked(std::shared_ptr<SidecarState> state, std::string line) {
  // The lock is held through the whole write_all, which keeps concurrent lines from interleaving.
  auto guard = co_await state->stdin_mutex.lock();
  if (!state->stdin_writer) co_return vk::Error{"Sidecar stdin is not connected"};
  co_return co_await state->stdin_writer->write_all(line);
}

}  // namespace

Task<vk::Result<void>> sidecar_send_line(std::shared_ptr<SidecarState> state, vk::json::Value message,
                                         std::chrono::milliseconds bound) {
  std::string line = vk::json::dump_compact(message);
  line.push_back('\n');
  // The timeout also covers the wait for stdin_mutex, not just the write itself.
  auto sent = co_await vk::runtime::with_timeout(bound, send_locked(std::move(state), std::move(line)));
  if (!sent) co_return vk::timed_out("Sidecar stdin write timed out");
  co_return std::move(*sent);
}

// The id comes from the shared counter, so it cannot clash with other requests made through
// next_request_id.
Task<QuitInspection> sidecar_quit_inspection(std::shared_ptr<SidecarState> state) {
  const std::uint64_t id = state->next_request_id.fetch_add(1);
  auto got = co_await sidecar_request(state, state->pending_quit_inspections, id, quit_inspection_message(id),
                                      kQuitInspectionTimeout);
  // A failed send and a time-out both report activeTasks true and scheduledTasks false, carrying
  // the error text.
  if (!got) co_return QuitInspection{got.error(), true, false};
  if (!*got) co_return QuitInspection{"Quit inspection timed out", true, false};
  co_return std::move(**got);
}

Task<UpdateTaskOutcome> sidecar_update_task_control(std::shared_ptr<SidecarState> state, std::string action) {
  const std::uint64_t id = state->next_request_id.fetch_add(1);
  // A send failure propagates as the outcome's error; nullopt, meaning timed out or slot closed,
  // becomes timed_out.
  VK_CO_TRY_ASSIGN(auto reply, co_await sidecar_request(state, state->pending_update_tasks, id,
                                                        update_tasks_message(action, id), kUpdateTaskTimeout));
  if (!reply) co_return vk::timed_out("Update task control timed out");
  co_return std::move(*reply);
}

// The id is the caller's and is not taken from next_request_id.
Task<FileDragResourceReply> sidecar_file_drag_resource(std::shared_ptr<SidecarState> state, std::uint64_t id,
                                                       std::string address, vk::runtime::Clock::duration timeout) {
  auto got = co_await sidecar_request(state, state->pending_file_drags, id, file_drag_resource_message(address, id),
                                      timeout);
  if (!got) co_return FileDragResourceReply{got.error(), std::nullopt};
  if (!*got) co_return FileDragResourceReply{"File drag resource request timed out", std::nullopt};
  co_return std::move(**got);
}

Task<void> sidecar_file_drag_cancel(std::shared_ptr<SidecarState> state, std::uint64_t id) {
  (void)co_await sidecar_send_line(std::move(state), file_drag_cancel_message(id));
}

Task<void> sidecar_shutdown(std::shared_ptr<SidecarState> state) {
  (void)co_await sidecar_send_line(state, shutdown_message(), kShutdownSendBound);
  // The guard is held through every wait below, so a second call waits here and then finds `child`
  // already moved out.
  auto guard = co_await state->child_mutex.lock();
  std::shared_ptr<ChildProcess> child = std::move(state->child);
  if (!child) co_return;
  // An exit in time has already taken the group with it (try_wait).
  if (co_await child->wait_for(kShutdownExitWait)) co_return;
  // The process group is waited for only when kill_group reports success.
  if (child->kill_group()) co_await child->wait();
}

void sidecar_kill_now(SidecarState& state) {
  std::shared_ptr<ChildProcess> child;
  {
    // Reads `process` under process_mutex, not child_mutex, so this call does not wait behind an
    // ongoing sidecar_shutdown.
    vk::MutexLock lock(state.process_mutex);
    child = state.process;
  }
  if (child) (void)child->kill_group();
}

Task<void> exit_shutdown_block(std::shared_ptr<SidecarState> state) {
  co_await sidecar_shutdown(std::move(state));
}

std::string boot_failure_text(const BootFailure& failure) {
  return failure.message + ": " + vk::json::dump_compact(failure.diagnostic);
}

Task<vk::Result<vk::json::Ordered>> desktop_boot_ready(std::shared_ptr<SidecarState> state) {
  log_line("[webshell] desktop_boot_ready invoked");
  // Suspends until the boot state settles; a BootInfo result becomes JSON, and anything else is
  // treated as a BootFailure.
  BootOutcome outcome = co_await wait_for_boot(std::move(state));
  if (auto* info = std::get_if<BootInfo>(&outcome)) {
    log_line("[webshell] desktop_boot_ready resolved: ok=true");
    co_return to_json(*info);
  }
  log_line("[webshell] desktop_boot_ready resolved: ok=false");
  co_return vk::Error{boot_failure_text(std::get<BootFailure>(outcome))};
}

void desktop_boot_failed(const std::string& message) { log_line("desktop-boot-failed: " + escape_controls(message)); }

}  // namespace vorkel::sidecar
