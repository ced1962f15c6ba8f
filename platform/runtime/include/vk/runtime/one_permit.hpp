// A one-permit guard that is only ever tried, never waited for.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

namespace vk::runtime {

// try_acquire() answers a permit or nullopt at once. The guard must outlive its permits.
class OnePermit {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

   private:
    friend class OnePermit;
    explicit Permit(OnePermit* owner) : owner_(owner) {}
    void release() noexcept {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->taken_.store(false, std::memory_order_release);
    }
    OnePermit* owner_;
  };

  OnePermit() = default;
  OnePermit(const OnePermit&) = delete;
  OnePermit& operator=(const OnePermit&) = delete;

  std::optional<Permit> try_acquire() noexcept {
    bool expected = false;
    if (!taken_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return std::nullopt;
    return Permit(this);
  }

 private:
  std::atomic<bool> taken_{false};
};

}  // namespace vk::runtime
