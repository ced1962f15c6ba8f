// The bytes of one request head as they arrive, read straight where the parser sees them. The first
// block comes from a few kept per loop thread: a head that fits one block costs no allocation. Used on
// one thread.
#pragma once

#include <vk/thread_cache.hpp>

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace vorkel::proxy {

// The size of a first read: most request heads fit in it.
inline constexpr std::size_t kReaderSize = 8192;

class HeadBuffer {
 public:
  HeadBuffer() {
    auto& spare = spares();
    if (spare.empty()) {
      block_ = std::make_unique_for_overwrite<char[]>(kReaderSize);
    } else {
      block_ = std::move(spare.back());
      spare.pop_back();
    }
  }
  ~HeadBuffer() { release(); }
  HeadBuffer(const HeadBuffer&) = delete;
  HeadBuffer& operator=(const HeadBuffer&) = delete;

  std::string_view view() const { return {block_.get(), size_}; }
  // Where the next read goes; twice the room once the block is full (the parser caps the head).
  boost::asio::mutable_buffer room() {
    if (size_ == capacity_) {
      auto bigger = std::make_unique_for_overwrite<char[]>(capacity_ * 2);
      std::memcpy(bigger.get(), block_.get(), size_);
      if (capacity_ == kReaderSize) keep(std::move(block_));
      block_ = std::move(bigger);
      capacity_ *= 2;
    }
    return boost::asio::buffer(block_.get() + size_, capacity_ - size_);
  }
  void commit(std::size_t n) { size_ += n; }
  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto to = room();
      const std::size_t n = std::min(bytes.size(), to.size());
      std::memcpy(to.data(), bytes.data(), n);
      commit(n);
      bytes.remove_prefix(n);
    }
  }
  void release() {
    if (block_ && capacity_ == kReaderSize) keep(std::move(block_));
    block_.reset();
    size_ = 0;
  }

 private:
  static constexpr std::size_t kSpareHeadBuffers = 64;  // per loop thread: 512 KiB at most

  static std::vector<std::unique_ptr<char[]>>& spares() {
    return vk::thread_cache<std::vector<std::unique_ptr<char[]>>, struct SpareHeadBuffers>();
  }
  static void keep(std::unique_ptr<char[]> block) {
    auto& spare = spares();
    if (spare.size() < kSpareHeadBuffers) spare.push_back(std::move(block));
  }
  std::unique_ptr<char[]> block_;
  std::size_t size_ = 0;
  std::size_t capacity_ = kReaderSize;
};

}  // namespace vorkel::proxy
