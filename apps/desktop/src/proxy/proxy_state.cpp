/*
 * Tracks each loop's slow and waiting clients and the proxy-wide counters. Pending requests sit in
 * a map keyed by a deadline that is only refreshed when an entry reaches the front. Lingering
 * closes form a bounded oldest-first list, and waiting requests are abandoned once their client
 * leaves. A per-loop sweep, started through ensure_sweep (which enter_pending calls), drops
 * overdue pending requests and abandons waiting ones for as long as either kind exists. Open
 * connections, waiting places and live tasks are atomics touched from any loop; stop_proxy posts a
 * shutdown step to every loop, then blocks until the live task count reaches zero.
 */
#include "proxy_state.hpp"

#include "sockets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include <cstdio>

namespace vorkel::proxy {

namespace asio = boost::asio;

// A key is the deadline stored when the entry was inserted, and due() gives the current one. If
// the front's current deadline is no later than its key, it is the true nearest and is returned.
// Otherwise the node is re-keyed to its due time and the next front is checked. For example, a
// front keyed at 100 ms whose due() now says 150 ms moves to 150 ms.
PendingRequests::iterator ProxyShard::nearest_due(const ProxyLimits& limits) {
  while (!pending.empty()) {
    auto it = pending.begin();
    Connection* c = it->second;
    const auto due = c->due(limits);
    if (due <= it->first) return it;
    auto node = pending.extract(it);
    node.key() = due;
    c->pending_entry = pending.insert(std::move(node));
  }
  return pending.end();
}

// Returning false when nothing is pending is what ends the drop loop in enter_pending.
bool ProxyShard::drop_nearest_due(const ProxyLimits& limits) {
  const auto it = nearest_due(limits);
  if (it == pending.end()) return false;
  Connection* c = it->second;
  leave_pending(*c);
  c->drop();
  return true;
}

void ProxyShard::leave_pending(Connection& c) {
  if (!c.pending_entry) return;
  pending.erase(*c.pending_entry);
  c.pending_entry.reset();
}

// Removing `c` first keeps its own stale entry from being counted or evicted as the oldest. With a
// share of 3 and three already lingering, the oldest is dropped and `c` becomes the third.
void ProxyShard::enter_lingering(Connection& c, std::size_t share) {
  leave_lingering(c);
  while (lingering.size() >= share) {
    Connection* oldest = lingering.front();
    leave_lingering(*oldest);
    oldest->drop();
  }
  c.lingering_entry = lingering.insert(lingering.end(), &c);
}

void ProxyShard::leave_lingering(Connection& c) {
  if (!c.lingering_entry) return;
  lingering.erase(*c.lingering_entry);
  c.lingering_entry.reset();
}

void ProxyShard::abandon_left() {
  // The iterator moves on before anything can unlink `w`, because its auto_unlink hook takes it
  // out of the list when it is destroyed.
  for (auto it = waiting.begin(); it != waiting.end();) {
    WaitingRequest& w = *it++;
    if (w.send.abandoned || !peer_closed(w.client, w.keeps_input, w.kept_input)) continue;
    // The place is given back before the abandon, so the proxy-wide waiting cap frees up at once.
    if (w.place) w.place->release();
    w.send.abandon();
    if (w.conn) w.conn->drop();
  }
}

namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> sweep(std::shared_ptr<ProxyState> st, ProxyShard& shard) {
  // Runs on every exit, including the stop break and an exception, so ensure_sweep can start a
  // fresh sweep and stop_proxy never cancels a timer that is gone.
  struct Done {
    ProxyShard& s;
    ~Done() {
      s.sweeping = false;
      s.sweep_timer = nullptr;
    }
  } done{shard};
  const ProxyLimits& limits = st->limits;
  const auto shortest = std::min(limits.head_deadline, limits.body_deadline);
  // The tick is a quarter of the shortest deadline, clamped to at least 10 ms and at most
  // kClientLeftCheck; a shortest deadline of 20 ms gives 5 ms, which is raised to 10 ms.
  const auto tick = std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(10), kClientLeftCheck);
  asio::steady_timer timer(shard.executor);
  shard.sweep_timer = &timer;
  while ((!shard.pending.empty() || !shard.waiting.empty()) && !shard.stopping) {
    timer.expires_after(tick);
    // as_tuple turns the cancel from stop_proxy into an error code instead of an exception; the
    // stopping check below ends the loop.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (shard.stopping) break;
    const auto now = Clock::now();
    for (auto it = shard.nearest_due(limits); it != shard.pending.end() && it->first <= now;
         it = shard.nearest_due(limits)) {
      shard.drop_nearest_due(limits);
    }
    shard.abandon_left();
  }
}

}  // namespace

// The count is raised first and lowered again if it was already at the cap. With max_waiting 2,
// the third place sees 2 and comes out empty.
WaitingPlace::WaitingPlace(ProxyState& st) : st_(&st) {
  // A sidecar that does not answer must not gather requests (two descriptors each) without end.
  if (st.waiting.fetch_add(1, std::memory_order_relaxed) >= st.max_waiting) release();
}

void WaitingPlace::release() {
  if (ProxyState* st = std::exchange(st_, nullptr)) st->waiting.fetch_sub(1, std::memory_order_relaxed);
}

Response waiting_cap_answer(const Cors& cors, const ProxyState& st) {
  return busy_answer(cors, "requests waiting for the sidecar would pass " + std::to_string(st.max_waiting) +
                               "; try again later");
}

void enter_pending(Connection& c, const std::shared_ptr<ProxyState>& owner) {
  ProxyShard& shard = c.shard;
  shard.leave_pending(c);
  // Drops the entry nearest its deadline until this loop is under its share, or until nothing is
  // left to drop.
  while (shard.pending.size() >= owner->pending_per_loop && shard.drop_nearest_due(owner->limits)) {
  }
  c.pending_entry = shard.pending.emplace(c.due(owner->limits), &c);
  ensure_sweep(owner, shard);
}

void ensure_sweep(const std::shared_ptr<ProxyState>& st, ProxyShard& shard) {
  if (shard.sweeping) return;
  shard.sweeping = true;
  spawn_task(st, shard.executor, sweep(st, shard), "sweep");
}

OpenConnection::OpenConnection(ProxyState& st, ProxyShard& shard) : st_(&st), shard_(&shard) {
  st.open_connections.fetch_add(1, std::memory_order_relaxed);
  shard.active.fetch_add(1, std::memory_order_relaxed);
}

void OpenConnection::release() {
  ProxyState* st = std::exchange(st_, nullptr);
  if (!st) return;
  st->open_connections.fetch_sub(1, std::memory_order_relaxed);
  shard_->active.fetch_sub(1, std::memory_order_relaxed);
}

void ProxyState::note_arrival(ProxyShard& on, std::size_t queued) {
  // `queued` connections are waiting at the listener and are not yet counted open; the +1 below
  // adds this arrival itself. On an idle proxy, a lone arrival gives 0+0+1 = 1, below kSpreadFrom
  // 2, so steering stays; one more queued behind it gives 2, and new connections spread.
  const std::size_t load = open_connections.load(std::memory_order_relaxed) + queued;
  if (!spread.load(std::memory_order_relaxed)) {
    if (load + 1 >= kSpreadFrom) steer(on, true);
    return;
  }
  // Back to the first loop once connections keep coming to a proxy with none open: a client asking
  // one after another. A busy proxy whose count touches zero now and then stays spread.
  if (load > 0) {
    idle_arrivals.store(0, std::memory_order_relaxed);
  } else if (idle_arrivals.fetch_add(1, std::memory_order_relaxed) + 1 >= kSteerAfter) {
    steer(on, false);
  }
}

void ProxyState::steer(ProxyShard& on, bool spread_them) {
  vk::MutexLock lock(steer_mu);
  // Checked again under the lock, since two loops can ask for the same switch at once; only the
  // first one acts.
  if (spread.load(std::memory_order_relaxed) == spread_them) return;
  idle_arrivals.store(0, std::memory_order_relaxed);
  // Recorded even when the switch failed, so a platform or kernel that cannot steer is not asked again.
  steer_connections(on, spread_them);
  spread.store(spread_them, std::memory_order_relaxed);
}

void ProxyState::task_ended() {
  // fetch_sub returns the earlier value, so 1 means this was the last task. Notifying under `mu`
  // means stop_proxy cannot miss the wake between reading `live` and starting its wait.
  if (live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  vk::MutexLock lock(mu);
  idle.notify_all();
}

void stop_proxy(const std::shared_ptr<ProxyState>& st) {
  {
    vk::MutexLock lock(st->mu);
    // A second call skips the posting and only waits.
    if (!st->stop_requested) {
      st->stop_requested = true;
      for (auto& shard : st->shards) {
        // Counted as a task, holding the state: a loop with none of this proxy's tasks would run it
        // after the wait below, on shards already freed, or on the next proxy's that took their memory.
        st->task_started();
        asio::post(shard->executor, [st, s = shard.get()] {
          s->stopping = true;
          boost::system::error_code ec;
          if (s->listener) s->listener->close(ec);
          // drop() only closes sockets; the connections leave `open` as their tasks end.
          for (Connection* c : s->open) c->drop();
          if (s->sweep_timer) s->sweep_timer->cancel();
          s->client.close_all();
          st->task_ended();
        });
      }
    }
  }
  vk::MutexLock lock(st->mu);
  while (st->live.load(std::memory_order_acquire) != 0) lock.wait(st->idle);
}

void log_failure(std::string_view where, std::exception_ptr e) {
  // Kept for an exception that does not derive from std::exception.
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  std::fprintf(stderr, "local proxy: %.*s: %s\n", static_cast<int>(where.size()), where.data(), what.c_str());
}

}  // namespace vorkel::proxy
