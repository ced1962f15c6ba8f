#include <gtest/gtest.h>

#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "connection.hpp"
#include "hostile.hpp"
#include "peer.hpp"
#include "platform.hpp"
#include "ports.hpp"
#include "receiver_host.hpp"
#include "test_support.hpp"
#include "zyr_strovane_producer.h"

#include <vk/testing/steps.hpp>

namespace zyr_strovane {
namespace {

using test::Host;
using test::packet_of;
using test::Peer;
using namespace std::chrono_literals;

// The receiver's threads settle within milliseconds: poll often, give up after seconds.
bool eventually(const std::function<bool()>& done) { return vk::testing::eventually(done, 5s, 2ms); }

std::string refusal_of(Peer& peer) {
  auto received = std::make_unique<Received>();
  if (peer.next(*received) != Receipt::packet) return "<nothing>";
  if (received->packet.kind != REFUSE) return "<kind " + std::to_string(received->packet.kind) + ">";
  for (char c : received->packet.credential) {
    if (c != 0) return "<credential set>";
  }
  return packet_text(received->packet);
}

TEST(Handshake, RefusalsAndWelcome) {
  struct Case {
    const char* name;
    std::function<void(Packet&)> change;
    const char* refusal;  // nullptr: WELCOME
    uint32_t welcome_stride = 6;
  };
  const Case cases[] = {
      {"flags 6", [](Packet&) {}, nullptr},
      {"flags 7", [](Packet& p) { p.flags = 7; }, nullptr, 7},
      {"flags 255 echoed as 7", [](Packet& p) { p.flags = 255; }, nullptr, 7},
      {"adapter text kept", [](Packet& p) { set_text(p, "IOSurface"); }, nullptr},
      {"version 2", [](Packet& p) { p.version = 2; }, "protocol-mismatch: producer version 2, receiver version 1"},
      {"magic before version", [](Packet& p) { p.version = 2; p.magic = 1; }, "invalid-credential"},
      {"text without NUL", [](Packet& p) { std::memset(p.text, 'a', sizeof p.text); }, "invalid-credential"},
      {"credential last char", [](Packet& p) { p.credential[63] ^= 1; }, "invalid-credential"},
      {"credential 63 chars", [](Packet& p) { p.credential[63] = 0; }, "invalid-credential"},
      {"credential unterminated", [](Packet& p) { std::memset(p.credential, 'a', 65); }, "invalid-credential"},
      {"flags 1", [](Packet& p) { p.flags = 1; }, "transferable-tx-required"},
      {"flags 3", [](Packet& p) { p.flags = 3; }, "producer-local-handles-required"},
  };
  test::FdCount fds;
  {
    ReceiverOptions options = Host::defaults();
    options.max_frames = 3;
    options.channel_budget = 1000;
    Host host(options);
    uint64_t expected_id = 1;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Peer peer(host.receiver->endpoint_text());
      Packet hello = peer.hello();
      c.change(hello);
      ASSERT_TRUE(peer.send(hello));
      if (c.refusal != nullptr) {
        EXPECT_EQ(c.refusal, refusal_of(peer));
        auto event = host.expect("rejected");
        EXPECT_EQ("rejected", event.type);
        EXPECT_EQ(c.refusal, event.text);
        continue;
      }
      auto received = std::make_unique<Received>();
      ASSERT_EQ(Receipt::packet, peer.next(*received));
      EXPECT_EQ(WELCOME, received->packet.kind);
      EXPECT_EQ(c.welcome_stride, received->packet.stride);
      EXPECT_EQ(3u, received->packet.flags);
      EXPECT_EQ(1000u, received->packet.bytes);
      EXPECT_EQ(expected_id, parse_connection(received->packet.credential));
      auto connected = host.expect("connected");
      EXPECT_EQ("connected", connected.type);
      EXPECT_EQ(expected_id, connected.connection_id);
      EXPECT_EQ(process_id(), connected.pid);
      peer.channel->bind_connection(expected_id);
      ASSERT_TRUE(peer.send(packet_of(CLOSE)));
      EXPECT_EQ("disconnected", host.expect("disconnected").type);
      EXPECT_EQ("drained", host.expect("drained").type);
      ++expected_id;
      // Wait until the ended connection has left `current`, so the next producer is admitted.
      ASSERT_TRUE(eventually([&] { return !host.receiver->connection(); }));
    }
  }
  EXPECT_EQ(fds.initial, fds.now());
}

TEST(Handshake, BusySuccessorAndPromotion) {
  test::FdCount fds;
  {
    Host host;
    Peer first(host.receiver->endpoint_text());
    ASSERT_EQ(1u, first.handshake());
    EXPECT_EQ("connected", host.expect("connected").type);
    ASSERT_TRUE(first.allocate(1, 4096));
    ASSERT_TRUE(first.frame(1, 1, 16, 16, 64));
    auto frame = host.expect("frame");
    ASSERT_EQ("frame", frame.type);

    Peer busy(host.receiver->endpoint_text());
    ASSERT_TRUE(busy.send(busy.hello()));
    EXPECT_EQ("channel-busy", refusal_of(busy));
    EXPECT_EQ("channel-busy", host.expect("rejected").text);

    ASSERT_TRUE(first.send(packet_of(CLOSE)));
    auto disconnected = host.expect("disconnected");
    EXPECT_EQ("disconnected", disconnected.type);
    EXPECT_EQ("", disconnected.text);

    Peer second(host.receiver->endpoint_text());
    ASSERT_TRUE(second.send(second.hello()));
    Peer third(host.receiver->endpoint_text());
    ASSERT_TRUE(third.send(third.hello()));
    EXPECT_EQ("channel-busy", refusal_of(third));
    EXPECT_EQ("channel-busy", host.expect("rejected").text);
    auto waiting = std::make_unique<Received>();
    EXPECT_EQ(Receipt::none, second.next(*waiting, 300));  // parked, no answer yet

    EXPECT_TRUE(host.receiver->release_delivery(frame.delivery_id));
    EXPECT_FALSE(host.receiver->release_delivery(frame.delivery_id));
    auto drained = host.expect("drained");
    EXPECT_EQ("drained", drained.type);
    EXPECT_EQ(1u, drained.connection_id);
    ASSERT_EQ(Receipt::packet, second.next(*waiting));
    EXPECT_EQ(WELCOME, waiting->packet.kind);
    EXPECT_EQ(2u, parse_connection(waiting->packet.credential));
    EXPECT_EQ(2u, host.expect("connected").connection_id);
  }
  EXPECT_EQ(fds.initial, fds.now());
}

// Holds a frame from a producer that then leaves, so the next producer waits as successor.
struct Parked {
  explicit Parked(Host& host) : first(host.receiver->endpoint_text()), second(host.receiver->endpoint_text()) {
    EXPECT_EQ(1u, first.handshake());
    host.expect("connected");
    EXPECT_TRUE(first.allocate(1, 4096));
    EXPECT_TRUE(first.frame(1, 1, 16, 16, 64));
    frame = host.expect("frame");
    first.send(packet_of(CLOSE));
    host.expect("disconnected");
    second.send(second.hello());
    auto nothing = std::make_unique<Received>();
    EXPECT_EQ(Receipt::none, second.next(*nothing, 300));
  }
  Peer first;
  Peer second;
  test::Recorded frame;
};

TEST(Handshake, WaitingSuccessorOutcomes) {
  {
    Host host;
    Parked parked(host);
    parked.second.channel.reset();  // leaves quietly
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(host.receiver->release_delivery(parked.frame.delivery_id));
    EXPECT_EQ("drained", host.expect("drained").type);
    EXPECT_FALSE(host.next(std::chrono::milliseconds(300)));
  }
  {
    Host host;
    Parked parked(host);
    host.receiver->stop();
    EXPECT_EQ("channel-closed", refusal_of(parked.second));
    EXPECT_EQ("channel-closed", host.expect("rejected").text);
    // Frames held past the stop are still released, without a RELEASE packet.
    EXPECT_TRUE(host.receiver->release_delivery(parked.frame.delivery_id));
  }
}

// Holds the packet thread inside the event of the message "hold" until let go, so that what the
// producer sent after it waits unread. Shared, since the receiver owns the dispatcher.
struct Hold {
  bool wait_held() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return held; });
  }
  void let_go_now() {
    std::lock_guard lock(mutex);
    let_go = true;
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false;
  bool let_go = false;
};

// Lets go when the test's scope ends, whatever failed, before the receiver is stopped.
struct LetGo {
  std::shared_ptr<Hold> hold;
  ~LetGo() { hold->let_go_now(); }
};

// A producer that never reads: each send waits (`held`) until the test lets it go, or a long bound
// passes, so that a faulty receiver fails the test instead of hanging it.
struct Stall : Hold {
  bool sent = false;
  bool refuse = false;  // the send fails once let go, as to a producer that left meanwhile
  uint32_t kind = 0;
};

class StalledChannel final : public Channel {
 public:
  explicit StalledChannel(std::shared_ptr<Stall> s) : stall(std::move(s)) {}
  void interrupt() override {
    std::lock_guard lock(stall->mutex);
    closed = true;
    stall->cv.notify_all();
  }
  uint32_t peer_pid() const override { return process_id(); }
  Receipt receive_packet(Received&, uint32_t timeout_ms) override {
    std::unique_lock lock(stall->mutex);
    stall->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return closed; });
    return closed ? Receipt::closed : Receipt::none;
  }
  bool send_packet(const Packet& packet, uintptr_t) override {
    std::unique_lock lock(stall->mutex);
    stall->kind = packet.kind;
    stall->held = true;
    stall->cv.notify_all();
    stall->sent =
        stall->cv.wait_for(lock, 20s, [&] { return stall->let_go || closed; }) && !closed && !stall->refuse;
    return stall->sent;
  }

 private:
  std::shared_ptr<Stall> stall;
  bool closed = false;  // under stall->mutex
};

// A valid HELLO for `receiver`, for the candidates a test hands its listener.
Packet hello_for(const Receiver& receiver) {
  Packet hello = packet_of(HELLO);
  hello.flags = 6;
  const std::string credential = parse_endpoint(receiver.endpoint_text()).value().credential;
  std::memcpy(hello.credential, credential.data(), credential.size());
  return hello;
}

// Hands the receiver's listener thread the candidates a test queues, each with its HELLO.
class QueuedListener final : public Listener {
 public:
  int accept(Candidate& candidate, uint32_t timeout_ms) override {
    std::unique_lock lock(mutex);
    ++entries;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return interrupted || !queue.empty(); });
    if (interrupted) return -1;
    if (queue.empty()) return 0;
    candidate = std::move(*queue.front());
    queue.pop_front();
    taken_at = entries;
    return 1;
  }
  // Until the listener has come back for more after taking every queued candidate: it has
  // admitted, parked or refused each.
  bool wait_taken() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return queue.empty() && entries > taken_at; });
  }
  void interrupt() override {
    std::lock_guard lock(mutex);
    interrupted = true;
    cv.notify_all();
  }
  void push(const Packet& hello, std::unique_ptr<Channel> channel) {
    auto candidate = std::make_unique<Candidate>();
    candidate->received.packet = hello;
    candidate->received.pid = process_id();
    candidate->channel = std::move(channel);
    std::lock_guard lock(mutex);
    queue.push_back(std::move(candidate));
    cv.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Candidate>> queue;
  bool interrupted = false;
  uint64_t entries = 0;
  uint64_t taken_at = 0;
};

// While a WELCOME or REFUSE waits on a producer that never reads, JavaScript's `release` and `send`
// still return at once: no packet is sent under the receiver's mutex. Once the WELCOME has gone,
// "connected" follows.
TEST(Handshake, AProducerThatNeverReadsHoldsNoJavaScriptCall) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "REFUSE channel-busy" : "WELCOME");
    ReceiverOptions options = Host::defaults();
    options.budget = std::make_shared<Budget>(options.channel_budget);
    auto queued = std::make_unique<QueuedListener>();
    QueuedListener& listener = *queued;
    auto receiver = Receiver::create(options, std::move(queued)).value();
    auto dispatcher = std::make_unique<test::QueueDispatcher>();
    test::QueueDispatcher& events = *dispatcher;
    receiver->set_dispatcher(std::move(dispatcher));
    std::promise<void> done;
    receiver->start_listener([&done] { done.set_value(); });
    auto next_type = [&] {
      auto event = events.pop(5s);
      return std::string(event ? event_name(event->type) : "<none>");
    };

    const Packet hello = hello_for(*receiver);
    auto stall = std::make_shared<Stall>();
    if (busy) {
      auto first = std::make_shared<Stall>();
      first->let_go = true;
      listener.push(hello, std::make_unique<StalledChannel>(first));
      EXPECT_EQ("connected", next_type());
    }
    listener.push(hello, std::make_unique<StalledChannel>(stall));
    ASSERT_TRUE(stall->wait_held());
    EXPECT_FALSE(receiver->release_delivery(12345));
    Packet control = packet_of(MESSAGE);
    set_text(control, "{}");
    EXPECT_FALSE(receiver->send_control(99, control));
    {
      std::lock_guard lock(stall->mutex);
      EXPECT_FALSE(stall->let_go || stall->sent) << "the calls waited for the stalled send";
      EXPECT_EQ(busy ? REFUSE : WELCOME, stall->kind);
    }
    stall->let_go_now();
    EXPECT_EQ(busy ? "rejected" : "connected", next_type());
    receiver->stop();
    done.get_future().wait();
    receiver->join_listener();
    receiver->release_event_dispatcher();
  }
}

struct Fixture {
  Host host;
  Peer peer;
  Fixture(ReceiverOptions options = Host::defaults(),
          std::unique_ptr<test::QueueDispatcher> dispatcher = std::make_unique<test::QueueDispatcher>())
      : host(options, std::move(dispatcher)), peer(host.receiver->endpoint_text()) {
    EXPECT_EQ(1u, peer.handshake());
    host.expect("connected");
  }
  // Events until "disconnected"; returns its text.
  std::string disconnected_text() {
    for (;;) {
      auto event = host.next();
      if (!event) return "<none>";
      if (event->type == "disconnected") return event->text;
    }
  }
};

Packet with(uint32_t kind, std::function<void(Packet&)> change) {
  Packet packet = packet_of(kind);
  change(packet);
  return packet;
}

TEST(Connection, ChecksEndTheConnectionWithTheirText) {
  using Script = std::function<void(Peer&)>;
  auto allocate = [](uint64_t id, uint64_t bytes) {
    return with(ALLOCATE, [=](Packet& p) {
      p.allocation_id = id;
      p.bytes = bytes;
    });
  };
  struct Case {
    const char* name;
    Script script;
    const char* text;
  };
  const char* invalid_allocation = "Invalid strovane allocation request";
  const char* invalid_fields = "Invalid strovane frame fields";
  const char* violated = "Strovane frame budget or identifier violated";
  const Case cases[] = {
      {"close", [](Peer& p) { p.send(packet_of(CLOSE)); }, ""},
      {"allocation id 0", [&](Peer& p) { p.send(allocate(0, 10)); }, invalid_allocation},
      {"allocation bytes 0", [&](Peer& p) { p.send(allocate(1, 0)); }, invalid_allocation},
      {"allocation id twice", [&](Peer& p) { p.allocate(1, 10); p.send(allocate(1, 10)); }, invalid_allocation},
      {"allocations beyond maxFrames",
       [&](Peer& p) {
         for (uint64_t i = 1; i <= 3; ++i) p.allocate(i, 10);
         p.send(allocate(4, 10));
       },
       invalid_allocation},
      {"allocation above view budget", [&](Peer& p) { p.send(allocate(1, 1001)); }, invalid_allocation},
      {"allocations summing above view budget",
       [&](Peer& p) {
         p.allocate(1, 600);
         p.send(allocate(2, 401));
       },
       invalid_allocation},
      {"wrong magic", [](Peer& p) { p.send(with(MESSAGE, [](Packet& q) { q.magic = 0; })); },
       "Strovane producer sent an invalid packet"},
      {"text without NUL", [](Peer& p) { p.send(with(MESSAGE, [](Packet& q) { std::memset(q.text, 'a', sizeof q.text); })); },
       "Strovane producer sent an invalid packet"},
      {"version", [](Peer& p) { p.send(with(MESSAGE, [](Packet& q) { q.version = 7; })); },
       "Strovane protocol mismatch: producer version 7, receiver version 1"},
      {"unknown kind", [](Peer& p) { p.send(packet_of(GRANT)); }, "Unexpected strovane message"},
      {"another connection id",
       [](Peer& p) {
         Packet q = packet_of(MESSAGE);
         std::strcpy(q.credential, "2");
         p.channel->send_packet(q, 0);
       },
       "Strovane producer sent a packet for another connection"},
      {"frame without surface", [](Peer& p) { p.allocate(1, 1000); p.send(with(FRAME, [](Packet& q) { q.frame_id = 1; q.allocation_id = 1; q.width = q.height = 4; q.stride = 16; })); }, invalid_fields},
      {"frame id 0", [](Peer& p) { p.allocate(1, 1000); p.frame(0, 1, 4, 4, 16); }, invalid_fields},
      {"frame id 2^53", [](Peer& p) { p.allocate(1, 1000); p.frame(9007199254740992ULL, 1, 4, 4, 16); }, invalid_fields},
      {"width 0", [](Peer& p) { p.allocate(1, 1000); p.frame(1, 1, 0, 4, 16); }, invalid_fields},
      {"width 16385", [](Peer& p) { p.allocate(1, 1000); p.frame(1, 1, 16385, 1, 65540); }, invalid_fields},
      {"height 16385", [](Peer& p) { p.allocate(1, 1000); p.frame(1, 1, 1, 16385, 4); }, invalid_fields},
      {"stride below width*4", [](Peer& p) { p.allocate(1, 1000); p.frame(1, 1, 100, 1, 396); }, invalid_fields},
      {"frame into unknown allocation", [](Peer& p) { p.allocate(1, 1000); p.frame(1, 2, 4, 4, 16); }, violated},
      {"surface larger than its allocation", [](Peer& p) { p.allocate(1, 63); p.frame(1, 1, 4, 4, 16); }, violated},
      {"allocation size counts, not stride*height",
       [](Peer& p) { p.allocate(1, 64); p.frame(1, 1, 4, 4, 16, "", 128); }, violated},
      {"frame id still held",
       [](Peer& p) {
         p.allocate(1, 100);
         p.allocate(2, 100);
         p.frame(1, 1, 4, 4, 16);
         p.frame(1, 2, 4, 4, 16);
       },
       violated},
      {"allocation still held",
       [](Peer& p) {
         p.allocate(1, 100);
         p.frame(1, 1, 4, 4, 16);
         p.frame(2, 1, 4, 4, 16);
       },
       violated},
      {"surface format", [](Peer& p) { p.allocate(1, 100); p.frame(1, 1, 4, 4, 16, "", 0, 0x34323076); },
       "IOSurface format or dimensions differ"},
      {"surface row bytes differ from stride",
       [](Peer& p) {
         p.allocate(1, 1000);
         Packet q = with(FRAME, [](Packet& f) { f.frame_id = 1; f.allocation_id = 1; f.width = 4; f.height = 4; f.stride = 32; });
         uintptr_t s = test::make_surface(4, 4, 16);
         p.send(q, s);
         release_resource(s);
       },
       "IOSurface format or dimensions differ"},
      {"surface rows beyond its memory",
       [](Peer& p) {
         p.allocate(1, 1000);
         Packet q = with(FRAME, [](Packet& f) { f.frame_id = 1; f.allocation_id = 1; f.width = 4; f.height = 16384; f.stride = 16; });
         uintptr_t s = test::forged_surface(4, 16384, 16, 1000);
         p.send(q, s);
         release_resource(s);
       },
       "IOSurface format or dimensions differ"},
      {"retire of a held allocation",
       [](Peer& p) {
         p.allocate(1, 100);
         p.frame(1, 1, 4, 4, 16);
         p.send(with(RETIRE, [](Packet& q) { q.allocation_id = 1; }));
       },
       "Producer released an in-use strovane allocation"},
      {"retire of an unknown id is ignored",
       [](Peer& p) {
         p.send(with(RETIRE, [](Packet& q) { q.allocation_id = 9; }));
         p.send(packet_of(GRANT));
       },
       "Unexpected strovane message"},
      {"first failure wins",
       [](Peer& p) {
         p.send(packet_of(GRANT));
         p.send(with(MESSAGE, [](Packet& q) { q.magic = 0; }));
       },
       "Unexpected strovane message"},
      {"producer gone", [](Peer& p) { p.channel.reset(); }, "Strovane producer connection lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FdCount fds;
    {
      ReceiverOptions options = Host::defaults();
      options.max_frames = 3;
      options.channel_budget = 1000;
      Fixture f(options);
      c.script(f.peer);
      EXPECT_EQ(c.text, f.disconnected_text());
      f.host.finish();
      EXPECT_EQ(0u, f.host.budget->used_bytes());
    }
    EXPECT_EQ(fds.initial, fds.now());
  }
}

TEST(Connection, FramesReachJavaScriptAndReleaseSendsRelease) {
  test::FdCount fds;
  {
    ReceiverOptions options = Host::defaults();
    options.presentation_adapter_id = "ignored";
    Fixture f(options);
    ASSERT_TRUE(f.peer.allocate(5, 2 * 448));
    ASSERT_TRUE(f.peer.frame(77, 5, 100, 2, 448, "{\"n\":1}"));
    auto frame = f.host.expect("frame");
    ASSERT_EQ("frame", frame.type);
    EXPECT_EQ(1u, frame.connection_id);
    EXPECT_EQ(77u, frame.frame_id);
    EXPECT_EQ(1u, frame.delivery_id);
    EXPECT_EQ(100u, frame.width);
    EXPECT_EQ(2u, frame.height);
    EXPECT_EQ(448u, frame.stride);
    EXPECT_EQ("{\"n\":1}", frame.metadata);
    EXPECT_EQ("IOSurface", frame.adapter_id);
    EXPECT_EQ("", frame.presentation_adapter_id);
    EXPECT_FALSE(frame.keyed);
    EXPECT_EQ(896u, resource_bytes(frame.handle));

    EXPECT_TRUE(f.host.receiver->release_delivery(frame.delivery_id));
    auto received = std::make_unique<Received>();
    ASSERT_EQ(Receipt::packet, f.peer.next(*received));
    EXPECT_EQ(RELEASE, received->packet.kind);
    EXPECT_EQ(77u, received->packet.frame_id);
    EXPECT_FALSE(f.host.receiver->release_delivery(frame.delivery_id));

    // The released allocation takes the next frame; retiring it gives its bytes back.
    ASSERT_TRUE(f.peer.frame(78, 5, 100, 2, 448));
    auto second = f.host.expect("frame");
    EXPECT_EQ(2u, second.delivery_id);
    EXPECT_TRUE(f.host.receiver->release_delivery(second.delivery_id));
    ASSERT_EQ(Receipt::packet, f.peer.next(*received));
    EXPECT_EQ(896u, f.host.budget->used_bytes());
    ASSERT_TRUE(f.peer.send(with(RETIRE, [](Packet& q) { q.allocation_id = 5; })));
    EXPECT_TRUE(eventually([&] { return f.host.budget->used_bytes() == 0; }));

    // Messages flow both ways.
    ASSERT_TRUE(f.peer.send(with(MESSAGE, [](Packet& q) { set_text(q, "{\"hi\":2}"); })));
    auto message = f.host.expect("message");
    EXPECT_EQ("{\"hi\":2}", message.text);
    Packet control = with(MESSAGE, [](Packet& q) { set_text(q, "{\"to\":1}"); });
    EXPECT_TRUE(f.host.receiver->send_control(1, control));
    EXPECT_FALSE(f.host.receiver->send_control(2, control));
    ASSERT_EQ(Receipt::packet, f.peer.next(*received));
    EXPECT_EQ("{\"to\":1}", packet_text(received->packet));
  }
  EXPECT_EQ(fds.initial, fds.now());
}

class HoldingDispatcher : public test::QueueDispatcher {
 public:
  explicit HoldingDispatcher(std::shared_ptr<Hold> h) : hold(std::move(h)) {}
  Status call(Event* event) override {
    if (event->type == EventType::message && event->text == "hold") {
      std::unique_lock lock(hold->mutex);
      hold->held = true;
      hold->cv.notify_all();
      hold->cv.wait(lock, [&] { return hold->let_go; });
    }
    return QueueDispatcher::call(event);
  }

 private:
  std::shared_ptr<Hold> hold;
};

// The producer sends CLOSE and goes at once; a RELEASE, GRANT or message that the receiver sends
// before it has read that CLOSE cannot arrive. The end is still the producer's clean close; only
// a producer that left without CLOSE is lost.
TEST(Connection, ASendFailingBeforeTheCloseIsReadLeavesTheCloseClean) {
  using Gap = std::function<bool()>;
  struct Case {
    const char* name;
    std::function<Gap(Fixture&, std::shared_ptr<Reservation>&)> setup;  // returns what to do in the gap
    bool close;
    const char* text;
  };
  auto release = [](Fixture& f, std::shared_ptr<Reservation>&) -> Gap {
    EXPECT_TRUE(f.peer.allocate(1, 64));
    EXPECT_TRUE(f.peer.frame(1, 1, 4, 4, 16));
    uint64_t delivery = f.host.expect("frame").delivery_id;
    return [&f, delivery] { return f.host.receiver->release_delivery(delivery); };
  };
  auto grant = [](Fixture& f, std::shared_ptr<Reservation>& blocker) -> Gap {
    blocker = reserve(*f.host.budget, 99, f.host.budget->limit, nullptr);  // the whole budget
    EXPECT_TRUE(f.peer.send(with(ALLOCATE, [](Packet& p) { p.allocation_id = 1; p.bytes = 64; })));
    return [&f, &blocker] {
      f.host.budget->release(blocker);  // the waiting allocation is granted
      return true;
    };
  };
  auto send = [](Fixture& f, std::shared_ptr<Reservation>&) -> Gap {
    return [&f] { return f.host.receiver->send_control(1, with(MESSAGE, [](Packet& q) { set_text(q, "{}"); })); };
  };
  const Case cases[] = {
      {"release", release, true, ""},
      {"grant", grant, true, ""},
      {"send", send, true, ""},
      {"release, no close", release, false, "Strovane producer connection lost"},
      {"send, no close", send, false, "Strovane producer connection lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FdCount fds;
    {
      std::shared_ptr<Reservation> blocker;
      auto hold = std::make_shared<Hold>();
      Fixture f(Host::defaults(), std::make_unique<HoldingDispatcher>(hold));
      LetGo let_go{hold};
      std::shared_ptr<Connection> connection = f.host.receiver->connection();
      ASSERT_TRUE(connection);
      Gap gap = c.setup(f, blocker);
      ASSERT_TRUE(f.peer.send(with(MESSAGE, [](Packet& q) { set_text(q, "hold"); })));
      if (c.close) ASSERT_TRUE(f.peer.send(packet_of(CLOSE)));
      f.peer.channel.reset();
      ASSERT_TRUE(hold->wait_held());
      ASSERT_TRUE(gap());
      ASSERT_TRUE(eventually([&] { return connection->send_failed(); }));
      hold->let_go_now();
      EXPECT_EQ(c.text, f.disconnected_text());
      f.host.finish();
      EXPECT_EQ(0u, f.host.budget->used_bytes());
    }
    EXPECT_EQ(fds.initial, fds.now());
  }
}

// Plays a producer's packets to the connection thread, one a receive, each stamped with the
// connection's id. The last one waits, already read, until the test lets it go, so that whatever
// the test does meanwhile lands between reading that packet and handling it.
class ScriptedChannel final : public Channel {
 public:
  // `hang_up`: once the script is played, the producer is gone.
  ScriptedChannel(std::shared_ptr<Hold> h, std::deque<Packet> packets, bool hang_up = false)
      : hold(std::move(h)), script(std::move(packets)), gone(hang_up) {}
  void interrupt() override {
    std::lock_guard lock(hold->mutex);
    closed = true;
    hold->cv.notify_all();
  }
  uint32_t peer_pid() const override { return process_id(); }
  Receipt receive_packet(Received& received, uint32_t timeout_ms) override {
    std::unique_lock lock(hold->mutex);
    if (script.empty() || closed) {
      if (gone) return Receipt::closed;
      hold->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return closed; });
      return closed ? Receipt::closed : Receipt::none;
    }
    received.packet = script.front();
    script.pop_front();
    if (script.empty()) {
      hold->held = true;
      hold->cv.notify_all();
      hold->cv.wait(lock, [&] { return hold->let_go; });
    }
    std::memcpy(received.packet.credential, connection_text, sizeof connection_text);
    received.pid = process_id();
    received.resource = 0;
    return Receipt::packet;
  }
  bool send_packet(const Packet&, uintptr_t) override {
    std::lock_guard lock(hold->mutex);
    return !closed;
  }

 private:
  std::shared_ptr<Hold> hold;
  std::deque<Packet> script;  // under hold->mutex
  bool closed = false;        // under hold->mutex
  const bool gone;
};

// A receiver whose first producer plays `script` and is held with its last packet read, not yet
// handled, until the test lets go (at the latest when this goes, before the receiver is stopped).
struct HeldProducer {
  explicit HeldProducer(std::deque<Packet> script, bool hang_up = false) {
    auto queued = std::make_unique<QueuedListener>();
    listener = queued.get();
    host.emplace(Host::defaults(), std::make_unique<test::QueueDispatcher>(), std::move(queued));
    hello = hello_for(*host->receiver);
    listener->push(hello, std::make_unique<ScriptedChannel>(hold, std::move(script), hang_up));
    connection_id = host->expect("connected").connection_id;
    held = hold->wait_held();
  }
  std::shared_ptr<Hold> hold = std::make_shared<Hold>();
  std::optional<Host> host;
  QueuedListener* listener = nullptr;  // the receiver's
  LetGo let_go{hold};
  Packet hello;
  uint64_t connection_id = 0;
  bool held = false;
};

// JavaScript closes the receiver while the packet thread handles an ALLOCATE or a RETIRE: the
// packet is refused only because the connection stopped, which is no fault of the producer's. The
// connection ends as the close ends it, without a failure text.
TEST(Connection, ACloseWhileAPacketIsHandledBlamesNoProducer) {
  const Packet allocate = with(ALLOCATE, [](Packet& p) { p.allocation_id = 1; p.bytes = 64; });
  const Packet retire = with(RETIRE, [](Packet& p) { p.allocation_id = 1; });
  const struct {
    const char* name;
    std::deque<Packet> script;  // the last is held
  } cases[] = {
      {"ALLOCATE", {allocate}},
      {"RETIRE", {allocate, retire}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldProducer held(c.script);
    EXPECT_EQ(1u, held.connection_id);
    ASSERT_TRUE(held.held);
    Host& host = *held.host;
    host.receiver->stop();
    held.hold->let_go_now();
    auto disconnected = host.expect("disconnected");
    EXPECT_EQ("disconnected", disconnected.type);
    EXPECT_EQ("", disconnected.text);
    host.finish();
    EXPECT_EQ(0u, host.budget->used_bytes());
  }
}

// A producer that connects while the slot's producer has sent CLOSE or hung up, not yet read by
// the packet thread, waits until that connection has ended and is then welcomed; one that connects
// while the slot's producer is still there is refused "channel-busy" once the packet thread has
// read what was waiting.
TEST(Handshake, ANewcomerWaitsUntilTheSlotsProducerIsReadToItsEnd) {
  Packet message = packet_of(MESSAGE);
  set_text(message, "{}");
  const struct {
    const char* name;
    std::deque<Packet> script;  // the last is held, read but not handled
    bool hang_up;
    const char* refusal;  // nullptr: welcomed
    const char* text;     // of the first connection's "disconnected"
  } cases[] = {
      {"CLOSE unread", {packet_of(CLOSE)}, false, nullptr, ""},
      {"hung up", {message}, true, nullptr, "Strovane producer connection lost"},
      {"still there", {message}, false, "channel-busy", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldProducer held(c.script, c.hang_up);
    EXPECT_EQ(1u, held.connection_id);
    ASSERT_TRUE(held.held);
    Host& host = *held.host;

    auto newcomer = std::make_shared<Stall>();
    newcomer->let_go = true;
    held.listener->push(held.hello, std::make_unique<StalledChannel>(newcomer));
    ASSERT_TRUE(held.listener->wait_taken());
    {
      std::lock_guard lock(newcomer->mutex);
      EXPECT_FALSE(newcomer->held) << "answered before the first producer's packets were read";
    }
    held.hold->let_go_now();
    if (c.refusal != nullptr) {
      if (c.script.back().kind == MESSAGE) EXPECT_EQ("message", host.expect("message").type);
      EXPECT_EQ(c.refusal, host.expect("rejected").text);
      {
        std::lock_guard lock(newcomer->mutex);
        EXPECT_EQ(REFUSE, newcomer->kind);
      }
      auto connection = host.receiver->connection();
      ASSERT_TRUE(connection);
      EXPECT_EQ(1u, connection->id());
      EXPECT_TRUE(connection->active());
      continue;
    }
    if (c.script.back().kind == MESSAGE) EXPECT_EQ("message", host.expect("message").type);
    auto disconnected = host.expect("disconnected");
    EXPECT_EQ(1u, disconnected.connection_id);
    EXPECT_EQ(c.text, disconnected.text);
    EXPECT_EQ(1u, host.expect("drained").connection_id);
    EXPECT_EQ(2u, host.expect("connected").connection_id);
    std::lock_guard lock(newcomer->mutex);
    EXPECT_EQ(WELCOME, newcomer->kind);
  }
}

// A producer that the listener cannot answer (no port for its channel) is refused with the cause;
// the receiver goes on listening and admits the next.
TEST(Handshake, ACandidateThatCannotBeAnsweredEndsAlone) {
  Host host;
  Peer refused(host.receiver->endpoint_text());
  compat::failing_port_allocations = 1;  // the receiver's port for this producer
  ASSERT_TRUE(refused.send(refused.hello()));
  auto rejected = host.expect("rejected");
  compat::failing_port_allocations = 0;
  EXPECT_EQ("rejected", rejected.type);
  EXPECT_EQ("Cannot allocate strovane Mach port", rejected.text);
  Peer next(host.receiver->endpoint_text());
  EXPECT_EQ(1u, next.handshake());
  EXPECT_EQ("connected", host.expect("connected").type);
}

// A promoted successor whose WELCOME cannot be sent (its producer left meanwhile) hands the slot
// on: the producer that came while that WELCOME was on its way is welcomed next.
TEST(Handshake, AFailedWelcomeHandsTheSlotOn) {
  // The slot's producer has sent CLOSE, read and held until the failing one waits behind it.
  HeldProducer held({packet_of(CLOSE)});
  ASSERT_TRUE(held.held);
  Host& host = *held.host;
  auto failing = std::make_shared<Stall>();
  failing->refuse = true;
  held.listener->push(held.hello, std::make_unique<StalledChannel>(failing));
  ASSERT_TRUE(held.listener->wait_taken());
  held.hold->let_go_now();
  EXPECT_EQ("disconnected", host.expect("disconnected").type);
  EXPECT_EQ("drained", host.expect("drained").type);
  ASSERT_TRUE(failing->wait_held());  // promoted: its WELCOME is on its way

  auto next = std::make_shared<Stall>();
  next->let_go = true;
  held.listener->push(held.hello, std::make_unique<StalledChannel>(next));
  ASSERT_TRUE(held.listener->wait_taken());  // parked behind the one being welcomed
  failing->let_go_now();
  auto connected = host.expect("connected");
  EXPECT_EQ("connected", connected.type);
  EXPECT_EQ(3u, connected.connection_id);  // the failed start used up 2
  std::lock_guard lock(next->mutex);
  EXPECT_EQ(WELCOME, next->kind);
}

// A producer that closes and connects again at once, round after round, is admitted every time:
// the receiver finishes the old connection first.
TEST(Handshake, AProducerReconnectingAtOnceIsAdmitted) {
  constexpr uint64_t rounds = 200;
  test::FdCount fds;
  {
    auto dispatcher = std::make_unique<test::QueueDispatcher>();
    dispatcher->capacity = 3 * rounds;  // read after the loop, so that nothing paces the producer
    Host host(Host::defaults(), std::move(dispatcher));
    const std::string tx = host.receiver->endpoint_text();
    zyr_strovane_connect_options options{nullptr, 10000, nullptr, nullptr};
    uint64_t refused = 0;
    for (uint64_t round = 1; round <= rounds; ++round) {
      char error[256] = {};
      zyr_strovane_client* client = zyr_strovane_connect_with_options(tx.c_str(), &options, error, sizeof error);
      if (client == nullptr) {
        ++refused;
        ADD_FAILURE() << "round " << round << ": " << error;
        continue;
      }
      zyr_strovane_close(client);
    }
    EXPECT_EQ(0u, refused);
    for (uint64_t id = 1; id <= rounds - refused; ++id) {
      EXPECT_EQ(id, host.expect("connected").connection_id);
      auto disconnected = host.expect("disconnected");
      EXPECT_EQ(id, disconnected.connection_id);
      EXPECT_EQ("", disconnected.text);
      EXPECT_EQ(id, host.expect("drained").connection_id);
    }
  }
  EXPECT_EQ(fds.initial, fds.now());
}

// A frame into an allocation the shared budget has not granted yet is refused, and still
// uses up its delivery id.
TEST(Connection, UngrantedAllocationAndDeliveryIds) {
  ReceiverOptions options = Host::defaults();
  options.channel_budget = 1000;
  options.budget = std::make_shared<Budget>(1000);
  auto blocker = reserve(*options.budget, 1, 1000, nullptr);
  Host host(options);
  Peer a(host.receiver->endpoint_text());
  ASSERT_EQ(1u, a.handshake());
  host.expect("connected");
  ASSERT_TRUE(a.send(with(ALLOCATE, [](Packet& p) { p.allocation_id = 1; p.bytes = 64; })));
  ASSERT_TRUE(a.frame(1, 1, 4, 4, 16));
  auto disconnected = host.expect("disconnected");
  EXPECT_EQ("Strovane frame budget or identifier violated", disconnected.text);
  EXPECT_EQ("drained", host.expect("drained").type);
  options.budget->release(blocker);

  Peer b(host.receiver->endpoint_text());
  ASSERT_EQ(2u, b.handshake());
  host.expect("connected");
  ASSERT_TRUE(b.allocate(1, 64));
  ASSERT_TRUE(b.frame(1, 1, 4, 4, 16));
  EXPECT_EQ(2u, host.expect("frame").delivery_id);
}

// A frame whose expiry passes while its event waits for JavaScript is not delivered and ends
// its connection.
TEST(Connection, FrameExpiringInTheDeliveryQueue) {
  ReceiverOptions options = Host::defaults();
  options.frame_timeout_ms = 100;
  Fixture f(options);
  ASSERT_TRUE(f.peer.allocate(1, 64));
  ASSERT_TRUE(f.peer.frame(1, 1, 4, 4, 16));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ("Strovane frame expired in the JavaScript delivery queue", f.disconnected_text());
  EXPECT_EQ("drained", f.host.expect("drained").type);
}

// A full event queue ends the receiver; the listener still completes.
TEST(Receiver, EventQueueOverflowStopsTheReceiver) {
  Host host;
  host.queue->capacity = 1;
  Peer a(host.receiver->endpoint_text());
  ASSERT_EQ(1u, a.handshake());  // "connected" fills the queue
  ASSERT_TRUE(a.send(with(MESSAGE, [](Packet& p) { set_text(p, "x"); })));
  EXPECT_TRUE(eventually([&] { return host.receiver->listener_done(); }));
  EXPECT_TRUE(host.receiver->dispatch_failed());
}

}  // namespace
}  // namespace zyr_strovane
