// The bytes of an update download, held in memory without ever holding much more than they are.
// A vector that doubles would, near the 2 GiB bound, briefly hold its old copy and one twice as large.
// With a declared length (the client has already refused one past the bound) the whole body is
// reserved once. Without one the bytes go into blocks, each twice the last up to `max_step`, and are
// joined once at the end, every block freed as soon as it is copied.
//
// Thread-safety: none; one transfer fills it.
#pragma once

#include "bounds.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace webshell::updater {

class DownloadBuffer {
 public:
  explicit DownloadBuffer(std::uint64_t max_step = kDownloadGrowthStep);

  // `declared`: the answer's length, the same on every call.
  void append(std::string_view chunk, std::optional<std::uint64_t> declared);

  std::uint64_t size() const { return size_; }
  std::uint64_t held() const;  // bytes allocated for the body now

  // The body; the buffer is empty afterwards.
  std::vector<std::uint8_t> take();

 private:
  std::uint64_t max_step_;
  std::vector<std::vector<std::uint8_t>> blocks_;  // one block when the length was declared
  std::uint64_t size_ = 0;
};

// The bytes that several downloads hold together, bounded. Thread-safe.
class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  explicit ByteBudget(std::uint64_t limit) : limit_(limit) {}
  std::uint64_t limit() const { return limit_; }
  std::uint64_t held() const { return held_.load(); }

  // What one holder has charged; given back when it goes. Thread-safety: one holder uses it.
  class Charge {
   public:
    Charge() = default;
    explicit Charge(std::shared_ptr<ByteBudget> budget) : budget_(std::move(budget)) {}
    Charge(Charge&& other) noexcept : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Charge& operator=(Charge&& other) noexcept;
    ~Charge() { release(); }
    // Charges up to `bytes` in all; false, charging nothing more, when that would pass the limit.
    bool grow_to(std::uint64_t bytes);
    // Charges `bytes` in all whatever the limit: bytes already held that must be counted.
    void force_to(std::uint64_t bytes);
    void release();

   private:
    std::shared_ptr<ByteBudget> budget_;
    std::uint64_t bytes_ = 0;
  };

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

}  // namespace webshell::updater
