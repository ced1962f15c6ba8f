// The proxy's own event loops: one single-threaded io_context per core, shared by every proxy of the
// process. A connection, its upstream connection and its tunnel all stay on one loop, so the hot path
// never hands work from one thread to another.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace vorkel::proxy {

class EventLoops {
 public:
  // Started on first use; the threads are stopped and joined when the process exits. Thread-safe.
  static EventLoops& instance();

  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  boost::asio::io_context& at(std::size_t i) { return *loops_[i]; }

 private:
  explicit EventLoops(std::size_t count);
  void stop_and_join();

  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace vorkel::proxy
