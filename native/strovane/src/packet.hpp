// Frame packet, endpoint text and the abstract channel and listener that the portable
// receiver and producer use without knowing the transport. Everything here is thread-safe
// as stated per member; the packet itself is plain data.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <vk/result.hpp>

namespace zyr_strovane {

inline constexpr uint32_t ZYR1 = 0x5A595231;
inline constexpr uint32_t protocol_version = 1;
// The text of a HELLO or packet of another protocol version.
std::string protocol_mismatch(uint32_t version);
inline constexpr uint64_t max_safe_integer = 9007199254740991ULL;  // 2^53 - 1

enum PacketKind : uint32_t {
  HELLO = 1,
  WELCOME = 2,
  FRAME = 3,
  RELEASE = 4,
  MESSAGE = 5,
  CLOSE = 6,  // also REFUSE when sent by the receiver
  ALLOCATE = 7,
  GRANT = 8,
  RETIRE = 9,
};
inline constexpr uint32_t REFUSE = CLOSE;

// HELLO flags.
inline constexpr uint32_t keyed_mutex_textures = 1;
inline constexpr uint32_t transferable_tx = 2;
inline constexpr uint32_t producer_local_handles = 4;
// FRAME flags: only the newest frame matters; the relay may drop older ones still waiting.
inline constexpr uint32_t latest_frame = 1;

// Raw wire record: sent and received as memory, little-endian. A default packet has magic and
// version set and every other byte zero, padding included.
struct Packet {
  uint32_t magic = ZYR1;
  uint32_t version = protocol_version;
  uint32_t kind = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  uint32_t flags = 0;
  uint8_t padding0[4] = {};
  uint64_t frame_id = 0;
  uint64_t allocation_id = 0;
  uint64_t bytes = 0;
  uint64_t resource = 0;
  char credential[65] = {};
  char text[16384] = {};
  uint8_t padding1[7] = {};
};

static_assert(sizeof(Packet) == 16520);
static_assert(offsetof(Packet, magic) == 0 && offsetof(Packet, version) == 4 && offsetof(Packet, kind) == 8);
static_assert(offsetof(Packet, width) == 12 && offsetof(Packet, height) == 16 && offsetof(Packet, stride) == 20);
static_assert(offsetof(Packet, flags) == 24 && offsetof(Packet, frame_id) == 32);
static_assert(offsetof(Packet, allocation_id) == 40 && offsetof(Packet, bytes) == 48);
static_assert(offsetof(Packet, resource) == 56 && offsetof(Packet, credential) == 64);
static_assert(offsetof(Packet, text) == 129 && offsetof(Packet, padding1) == 16513);

// Two lower-case hexadecimal digits a byte, high nibble first.
std::string lower_hex(const unsigned char* bytes, size_t count);

// True when `text` holds a NUL within its 16384 bytes.
bool text_terminated(const Packet& packet);
// Copies `text` into the packet's text field, cut to 16383 bytes.
void set_text(Packet& packet, const std::string& text);
// The packet's text up to its NUL (or all 16384 bytes when unterminated).
std::string packet_text(const Packet& packet);

// One received packet. A nonzero `resource` belongs to the holder, who gives it back with
// release_resource or takes it with receive_resource.
struct Received {
  Packet packet;
  uint32_t pid = 0;
  uintptr_t resource = 0;
};

uintptr_t receive_resource(Received& received);

struct Endpoint {
  uint32_t pid = 0;
  std::string credential;
  std::string name;
};

// Fails with "Unsupported strovane endpoint" / "Invalid strovane endpoint", or with the number
// conversion's own text for a pid field that is no number or out of its range.
vk::Result<Endpoint> parse_endpoint(const std::string& text);
// The connection id of a WELCOME's credential field; 0 when it holds none.
uint64_t parse_connection(const char (&credential)[65]);

// What one receive yielded. The values are those of the platform transports' receive.
enum class Receipt : int {
  packet = 1,   // one whole packet was read
  none = 0,     // nothing within the time-out; the channel is still open
  closed = -1,  // interrupted, closed or failed
};

// A transport connection. One thread receives at a time; any thread may send (the transport
// serialises sends) or interrupt.
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  virtual ~Channel() = default;

  // Permanent: later receives return -1 and later sends fail. Any thread, more than once.
  virtual void interrupt() = 0;
  virtual uint32_t peer_pid() const = 0;
  virtual Receipt receive_packet(Received& received, uint32_t timeout_ms) = 0;
  // True only if the whole packet went.
  virtual bool send_packet(const Packet& packet, uintptr_t resource) = 0;

  // Called before the channel is shared with a second thread.
  void bind_connection(uint64_t id);
  // Stamps the connection id into a copy when bound; the caller's packet is never changed.
  bool send(const Packet& packet, uintptr_t resource);
  // Refuses (and interrupts) on a packet carrying another connection's id.
  Receipt receive(Received& received, uint32_t timeout_ms);

  std::atomic<bool> foreign_handle{false};
  uint64_t connection = 0;
  char connection_text[65] = {};
  std::atomic<bool> wrong_connection{false};
  // Set by a send that found the other end gone (its process ended or it closed the channel), or
  // by a receive that read that end.
  std::atomic<bool> peer_gone{false};
};

// A producer accepted by a listener and not yet admitted. Its first packet carries no resource.
// Without a channel, the listener took it but could not answer it, for `failure`.
struct Candidate {
  Received received;
  std::unique_ptr<Channel> channel;
  std::string failure;
};

class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  virtual ~Listener() = default;
  // 1 = connected with its first packet; 0 = nothing (or a client dropped); -1 = interrupted or failed.
  virtual int accept(Candidate& candidate, uint32_t timeout_ms) = 0;
  virtual void interrupt() = 0;
};

}  // namespace zyr_strovane
