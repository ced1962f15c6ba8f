// The named-pipe transport, run under wine: both ends live in this process, which is therefore
// also the producer whose handles the receiver duplicates.
#include <gtest/gtest.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pipe_transport.hpp"
#include "platform.hpp"

namespace zyr_strovane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Endpoint fresh_endpoint() {
  Endpoint endpoint;
  endpoint.pid = process_id();
  endpoint.credential = token().value();
  endpoint.name = endpoint_name(token().value());
  return endpoint;
}

Packet packet_of(uint32_t kind, const char* text = "") {
  Packet packet;
  packet.kind = kind;
  set_text(packet, text);
  return packet;
}

// The answer of `wait`, a call without a time limit. It is what is tested, so it is not given one;
// if it has not returned in 60 s the test program ends, naming `what`, rather than hang.
template <typename Wait>
auto unlimited(const char* what, Wait wait) {
  auto answer = std::async(std::launch::async, std::move(wait));
  if (answer.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return within 60 s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return answer.get();
}

template <typename Result>
std::string failure_text(const Result& result) {
  return result.ok() ? "" : result.error();
}

// Connects a producer that opens with HELLO carrying `text`; returns what the accept answered.
int admit(const Endpoint& endpoint, Listener& listener, Candidate& candidate, std::unique_ptr<Channel>& producer,
          const char* text = "") {
  std::thread client([&] {
    producer = connect_channel(endpoint, nullptr).value();
    producer->send(packet_of(HELLO, text), 0);
  });
  int accepted = listener.accept(candidate, 5000);
  client.join();
  return accepted;
}

// A listener with one producer connected and admitted through its HELLO.
struct Pair {
  Endpoint endpoint = fresh_endpoint();
  std::unique_ptr<Listener> listener = listen(endpoint, 2000).value();
  std::unique_ptr<Channel> producer;
  Candidate candidate;

  Pair() { EXPECT_EQ(admit(endpoint, *listener, candidate, producer, "hello"), 1); }
  Channel& receiver() { return *candidate.channel; }
};

TEST(PipeTransport, NamesAndTokensAreFreshLowerHex) {
  std::string a = token().value(), b = token().value();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(endpoint_name(a), "\\\\.\\pipe\\zyr-render-" + a);
  EXPECT_EQ(private_pipe_security().value().rfind("D:P(A;;GA;;;S-1-", 0), 0u);
}

bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::string current_user_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return "<no token>";
  WinHandle token(raw);
  std::vector<unsigned char> info(256);
  DWORD size = 0;
  wchar_t* text = nullptr;
  if (!GetTokenInformation(token.get(), TokenUser, info.data(), static_cast<DWORD>(info.size()), &size) ||
      !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &text)) {
    return "<no user>";
  }
  std::string sid(text, text + wcslen(text));  // a SID text is ASCII
  LocalFree(text);
  return sid;
}

// Only this process's user may open the pipe, as the instances themselves say: one entry in a
// protected DACL, granting everything to the user and nothing to anyone else.
TEST(PipeTransport, OnlyTheCurrentUserIsGrantedThePipe) {
  const std::string user = current_user_sid();
  EXPECT_EQ(private_pipe_security().value(), "D:P(A;;GA;;;" + user + ")");
  Endpoint endpoint = fresh_endpoint();
  auto listener = listen(endpoint, 1000).value();
  WinHandle client(CreateFileW(wide(endpoint.name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               0, nullptr));
  ASSERT_TRUE(client);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            GetSecurityInfo(client.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor));
  std::unique_ptr<void, HLOCAL (*)(HLOCAL)> owned(descriptor, LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_NE(0, control & SE_DACL_PROTECTED);
  ASSERT_NE(nullptr, dacl);
  ASSERT_EQ(1, dacl->AceCount);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, allowed->Header.AceType);
  EXPECT_TRUE(allowed->Mask == GENERIC_ALL || allowed->Mask == FILE_ALL_ACCESS) << std::hex << allowed->Mask;
  wchar_t* granted = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(&allowed->SidStart, &granted));
  EXPECT_EQ(user, std::string(granted, granted + wcslen(granted)));
  LocalFree(granted);
}

TEST(PipeTransport, PacketsGoBothWaysWithPeerIds) {
  Pair pair;
  EXPECT_EQ(pair.candidate.received.packet.kind, HELLO);
  EXPECT_EQ(packet_text(pair.candidate.received.packet), "hello");
  EXPECT_EQ(pair.candidate.received.pid, process_id());
  EXPECT_EQ(pair.receiver().peer_pid(), process_id());
  EXPECT_EQ(pair.producer->peer_pid(), process_id());

  // Several packets queue up in the pipe and come out one message each, in order.
  auto received = std::make_unique<Received>();
  for (uint32_t kind : {WELCOME, GRANT, MESSAGE}) ASSERT_TRUE(pair.receiver().send(packet_of(kind), 0));
  for (uint32_t kind : {WELCOME, GRANT, MESSAGE}) {
    ASSERT_EQ(pair.producer->receive(*received, 1000), Receipt::packet);
    EXPECT_EQ(received->packet.kind, kind);
    EXPECT_EQ(received->resource, 0u);
  }
  ASSERT_TRUE(pair.producer->send(packet_of(RELEASE), 0));
  ASSERT_EQ(pair.receiver().receive(*received, 1000), Receipt::packet);
  EXPECT_EQ(received->packet.kind, RELEASE);
}

TEST(PipeTransport, ReceiveTimeOutsAndInterrupt) {
  Pair pair;
  auto received = std::make_unique<Received>();
  EXPECT_EQ(pair.producer->receive(*received, 0), Receipt::none);

  auto started = Clock::now();
  EXPECT_EQ(pair.producer->receive(*received, 30), Receipt::none);
  EXPECT_GE(Clock::now() - started, 25ms);
  // The cancelled read took nothing: a later packet arrives whole.
  ASSERT_TRUE(pair.receiver().send(packet_of(MESSAGE, "after"), 0));
  ASSERT_EQ(pair.producer->receive(*received, 1000), Receipt::packet);
  EXPECT_EQ(packet_text(received->packet), "after");

  // An unlimited read wakes on interrupt from another thread; the channel stays closed.
  std::thread interrupter([&] {
    std::this_thread::sleep_for(50ms);
    pair.producer->interrupt();
  });
  EXPECT_EQ(unlimited("the unlimited receive after an interrupt",
                      [&] { return pair.producer->receive(*received, INFINITE); }),
            Receipt::closed);
  interrupter.join();
  EXPECT_EQ(pair.producer->receive(*received, 0), Receipt::closed);
  EXPECT_FALSE(pair.producer->send(packet_of(MESSAGE), 0));
}

// A peer that stops reading fills the pipe; the send that finds it full gives up at its bound (the
// frame time-out on the receiver's side, the fixed one on the producer's) instead of waiting for
// ever, and what went before it arrives whole.
TEST(PipeTransport, SendToAPeerThatStopsReadingGivesUpAtItsBound) {
  constexpr uint32_t frame_timeout_ms = 300;
  struct Case {
    const char* what;
    bool from_receiver;
    uint32_t bound_ms;
  };
  const Case cases[] = {{"receiver to producer", true, frame_timeout_ms},
                        {"producer to receiver", false, producer_send_timeout_ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Endpoint endpoint = fresh_endpoint();
    auto listener = listen(endpoint, frame_timeout_ms).value();
    std::unique_ptr<Channel> producer;
    Candidate candidate;
    ASSERT_EQ(admit(endpoint, *listener, candidate, producer), 1);
    Channel& sender = c.from_receiver ? *candidate.channel : *producer;
    Channel& silent = c.from_receiver ? *producer : *candidate.channel;

    // Were the send unbounded, this frees it late and the time check below fails.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      auto give_up = Clock::now() + 20s;
      while (!done && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
      if (!done) sender.interrupt();
    });
    int sent = 0;
    Clock::duration failed_after{};
    for (; sent < 64; ++sent) {
      auto started = Clock::now();
      if (!sender.send(packet_of(MESSAGE, std::to_string(sent).c_str()), 0)) {
        failed_after = Clock::now() - started;
        break;
      }
    }
    done = true;
    watchdog.join();
    ASSERT_LT(sent, 64) << "the pipe never filled";
    EXPECT_GE(failed_after, std::chrono::milliseconds(c.bound_ms) - 20ms);
    EXPECT_LT(failed_after, 10s);

    auto received = std::make_unique<Received>();
    for (int i = 0; i < sent; ++i) {
      ASSERT_EQ(silent.receive(*received, 5000), Receipt::packet) << i;
      EXPECT_EQ(packet_text(received->packet), std::to_string(i));
    }
    EXPECT_EQ(silent.receive(*received, 0), Receipt::none);  // the given-up packet left nothing behind
  }
}

TEST(PipeTransport, ClosedPeerEndsTheRead) {
  Pair pair;
  pair.producer.reset();
  auto received = std::make_unique<Received>();
  EXPECT_EQ(pair.receiver().receive(*received, 1000), Receipt::closed);
}

TEST(PipeTransport, FirstInstanceRule) {
  if (under_wine()) GTEST_SKIP() << "wine creates a first pipe instance where the name is taken";
  Endpoint endpoint = fresh_endpoint();
  auto listener = listen(endpoint, 1000).value();
  EXPECT_EQ(failure_text(listen(endpoint, 1000)), "Cannot open private strovane pipe");
}

TEST(PipeTransport, ProducerChecksTheServer) {
  Endpoint endpoint = fresh_endpoint();
  auto listener = listen(endpoint, 1000).value();
  Endpoint lying = endpoint;
  lying.pid = endpoint.pid + 4;
  EXPECT_EQ(failure_text(connect_channel(lying, nullptr)), "Strovane receiver identity mismatch");

  Endpoint nobody = fresh_endpoint();
  EXPECT_EQ(failure_text(connect_channel(nobody, nullptr)), "Strovane receiver unavailable");
  int polls = 0;
  CancelPredicate cancel = [&] { return ++polls == 2; };
  EXPECT_EQ(failure_text(connect_channel(nobody, &cancel)), "Strovane receiver unavailable");
}

// A producer opens only a receiver's pipe on this machine: another host's, a path that leads
// elsewhere or any other local pipe is refused before anything is opened.
TEST(PipeTransport, ProducerOpensOnlyLocalReceiverPipes) {
  const std::string hex = token().value();
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string other = "\\\\.\\pipe\\vorkel-other-" + hex;
  // A live pipe of this user and process that is no receiver's.
  auto listening = PipeListener::open(other, 1000).value();
  const std::string names[] = {
      other,
      "\\\\localhost\\pipe\\zyr-render-" + hex,
      "\\\\.\\PIPE\\zyr-render-" + hex,
      endpoint_name(hex.substr(1)),
      endpoint_name(hex + "0"),
      endpoint_name(upper),
      endpoint_name(hex.substr(0, 54) + "\\..\\other"),
  };
  for (const std::string& name : names) {
    Endpoint endpoint = fresh_endpoint();
    endpoint.name = name;
    EXPECT_EQ(failure_text(connect_channel(endpoint, nullptr)), "Invalid strovane endpoint") << name;
  }
}

// The producer opens the pipe at identification level: the pipe's server may learn who the
// producer is, never act as it.
TEST(PipeTransport, ThePipesServerCannotImpersonateTheProducer) {
  if (under_wine()) GTEST_SKIP() << "wine grants impersonation whatever level the client opened the pipe at";
  Endpoint endpoint = fresh_endpoint();
  WinHandle server(CreateNamedPipeW(wide(endpoint.name).c_str(), PIPE_ACCESS_DUPLEX, pipe_mode, 1, pipe_buffer_bytes,
                                    pipe_buffer_bytes, 0, nullptr));
  ASSERT_TRUE(server);
  std::unique_ptr<Channel> producer;
  std::thread client([&] {
    producer = connect_channel(endpoint, nullptr).value();
    producer->send(packet_of(HELLO), 0);
  });
  ConnectNamedPipe(server.get(), nullptr);
  auto hello = std::make_unique<Packet>();
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(server.get(), hello.get(), sizeof(Packet), &read, nullptr));
  client.join();
  ASSERT_TRUE(ImpersonateNamedPipeClient(server.get()));
  HANDLE raw = nullptr;
  bool opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
  SECURITY_IMPERSONATION_LEVEL level = SecurityDelegation;
  DWORD size = 0;
  bool got = opened && GetTokenInformation(raw, TokenImpersonationLevel, &level, sizeof level, &size);
  RevertToSelf();
  WinHandle token(raw);
  ASSERT_TRUE(got);
  EXPECT_EQ(SecurityIdentification, level);
}

// Several producers race for each instance the listener offers: one whose open finds it already
// taken waits for the next instance, within its time-out, instead of giving up.
TEST(PipeTransport, ProducersRacingForAnInstanceKeepWaiting) {
  Endpoint endpoint = fresh_endpoint();
  auto listener = listen(endpoint, 2000).value();
  constexpr int producers = 4;
  constexpr int rounds = 10;
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int i = 0; i < producers; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        CancelPredicate patient = [&] { return Clock::now() - start >= 20s; };
        // Open until the listener has read the HELLO and dropped the candidate.
        auto channel = connect_channel(endpoint, &patient);
        if (channel.ok()) {
          (*channel)->send(packet_of(HELLO), 0);
          auto received = std::make_unique<Received>();
          while ((*channel)->receive(*received, 100) == Receipt::none && !patient()) {
          }
          continue;
        }
        std::lock_guard lock(mutex);
        failures.push_back(channel.error());
      }
    });
  }
  int accepted = 0;
  for (auto until = Clock::now() + 60s; Clock::now() < until;) {
    Candidate candidate;
    if (listener->accept(candidate, 100) == 1) ++accepted;
    std::lock_guard lock(mutex);
    if (accepted + static_cast<int>(failures.size()) == producers * rounds) break;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(producers * rounds, accepted);
  EXPECT_EQ(std::vector<std::string>{}, failures);
}

// 0xFFFFFFFF, which a frame time-out may be, is a limit like any other: with no timer to keep it
// the wait is given up at once instead of being left without end.
TEST(PipeTransport, TheLongestTimeOutIsStillALimit) {
  Endpoint endpoint = fresh_endpoint();
  std::wstring name = wide(endpoint.name);
  WinHandle server(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, pipe_mode, 1,
                                    pipe_buffer_bytes, pipe_buffer_bytes, 0, nullptr));
  ASSERT_TRUE(server);
  WinHandle client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(client);
  WinHandle read_event = manual_event();
  WinHandle interrupt = manual_event();
  OVERLAPPED io{};
  io.hEvent = read_event.get();
  auto packet = std::make_unique<Packet>();
  DWORD bytes = 0;
  ASSERT_FALSE(ReadFile(server.get(), packet.get(), sizeof(Packet), &bytes, &io));
  ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
  auto waited = std::async(std::launch::async, [&] {
    return wait_io(server.get(), io, interrupt.get(), nullptr, nullptr, 0xFFFFFFFF, bytes);
  });
  bool unbounded = waited.wait_for(10s) != std::future_status::ready;
  if (unbounded) SetEvent(interrupt.get());  // lets a wait without limit end
  EXPECT_EQ(-1, waited.get());
  EXPECT_FALSE(unbounded) << "the wait had no limit";
}

TEST(PipeTransport, OwnedHandleIsDuplicatedForeignOneRefused) {
  Pair pair;
  WinHandle event = manual_event();
  Packet frame = packet_of(FRAME);
  ASSERT_TRUE(pair.producer->send(frame, reinterpret_cast<uintptr_t>(event.get())));
  auto received = std::make_unique<Received>();
  ASSERT_EQ(pair.receiver().receive(*received, 1000), Receipt::packet);
  HANDLE duplicate = reinterpret_cast<HANDLE>(receive_resource(*received));
  ASSERT_NE(duplicate, nullptr);
  EXPECT_NE(duplicate, event.get());
  SetEvent(event.get());
  EXPECT_TRUE(signalled(duplicate));  // the same object under a handle of its own
  release_resource(reinterpret_cast<uintptr_t>(duplicate));
  EXPECT_FALSE(pair.receiver().foreign_handle);

  // A handle value this process does not hold: the live producer lied.
  ASSERT_TRUE(pair.producer->send(frame, 0x7ff0));
  EXPECT_EQ(pair.receiver().receive(*received, 1000), Receipt::closed);
  EXPECT_TRUE(pair.receiver().foreign_handle);
  EXPECT_EQ(pair.receiver().receive(*received, 0), Receipt::closed);
}

// Raw clients that misbehave before or with their first packet.
TEST(PipeTransport, ListenerDropsBadFirstPacketsAndKeepsListening) {
  Endpoint endpoint = fresh_endpoint();
  auto listener = listen(endpoint, 100).value();
  struct Case {
    const char* what;
    DWORD bytes;  // 0: sends nothing
    uint64_t resource;
  };
  WinHandle owned = manual_event();
  const Case cases[] = {
      {"silent", 0, 0},
      {"short message", 100, 0},
      {"first packet with a resource", sizeof(Packet), reinterpret_cast<uintptr_t>(owned.get())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WinHandle client;
    std::thread connector([&] {
      std::wstring name = wide(endpoint.name);
      ASSERT_TRUE(WaitNamedPipeW(name.c_str(), 2000));
      client.reset(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(client);
      DWORD mode = PIPE_READMODE_MESSAGE;
      SetNamedPipeHandleState(client.get(), &mode, nullptr, nullptr);
      if (c.bytes == 0) return;
      auto packet = std::make_unique<Packet>(packet_of(HELLO));
      packet->resource = c.resource;
      DWORD written = 0;
      WriteFile(client.get(), packet.get(), c.bytes, &written, nullptr);
    });
    Candidate candidate;
    EXPECT_EQ(listener->accept(candidate, 5000), 0);
    connector.join();
    EXPECT_EQ(candidate.channel, nullptr);
  }
  // A well-behaved producer still gets in.
  std::unique_ptr<Channel> producer;
  Candidate candidate;
  EXPECT_EQ(admit(endpoint, *listener, candidate, producer), 1);
}

// A client that came and went before the connect makes ConnectNamedPipe fail: the listener backs
// off within the caller's time-out and offers a fresh instance.
TEST(PipeTransport, FailedConnectBacksOffAndKeepsListening) {
  Endpoint endpoint = fresh_endpoint();
  auto listener = listen(endpoint, 1000).value();
  std::wstring name = wide(endpoint.name);
  WinHandle gone(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(gone);
  gone.reset();
  Candidate dropped;
  EXPECT_EQ(listener->accept(dropped, 5000), 0);
  std::unique_ptr<Channel> producer;
  Candidate candidate;
  EXPECT_EQ(admit(endpoint, *listener, candidate, producer), 1);
}

// The failed instance is closed only once its successor exists, so the name is never free for
// another process to take.
TEST(PipeTransport, NameIsHeldWhileAFailedInstanceIsReplaced) {
  Endpoint endpoint = fresh_endpoint();
  auto opened = PipeListener::open(endpoint.name, 1000).value();
  PipeListener& listener = *opened;
  std::wstring name = wide(endpoint.name);
  int replacements = 0;
  listener.before_replacement = [&] {
    ++replacements;
    WinHandle probe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(probe) << "the probe took the failed instance";
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "the name had no instance";
  };
  WinHandle gone(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(gone);
  gone.reset();
  Candidate dropped;
  EXPECT_EQ(listener.accept(dropped, 5000), 0);
  EXPECT_EQ(replacements, 1);
}

TEST(PipeTransport, AcceptTimesOutThenResumesAndInterrupts) {
  Endpoint endpoint = fresh_endpoint();
  auto listener = listen(endpoint, 1000).value();
  Candidate candidate;
  EXPECT_EQ(listener->accept(candidate, 0), 0);
  EXPECT_EQ(listener->accept(candidate, 20), 0);
  std::unique_ptr<Channel> producer;
  EXPECT_EQ(admit(endpoint, *listener, candidate, producer), 1);  // the connect left pending is picked up

  std::thread interrupter([&] {
    std::this_thread::sleep_for(50ms);
    listener->interrupt();
  });
  EXPECT_EQ(unlimited("the unlimited accept after an interrupt", [&] { return listener->accept(candidate, INFINITE); }),
            -1);
  interrupter.join();
  EXPECT_EQ(listener->accept(candidate, 0), -1);
}

// A silent client cannot hold the listener past its interrupt, however long the first-packet wait.
TEST(PipeTransport, FirstPacketWaitWakesOnListenerInterrupt) {
  Endpoint endpoint = fresh_endpoint();
  auto listener = listen(endpoint, 60000).value();
  std::unique_ptr<Channel> silent;
  std::thread client([&] { silent = connect_channel(endpoint, nullptr).value(); });
  std::thread interrupter([&] {
    std::this_thread::sleep_for(200ms);
    listener->interrupt();
  });
  Candidate candidate;
  auto started = Clock::now();
  EXPECT_EQ(listener->accept(candidate, 5000), -1);
  EXPECT_LT(Clock::now() - started, 30s);
  client.join();
  interrupter.join();
}

}  // namespace
}  // namespace zyr_strovane
