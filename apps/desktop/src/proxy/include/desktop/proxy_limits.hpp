// Every bound the local proxy keeps, in one place. A hostile or merely stuck client may hold at most
// what these allow; none of them keeps a new plain request from its answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vorkel::proxy {

using namespace std::chrono_literals;

// Request reading.
inline constexpr std::size_t kMaxLine = 8192;            // 8 KiB: one request line or header line
inline constexpr std::size_t kMaxHead = 64 * 1024;       // 64 KiB: request line and header section
inline constexpr std::size_t kMaxHeaderLines = 100;
inline constexpr std::uint64_t kMaxBody = 512ull << 20;  // 512 MiB: one request body (413 above)
// Request bodies held in memory at once, process-wide, counted by the bytes received (in steps as they
// come, never by a declared length): a request whose bytes would pass it is answered 503; one that could
// never fit it, 413.
inline constexpr std::size_t kBodyMemory = 256u << 20;  // 256 MiB
// 64 KiB: bodies this small are not counted, as they fit the socket's buffers anyway.
inline constexpr std::size_t kUnmeteredBody = 64 * 1024;

// Sidecar answers held in memory before they are written.
inline constexpr std::size_t kMaxAnswerBody = 128u << 20;  // 128 MiB: one answer; above it the client gets 502
inline constexpr std::size_t kAnswerMemory = 256u << 20;   // 256 MiB: all answers held at once, process-wide
// 64 KiB: answers this small are not counted; they fit the sockets' buffers, so they are handed to the
// kernel at once rather than held for a client that does not read.
inline constexpr std::size_t kUnmeteredAnswer = 64 * 1024;

// Embedded assets' answers kept ready per event loop: the bytes are shared with the file server's cache,
// but an entry keeps them alive after that cache let them go.
inline constexpr std::size_t kMaxAssetAnswers = 256;
inline constexpr std::size_t kAssetAnswerBytes = 8u << 20;    // 8 MiB of bodies per loop
inline constexpr std::size_t kMaxKeptAssetAnswer = 512 * 1024;  // 512 KiB: larger answers are built each time

// Deadlines.
inline constexpr auto kHeadDeadline = 10s;  // the whole request head, from the accept
// A request body must come within 10 s from the end of its head plus 1 s for each 64 KiB received:
// a client that keeps up 64 KiB/s (a slow link's pace; the front-end is on the same machine) never
// meets it, one that trickles meets it about 10 s after its head.
inline constexpr auto kBodyDeadline = 10s;
inline constexpr std::size_t kBodyMinRate = 64 * 1024;  // bytes per second
inline constexpr auto kWriteStall = 30s;    // a client that takes no byte of its answer this long is dropped
inline constexpr auto kDrainTime = 2s;      // lingering close after an answer sent before the request ended
inline constexpr std::size_t kDrainMax = 1u << 20;  // 1 MiB read and dropped at most during that close
// How often a request waiting for the sidecar looks whether its client has left: the sidecar's request
// is then cancelled and both connections closed. There is no time limit on the sidecar's answer. A
// client that only ends its sending side (half-close) has left too, as a reverse proxy takes it by
// default: its answer is not written.
inline constexpr auto kClientLeftCheck = 250ms;

// Pooled connections to the sidecar, per event loop.
inline constexpr std::size_t kPoolMax = 64;
// 4 s: Node drops idle keep-alive connections after 5 s; a connection idle longer than the sidecar's
// own announced "Keep-Alive: timeout" minus 1 s is not reused either.
inline constexpr auto kPoolIdle = 4s;

// Connections. Requests still arriving (head or body) may take a quarter of the descriptor limit
// (raised to the hard limit at start) and tunnels, two descriptors each, half of it. Past their share
// the request nearest its deadline is dropped: the oldest head, or the oldest slowest body; a new
// tunnel takes the place of the oldest one whose client has left, or is refused.
inline constexpr std::size_t kMaxPendingRequests = 4096;
inline constexpr std::size_t kMaxTunnels = 4096;
// Requests waiting for the sidecar's answer (two descriptors each) and lingering closes each may take a
// sixteenth of the descriptor limit besides. A request past the first cap is answered 503 at once; past
// the second, the oldest lingering close ends first.
inline constexpr std::size_t kMaxWaitingRequests = 1024;
inline constexpr std::size_t kMaxLingering = 1024;
inline constexpr auto kAcceptPause = 50ms;  // after a transient accept failure (no descriptors, ...)

// The bounds one proxy works with; the defaults above, shorter in tests.
struct ProxyLimits {
  std::size_t max_answer_body = kMaxAnswerBody;
  std::size_t answer_memory = kAnswerMemory;
  std::chrono::steady_clock::duration head_deadline = kHeadDeadline;
  std::chrono::steady_clock::duration body_deadline = kBodyDeadline;
  std::size_t body_min_rate = kBodyMinRate;
  std::size_t body_memory = kBodyMemory;
  std::chrono::steady_clock::duration write_stall = kWriteStall;
  std::chrono::steady_clock::duration drain_time = kDrainTime;
  std::chrono::steady_clock::duration pool_idle = kPoolIdle;
  std::size_t max_pending_requests = kMaxPendingRequests;
  std::size_t max_tunnels = kMaxTunnels;
  std::size_t max_waiting_requests = kMaxWaitingRequests;
  std::size_t max_lingering = kMaxLingering;
};

}  // namespace vorkel::proxy
