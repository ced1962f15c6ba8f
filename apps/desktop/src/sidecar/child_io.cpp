// The platform-neutral halves of the child process: whole writes, reads and the waits.
#include "child_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vk/text.hpp>

#include <algorithm>
#include <string>

namespace vorkel::sidecar {
namespace {

namespace asio = boost::asio;
using vk::runtime::Task;

// Completion token that hands back the error code with the result instead of throwing, so each
// caller tests ec itself.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

Task<vk::Result<void>> PipeWriter::write_all(std::string_view bytes) {
  // Once a write has stopped partway, every later write fails with that same text: the child would
  // otherwise read a torn message.
  if (broken_) co_return vk::Error{*broken_};
  if (!fd_.is_open()) co_return vk::Error{"Sidecar stdin is closed"};
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto [ec, n] = co_await fd_.async_write_some(asio::buffer(bytes.data() + done, bytes.size() - done), kAwait);
    // Bytes are counted even when the call ended in error, so a partial write is detected below.
    done += n;
    if (ec) {
      if (done > 0 && done < bytes.size()) broken_ = "Sidecar stdin write timed out";
      // The writer's deadline cancels the write.
      if (ec == asio::error::operation_aborted) co_return vk::timed_out("Sidecar stdin write timed out");
      co_return vk::text::system_error(ec);
    }
  }
  co_return vk::Result<void>{};
}

void PipeWriter::close() {
  boost::system::error_code ec;
  fd_.close(ec);
}

Task<vk::Result<std::size_t>> PipeReader::read_some(std::span<char> into) {
  auto [ec, n] = co_await fd_.async_read_some(asio::buffer(into.data(), into.size()), kAwait);
  // Data wins over an error reported with it; to callers, a result of zero means the pipe has
  // ended.
  if (n > 0) co_return n;
  // A closed pipe reads as its end: EOF on POSIX, a broken pipe on Windows.
  if (ec == asio::error::eof || ec == asio::error::broken_pipe) co_return std::size_t{0};
  // Zero bytes with no error is not the pipe's end, so it is reported as a failure rather than as
  // 0.
  if (!ec) co_return vk::Error{"read failed"};
  co_return vk::text::system_error(ec);
}

Task<bool> ChildProcess::wait_for(vk::runtime::Clock::duration limit) {
  const auto deadline = vk::runtime::Clock::now() + limit;
  constexpr auto kPoll = std::chrono::milliseconds(10);
  while (!try_wait()) {
    const auto now = vk::runtime::Clock::now();
    if (now >= deadline) co_return false;
    // Sleeps at most 10 ms and never past the deadline. With 3 ms left it sleeps 3 ms, then
    // try_wait is asked once more before the deadline check returns false.
    co_await vk::runtime::sleep_for(std::min<vk::runtime::Clock::duration>(kPoll, deadline - now));
  }
  co_return true;
}

Task<void> ChildProcess::wait() {
  while (!try_wait()) co_await vk::runtime::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace vorkel::sidecar
