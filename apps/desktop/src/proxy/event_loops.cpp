#include "event_loops.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace vorkel::proxy {

EventLoops& EventLoops::instance() {
  // Never destroyed: work left on one loop may hold a socket of another, so no loop is torn down at exit,
  // only stopped. Reachable from here, so leak checkers stay quiet.
  static EventLoops* const loops = new EventLoops(std::max(1u, std::thread::hardware_concurrency()));
  static const struct Stopper {
    ~Stopper() { loops->stop_and_join(); }
  } stopper;
  return *loops;
}

EventLoops::EventLoops(std::size_t count) {
  loops_.reserve(count);
  guards_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Hint 1: one thread runs it, which lets Asio skip the cross-thread hand-over paths.
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.push_back(boost::asio::make_work_guard(*loops_.back()));
  }
  threads_.reserve(count);
  for (auto& loop : loops_) {
    threads_.emplace_back([io = loop.get()] {
      for (;;) {
        // A handler's exception must not end the loop every other connection on it depends on; it is
        // told once, on one line, and the loop goes on.
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "local proxy: event loop: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "local proxy: event loop: unknown exception\n");
        }
      }
    });
  }
}

void EventLoops::stop_and_join() {
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) t.join();
}

}  // namespace vorkel::proxy
