/*
 * Keeps a download's bytes in blocks, joined on take, and counts bytes charged against a shared
 * limit. append reserves the declared length as one block before copying the first chunk, or else
 * opens a new block each time the last is full; take moves a single block out or copies all of
 * them into one vector reserved at size_. A Charge adds its growth to its budget's atomic held_
 * and subtracts all of it on release, on destruction, or when moved over.
 */
#include "download_buffer.hpp"

#include <algorithm>

namespace webshell::updater {

namespace {
constexpr std::uint64_t kFirstBlock = 64 * 1024;
}

// A max_step of 0 becomes 1, keeping the clamp in append within a valid range.
DownloadBuffer::DownloadBuffer(std::uint64_t max_step) : max_step_(std::max<std::uint64_t>(max_step, 1)) {}

void DownloadBuffer::append(std::string_view chunk, std::optional<std::uint64_t> declared) {
  if (blocks_.empty() && declared) blocks_.emplace_back().reserve(*declared);
  while (!chunk.empty()) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      // Blocks double from 64 KiB (half of kFirstBlock, doubled) up to max_step_: with max_step
      // 4096 every undeclared block holds 4096 bytes.
      const std::uint64_t last = blocks_.empty() ? kFirstBlock / 2 : blocks_.back().capacity();
      blocks_.emplace_back().reserve(std::clamp<std::uint64_t>(last * 2, 1, max_step_));
    }
    auto& block = blocks_.back();
    const std::size_t n = std::min(chunk.size(), block.capacity() - block.size());
    block.insert(block.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    chunk.remove_prefix(n);
    size_ += n;
  }
}

std::uint64_t DownloadBuffer::held() const {
  std::uint64_t n = 0;
  for (const auto& b : blocks_) n += b.capacity();
  return n;
}

std::vector<std::uint8_t> DownloadBuffer::take() {
  std::vector<std::uint8_t> whole;
  if (blocks_.size() == 1) {
    whole = std::move(blocks_.front());
  } else {
    // Pages of `whole` become resident only as they are written, and each block goes right after.
    whole.reserve(size_);
    for (auto& b : blocks_) {
      whole.insert(whole.end(), b.begin(), b.end());
      std::vector<std::uint8_t>().swap(b);
    }
  }
  blocks_.clear();
  size_ = 0;
  return whole;
}

ByteBudget::Charge& ByteBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool ByteBudget::Charge::grow_to(std::uint64_t bytes) {
  if (!budget_ || bytes <= bytes_) return true;
  const std::uint64_t more = bytes - bytes_;
  std::uint64_t held = budget_->held_.load();
  do {
    // Tests more against limit_ - held rather than forming held + more, so the sum cannot
    // overflow; a failed exchange reloads held and checks again.
    if (held > budget_->limit_ || more > budget_->limit_ - held) return false;
  } while (!budget_->held_.compare_exchange_weak(held, held + more));
  bytes_ = bytes;
  return true;
}

void ByteBudget::Charge::force_to(std::uint64_t bytes) {
  if (!budget_ || bytes <= bytes_) return;
  budget_->held_.fetch_add(bytes - bytes_);
  bytes_ = bytes;
}

void ByteBudget::Charge::release() {
  if (budget_ && bytes_ != 0) budget_->held_.fetch_sub(bytes_);
  bytes_ = 0;
}

}  // namespace webshell::updater
