/*
 * Tests the packet's default bytes, the cutting of its text, the parsing of endpoint strings and
 * connection ids, and how the Channel base stamps and checks a bound connection id. QueueChannel
 * stands in for a transport: a test pushes Received values into its inbox and reads back what was
 * sent, so the base class's send and receive can be seen without any port or socket.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <stdexcept>

#include "packet.hpp"
#include "platform.hpp"
#include "test_support.hpp"

namespace zyr_strovane {
namespace {

TEST(Packet, DefaultHasOnlyMagicAndVersion) {
  Packet packet;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&packet);
  // The first eight bytes must equal a fixed prefix and every later byte must be zero; a failing
  // index is printed so the stray byte can be found.
  EXPECT_EQ(0, std::memcmp(bytes, "\x31\x52\x59\x5A\x01\x00\x00\x00", 8));
  for (size_t i = 8; i < sizeof packet; ++i) ASSERT_EQ(0, bytes[i]) << i;
}

TEST(Packet, SetTextCutsAt16383Bytes) {
  auto packet = std::make_unique<Packet>();
  set_text(*packet, std::string(20000, 'x'));
  EXPECT_TRUE(text_terminated(*packet));
  // Of 20000 bytes only 16383 are kept, and the text still reads as terminated.
  EXPECT_EQ(16383u, packet_text(*packet).size());
  // Filling every text byte leaves no terminator, so text_terminated must report false.
  std::memset(packet->text, 'y', sizeof packet->text);
  EXPECT_FALSE(text_terminated(*packet));
}

const std::string cred64(64, 'c');

TEST(Endpoint, ParsesAndRefusesTable) {
  struct Case {
    std::string text;
    const char* error;  // nullptr = parses
  };
  const Case cases[] = {
      {"1|42|" + cred64 + "|a|b|c", nullptr},
      {"1|42|" + cred64 + "|" + std::string(200, 'n'), nullptr},
      {"1| 42|" + cred64 + "|n", nullptr},  // the conversion skips leading blanks
      {"2|42|" + cred64 + "|n", "Unsupported strovane endpoint"},
      {"11|42|" + cred64 + "|n", "Unsupported strovane endpoint"},
      {"|42|" + cred64 + "|n", "Unsupported strovane endpoint"},
      {"1|42|" + cred64, "Unsupported strovane endpoint"},
      {"1", "Unsupported strovane endpoint"},
      {"1|0|" + cred64 + "|n", "Invalid strovane endpoint"},
      {"1|12x|" + cred64 + "|n", "Invalid strovane endpoint"},
      {"1|4294967296|" + cred64 + "|n", "Invalid strovane endpoint"},
      {"1|42|" + std::string(63, 'c') + "|n", "Invalid strovane endpoint"},
      {"1|42|" + std::string(65, 'c') + "|n", "Invalid strovane endpoint"},
      {"1|42|" + cred64 + "|", "Invalid strovane endpoint"},
      {"1|42|" + cred64 + "|" + std::string(201, 'n'), "Invalid strovane endpoint"},
      // The number conversion's own failures: "" takes any text.
      {"1|abc|" + cred64 + "|n", ""},
      {"1|99999999999999999999999|" + cred64 + "|n", ""},
  };
  for (const auto& c : cases) {
    vk::Result<Endpoint> parsed = parse_endpoint(c.text);
    EXPECT_EQ(c.error == nullptr, parsed.ok()) << c.text;
    // An empty expected error only checks that parsing fails, because the number conversion's own
    // message is not pinned down here.
    if (c.error != nullptr && *c.error != '\0' && !parsed.ok()) EXPECT_EQ(c.error, parsed.error()) << c.text;
  }
  Endpoint e = parse_endpoint("1|42|" + cred64 + "|a|b|c").value();
  EXPECT_EQ(42u, e.pid);
  EXPECT_EQ(cred64, e.credential);
  EXPECT_EQ("a|b|c", e.name);
}

TEST(Endpoint, ConnectionIdTable) {
  struct Case {
    const char* text;
    uint64_t id;
  };
  // Only plain decimal text parses, up to 9007199254740991; one more than that, a leading zero, an
  // empty field, trailing letters, a sign or too many digits all give 0.
  const Case cases[] = {{"1", 1},
                        {"9007199254740991", 9007199254740991ULL},
                        {"9007199254740992", 0},
                        {"01", 0},
                        {"", 0},
                        {"12a", 0},
                        {"12345678901234567", 0},
                        {"-1", 0}};
  for (const auto& c : cases) {
    char field[65] = {};
    std::strcpy(field, c.text);
    EXPECT_EQ(c.id, parse_connection(field)) << c.text;
  }
  // With no NUL in any of its 65 bytes the field gives 0.
  char unterminated[65];
  std::memset(unterminated, '1', sizeof unterminated);
  EXPECT_EQ(0u, parse_connection(unterminated));
}

// A channel whose peer is a queue, to test the portable stamping and checking.
class QueueChannel : public Channel {
 public:
  void interrupt() override { interrupted = true; }
  uint32_t peer_pid() const override { return 7; }
  Receipt receive_packet(Received& received, uint32_t) override {
    // Once interrupted, every receive reports closed, even with packets still queued.
    if (interrupted || inbox.empty()) return interrupted ? Receipt::closed : Receipt::none;
    received = std::move(inbox.front());
    inbox.pop_front();
    return Receipt::packet;
  }
  bool send_packet(const Packet& packet, uintptr_t) override {
    // Sent packets are recorded even after an interrupt; only the return value reports the
    // failure.
    sent.push_back(packet);
    return !interrupted;
  }
  bool interrupted = false;
  std::deque<Received> inbox;
  std::deque<Packet> sent;
};

TEST(Channel, BoundSendStampsACopy) {
  QueueChannel channel;
  auto packet = std::make_unique<Packet>();
  std::memset(packet->credential, 'z', sizeof packet->credential);
  ASSERT_TRUE(channel.send(*packet, 0));
  EXPECT_EQ(0, std::memcmp(channel.sent.back().credential, packet->credential, 65));  // unbound: unchanged

  channel.bind_connection(1234);
  ASSERT_TRUE(channel.send(*packet, 0));
  // After binding, all 65 credential bytes of the sent copy hold the decimal id followed by zeros,
  // while the caller's packet keeps its own bytes.
  char expected[65] = "1234";
  EXPECT_EQ(0, std::memcmp(channel.sent.back().credential, expected, 65));
  EXPECT_EQ('z', packet->credential[0]);
  EXPECT_EQ('z', packet->credential[64]);
}

TEST(Channel, BoundReceiveChecksTheIdAndReleasesTheResource) {
  test::FdCount fds;
  QueueChannel channel;
  channel.bind_connection(12);
  auto make = [](const char* id, uintptr_t resource) {
    Received r;
    std::strcpy(r.packet.credential, id);
    r.packet.credential[10] = 'x';  // bytes after the NUL are not compared
    r.resource = resource;
    return r;
  };
  // The middle packet names connection 13, so its receive reports closed, sets wrong_connection,
  // interrupts the channel and hands back no resource. The third packet is never delivered, and
  // the descriptor count shows the surface was let go.
  channel.inbox.push_back(make("12", 0));
  channel.inbox.push_back(make("13", test::make_surface(4, 4, 16)));
  channel.inbox.push_back(make("12", 0));
  auto received = std::make_unique<Received>();
  EXPECT_EQ(Receipt::packet, channel.receive(*received, 0));
  EXPECT_FALSE(channel.wrong_connection);
  received = std::make_unique<Received>();
  EXPECT_EQ(Receipt::closed, channel.receive(*received, 0));
  EXPECT_EQ(0u, received->resource);
  EXPECT_TRUE(channel.wrong_connection);
  EXPECT_TRUE(channel.interrupted);
  EXPECT_EQ(Receipt::closed, channel.receive(*received, 0));
  EXPECT_EQ(fds.initial, fds.now());
}

}  // namespace
}  // namespace zyr_strovane
