#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <future>
#include <thread>

#include "compat/iosurface.h"
#include "hostile.hpp"
#include "mach_transport.hpp"
#include "peer.hpp"
#include "platform.hpp"
#include "ports.hpp"
#include "test_support.hpp"

#include <vk/testing/steps.hpp>

namespace zyr_strovane {
namespace {

using namespace std::chrono_literals;

Endpoint local_endpoint() {
  Endpoint endpoint;
  endpoint.pid = process_id();
  endpoint.credential = token().value();
  endpoint.name = endpoint_name(token().value());
  return endpoint;
}

using test::packet_of;

// Sends a raw message to `remote` as a test peer would, to reach the receive checks.
void send_raw(mach_port_t remote, mach_msg_size_t size, bool complex, uint32_t descriptors) {
  auto message = std::make_unique<MachMessage>();
  message->header.msgh_bits = (complex ? MACH_MSGH_BITS_COMPLEX : 0) | MACH_MSGH_BITS(MACH_MSG_TYPE_COPY_SEND, 0);
  message->header.msgh_size = size;
  message->header.msgh_remote_port = remote;
  message->body.msgh_descriptor_count = descriptors;
  message->packet.kind = MESSAGE;
  ASSERT_EQ(MACH_MSG_SUCCESS, mach_msg(&message->header, MACH_SEND_MSG, size, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL));
}

TEST(MachTransport, HandshakeRetargetsAndCarriesSurfaces) {
  test::FdCount fds;
  {
    Endpoint endpoint = local_endpoint();
    auto opened = MachListener::open(endpoint.name).value();
    MachListener& listener = *opened;
    EXPECT_FALSE(MachListener::open(endpoint.name).ok());  // first instance only
    auto producer = connect_channel(endpoint, nullptr).value();
    Candidate candidate;
    EXPECT_EQ(0, listener.accept(candidate, 10));
    ASSERT_TRUE(producer->send(packet_of(HELLO), 0));
    ASSERT_EQ(1, listener.accept(candidate, 1000));
    EXPECT_EQ(process_id(), candidate.received.pid);
    EXPECT_EQ(process_id(), candidate.channel->peer_pid());
    Channel& receiver = *candidate.channel;
    ASSERT_TRUE(receiver.send(packet_of(WELCOME), 0));
    auto got = std::make_unique<Received>();
    ASSERT_EQ(Receipt::packet, producer->receive(*got, 1000));
    EXPECT_EQ(WELCOME, got->packet.kind);

    // After WELCOME the producer talks to the connection's own port, not the service.
    uintptr_t surface = test::make_surface(8, 2, 32);
    Packet frame = packet_of(FRAME);
    ASSERT_TRUE(producer->send(frame, surface));
    release_resource(surface);
    got = std::make_unique<Received>();
    ASSERT_EQ(Receipt::packet, receiver.receive(*got, 1000));
    ASSERT_NE(0u, got->resource);
    EXPECT_EQ(64u, resource_bytes(got->resource));
    release_resource(receive_resource(*got));

    // A FRAME whose right is not a surface yields no resource.
    ASSERT_TRUE(producer->send(frame, 0));
    got = std::make_unique<Received>();
    ASSERT_EQ(Receipt::packet, receiver.receive(*got, 1000));
    EXPECT_EQ(0u, got->resource);

    // Closing the producer reaches the receiver as a dead name.
    producer.reset();
    got = std::make_unique<Received>();
    EXPECT_EQ(Receipt::closed, receiver.receive(*got, 1000));
  }
  EXPECT_EQ(fds.initial, fds.now());
}

// A producer channel past the handshake; `candidate` holds the receiver's side. Null on failure.
std::unique_ptr<Channel> welcomed(const Endpoint& endpoint, MachListener& listener, Candidate& candidate) {
  auto producer = connect_channel(endpoint, nullptr).value();
  auto got = std::make_unique<Received>();
  if (!producer->send(packet_of(HELLO), 0) || listener.accept(candidate, 1000) != 1 ||
      !candidate.channel->send(packet_of(WELCOME), 0) || producer->receive(*got, 1000) != Receipt::packet) {
    return nullptr;
  }
  return producer;
}

// Only a send that finds the peer gone says so; a want of buffer space or memory on this side is
// its own failure, and the channel carries on once it passes.
TEST(MachTransport, OnlyAGonePeerFailsASendAsGone) {
  Endpoint endpoint = local_endpoint();
  auto listener = MachListener::open(endpoint.name).value();
  Candidate candidate;
  auto producer = welcomed(endpoint, *listener, candidate);
  ASSERT_TRUE(producer);
  struct Case {
    int error;
    bool gone;
  };
  // Gone last: it stays said.
  for (const Case c : {Case{ENOBUFS, false}, Case{ENOMEM, false}, Case{EPIPE, true}}) {
    SCOPED_TRACE(c.error);
    compat::forced_send_errno = c.error;
    EXPECT_FALSE(producer->send(packet_of(MESSAGE), 0));
    compat::forced_send_errno = 0;
    EXPECT_EQ(c.gone, producer->peer_gone.load());
    if (c.gone) continue;
    ASSERT_TRUE(producer->send(packet_of(MESSAGE), 0));
    auto got = std::make_unique<Received>();
    EXPECT_EQ(Receipt::packet, candidate.channel->receive(*got, 1000));
  }
}

// Trailing zero bytes stay off the wire and come back as zeros, whatever the receiving buffer held.
TEST(MachTransport, PacketsArriveWholeWhateverTheirTrailingBytes) {
  Endpoint endpoint = local_endpoint();
  auto opened = MachListener::open(endpoint.name).value();
  MachListener& listener = *opened;
  Candidate candidate;
  auto producer = welcomed(endpoint, listener, candidate);
  ASSERT_TRUE(producer);
  struct Case {
    const char* name;
    void (*fill)(Packet&);
  };
  const Case cases[] = {
      {"short text", [](Packet& p) { set_text(p, "x"); }},
      {"no text", [](Packet&) {}},
      {"text to the last byte", [](Packet& p) { std::memset(p.text, 'y', sizeof p.text); }},
      {"a zero inside, text after it", [](Packet& p) { p.text[sizeof p.text - 1] = 'z'; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = std::make_unique<Packet>(packet_of(MESSAGE));
    c.fill(*sent);
    auto got = std::make_unique<Received>();
    std::memset(&got->packet, 0xab, sizeof got->packet);
    ASSERT_TRUE(producer->send(*sent, 0));
    ASSERT_EQ(Receipt::packet, candidate.channel->receive(*got, 1000));
    EXPECT_EQ(0, std::memcmp(sent.get(), &got->packet, packet_copy_bytes));
  }
}

// The envelope's length must cover what the datagram carries and fit a message; a peer that lies
// about it loses only its own connection.
TEST(MachTransport, AMessageLengthThatDoesNotFitEndsItsConnection) {
  Endpoint endpoint = local_endpoint();
  auto opened = MachListener::open(endpoint.name).value();
  MachListener& listener = *opened;
  struct Case {
    uint32_t length;
    bool kept;
  };
  const Case cases[] = {
      {0, true},                              // the datagram is the whole message
      {mach_message_size, true},              // zeros to put back
      {100, false},                           // shorter than the datagram
      {mach_message_size + 4096, false},      // beyond any message
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    int fd = test::send_with_length(endpoint.name, 200, c.length);
    ASSERT_GE(fd, 0);
    Candidate candidate;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, listener.accept(candidate, 20));
    EXPECT_EQ(!c.kept, test::hung_up(fd, 0));
    ::close(fd);
  }
}

// A surface that comes back frame after frame is checked and mapped once: the receiving channel
// keeps the surface an allocation last came with until that allocation's RETIRE or its own end.
TEST(MachTransport, ASurfaceComingBackKeepsItsMappingUntilItsAllocationRetires) {
  test::FdCount fds;
  {
    Endpoint endpoint = local_endpoint();
    auto opened = MachListener::open(endpoint.name).value();
    MachListener& listener = *opened;
    Candidate candidate;
    auto producer = welcomed(endpoint, listener, candidate);
    ASSERT_TRUE(producer);
    Channel& receiver = *candidate.channel;
    auto got = std::make_unique<Received>();

    uintptr_t first = test::make_surface(8, 2, 32);
    uintptr_t second = test::make_surface(8, 2, 32);
    auto deliver = [&](uintptr_t surface, uint64_t allocation_id) -> IOSurfaceRef {
      Packet frame = packet_of(FRAME);
      frame.allocation_id = allocation_id;
      EXPECT_TRUE(producer->send(frame, surface));
      auto in = std::make_unique<Received>();
      EXPECT_EQ(Receipt::packet, receiver.receive(*in, 1000));
      return reinterpret_cast<IOSurfaceRef>(receive_resource(*in));
    };
    const int before = fds.now();

    IOSurfaceRef frame = deliver(first, 1);
    ASSERT_NE(nullptr, frame);
    ASSERT_EQ(kIOReturnSuccess, IOSurfaceLock(frame, 0, nullptr));
    void* mapped = IOSurfaceGetBaseAddress(frame);
    static_cast<uint8_t*>(mapped)[0] = 0x5a;
    IOSurfaceUnlock(frame, 0, nullptr);
    release_resource(reinterpret_cast<uintptr_t>(frame));  // JavaScript released the frame

    frame = deliver(first, 1);  // the same memory again, under a new descriptor: already mapped
    EXPECT_EQ(mapped, IOSurfaceGetBaseAddress(frame));
    IOSurfaceRef other = deliver(second, 2);  // other memory: its own mapping, made on first lock
    EXPECT_EQ(nullptr, IOSurfaceGetBaseAddress(other));
    ASSERT_EQ(kIOReturnSuccess, IOSurfaceLock(other, 0, nullptr));
    EXPECT_NE(0x5a, static_cast<uint8_t*>(IOSurfaceGetBaseAddress(other))[0]);
    IOSurfaceUnlock(other, 0, nullptr);
    release_resource(reinterpret_cast<uintptr_t>(frame));
    release_resource(reinterpret_cast<uintptr_t>(other));
    EXPECT_EQ(before + 2, fds.now());  // one descriptor per kept allocation, none per frame

    Packet retire = packet_of(RETIRE);
    retire.allocation_id = 1;
    ASSERT_TRUE(producer->send(retire, 0));
    ASSERT_EQ(Receipt::packet, receiver.receive(*got, 1000));
    EXPECT_EQ(before + 1, fds.now());
    frame = deliver(first, 1);  // retired: checked and mapped anew
    EXPECT_EQ(nullptr, IOSurfaceGetBaseAddress(frame));
    release_resource(reinterpret_cast<uintptr_t>(frame));
    release_resource(first);
    release_resource(second);
  }
  EXPECT_EQ(fds.initial, fds.now());  // the channel's end lets the kept surfaces go
}

TEST(MachTransport, AcceptDropsWhatIsNotAHelloWithAPort) {
  test::FdCount fds;
  {
    Endpoint endpoint = local_endpoint();
    auto opened = MachListener::open(endpoint.name).value();
    MachListener& listener = *opened;
    mach_port_t service = MACH_PORT_NULL;
    ASSERT_EQ(BOOTSTRAP_SUCCESS, bootstrap_look_up(bootstrap_port, endpoint.name.c_str(), &service));
    auto producer = connect_channel(endpoint, nullptr).value();
    ASSERT_TRUE(producer->send(packet_of(MESSAGE), 0));   // another kind first
    send_raw(service, mach_message_size, false, 1);     // not complex
    send_raw(service, mach_message_size - 8, true, 1);  // another size
    send_raw(service, mach_message_size, true, 2);      // two descriptors
    Candidate candidate;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(0, listener.accept(candidate, 1000));
    EXPECT_FALSE(candidate.channel);
    listener.interrupt();
    EXPECT_EQ(-1, listener.accept(candidate, 1000));
    mach_port_deallocate(mach_task_self(), service);
  }
  EXPECT_EQ(fds.initial, fds.now());
}

TEST(MachTransport, RefusesASenderOtherThanThePeer) {
  Endpoint endpoint = local_endpoint();
  auto opened = MachListener::open(endpoint.name).value();
  MachListener& listener = *opened;
  endpoint.pid = process_id() + 1;  // the producer expects another receiver process
  auto producer = connect_channel(endpoint, nullptr).value();
  ASSERT_TRUE(producer->send(packet_of(HELLO), 0));
  Candidate candidate;
  ASSERT_EQ(1, listener.accept(candidate, 1000));
  ASSERT_TRUE(candidate.channel->send(packet_of(WELCOME), 0));
  auto got = std::make_unique<Received>();
  EXPECT_EQ(Receipt::closed, producer->receive(*got, 1000));
}

TEST(MachTransport, PeerProcessExitIsADeadName) {
  Endpoint endpoint = local_endpoint();
  auto opened = MachListener::open(endpoint.name).value();
  MachListener& listener = *opened;
  pid_t child = fork();
  if (child == 0) {
    auto producer = connect_channel(endpoint, nullptr).value();
    producer->send(packet_of(HELLO), 0);
    usleep(200 * 1000);
    _exit(0);
  }
  Candidate candidate;
  int got = 0;
  for (int i = 0; i < 20 && got == 0; ++i) got = listener.accept(candidate, 100);
  ASSERT_EQ(1, got);
  EXPECT_EQ(static_cast<uint32_t>(child), candidate.received.pid);
  auto received = std::make_unique<Received>();
  Receipt result = Receipt::none;
  for (int i = 0; i < 30 && result == Receipt::none; ++i) result = candidate.channel->receive(*received, 100);
  EXPECT_EQ(Receipt::closed, result);
  waitpid(child, nullptr, 0);
}


// Waits for the listener to take the next HELLO, serving it the while.
int accept_within(MachListener& listener, Candidate& candidate, int rounds = 40) {
  int got = 0;
  for (int i = 0; i < rounds && got == 0; ++i) got = listener.accept(candidate, 50);
  return got;
}

TEST(MachTransport, AWelcomeRetargetsWhileAnotherThreadSends) {
  Endpoint endpoint = local_endpoint();
  auto opened = MachListener::open(endpoint.name).value();
  MachListener& listener = *opened;
  auto producer = connect_channel(endpoint, nullptr).value();
  ASSERT_TRUE(producer->send(packet_of(HELLO), 0));
  Candidate candidate;
  ASSERT_EQ(1, accept_within(listener, candidate));
  Channel& receiver = *candidate.channel;
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      producer->send(packet_of(MESSAGE), 0);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto got = std::make_unique<Received>();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(receiver.send(packet_of(WELCOME), 0));
    ASSERT_EQ(Receipt::packet, producer->receive(*got, 1000));
    while (receiver.receive(*got, 0) == Receipt::packet) {
    }
  }
  stop = true;
  sender.join();
}

TEST(MachTransport, BadDatagramsEndOnlyTheirOwnConnection) {
  test::FdCount fds;
  {
    Endpoint endpoint = local_endpoint();
    auto opened = MachListener::open(endpoint.name).value();
    MachListener& listener = *opened;
    ASSERT_TRUE(test::send_oversized(endpoint.name));
    ASSERT_TRUE(test::send_descriptors(endpoint.name, 12));  // more than the layer takes in
    ASSERT_TRUE(test::send_descriptors(endpoint.name, 2));
    ASSERT_TRUE(test::send_descriptors(endpoint.name, 1));   // a right the envelope does not name
    Candidate candidate;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(0, listener.accept(candidate, 20));

    auto producer = connect_channel(endpoint, nullptr).value();
    ASSERT_TRUE(producer->send(packet_of(HELLO), 0));
    EXPECT_EQ(1, accept_within(listener, candidate));
  }
  EXPECT_EQ(fds.initial, fds.now());
}

TEST(MachTransport, SilentConnectionsAreCappedAndExpire) {
  Endpoint endpoint = local_endpoint();
  auto opened = MachListener::open(endpoint.name).value();
  MachListener& listener = *opened;
  Candidate candidate;
  std::vector<int> idle;
  for (int batch = 0; batch < 6; ++batch) {
    auto more = test::idle_connections(endpoint.name, 50);  // what one backlog holds
    idle.insert(idle.end(), more.begin(), more.end());
    listener.accept(candidate, 50);
  }
  ASSERT_EQ(300u, idle.size());
  auto closed = [&] {
    size_t n = 0;
    for (int fd : idle) n += test::hung_up(fd, 0) ? 1 : 0;
    return n;
  };
  // The oldest go as soon as the service holds more than it keeps ...
  EXPECT_TRUE(vk::testing::eventually([&] {
    listener.accept(candidate, 20);
    return closed() >= 300 - 64;
  }));
  // ... and a producer that speaks is still served.
  auto producer = connect_channel(endpoint, nullptr).value();
  ASSERT_TRUE(producer->send(packet_of(HELLO), 0));
  EXPECT_EQ(1, accept_within(listener, candidate));
  // The rest are dropped once they have been silent too long.
  EXPECT_TRUE(vk::testing::eventually([&] {
    listener.accept(candidate, 20);
    return closed() == idle.size();
  }));
  for (int fd : idle) close(fd);
}

// At the cap the silent connections go first: a producer whose HELLO was read keeps its
// connection to the service while the receiver answers it, however many others arrive.
TEST(MachTransport, AProducerThatHasSpokenOutlastsASilentFlood) {
  Endpoint endpoint = local_endpoint();
  auto opened = MachListener::open(endpoint.name).value();
  MachListener& listener = *opened;
  auto producer = connect_channel(endpoint, nullptr).value();
  ASSERT_TRUE(producer->send(packet_of(HELLO), 0));
  Candidate candidate;
  ASSERT_EQ(1, accept_within(listener, candidate));
  std::vector<int> idle;
  Candidate ignored;
  for (int i = 0; i < 65; ++i) {
    idle.push_back(test::raw_service_connection(endpoint.name, 2000));
    listener.accept(ignored, 1);
  }
  // The 64th and the 65th each pushed out the oldest silent one.
  EXPECT_TRUE(vk::testing::eventually([&] {
    listener.accept(ignored, 5);
    return test::hung_up(idle[1], 0);
  }));
  EXPECT_FALSE(test::hung_up(idle[2], 0));
  auto received = std::make_unique<Received>();
  EXPECT_EQ(Receipt::none, producer->receive(*received, 50));
  ASSERT_TRUE(candidate.channel->send(packet_of(WELCOME), 0));
  EXPECT_EQ(Receipt::packet, producer->receive(*received, 1000));
  for (int fd : idle) close(fd);
}

TEST(MachTransport, AFailingAcceptBacksOff) {
  Endpoint endpoint = local_endpoint();
  pid_t child = fork();
  if (child == 0) {
    auto opened = MachListener::open(endpoint.name).value();
    MachListener& listener = *opened;
    // No descriptor number left: every accept of the waiting connection fails.
    int lowest_free = dup(0);
    close(lowest_free);
    rlimit none{};
    getrlimit(RLIMIT_NOFILE, &none);
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    setrlimit(RLIMIT_NOFILE, &none);
    usleep(200 * 1000);  // the parent connects
    Candidate candidate;
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    listener.accept(candidate, 1000);
    getrusage(RUSAGE_SELF, &after);
    auto cpu_ms = [](const rusage& r) {
      return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000;
    };
    _exit(cpu_ms(after) - cpu_ms(before) < 250 ? 0 : 1);  // spinning would spend most of the second
  }
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    fd = test::raw_service_connection(endpoint.name);
    if (fd < 0) usleep(10 * 1000);
  }
  ASSERT_GE(fd, 0);
  int status = 0;
  bool ended = vk::testing::eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 10s);
  if (!ended) {
    kill(child, SIGKILL);  // still spinning in accept
    waitpid(child, &status, 0);
  }
  close(fd);
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(MachTransport, LookUpOfAServiceThatStoppedAcceptingDoesNotBlock) {
  Endpoint endpoint = local_endpoint();
  auto listener = MachListener::open(endpoint.name).value();  // never accepts: its backlog fills
  std::vector<int> held;
  for (int fd; (fd = test::raw_service_connection(endpoint.name)) >= 0 && held.size() < 4096;) held.push_back(fd);
  auto attempt = std::async(std::launch::async, [&] {
    auto channel = connect_channel(endpoint, nullptr);
    return channel.ok() ? std::string("connected") : channel.error();
  });
  bool finished = attempt.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  for (int fd : held) close(fd);
  ASSERT_TRUE(finished);
  EXPECT_EQ("Cannot discover strovane Mach endpoint", attempt.get());
}

// Another process of the same user keeps the service's queue full. A producer with a time-out
// keeps trying until the time-out or its cancellation, and gets through once the listener takes
// connections again, although the flood goes on.
TEST(MachTransport, AProducerKeepsTryingAFloodedServiceUntilItsTimeOut) {
  Endpoint endpoint = local_endpoint();
  auto opened = MachListener::open(endpoint.name).value();  // takes connections only when the test accepts
  MachListener& listener = *opened;
  socklen_t length = 0;
  sockaddr_un address = compat::service_address(endpoint.name.c_str(), length);
  int full[2];
  ASSERT_EQ(0, pipe(full));
  pid_t flooder = fork();
  if (flooder == 0) {
    // Connects and hangs up again as fast as the queue has room; says once that it is full.
    bool said = false;
    for (;;) {
      int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      bool queued = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
      int error = errno;
      if (fd >= 0) close(fd);
      if (!queued && error == EAGAIN && !said) said = write(full[1], "f", 1) == 1;
    }
  }
  ASSERT_GT(flooder, 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } stop_flooder{flooder};
  char byte = 0;
  ASSERT_EQ(1, read(full[0], &byte, 1));
  close(full[0]);
  close(full[1]);

  auto attempt = [&](const CancelPredicate& cancelled) {
    auto channel = connect_channel(endpoint, &cancelled);
    return channel.ok() ? std::string("connected") : channel.error();
  };
  int asked = 0;
  EXPECT_EQ("Strovane connection cancelled or timed out", attempt([&] { return ++asked > 5; }));
  EXPECT_EQ(6, asked);  // five tries, and none after the cancellation
  auto start = std::chrono::steady_clock::now();
  auto timeout = 300ms;
  EXPECT_EQ("Strovane connection cancelled or timed out",
            attempt([&] { return std::chrono::steady_clock::now() - start >= timeout; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);

  CancelPredicate patient = [start = std::chrono::steady_clock::now()] {
    return std::chrono::steady_clock::now() - start >= 60s;
  };
  auto producer = std::async(std::launch::async, [&] {
    auto channel = connect_channel(endpoint, &patient).value();
    return channel->send(packet_of(HELLO), 0) ? std::move(channel) : nullptr;
  });
  Candidate candidate;
  EXPECT_TRUE(vk::testing::eventually([&] { return listener.accept(candidate, 20) == 1; }, 60s, 0ms));
  EXPECT_EQ(HELLO, candidate.received.packet.kind);
  EXPECT_TRUE(producer.get());
}

}  // namespace
}  // namespace zyr_strovane
