#include "proxy_state.hpp"

#include <boost/asio/post.hpp>

#include <cstdio>

namespace vorkel::proxy {

namespace asio = boost::asio;

bool ProxyShard::drop_oldest_head() {
  if (heads.empty()) return false;
  Connection* oldest = heads.front();
  heads.pop_front();
  oldest->head_entry.reset();
  oldest->drop();
  return true;
}

void ProxyState::task_ended() {
  if (live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::lock_guard lock(mu);
  idle.notify_all();
}

void ProxyState::stop() {
  {
    std::lock_guard lock(mu);
    if (!stop_requested) {
      stop_requested = true;
      for (auto& shard : shards) {
        asio::post(shard->executor, [s = shard.get()] {
          s->stopping = true;
          boost::system::error_code ec;
          if (s->listener) s->listener->close(ec);
          // drop() only closes sockets; the connections leave `open` as their tasks end.
          for (Connection* c : s->open) c->drop();
          if (s->sweep_timer) s->sweep_timer->cancel();
          s->client.close_all();
        });
      }
    }
  }
  std::unique_lock lock(mu);
  idle.wait(lock, [&] { return live.load(std::memory_order_acquire) == 0; });
}

void log_failure(std::string_view where, std::exception_ptr e) {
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
