// Bytes held in memory by one kind of holder (sidecar answers, request bodies), counted process-wide
// against a cap. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace vorkel::proxy {

template <class Kind>
class HeldMemory {
 public:
  HeldMemory() = default;
  HeldMemory(HeldMemory&& o) noexcept : held_(std::exchange(o.held_, 0)) {}
  HeldMemory& operator=(HeldMemory&& o) noexcept {
    if (this != &o) {
      release();
      held_ = std::exchange(o.held_, 0);
    }
    return *this;
  }
  ~HeldMemory() { release(); }

  // Holds `total` bytes in all (more than now); false, holding what it held, when that would pass `cap`.
  bool grow_to(std::size_t total, std::size_t cap) {
    if (total <= held_) return true;
    const std::size_t more = total - held_;
    std::size_t now = total_.load(std::memory_order_relaxed);
    do {
      if (now + more > cap || now + more < now) return false;
    } while (!total_.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
    held_ = total;
    return true;
  }
  void release() {
    if (held_ > 0) total_.fetch_sub(std::exchange(held_, 0), std::memory_order_relaxed);
  }
  std::size_t held() const { return held_; }
  static std::size_t in_use() { return total_.load(std::memory_order_relaxed); }

 private:
  std::size_t held_ = 0;
  static inline std::atomic<std::size_t> total_{0};
};

using AnswerMemory = HeldMemory<struct AnswerBytes>;
using BodyMemory = HeldMemory<struct BodyBytes>;

}  // namespace vorkel::proxy
