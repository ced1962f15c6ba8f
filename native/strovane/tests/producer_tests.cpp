// The producer client against a scripted receiver in the same process: handshake outcomes,
// the surface state machine, polls and the sticky last error.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <vector>

#include "compat/iosurface.h"
#include "hostile.hpp"
#include "peer.hpp"
#include "platform.hpp"
#include "ports.hpp"
#include "producer.hpp"
#include "test_support.hpp"

namespace zyr_strovane {
namespace {

using State = SurfaceState;

using test::packet_of;

// The receiver's side of one channel, answering exactly what a test tells it.
struct ScriptedReceiver {
  // Each receiver gets its own credential and endpoint name from token(). tx is the producer's
  // connect string: "1", pid, credential and name, joined by '|'.
  ScriptedReceiver() {
    endpoint.pid = process_id();
    endpoint.credential = token().value();
    endpoint.name = endpoint_name(token().value());
    listener = listen(endpoint, 1000).value();
    tx = "1|" + std::to_string(endpoint.pid) + "|" + endpoint.credential + "|" + endpoint.name;
  }

  // Takes the producer's HELLO.
  bool accept() {
    // Up to 100 accepts of 50 ms each, about five seconds, before giving up. From the candidate,
    // only the HELLO packet and the channel are kept.
    for (int i = 0; i < 100; ++i) {
      Candidate candidate;
      if (listener->accept(candidate, 50) == 1) {
        hello = candidate.received.packet;
        channel = std::move(candidate.channel);
        return true;
      }
    }
    return false;
  }

  // stride echoes the low three bits of the HELLO's flags back to the producer. HandshakeAnswers
  // shows a WELCOME with stride 3 refused, so the echo is what keeps the handshake accepted. flags
  // carries the frame limit and bytes the view byte budget.
  void welcome(uint32_t max_frames, uint64_t bytes) {
    channel->bind_connection(1);
    Packet packet = packet_of(WELCOME);
    packet.stride = hello.flags & 7;
    packet.flags = max_frames;
    packet.bytes = bytes;
    ASSERT_TRUE(channel->send(packet, 0));
  }

  // A received packet that gives back the surface it carries when dropped.
  struct Got : Received {
    // Copying is deleted so the surface carried by the packet is released exactly once, when its
    // unique_ptr drops it.
    Got() = default;
    Got(const Got&) = delete;
    Got& operator=(const Got&) = delete;
    ~Got() { release_resource(resource); }
  };

  // The next packet from the producer; kind 0 when nothing came within `ms`.
  std::unique_ptr<Got> next(uint32_t ms = 2000) {
    // Receives in 20 ms slices until the deadline; a closed channel ends the wait early. Kind 0
    // marks "nothing came", which tests check with next(100)->packet.kind == 0u.
    auto received = std::make_unique<Got>();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      Receipt got = channel->receive(*received, 20);
      if (got == Receipt::packet) return received;
      if (got == Receipt::closed) break;
    }
    received->packet.kind = 0;
    return received;
  }

  // GRANT answers an ALLOCATE by naming its allocation id; the producer sees it on its next poll,
  // and the surface becomes GRANTED.
  void grant(uint64_t allocation_id) {
    Packet packet = packet_of(GRANT);
    packet.allocation_id = allocation_id;
    ASSERT_TRUE(channel->send(packet, 0));
  }

  // RELEASE names a frame id. An id not in flight changes nothing, as LatestOnlyQueueOfOne checks
  // with 99.
  void release(uint64_t frame_id) {
    Packet packet = packet_of(RELEASE);
    packet.frame_id = frame_id;
    ASSERT_TRUE(channel->send(packet, 0));
  }

  Endpoint endpoint;
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Channel> channel;
  std::string tx;
  Packet hello;
};

// Connecting blocks until the receiver answers, so it runs on its own thread while the test thread
// plays the receiver. The lambda copies tx, but the error buffer and the options must outlive the
// future.
std::future<zyr_strovane_client*> connect_async(const std::string& tx, char* error, size_t error_len,
                                                const zyr_strovane_connect_options* options = nullptr) {
  return std::async(std::launch::async, [=] {
    return options != nullptr ? zyr_strovane_connect_with_options(tx.c_str(), options, error, error_len)
                              : zyr_strovane_connect(tx.c_str(), error, error_len);
  });
}

// A connected client with the receiver's side; closes the client at the end.
struct Connected {
  // The order is: start the connect, take the HELLO, send the WELCOME, then collect the client.
  // Defaults are four frames and a 1 MiB budget.
  explicit Connected(uint32_t max_frames = 4, uint64_t budget = 1 << 20) {
    char error[256] = {};
    auto pending = connect_async(receiver.tx, error, sizeof error);
    EXPECT_TRUE(receiver.accept());
    receiver.welcome(max_frames, budget);
    client = pending.get();
    EXPECT_NE(nullptr, client) << error;
  }
  // ProducerClose shows that close accepts a null client, so a failed connect is closed without
  // harm.
  ~Connected() { zyr_strovane_close(client); }

  // Runs polls until one reports something or `ms` passed; returns its result.
  int poll(uint32_t ms = 200) {
    // Results seen in these tests: 0 means nothing happened, 1 means a MESSAGE arrived with its
    // text, and -1 means an error (with its text) or the channel's end (empty text).
    zyr_strovane_activity activity{};
    bool received = false;
    int result = zyr_strovane_poll_activity(client, ms, &activity, &received);
    last_text = activity.text;
    return result;
  }

  // acquire -> ALLOCATE -> GRANT -> poll -> acquire.
  zyr_strovane_surface* granted(uint32_t width, uint32_t height) {
    EXPECT_EQ(nullptr, zyr_strovane_acquire(client, width, height));
    auto allocate = receiver.next();
    EXPECT_EQ(ALLOCATE, allocate->packet.kind);
    receiver.grant(allocate->packet.allocation_id);
    EXPECT_EQ(0, poll());
    return zyr_strovane_acquire(client, width, height);
  }

  // state() takes the client's mutex as an argument and is read here with that mutex held. The
  // order of the result follows the client's surfaces vector.
  std::vector<State> states() {
    std::vector<State> out;
    vk::MutexLock lock(client->mutex);
    for (auto& s : client->surfaces) out.push_back(s->state(client->mutex));
    return out;
  }

  std::string metadata(zyr_strovane_surface* surface) {
    vk::MutexLock lock(client->mutex);
    return surface->metadata(client->mutex);
  }

  ScriptedReceiver receiver;
  zyr_strovane_client* client = nullptr;
  std::string last_text;
};

// Error texts are copied truncated and NUL-terminated; a null error buffer is accepted.
TEST(ProducerConnect, ArgumentFailuresFillTheErrorBuffer) {
  struct Case {
    const char* endpoint;
    const char* text;
  };
  const Case cases[] = {
      {nullptr, "Missing strovane TX credential"},
      {"2|1|x|y", "Unsupported strovane endpoint"},
      {"1|12|short|name", "Invalid strovane endpoint"},
  };
  for (const auto& c : cases) {
    char error[128];
    // Filling with 'x' first makes EXPECT_STREQ prove that the copied text was terminated.
    std::memset(error, 'x', sizeof error);
    EXPECT_EQ(nullptr, zyr_strovane_connect(c.endpoint, error, sizeof error));
    EXPECT_STREQ(c.text, error);
  }
  zyr_strovane_connect_options options{};
  char error[128];
  // A null options pointer and a zero timeout (from value-initialised options) give the same
  // timeout error.
  EXPECT_EQ(nullptr, zyr_strovane_connect_with_options("1|1|x|y", nullptr, error, sizeof error));
  EXPECT_STREQ("Connection requires a positive timeout", error);
  EXPECT_EQ(nullptr, zyr_strovane_connect_with_options("1|1|x|y", &options, error, sizeof error));
  EXPECT_STREQ("Connection requires a positive timeout", error);

  char small[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(nullptr, zyr_strovane_connect(nullptr, small, 1));
  // A buffer of size 1 gets only the terminator: small[0] becomes '\0' and small[1] keeps 'b'.
  EXPECT_EQ('\0', small[0]);
  EXPECT_EQ('b', small[1]);
  EXPECT_EQ(nullptr, zyr_strovane_connect(nullptr, small, 0));
  // Size 0 writes nothing, so the '\0' seen here is the one left by the size-1 call.
  EXPECT_EQ('\0', small[0]);
  EXPECT_EQ(nullptr, zyr_strovane_connect(nullptr, small, 4));
  // Size 4 holds three characters and the NUL, so the text is cut to "Mis".
  EXPECT_STREQ("Mis", small);
  EXPECT_EQ(nullptr, zyr_strovane_connect(nullptr, nullptr, 10));
}

TEST(ProducerConnect, HelloCarriesTheCredentialAndFlagsSix) {
  Connected connected;
  EXPECT_EQ(HELLO, connected.receiver.hello.kind);
  // flags 6 is what the WELCOME must echo in its stride. The stride 3 case in HandshakeAnswers is
  // refused as not accepting producer-local handles.
  EXPECT_EQ(6u, connected.receiver.hello.flags);
  EXPECT_EQ('\0', connected.receiver.hello.text[0]);
  EXPECT_EQ(connected.receiver.endpoint.credential, std::string(connected.receiver.hello.credential));
  // The client's max_frames and view_budget come from the WELCOME's flags and bytes.
  EXPECT_EQ(4u, connected.client->max_frames);
  EXPECT_EQ(uint64_t{1} << 20, connected.client->view_budget);
}

TEST(ProducerConnect, DeviceIsRefusedBeforeHello) {
  ScriptedReceiver receiver;
  char error[128] = {};
  int device = 0;
  // The device is refused before any connection is made, so the listener receives no HELLO within
  // 100 ms.
  EXPECT_EQ(nullptr, zyr_strovane_connect_with_device(receiver.tx.c_str(), &device, error, sizeof error));
  EXPECT_STREQ("IOSurface producer does not accept a graphics device", error);
  Candidate candidate;
  EXPECT_NE(1, receiver.listener->accept(candidate, 100));
}

// Each known REFUSE code maps to its own text, and the mismatch code keeps the detail after its
// prefix. A code with a trailing space, or any other packet kind, falls back to the generic text.
TEST(ProducerConnect, HandshakeAnswers) {
  struct Case {
    const char* name;
    std::function<void(Packet&)> answer;
    const char* text;
  };
  auto refuse = [](const char* code) {
    return [code](Packet& p) {
      p.kind = REFUSE;
      std::strcpy(p.text, code);
    };
  };
  // Builds a WELCOME the producer would accept, then one change breaks it: version 2, zero frames,
  // zero budget, credential "07" or stride 3.
  auto welcome = [](std::function<void(Packet&)> change) {
    return [change](Packet& p) {
      p.kind = WELCOME;
      p.stride = 6;
      p.flags = 2;
      p.bytes = 4096;
      std::strcpy(p.credential, "7");
      change(p);
    };
  };
  const Case cases[] = {
      {"busy", refuse("channel-busy"), "channel-busy: the strovane channel already has a producer or a waiting successor"},
      {"transferable", refuse("transferable-tx-required"), "Strovane receiver requires a transferable TX producer"},
      {"local", refuse("producer-local-handles-required"),
       "Strovane receiver requires a producer that names only its own handles"},
      {"credential", refuse("invalid-credential"), "Strovane TX credential was rejected"},
      {"closed", refuse("channel-closed"), "Strovane channel is closed"},
      {"mismatch", refuse("protocol-mismatch: producer version 1, receiver version 2"),
       "Strovane protocol-mismatch: producer version 1, receiver version 2"},
      {"unknown code", refuse("channel-busy "), "Strovane receiver rejected handshake"},
      {"other kind", [](Packet& p) { p.kind = MESSAGE; }, "Strovane receiver rejected handshake"},
      {"bad version", welcome([](Packet& p) { p.version = 2; }), "Strovane receiver rejected handshake"},
      {"no frames", welcome([](Packet& p) { p.flags = 0; }), "Strovane receiver rejected handshake"},
      {"no budget", welcome([](Packet& p) { p.bytes = 0; }), "Strovane receiver rejected handshake"},
      {"no id", welcome([](Packet& p) { std::strcpy(p.credential, "07"); }),
       "Strovane receiver does not support transferable TX credentials"},
      {"no local flag", welcome([](Packet& p) { p.stride = 3; }),
       "Strovane receiver does not accept producer-local handles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReceiver receiver;
    char error[256] = {};
    auto pending = connect_async(receiver.tx, error, sizeof error);
    ASSERT_TRUE(receiver.accept());
    Packet answer;
    c.answer(answer);
    ASSERT_TRUE(receiver.channel->send(answer, 0));
    EXPECT_EQ(nullptr, pending.get());
    EXPECT_STREQ(c.text, error);
  }
}

// Cancel callbacks return 1 to cancel: always cancels at once, when_set once the atomic flag reads
// true.
int always(void*) { return 1; }
int when_set(void* flag) { return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0; }

TEST(ProducerConnect, CancelAndTimeOut) {
  // Snapshot of open descriptors. At the end the count must be back to it, so every cancelled or
  // timed-out connect must close its socket.
  test::FdCount fds;
  {
    ScriptedReceiver receiver;
    char error[128] = {};
    // Fields as used here: device, timeout in ms, cancel context, cancel callback. With always,
    // the connect gives up before any HELLO is taken.
    zyr_strovane_connect_options options{nullptr, 10000, nullptr, always};
    EXPECT_EQ(nullptr, zyr_strovane_connect_with_options(receiver.tx.c_str(), &options, error, sizeof error));
    EXPECT_STREQ("Strovane connection cancelled or timed out", error);

    // Cancelled while waiting for WELCOME.
    std::atomic<bool> cancel{false};
    options = {nullptr, 10000, &cancel, when_set};
    auto pending = connect_async(receiver.tx, error, sizeof error, &options);
    ASSERT_TRUE(receiver.accept());
    cancel = true;
    EXPECT_EQ(nullptr, pending.get());
    EXPECT_STREQ("Strovane connection cancelled or timed out", error);

    // A receiver that never answers.
    options = {nullptr, 150, nullptr, nullptr};
    std::memset(error, 0, sizeof error);
    pending = connect_async(receiver.tx, error, sizeof error, &options);
    ASSERT_TRUE(receiver.accept());
    EXPECT_EQ(nullptr, pending.get());
    EXPECT_STREQ("Strovane connection cancelled or timed out", error);

    // A receiver that stopped taking connections: its backlog is full.
    std::vector<int> held;
    // Opens raw connections until the service refuses one, which fills the backlog.
    for (int fd; (fd = test::raw_service_connection(receiver.endpoint.name)) >= 0;) held.push_back(fd);
    pending = connect_async(receiver.tx, error, sizeof error, &options);
    bool returned = pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The held descriptors are closed before the ASSERT, so a failed wait cannot leave them open
    // and break the descriptor count.
    for (int fd : held) close(fd);
    ASSERT_TRUE(returned);
    EXPECT_EQ(nullptr, pending.get());
  }
  EXPECT_EQ(fds.initial, fds.now());
}

// Example of sizing: 16×16 BGRA is 1024 bytes, rounded up to one 4096-byte page, with a stride of
// 16×4 = 64. Allocation ids start at 1. A second acquire of a size already requested sends no
// second ALLOCATE.
TEST(ProducerSurfaces, ExactSizeReuseAndOneAllocatePerSize) {
  Connected c;
  EXPECT_EQ(nullptr, zyr_strovane_acquire(c.client, 16, 16));
  EXPECT_EQ(nullptr, zyr_strovane_acquire(c.client, 16, 16));
  auto allocate = c.receiver.next();
  ASSERT_EQ(ALLOCATE, allocate->packet.kind);
  EXPECT_EQ(1u, allocate->packet.allocation_id);
  EXPECT_EQ(4096u, allocate->packet.bytes);  // one page
  EXPECT_EQ(0u, c.receiver.next(100)->packet.kind);
  c.receiver.grant(1);
  EXPECT_EQ(0, c.poll());
  EXPECT_EQ(std::vector{State::GRANTED}, c.states());
  zyr_strovane_surface* surface = zyr_strovane_acquire(c.client, 16, 16);
  ASSERT_NE(nullptr, surface);
  EXPECT_EQ(64u, surface->stride);
  EXPECT_EQ(4096u, surface->bytes);
  // These producer surfaces expose only the native surface: there is no shared handle, no keyed
  // mutex and no device.
  EXPECT_NE(nullptr, zyr_strovane_surface_native(surface));
  EXPECT_EQ(nullptr, zyr_strovane_surface_shared_handle(surface));
  EXPECT_EQ(nullptr, zyr_strovane_surface_keyed_mutex(surface));
  EXPECT_EQ(nullptr, zyr_strovane_device(c.client));

  // 16 rows of 64 bytes with source stride 64, matching the surface's stride. The i*7 byte pattern
  // lets memcmp catch misplaced bytes.
  std::vector<uint8_t> pixels(16 * 64);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(1, zyr_strovane_write_bgra(surface, pixels.data(), 64));
  ASSERT_EQ(1, zyr_strovane_submit(c.client, surface, 5, "{\"n\":5}"));
  auto frame = c.receiver.next();
  ASSERT_EQ(FRAME, frame->packet.kind);
  EXPECT_EQ(5u, frame->packet.frame_id);
  EXPECT_EQ(1u, frame->packet.allocation_id);
  EXPECT_EQ(64u, frame->packet.stride);
  EXPECT_EQ(0u, frame->packet.flags);
  EXPECT_STREQ("{\"n\":5}", frame->packet.text);
  // The FRAME carries the surface itself as its resource. Got releases it when the packet is
  // dropped.
  auto received = reinterpret_cast<IOSurfaceRef>(frame->resource);
  ASSERT_NE(nullptr, received);
  ASSERT_EQ(kIOReturnSuccess, IOSurfaceLock(received, 0, nullptr));
  EXPECT_EQ(0, std::memcmp(pixels.data(), IOSurfaceGetBaseAddress(received), pixels.size()));
  IOSurfaceUnlock(received, 0, nullptr);
  

  EXPECT_EQ(std::vector{State::IN_FLIGHT}, c.states());
  // While the only 16×16 surface is in flight, acquire requests a second one, because the frame
  // count and budget still allow it.
  EXPECT_EQ(nullptr, zyr_strovane_acquire(c.client, 16, 16));
  auto second = c.receiver.next();
  EXPECT_EQ(ALLOCATE, second->packet.kind);  // a second surface of the size is requested
  c.receiver.release(5);
  EXPECT_EQ(0, c.poll());
  // After RELEASE of frame 5 and a poll, the first surface is handed out again, even though the
  // second was never granted.
  EXPECT_EQ(surface, zyr_strovane_acquire(c.client, 16, 16));  // the released one comes back first
}

TEST(ProducerSurfaces, PaddedRowsAreWrittenRowByRow) {
  Connected c;
  zyr_strovane_surface* surface = c.granted(10, 3);
  ASSERT_NE(nullptr, surface);
  // 10 pixels × 4 bytes = 40 bytes per row, rounded up to a 64-byte stride. The source rows are 48
  // bytes, so 8 bytes of 0xEE padding per row must not be copied.
  EXPECT_EQ(64u, surface->stride);  // 40 bytes of pixels, rows aligned to 64
  std::vector<uint8_t> pixels(3 * 48, 0xEE);
  for (int row = 0; row < 3; ++row) std::memset(&pixels[row * 48], row + 1, 40);
  // A source stride of 39 is below the 40-byte row and is refused, as are null pixels and a zero
  // timeout. A timeout of 1 is enough for the write.
  EXPECT_EQ(0, zyr_strovane_write_bgra(surface, pixels.data(), 39));
  EXPECT_EQ(0, zyr_strovane_write_bgra(surface, nullptr, 48));
  EXPECT_EQ(0, zyr_strovane_write_bgra_with_timeout(surface, pixels.data(), 48, 0));
  EXPECT_EQ(1, zyr_strovane_write_bgra_with_timeout(surface, pixels.data(), 48, 1));
  auto* base = static_cast<uint8_t*>(IOSurfaceGetBaseAddress(static_cast<IOSurfaceRef>(surface->native)));
  // Only the first 40 bytes of each 64-byte row are compared, because the rest is padding.
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(std::vector<uint8_t>(40, static_cast<uint8_t>(row + 1)),
              std::vector<uint8_t>(base + row * 64, base + row * 64 + 40));
  }
  EXPECT_EQ(0, c.poll());  // nothing recorded by the refused writes
  zyr_strovane_discard(c.client, surface);
  // After discard the surface is no longer acquired, so a write is refused.
  EXPECT_EQ(0, zyr_strovane_write_bgra(surface, pixels.data(), 48));  // no longer acquired
}

// A write that the surface refuses says why, as the client's failure.
TEST(ProducerSurfaces, ARefusedWriteKeepsItsCause) {
  Connected c;
  zyr_strovane_surface* surface = c.granted(16, 16);
  ASSERT_NE(nullptr, surface);
  std::vector<uint8_t> pixels(16 * 64);
  // Makes the next surface lock fail. The write returns 0, and the cause appears on the next poll
  // as -1 with its text.
  compat::failing_surface_locks = 1;
  EXPECT_EQ(0, zyr_strovane_write_bgra(surface, pixels.data(), 64));
  EXPECT_EQ(-1, c.poll());
  EXPECT_EQ("Cannot lock strovane surface for writing", c.last_text);
}

TEST(ProducerSurfaces, TextureAboveTheBudgetFails) {
  Connected c(2, 3 * 4096);
  // 64×64×4 = 16384 bytes, over the 12288-byte budget. The acquire returns null at once, and the
  // next poll reports why.
  EXPECT_EQ(nullptr, zyr_strovane_acquire(c.client, 64, 64));  // 16 KiB > 12 KiB budget
  EXPECT_EQ(-1, c.poll());
  EXPECT_EQ("Strovane texture exceeds view byte budget", c.last_text);
}

TEST(ProducerSurfaces, WaitsForRoomWithoutAnError) {
  for (uint32_t max_frames : {2u, 4u}) {
    SCOPED_TRACE(max_frames);
    Connected c(max_frames, 3 * 4096);
    // 16×16 and 8×8 each round up to one page, so two of the three budgeted pages are used.
    ASSERT_NE(nullptr, c.granted(16, 16));  // one page each
    ASSERT_NE(nullptr, c.granted(8, 8));
    // Two pages more would pass the budget; with maxFrames 2 a third surface passes the count.
    EXPECT_EQ(nullptr, zyr_strovane_acquire(c.client, max_frames == 2 ? 4 : 64, max_frames == 2 ? 4 : 32));
    EXPECT_EQ(0u, c.receiver.next(100)->packet.kind);
    EXPECT_EQ(0, c.poll(20));
  }
}

TEST(ProducerSurfaces, LatestOnlyQueueOfOne) {
  Connected c(3);
  zyr_strovane_surface* s[3];
  for (auto*& surface : s) {
    surface = c.granted(4, 4);
    ASSERT_NE(nullptr, surface);
  }
  ASSERT_EQ(1, zyr_strovane_submit_latest(c.client, s[0], 1, "a"));
  ASSERT_EQ(1, zyr_strovane_submit_latest(c.client, s[1], 2, "b"));
  // FRAMEs sent by submit_latest carry flags 1.
  EXPECT_EQ(1u, c.receiver.next()->packet.flags);
  EXPECT_EQ(2u, c.receiver.next()->packet.frame_id);
  // A frame id still in flight is refused by both submit calls, whichever is used.
  EXPECT_EQ(0, zyr_strovane_submit_latest(c.client, s[2], 2, "c"));  // id 2 is in flight
  EXPECT_EQ(0, zyr_strovane_submit(c.client, s[2], 1, "c"));
  // Two frames are already in flight, so this one is held as QUEUED_LATEST and no FRAME is sent.
  ASSERT_EQ(1, zyr_strovane_submit_latest(c.client, s[2], 3, "c"));  // at the limit of 2: queued
  EXPECT_EQ((std::vector{State::IN_FLIGHT, State::IN_FLIGHT, State::QUEUED_LATEST}), c.states());
  EXPECT_EQ(0u, c.receiver.next(100)->packet.kind);
  EXPECT_EQ(0, zyr_strovane_submit(c.client, s[2], 4, "d"));  // no longer acquired

  // Acquiring its size takes the queued surface back and drops the frame.
  EXPECT_EQ(s[2], zyr_strovane_acquire(c.client, 4, 4));
  EXPECT_EQ("", c.metadata(s[2]));
  ASSERT_EQ(1, zyr_strovane_submit_latest(c.client, s[2], 4, "d"));

  // A RELEASE naming no frame in flight leaves the limit reached.
  c.receiver.release(99);
  EXPECT_EQ(0, c.poll());
  EXPECT_EQ(0u, c.receiver.next(100)->packet.kind);
  // A real one makes room: the queued frame goes with its own id and metadata.
  c.receiver.release(1);
  EXPECT_EQ(0, c.poll());
  auto sent = c.receiver.next();
  ASSERT_EQ(FRAME, sent->packet.kind);
  EXPECT_EQ(4u, sent->packet.frame_id);
  EXPECT_STREQ("d", sent->packet.text);
  EXPECT_EQ(1u, sent->packet.flags);
  EXPECT_EQ((std::vector{State::IDLE, State::IN_FLIGHT, State::IN_FLIGHT}), c.states());
  EXPECT_EQ("", c.metadata(s[2]));
  }

TEST(ProducerSurfaces, OneFrameInFlightWithMaxFramesOne) {
  Connected c(1);
  zyr_strovane_surface* surface = c.granted(4, 4);
  ASSERT_NE(nullptr, surface);
  ASSERT_EQ(1, zyr_strovane_submit_latest(c.client, surface, 1, ""));
  auto sent = c.receiver.next();
  EXPECT_EQ(FRAME, sent->packet.kind);
    EXPECT_EQ(nullptr, zyr_strovane_acquire(c.client, 4, 4));
  // With max_frames 1 and that frame in flight, neither the same size nor a new size gets a
  // surface. The in-flight surface cannot be retired, so no ALLOCATE is sent.
  EXPECT_EQ(nullptr, zyr_strovane_acquire(c.client, 2, 2));  // count limit 1, nothing retired
  EXPECT_EQ(0u, c.receiver.next(100)->packet.kind);
}

TEST(ProducerSurfaces, TrimRetiresAllButAcquiredAndInFlight) {
  // Collects RETIRE allocation ids until another kind arrives or 200 ms pass with nothing.
  auto retired = [](Connected& c) {
    std::vector<uint64_t> ids;
    for (auto r = c.receiver.next(200); r->packet.kind == RETIRE; r = c.receiver.next(200)) {
      ids.push_back(r->packet.allocation_id);
    }
    return ids;
  };
  {
    Connected c(8);
    zyr_strovane_surface* acquired = c.granted(1, 1);
    zyr_strovane_surface* flying = c.granted(2, 2);
    zyr_strovane_surface* idle = c.granted(3, 3);
    ASSERT_TRUE(acquired && flying && idle);
    ASSERT_EQ(1, zyr_strovane_submit(c.client, flying, 1, ""));
    c.receiver.next();
    EXPECT_EQ(nullptr, zyr_strovane_acquire(c.client, 4, 4));
    EXPECT_EQ(4u, c.receiver.next()->packet.allocation_id);
    c.receiver.grant(4);
    EXPECT_EQ(0, c.poll());
    zyr_strovane_discard(c.client, idle);
    EXPECT_EQ((std::vector{State::ACQUIRED, State::IN_FLIGHT, State::IDLE, State::GRANTED}), c.states());
    // Trim retires the idle surface (id 3) and the granted one (id 4), and keeps the acquired and
    // in-flight surfaces in their original order.
    ASSERT_EQ(1, zyr_strovane_trim(c.client));
    EXPECT_EQ((std::vector<uint64_t>{3, 4}), retired(c));
    EXPECT_EQ((std::vector{State::ACQUIRED, State::IN_FLIGHT}), c.states());
    vk::MutexLock lock(c.client->mutex);
    EXPECT_EQ(acquired, c.client->surfaces[0].get());
    EXPECT_EQ(flying, c.client->surfaces[1].get());
  }
  {
    // With max_frames 2, one surface in flight and one queued, a new size has no room until the
    // queued surface is retired.
    Connected c(2);
    zyr_strovane_surface* flying = c.granted(1, 1);
    zyr_strovane_surface* queued = c.granted(1, 1);
    ASSERT_EQ(1, zyr_strovane_submit(c.client, flying, 1, ""));
    c.receiver.next();
    ASSERT_EQ(1, zyr_strovane_submit_latest(c.client, queued, 2, ""));
    EXPECT_EQ((std::vector{State::IN_FLIGHT, State::QUEUED_LATEST}), c.states());
    // A new size retires the queued one before it allocates; then the request is trimmed.
    EXPECT_EQ(nullptr, zyr_strovane_acquire(c.client, 2, 2));
    // RETIRE of id 2 comes first, then ALLOCATE with the new id 3. Both packets carry an
    // allocation_id.
    EXPECT_EQ(2u, c.receiver.next()->packet.allocation_id);
    EXPECT_EQ(3u, c.receiver.next()->packet.allocation_id);
    EXPECT_EQ((std::vector{State::IN_FLIGHT, State::REQUESTED}), c.states());
    ASSERT_EQ(1, zyr_strovane_trim(c.client));
    // Trim also retires a surface still REQUESTED, so id 3 is retired before it was ever granted.
    EXPECT_EQ((std::vector<uint64_t>{3}), retired(c));
    EXPECT_EQ(std::vector{State::IN_FLIGHT}, c.states());
  }
}

TEST(ProducerSurfaces, RefusedCallsLeaveTheSurfaceAcquired) {
  Connected c;
  zyr_strovane_surface* surface = c.granted(4, 4);
  ASSERT_NE(nullptr, surface);
  Connected other;
  std::string long_text(16384, 'x');
  // Refused submits: frame id 0, an id above max_safe_integer, null metadata, 16384 characters of
  // metadata, the wrong client, and a null client. A discard by the wrong client is ignored too.
  EXPECT_EQ(0, zyr_strovane_submit(c.client, surface, 0, ""));
  EXPECT_EQ(0, zyr_strovane_submit(c.client, surface, max_safe_integer + 1, ""));
  EXPECT_EQ(0, zyr_strovane_submit(c.client, surface, 1, nullptr));
  EXPECT_EQ(0, zyr_strovane_submit(c.client, surface, 1, long_text.c_str()));
  EXPECT_EQ(0, zyr_strovane_submit_latest(other.client, surface, 1, ""));
  EXPECT_EQ(0, zyr_strovane_submit(nullptr, surface, 1, ""));
  zyr_strovane_discard(other.client, surface);
  EXPECT_EQ(std::vector{State::ACQUIRED}, c.states());
  long_text.pop_back();
  // The limits themselves are accepted: id max_safe_integer and 16383 characters, which arrive
  // intact.
  EXPECT_EQ(1, zyr_strovane_submit(c.client, surface, max_safe_integer, long_text.c_str()));
  EXPECT_STREQ(long_text.c_str(), c.receiver.next()->packet.text);
}

TEST(ProducerPoll, MessagesClosingAndTheStickyError) {
  Connected c;
  ASSERT_EQ(1, zyr_strovane_send(c.client, "{\"up\":1}"));
  EXPECT_STREQ("{\"up\":1}", c.receiver.next()->packet.text);
  // Text of 16384 characters and null text are both refused by send, as metadata is by submit.
  EXPECT_EQ(0, zyr_strovane_send(c.client, std::string(16384, 'x').c_str()));
  EXPECT_EQ(0, zyr_strovane_send(c.client, nullptr));

  Packet message = packet_of(MESSAGE);
  std::strcpy(message.text, "{\"down\":2}");
  ASSERT_TRUE(c.receiver.channel->send(message, 0));
  EXPECT_EQ(1, c.poll());
  EXPECT_EQ("{\"down\":2}", c.last_text);

  // A MESSAGE without a terminator is reported once as -1 with empty text. The client stays open,
  // and the next poll finds nothing.
  std::memset(message.text, 'x', sizeof message.text);  // no NUL: refused, the client stays open
  ASSERT_TRUE(c.receiver.channel->send(message, 0));
  EXPECT_EQ(-1, c.poll());
  EXPECT_EQ("", c.last_text);
  EXPECT_FALSE(c.client->closed);
  EXPECT_EQ(0, c.poll(20));

  // The dimension error stays: two polls in a row report it. A width of 0 is out of range as well.
  EXPECT_EQ(nullptr, zyr_strovane_acquire(c.client, 16385, 1));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(-1, c.poll());
    EXPECT_EQ("Strovane dimensions outside supported range", c.last_text);
  }
  EXPECT_EQ(nullptr, zyr_strovane_acquire(c.client, 0, 1));
  EXPECT_EQ(-1, c.poll());

  EXPECT_EQ(-1, zyr_strovane_poll(nullptr, 10, nullptr));
  bool received = true;
  // A null activity pointer gives -1 and sets received to false.
  EXPECT_EQ(-1, zyr_strovane_poll_activity(c.client, 10, nullptr, &received));
  EXPECT_FALSE(received);
}

// A send that fails because the receiver's end is gone is no failure of the client's own: every
// later poll reports that end (-1 without a text), whether the send or a poll found it first.
TEST(ProducerPoll, ASendThatFindsTheReceiverGoneReadsAsItsEnd) {
  using Step = std::function<void(Connected&)>;
  const Step no_step = [](Connected&) {};
  const Step allocate = [](Connected& c) { EXPECT_EQ(nullptr, zyr_strovane_acquire(c.client, 4, 4)); };
  // Each step below leaves a send for after the receiver's end is gone: ALLOCATE, RETIRE of a
  // requested surface, or the queued frame.
  const Step requested = [&](Connected& c) {
    allocate(c);
    EXPECT_EQ(ALLOCATE, c.receiver.next()->packet.kind);
  };
  const Step retire = [](Connected& c) { EXPECT_EQ(0, zyr_strovane_trim(c.client)); };
  const Step queued = [](Connected& c) {
    ASSERT_EQ(1, zyr_strovane_submit(c.client, c.granted(4, 4), 1, ""));
    EXPECT_EQ(FRAME, c.receiver.next()->packet.kind);
    ASSERT_EQ(1, zyr_strovane_submit_latest(c.client, c.granted(4, 4), 2, ""));  // queued: one in flight
    c.receiver.release(1);
  };
  // This poll handles RELEASE of frame 1 and sends the queued frame into the closed channel.
  const Step poll_release = [](Connected& c) { EXPECT_EQ(0, c.poll()); };  // sends the queued frame
  const struct {
    const char* name;
    Step before;  // with the receiver there
    bool poll_first;
    Step send;  // the send that finds it gone
  } cases[] = {
      {"ALLOCATE", no_step, false, allocate},
      {"poll, then ALLOCATE", no_step, true, allocate},
      {"RETIRE", requested, false, retire},
      {"poll, then RETIRE", requested, true, retire},
      {"queued latest FRAME", queued, false, poll_release},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Connected c(2);
    t.before(c);
    // Dropping the receiver's channel closes its end before the step's send.
    c.receiver.channel.reset();
    if (t.poll_first) EXPECT_EQ(-1, c.poll());
    t.send(c);
    // Whichever found the end first, each later poll reports -1 with empty text.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(-1, c.poll());
      EXPECT_EQ("", c.last_text);
    }
  }
}

// A REFUSE after the handshake closes the client. After that, acquire, trim and send all refuse.
TEST(ProducerPoll, RefuseClosesAndInterruptWakesAPoll) {
  {
    Connected c;
    ASSERT_TRUE(c.receiver.channel->send(packet_of(REFUSE), 0));
    EXPECT_EQ(-1, c.poll());
    EXPECT_TRUE(c.client->closed);
    EXPECT_EQ(nullptr, zyr_strovane_acquire(c.client, 4, 4));
    EXPECT_EQ(0, zyr_strovane_trim(c.client));
    EXPECT_EQ(0, zyr_strovane_send(c.client, "{}"));
  }
  Connected c;
  auto polling = std::async(std::launch::async, [&] {
    int result = 0;
    while (result == 0) result = c.poll(100);
    return result;
  });
  zyr_strovane_interrupt(c.client);
  EXPECT_EQ(-1, polling.get());
}

TEST(ProducerC, CallsAnswerFailureInsteadOfThrowingWhenMemoryRunsOut) {
  if (!test::allocation_failures_available()) GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
  Connected c;
  zyr_strovane_surface* surface = c.granted(4, 4);
  ASSERT_NE(nullptr, surface);
  zyr_strovane_activity activity{};
  // The starting values differ from the expected results, so a call that never ran would fail the
  // checks.
  int submitted = -1, latest = -1, sent = -1, polled = 2;
  zyr_strovane_surface* acquired = surface;
  {
    // Allocations fail only inside this scope. The results are checked after it, so gtest's own
    // allocations succeed.
    test::FailingAllocations failing;
    submitted = zyr_strovane_submit(c.client, surface, 1, "");
    latest = zyr_strovane_submit_latest(c.client, surface, 1, "");
    sent = zyr_strovane_send(c.client, "{}");
    acquired = zyr_strovane_acquire(c.client, 8, 8);
    polled = zyr_strovane_poll(c.client, 10, &activity);
  }
  EXPECT_EQ(0, submitted);
  EXPECT_EQ(0, latest);
  EXPECT_EQ(0, sent);
  EXPECT_EQ(nullptr, acquired);
  EXPECT_EQ(-1, polled);
}

TEST(ProducerClose, SendsCloseAndLeavesNoDescriptors) {
  test::FdCount fds;
  {
    ScriptedReceiver receiver;
    {
      char error[64];
      auto pending = connect_async(receiver.tx, error, sizeof error);
      ASSERT_TRUE(receiver.accept());
      receiver.welcome(4, 1 << 20);
      zyr_strovane_client* client = pending.get();
      ASSERT_NE(nullptr, client);
      EXPECT_EQ(nullptr, zyr_strovane_acquire(client, 8, 8));
      EXPECT_EQ(ALLOCATE, receiver.next()->packet.kind);
      receiver.grant(1);
      zyr_strovane_activity activity;
      EXPECT_EQ(0, zyr_strovane_poll(client, 200, &activity));
      zyr_strovane_surface* surface = zyr_strovane_acquire(client, 8, 8);
      ASSERT_EQ(1, zyr_strovane_submit(client, surface, 1, ""));
      receiver.next();
      // Closing with a frame still in flight still sends CLOSE to the receiver.
      zyr_strovane_close(client);  // with a surface in flight
    }
    EXPECT_EQ(CLOSE, receiver.next()->packet.kind);
  }
  // Every call accepts null handles without failing: the void calls simply return, and the others
  // return 0 or null.
  zyr_strovane_close(nullptr);
  zyr_strovane_interrupt(nullptr);
  zyr_strovane_discard(nullptr, nullptr);
  EXPECT_EQ(0, zyr_strovane_trim(nullptr));
  EXPECT_EQ(nullptr, zyr_strovane_acquire(nullptr, 1, 1));
  EXPECT_EQ(nullptr, zyr_strovane_surface_native(nullptr));
  // Checked after the receiver is destroyed, so both ends must have released every descriptor.
  EXPECT_EQ(fds.initial, fds.now());
}

}  // namespace
}  // namespace zyr_strovane
