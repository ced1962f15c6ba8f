/*
 * Carries fixed-size Packet messages over a private, local, message-mode named pipe, with
 * overlapped I/O throughout. A producer's PipeChannel::open checks the pipe name, waits for a free
 * instance and checks that the server's process id is the endpoint's. On the receiver side,
 * PipeListener keeps one instance waiting; accept connects it, swaps in a fresh instance, opens
 * the client's process and reads the first packet before handing the channel out. Each blocking
 * wait also wakes on an interrupt event that another thread can set, and a handle named in a
 * received packet is duplicated out of the client's process.
 */
#include "pipe_transport.hpp"

#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
// Only the flag's value is defined here; create_retry_timer falls back to an ordinary timer where
// the system rejects it.
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace zyr_strovane {
namespace {

// Each pipe message is exactly one Packet; a read or write of any other length counts as a
// failure.
constexpr DWORD packet_bytes = sizeof(Packet);
// back_off doubles from first to last: 10, 20, 40, 80, 160, 320, 640 ms, then 1000 ms for every
// later failure, since 1280 is clamped.
constexpr DWORD first_backoff_ms = 10;
constexpr DWORD last_backoff_ms = 1000;
// Bounds the whole connect of a producer that gives no cancel predicate.
constexpr DWORD uncancellable_wait_ms = 10000;

// One overlapped operation with its own event, so a read and a write can be pending together.
struct Io {
  // An empty event means creation failed; receive_packet and send_packet check this before
  // starting I/O.
  WinHandle event = manual_event();
  OVERLAPPED overlapped{};
  Io() { overlapped.hEvent = event.get(); }
};

// A receiver's pipe name on this machine: the prefix and 64 lower-case hexadecimal digits.
bool local_pipe_name(const std::string& name) {
  // endpoint_name("") gives the bare prefix, so a name is accepted only with that exact prefix and
  // exactly 64 digits after it.
  const std::string prefix = endpoint_name("");
  return name.size() == prefix.size() + 64 && name.compare(0, prefix.size(), prefix) == 0 &&
         name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

}  // namespace

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  // The first call only counts UTF-16 units. With MB_ERR_INVALID_CHARS, invalid UTF-8 gives 0 and
  // an empty result, as empty input does.
  int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (count <= 0) return {};
  std::wstring result(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), result.data(), count);
  return result;
}

WinHandle create_retry_timer() {
  constexpr DWORD access = SYNCHRONIZE | TIMER_MODIFY_STATE;
  // Access is limited to waiting on the timer and setting it. Only ERROR_INVALID_PARAMETER, the
  // rejection of the high-resolution flag, leads to the plain timer; other failures return an
  // empty handle.
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, access);
  if (timer == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
    timer = CreateWaitableTimerExW(nullptr, nullptr, 0, access);
  }
  return WinHandle(timer);
}

// The "P" flag protects the DACL from inherited entries, so the single allow entry for the user's
// SID is the whole access list.
vk::Result<std::string> private_pipe_security() {
  HANDLE raw_token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
    return vk::windows_error(GetLastError(), "Cannot inspect receiver identity");
  }
  WinHandle token(raw_token);
  DWORD size = 0;
  // This call only reports the needed size, so its failure is expected and ignored.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // At least one byte keeps data() valid when no size came back; read is then false and the
  // function fails.
  std::vector<unsigned char> info(size == 0 ? 1 : size, 0);
  wchar_t* sid_text = nullptr;
  bool read = size != 0 && GetTokenInformation(token.get(), TokenUser, info.data(), size, &size);
  token.reset();
  if (!read || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &sid_text)) {
    return vk::error("Cannot encode receiver identity");
  }
  std::string result = "D:P(A;;GA;;;";
  for (const wchar_t* c = sid_text; *c != 0; ++c) result += static_cast<char>(*c);  // a SID text is ASCII
  result += ")";
  // ConvertSidToStringSidW allocates the text with LocalAlloc, which is why it is freed with
  // LocalFree.
  LocalFree(sid_text);
  return result;
}

// The timer always sits last in the handle array, which is how a wake-up on it is recognised
// below.
int wait_io(HANDLE file, OVERLAPPED& io, HANDLE interrupt, HANDLE also_interrupt, HANDLE timer, uint32_t timeout_ms,
            DWORD& bytes) {
  HANDLE handles[4];
  DWORD count = 0;
  handles[count++] = io.hEvent;
  handles[count++] = interrupt;
  if (also_interrupt != nullptr) handles[count++] = also_interrupt;
  // Every time-out but 0 is bounded by the timer, 0xFFFFFFFF too: a finite time-out never
  // becomes the system's "no limit".
  const bool timed = timeout_ms != 0;
  DWORD wait_ms = timeout_ms;
  if (timed) {
    LARGE_INTEGER due;
    // A negative due time is relative, in 100 ns units: a 50 ms time-out becomes -500000.
    due.QuadPart = -static_cast<LONGLONG>(timeout_ms) * 10000;
    if (!SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
      // Without a timer the wait could not end on time: give the operation up now.
      CancelIoEx(file, &io);
      // Blocks until the cancel has taken effect; an operation that finished first still reports
      // 1, and otherwise the result is -1, not 0.
      return GetOverlappedResult(file, &io, &bytes, TRUE) ? 1 : -1;
    }
    handles[count++] = timer;
    wait_ms = INFINITE;
  }
  // With a time-out of 0, wait_ms is 0, so this only polls, and WAIT_TIMEOUT means the operation
  // is still pending.
  DWORD woke = WaitForMultipleObjects(count, handles, FALSE, wait_ms);
  // The same timer serves every call on one thread, so it is stopped here and cannot fire into a
  // later wait.
  if (timed) CancelWaitableTimer(timer);
  if (woke == WAIT_OBJECT_0) return GetOverlappedResult(file, &io, &bytes, FALSE) ? 1 : -1;
  // count - 1 is the timer's slot only when timed; otherwise that slot is an interrupt.
  const bool timed_out = woke == WAIT_TIMEOUT || (timed && woke == WAIT_OBJECT_0 + count - 1);
  // The operation is cancelled and then waited for, so the caller's OVERLAPPED and buffer are no
  // longer in use once this returns.
  CancelIoEx(file, &io);
  const bool completed = GetOverlappedResult(file, &io, &bytes, TRUE);
  if (timed_out) return completed ? 1 : 0;
  // An interrupt or a failed wait gives -1 even when the operation completed during the cancel.
  return -1;
}

// A channel fails to form when any of its three handles cannot be made.
vk::Result<void> PipeChannel::make_wait_handles() {
  interrupt_event = manual_event();
  timer = create_retry_timer();
  send_timer = create_retry_timer();
  if (!interrupt_event || !timer || !send_timer) return vk::error("Cannot create strovane I/O wait events");
  return {};
}

vk::Result<std::unique_ptr<PipeChannel>> PipeChannel::open(const Endpoint& endpoint, const CancelPredicate* cancelled) {
  std::unique_ptr<PipeChannel> channel(new PipeChannel());
  VK_TRY(channel->connect(endpoint, cancelled));
  return channel;
}

vk::Result<void> PipeChannel::connect(const Endpoint& endpoint, const CancelPredicate* cancelled) {
  const char* unavailable = "Strovane receiver unavailable";
  const char* gave_up = "Strovane connection cancelled or timed out";
  // Only a receiver's own name on this machine: no other host, no path that leads elsewhere.
  if (!local_pipe_name(endpoint.name)) return vk::error("Invalid strovane endpoint");
  VK_TRY(make_wait_handles());
  const std::wstring name = wide(endpoint.name);
  // Without a cancel predicate the whole wait has the one bound.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(uncancellable_wait_ms);
  auto left_ms = [&] {
    // Rounding up keeps a fraction from becoming zero: 2.3 ms left waits 3 ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 1, uncancellable_wait_ms));  // 0: the pipe's default
  };
  for (;;) {
    // With a predicate, the wait runs in 100 ms slices and the predicate is polled between them,
    // with no overall bound; without one, it waits for whatever time is left.
    if (!WaitNamedPipeW(name.c_str(), cancelled != nullptr ? 100 : left_ms())) {
      DWORD error = GetLastError();
      if (cancelled == nullptr) return vk::windows_error(error, unavailable);
      if ((*cancelled)()) return vk::cancelled(gave_up);
      // Only a time-out or a busy pipe is retried; any other error ends the connect.
      if (error != ERROR_SEM_TIMEOUT && error != ERROR_PIPE_BUSY) {
        return vk::windows_error(error, unavailable);
      }
      continue;
    }
    // Identification level: the receiver may learn who the producer is, never act as it.
    pipe.reset(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    // The pipe is opened exclusively (share mode 0) and overlapped, as wait_io needs.
    if (pipe) break;
    // Another client took the instance the wait found: wait for the next one.
    DWORD error = GetLastError();
    if (error != ERROR_PIPE_BUSY) return vk::windows_error(error, unavailable);
    if (cancelled != nullptr && (*cancelled)()) return vk::cancelled(gave_up);
    // A busy pipe retries at once without a predicate, until the ten-second bound passes.
    if (cancelled == nullptr && std::chrono::steady_clock::now() >= give_up) return vk::timed_out(unavailable);
  }
  // Message read mode makes each ReadFile return one whole message.
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
  ULONG server = 0;
  // The process that serves the name must be the endpoint's, so a pipe that another process made
  // under this name is refused.
  if (!GetNamedPipeServerProcessId(pipe.get(), &server) || server != endpoint.pid) {
    return vk::error("Strovane receiver identity mismatch");
  }
  // peer is atomic because peer_pid may be read on other threads.
  peer.exchange(server);
  return {};
}

// The client process is kept so that receive_packet can duplicate handles out of it, and
// send_timeout replaces the producer's default.
vk::Result<std::unique_ptr<PipeChannel>> PipeChannel::accepted(WinHandle instance, uint32_t client_pid,
                                                               WinHandle client_process, uint32_t send_timeout_ms) {
  std::unique_ptr<PipeChannel> channel(new PipeChannel());
  channel->pipe = std::move(instance);
  channel->process = std::move(client_process);
  channel->send_timeout = send_timeout_ms;
  VK_TRY(channel->make_wait_handles());
  channel->peer.exchange(client_pid);
  return channel;
}

// Sets the interrupt and cancels any pending I/O on the pipe before the handles close.
PipeChannel::~PipeChannel() {
  SetEvent(interrupt_event.get());
  if (pipe) CancelIoEx(pipe.get(), nullptr);
}

// The event is set first, so a call that starts later returns at once; CancelIoEx with no
// OVERLAPPED then ends every pending operation on this pipe.
void PipeChannel::interrupt() {
  SetEvent(interrupt_event.get());
  CancelIoEx(pipe.get(), nullptr);
}

Receipt PipeChannel::receive_packet(Received& received, uint32_t timeout_ms) {
  if (signalled(interrupt_event.get())) return Receipt::closed;
  Io io;
  if (!io.event) return Receipt::closed;
  DWORD bytes = 0;
  int outcome = 1;
  if (!ReadFile(pipe.get(), &received.packet, packet_bytes, &bytes, &io.overlapped)) {
    outcome = GetLastError() == ERROR_IO_PENDING
                  ? wait_io(pipe.get(), io.overlapped, interrupt_event.get(), also_interrupt, timer.get(), timeout_ms, bytes)
                  : -1;
  } else {
    // The read finished at once; the byte count comes from the completed OVERLAPPED.
    GetOverlappedResult(pipe.get(), &io.overlapped, &bytes, FALSE);
  }
  // A time-out counts as closed only when the interrupt was set meanwhile.
  if (outcome == 0) return signalled(interrupt_event.get()) ? Receipt::closed : Receipt::none;
  if (outcome < 0 || bytes != packet_bytes) return Receipt::closed;
  received.pid = peer.load();
  received.resource = 0;
  // Producer-side channels have no process, and a packet with resource 0 names no handle.
  if (!process || received.packet.resource == 0) return Receipt::packet;

  HANDLE duplicate = nullptr;
  // The value is a handle in the client's process, not in this one.
  HANDLE source = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(received.packet.resource));
  // The duplicate belongs to this process; its holder gives it back with release_resource.
  if (DuplicateHandle(process.get(), source, GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    received.resource = reinterpret_cast<uintptr_t>(duplicate);
    return Receipt::packet;
  }
  // When the client is still alive, the failure came from the handle value itself, so
  // foreign_handle records it; either way the channel is interrupted and reports closed.
  if (!signalled(process.get())) foreign_handle = true;
  interrupt();
  return Receipt::closed;
}

bool PipeChannel::send_packet(const Packet& packet, uintptr_t resource) {
  // Serialises writes, so messages never interleave and send_timer serves one send at a time.
  std::lock_guard lock(send_mutex);
  if (signalled(interrupt_event.get())) return false;
  auto copy = std::make_unique<Packet>(packet);
  // The packet goes out with the caller's resource value in place of its own.
  copy->resource = resource;
  Io io;
  if (!io.event) return false;
  DWORD bytes = 0;
  if (!WriteFile(pipe.get(), copy.get(), packet_bytes, &bytes, &io.overlapped)) {
    DWORD error = GetLastError();
    // These errors mean the peer closed its end; peer_gone records it, and the send fails.
    if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) peer_gone = true;
    if (error != ERROR_IO_PENDING) return false;
    // A peer that stops reading fills the pipe: the write is cancelled at the bound and the send fails.
    if (wait_io(pipe.get(), io.overlapped, interrupt_event.get(), nullptr, send_timer.get(), send_timeout, bytes) != 1) {
      return false;
    }
  } else if (!GetOverlappedResult(pipe.get(), &io.overlapped, &bytes, FALSE)) {
    return false;
  }
  // Anything but a whole Packet written counts as a failed send.
  return bytes == packet_bytes;
}

PipeListener::PipeListener(const std::string& pipe_name, uint32_t first_packet_timeout_ms)
    : name(wide(pipe_name)),
      first_packet_timeout(first_packet_timeout_ms),
      interrupt_event(manual_event()),
      connect_event(manual_event()) {}

// Order matters: events first, then the descriptor that restricts every instance, then the first
// instance, which is created with FILE_FLAG_FIRST_PIPE_INSTANCE and so fails when another process
// already holds the name.
vk::Result<std::unique_ptr<PipeListener>> PipeListener::open(const std::string& name,
                                                             uint32_t first_packet_timeout_ms) {
  std::unique_ptr<PipeListener> listener(new PipeListener(name, first_packet_timeout_ms));
  if (!listener->interrupt_event || !listener->connect_event) {
    return vk::error("Cannot create strovane I/O wait events");
  }
  VK_TRY_ASSIGN(std::string security, private_pipe_security());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(security).c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return vk::error("Cannot restrict strovane pipe");
  }
  // LocalDeleter frees the descriptor with LocalFree, matching its allocation by the conversion.
  listener->security.reset(descriptor);
  VK_TRY_ASSIGN(WinHandle first, listener->make_instance());
  listener->swap_instance(std::move(first));
  return listener;
}

PipeListener::~PipeListener() { close_instance(); }

// Cancelling under instance_mutex keeps the accepting thread from swapping or closing the instance
// during the cancel.
void PipeListener::interrupt() {
  SetEvent(interrupt_event.get());
  std::lock_guard lock(instance_mutex);
  if (instance) CancelIoEx(instance.get(), nullptr);
}

vk::Result<WinHandle> PipeListener::make_instance() {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security.get(), FALSE};
  // first_instance is cleared only after a success, so a failed first attempt keeps the exclusive
  // flag for its retry.
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first_instance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  WinHandle created(CreateNamedPipeW(name.c_str(), open_mode, pipe_mode, pipe_instances, pipe_buffer_bytes,
                                     pipe_buffer_bytes, 0, &attributes));
  if (!created) return vk::error("Cannot open private strovane pipe");
  first_instance = false;
  return created;
}

WinHandle PipeListener::swap_instance(WinHandle next) {
  std::lock_guard lock(instance_mutex);
  return std::exchange(instance, std::move(next));
}

WinHandle PipeListener::next_instance() {
  if (before_replacement) before_replacement();
  vk::Result<WinHandle> made = make_instance();
  // An empty handle leaves the name without a waiting instance until accept makes one.
  if (!made.ok()) return WinHandle();  // the next accept tries again and reports the failure
  return std::move(made).value();
}

void PipeListener::close_instance() {
  // A pending connect is cancelled and waited for, so the shared overlapped is free before the
  // handle closes or is reused.
  if (instance && connect_pending) {
    CancelIoEx(instance.get(), &overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(instance.get(), &overlapped, &ignored, TRUE);
  }
  connect_pending = false;
  swap_instance(WinHandle());
}

void PipeListener::replace_instance() {
  WinHandle next = next_instance();
  close_instance();
  // All instances were in use: the connected ones still hold the name, so one can be made now.
  if (!next) next = next_instance();
  swap_instance(std::move(next));
}

// Returns 0 after waiting out the delay and -1 when the interrupt is set; with backoff_ms at 40
// and timeout_ms at 25 it waits 25 ms.
int PipeListener::back_off(uint32_t timeout_ms) {
  backoff_ms = backoff_ms == 0 ? first_backoff_ms : std::min(backoff_ms * 2, last_backoff_ms);
  DWORD wait_ms = std::min<DWORD>(backoff_ms, timeout_ms);
  return WaitForSingleObject(interrupt_event.get(), wait_ms) == WAIT_TIMEOUT ? 0 : -1;
}

// 1 hands out a candidate, 0 means try again and -1 means interrupted.
int PipeListener::accept(Candidate& candidate, uint32_t timeout_ms) {
  if (signalled(interrupt_event.get())) return -1;
  if (!instance) {
    // accept answers in numbers; the listener loop reports what this text says.
    vk::Result<WinHandle> made = make_instance();
    if (!made.ok()) throw std::runtime_error(made.error());
    swap_instance(std::move(made).value());
  }
  if (!connect_pending) {
    // The shared event is reset, because a manual-reset event would otherwise report the previous
    // connect.
    ResetEvent(connect_event.get());
    overlapped = OVERLAPPED{};
    overlapped.hEvent = connect_event.get();
    if (!ConnectNamedPipe(instance.get(), &overlapped)) {
      DWORD error = GetLastError();
      if (error == ERROR_IO_PENDING) {
        connect_pending = true;
      } else if (error != ERROR_PIPE_CONNECTED) {
        replace_instance();
        return back_off(timeout_ms);
      }
    }
  }
  if (connect_pending) {
    HANDLE handles[2] = {connect_event.get(), interrupt_event.get()};
    DWORD woke = WaitForMultipleObjects(2, handles, FALSE, timeout_ms);
    // connect_pending stays true, so the next accept resumes waiting on the same operation.
    if (woke == WAIT_TIMEOUT) return 0;
    if (woke != WAIT_OBJECT_0) return -1;
    connect_pending = false;
    DWORD ignored = 0;
    if (!GetOverlappedResult(instance.get(), &overlapped, &ignored, FALSE)) {
      // A failed connect is replaced at once and reports 0, without the back-off.
      replace_instance();
      return 0;
    }
  }
  // Back-off restarts at its first step after each successful connect.
  backoff_ms = 0;

  // The fresh instance goes in before the connected client is inspected, so the name keeps an
  // instance to open.
  WinHandle connected = swap_instance(next_instance());
  ULONG client = 0;
  WinHandle process;
  if (GetNamedPipeClientProcessId(connected.get(), &client)) {
    // SYNCHRONIZE lets receive_packet test whether the client has exited; PROCESS_DUP_HANDLE lets
    // it duplicate the client's handles.
    process.reset(OpenProcess(SYNCHRONIZE | PROCESS_DUP_HANDLE, FALSE, client));
  }
  // A client whose process cannot be opened is dropped, and connected is closed as it goes out of
  // scope.
  if (!process) return 0;
  vk::Result<std::unique_ptr<PipeChannel>> made =
      PipeChannel::accepted(std::move(connected), static_cast<uint32_t>(client), std::move(process), first_packet_timeout);
  if (!made.ok()) throw std::runtime_error(made.error());  // as above
  std::unique_ptr<PipeChannel> channel = std::move(made).value();
  // Only during this first read does the listener's interrupt also end the channel's wait.
  channel->also_interrupt = interrupt_event.get();
  auto received = std::make_unique<Received>();
  Receipt first = channel->receive(*received, first_packet_timeout);
  channel->also_interrupt = nullptr;
  // The first packet must arrive in time and carry no handle; anything else drops the client.
  if (first == Receipt::packet && received->resource == 0) {
    candidate.received = *received;
    candidate.channel = std::move(channel);
    return 1;
  }
  release_resource(receive_resource(*received));
  channel.reset();
  // 0 lets the listener loop keep accepting; -1 only when the listener itself was interrupted.
  return signalled(interrupt_event.get()) ? -1 : 0;
}

}  // namespace zyr_strovane
