/*
 * Holds the sidecar's shared record: a per-process secret, a push-only lock-free list of proxy
 * URLs, JSON forms of the boot results, and the boot hand-over between the start task and everyone
 * waiting on it. The hand-over meets under boot_mutex: publish_boot_state stores the outcome and
 * then wakes boot_changed, and wait_for_boot re-checks the state after every wake. A BootInfo's
 * url is added to proxy_urls before the state changes, so a reader who sees Ready can already find
 * that URL in the list.
 */
#include "state.hpp"

#include <vk/random.hpp>
#include <vk/text.hpp>

#include <utility>

namespace vorkel::sidecar {

std::string make_secret() {
  unsigned char bytes[32];
  vk::text::secure_random_bytes(bytes);
  return vk::text::base64url(bytes);
}

ProxyUrls::~ProxyUrls() {
  // std::exchange moves n on to the next node before the old one is deleted, so the walk never
  // reads a freed node.
  const Node* n = head_.load(std::memory_order_acquire);
  while (n != nullptr) delete std::exchange(n, n->next);
}

void ProxyUrls::add(std::string url) {
  // The node's next starts as the current head; a failed compare_exchange_weak reloads the current
  // head into node->next, and the loop retries until the node sits on top. Release order makes the
  // url visible to for_each's acquire load.
  auto* node = new Node{std::move(url), head_.load(std::memory_order_relaxed)};
  while (!head_.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

SidecarState::SidecarState() : secret(make_secret()) {}

std::shared_ptr<SidecarState> new_sidecar_state() { return std::make_shared<SidecarState>(); }

std::string to_json_text(const BootInfo& info) {
  std::string out;
  vk::json::ObjectWriter w(out);
  w.value("url", vk::json::Value(info.url)).value("injections", info.injections).value("secret", vk::json::Value(info.secret));
  w.finish();
  return out;
}

std::string to_json_text(const BootFailure& failure) {
  std::string out;
  vk::json::ObjectWriter w(out);
  w.value("message", vk::json::Value(failure.message)).value("diagnostic", failure.diagnostic);
  w.finish();
  return out;
}

// The text is parsed back strictly, so both forms share one key order; .value() relies on the
// writer's output always parsing.
vk::json::Ordered to_json(const BootInfo& info) { return vk::json::parse_strict_ordered(to_json_text(info)).value(); }

vk::json::Ordered to_json(const BootFailure& failure) {
  return vk::json::parse_strict_ordered(to_json_text(failure)).value();
}

vk::runtime::Task<BootOutcome> wait_for_boot(std::shared_ptr<SidecarState> state) {
  for (;;) {
    auto guard = co_await state->boot_mutex.lock();
    // Either settled outcome is returned as a copy; only BootPending reaches the wait below.
    if (auto* info = std::get_if<BootInfo>(&state->boot)) co_return BootOutcome(*info);
    if (auto* failure = std::get_if<BootFailure>(&state->boot)) co_return BootOutcome(*failure);
    // Registered before the lock goes, so a publish in between still wakes us.
    auto waiter = state->boot_changed.prepare();
    // The lock must go before the wait, or the publisher could never take it to change the state.
    guard.unlock();
    co_await waiter.wait();
  }
}

vk::runtime::Task<void> publish_boot_state(std::shared_ptr<SidecarState> state, BootOutcome value) {
  {
    auto guard = co_await state->boot_mutex.lock();
    if (auto* info = std::get_if<BootInfo>(&value)) state->proxy_urls.add(info->url);
    // Both alternatives of BootOutcome are also alternatives of BootState, so whichever one is
    // held moves straight in.
    std::visit([&](auto&& v) { state->boot = std::move(v); }, std::move(value));
  }
  // This runs after the guard's scope has closed, so woken waiters find boot_mutex free.
  state->boot_changed.notify_all();
}

vk::runtime::Task<std::optional<std::string>> sidecar_proxy_url(std::shared_ptr<SidecarState> state) {
  auto guard = co_await state->boot_mutex.lock();
  if (auto* info = std::get_if<BootInfo>(&state->boot)) co_return info->url;
  co_return std::nullopt;
}

}  // namespace vorkel::sidecar
