// Named-pipe channel and listener: a private, local, message-mode pipe that moves one packet per
// message with overlapped I/O, interruptible from any thread and bounded by high-resolution
// timers. A FRAME names the producer's handle; the receiver duplicates it out of the producer's
// process, so a producer can pass only handles it holds.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "packet.hpp"
#include "platform.hpp"
#include "win_handle.hpp"

namespace zyr_strovane {

inline constexpr DWORD pipe_mode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS | PIPE_WAIT;
static_assert(pipe_mode == 14);
inline constexpr DWORD pipe_instances = 4;
inline constexpr DWORD pipe_buffer_bytes = 4 * sizeof(Packet);
// A producer's sends wait no longer for a receiver that stopped reading than the other transport's.
inline constexpr uint32_t producer_send_timeout_ms = 1000;

// A waitable timer, high-resolution where the system has one; null when none can be made.
WinHandle create_retry_timer();
// "D:P(A;;GA;;;<user SID>)": only this process's user may open the pipe.
vk::Result<std::string> private_pipe_security();
// Waits for one pending overlapped operation on `file`. `also_interrupt` may be null. A
// `timeout_ms` of 0 polls; any other, 0xFFFFFFFF included, is a limit kept by `timer`.
// 1 completed (`bytes` set), 0 timed out, -1 interrupted or failed.
int wait_io(HANDLE file, OVERLAPPED& io, HANDLE interrupt, HANDLE also_interrupt, HANDLE timer, uint32_t timeout_ms,
            DWORD& bytes);
std::wstring wide(const std::string& text);

class PipeChannel final : public Channel {
 public:
  // Producer side: opens the endpoint's pipe and checks that its server is the endpoint's process.
  static vk::Result<std::unique_ptr<PipeChannel>> open(const Endpoint& endpoint, const CancelPredicate* cancelled);
  // Receiver side: an accepted instance and its client's process (SYNCHRONIZE | PROCESS_DUP_HANDLE).
  // A send that the producer does not take within `send_timeout_ms` (the frame time-out) fails.
  static vk::Result<std::unique_ptr<PipeChannel>> accepted(WinHandle instance, uint32_t client_pid,
                                                           WinHandle client_process, uint32_t send_timeout_ms);
  ~PipeChannel() override;

  void interrupt() override;
  uint32_t peer_pid() const override { return peer.load(); }
  Receipt receive_packet(Received& received, uint32_t timeout_ms) override;
  bool send_packet(const Packet& packet, uintptr_t resource) override;

  // The listener's first read of a candidate also wakes on this event (owned by the listener).
  HANDLE also_interrupt = nullptr;

 private:
  PipeChannel() = default;
  vk::Result<void> make_wait_handles();
  vk::Result<void> connect(const Endpoint& endpoint, const CancelPredicate* cancelled);

  WinHandle pipe;
  WinHandle interrupt_event;
  WinHandle timer;        // the reading thread's
  WinHandle send_timer;   // under send_mutex, so a read and a write never rearm each other's timer
  WinHandle process;
  std::atomic<uint32_t> peer{0};
  uint32_t send_timeout = producer_send_timeout_ms;
  std::mutex send_mutex;
};

class PipeListener final : public Listener {
 public:
  static vk::Result<std::unique_ptr<PipeListener>> open(const std::string& name, uint32_t first_packet_timeout_ms);
  ~PipeListener() override;
  int accept(Candidate& candidate, uint32_t timeout_ms) override;
  void interrupt() override;

  // Runs on the accepting thread before each replacement instance is made (tests watch the name).
  std::function<void()> before_replacement;

 private:
  PipeListener(const std::string& name, uint32_t first_packet_timeout_ms);
  vk::Result<WinHandle> make_instance();
  void close_instance();
  // The pipe name always has an instance to open: a producer's wait on a name without one fails
  // at once, and a name without instances could be taken by another process. So the new instance
  // is made before the one taken or failed is closed.
  void replace_instance();
  // A fresh instance, or none when it cannot be made (the next accept tries again and reports it).
  WinHandle next_instance();
  // Returns the instance it replaced, which the caller closes or keeps outside the lock.
  WinHandle swap_instance(WinHandle next);
  // After a failed connect: waits out the back-off (or the interrupt) within `timeout_ms`.
  int back_off(uint32_t timeout_ms);

  struct LocalDeleter {
    void operator()(void* memory) const { LocalFree(memory); }
  };

  std::wstring name;
  std::unique_ptr<void, LocalDeleter> security;  // the instances' descriptor, made once
  uint32_t first_packet_timeout;  // the frame time-out: also bounds each send of an accepted channel
  WinHandle interrupt_event;
  WinHandle connect_event;
  // Replaced only on the accepting thread, under instance_mutex, which interrupt also takes.
  WinHandle instance;
  std::mutex instance_mutex;
  OVERLAPPED overlapped{};
  bool first_instance = true;
  bool connect_pending = false;
  DWORD backoff_ms = 0;
};

}  // namespace zyr_strovane
