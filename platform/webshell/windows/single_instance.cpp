#include "single_instance.hpp"

#include <vk/win32_handles.hpp>
#include <vk/win32_text.hpp>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace webshell::windows {
namespace {

using vk::win32::Handle;
using Clock = std::chrono::steady_clock;

// One instance at a time: the name stays taken for as long as the primary lives, and no one else
// can add an instance beside ours.
constexpr DWORD kPipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
constexpr DWORD kInBuffer = 64 * 1024;
// What the listener gives one launch to send its hand-over and to take the answer; a launch that
// sends nothing keeps the others waiting no longer.
constexpr DWORD kClientMs = 2000;
// A later launch: finding the listener (the first launch may not listen yet, or serve another) and
// each of sending and waiting for the answer. Longer than the listener's own limit.
constexpr auto kReachFor = std::chrono::seconds(5);
constexpr DWORD kAnswerMs = 5000;

vk::Error system_error(const std::string& what, DWORD code = ::GetLastError()) {
  return vk::text::system_error(code, what);
}

enum class Io { Done, More, Failed, TimedOut, Stopped };

// Waits for an overlapped read or write that `started` (its call's answer) began; on a time-out or
// `stop` it is cancelled and over when this returns. More: a message read in part.
Io finish_io(HANDLE file, OVERLAPPED& io, BOOL started, DWORD ms, HANDLE stop, DWORD& bytes) {
  bytes = 0;
  if (!started && ::GetLastError() != ERROR_IO_PENDING && ::GetLastError() != ERROR_MORE_DATA) return Io::Failed;
  const HANDLE waits[2] = {io.hEvent, stop};
  const DWORD woke = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, ms);
  if (woke != WAIT_OBJECT_0) {
    ::CancelIoEx(file, &io);
    ::GetOverlappedResult(file, &io, &bytes, TRUE);
    return woke == WAIT_TIMEOUT ? Io::TimedOut : woke == WAIT_OBJECT_0 + 1 ? Io::Stopped : Io::Failed;
  }
  if (::GetOverlappedResult(file, &io, &bytes, FALSE)) return Io::Done;
  return ::GetLastError() == ERROR_MORE_DATA ? Io::More : Io::Failed;
}

Io write_all(HANDLE file, HANDLE event, const std::string& data, DWORD ms, HANDLE stop) {
  OVERLAPPED io{};
  io.hEvent = event;
  DWORD bytes = 0;
  const BOOL started = ::WriteFile(file, data.data(), static_cast<DWORD>(data.size()), nullptr, &io);
  const Io done = finish_io(file, io, started, ms, stop, bytes);
  return done == Io::Done && bytes != data.size() ? Io::Failed : done;
}

DWORD ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, kAnswerMs));
}

class PipeInstance final : public SingleInstance {
 public:
  ~PipeInstance() override { release(); }

  void release() override {
    if (stop_) ::SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
    pipe_.reset();
    event_.reset();
    stop_.reset();
    mutex_.reset();
  }

  vk::Result<void> listen(const std::wstring& name, Callback on_handover) {
    VK_TRY_ASSIGN(const std::wstring user, vk::win32::current_user_sid());
    // Only this user, and never over the network: remote clients are refused by the pipe's mode and
    // by an entry that denies network logons (the one a descriptor shows).
    VK_TRY_ASSIGN(auto security, vk::win32::security_from_text(L"D:P(D;;GA;;;NU)(A;;GA;;;" + user + L")"));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security.get(), FALSE};
    // The first instance: a name someone else made already is refused, not joined.
    constexpr DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
    pipe_.reset(::CreateNamedPipeW(name.c_str(), open_mode, kPipeMode, 1, 16, kInBuffer, 0, &attributes));
    if (!pipe_) return system_error("cannot make the instance pipe");
    stop_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop_ || !event_) return system_error("event");
    callback_ = std::move(on_handover);
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  Handle mutex_;

 private:
  void serve() {
    while (true) {
      OVERLAPPED io{};
      io.hEvent = event_.get();
      if (!::ConnectNamedPipe(pipe_.get(), &io)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_IO_PENDING) {
          const HANDLE waits[2] = {event_.get(), stop_.get()};
          DWORD bytes = 0;
          if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe_.get(), &io);
            ::GetOverlappedResult(pipe_.get(), &io, &bytes, TRUE);
            return;
          }
          if (!::GetOverlappedResult(pipe_.get(), &io, &bytes, FALSE)) {
            ::DisconnectNamedPipe(pipe_.get());
            continue;
          }
        } else if (error == ERROR_NO_DATA) {  // came and went already
          ::DisconnectNamedPipe(pipe_.get());
          continue;
        } else if (error != ERROR_PIPE_CONNECTED) {
          std::fprintf(stderr, "single instance: stopped listening: %s\n", vk::text::system_error_text(error).c_str());
          return;
        }
      }
      const bool go_on = take_one();
      ::DisconnectNamedPipe(pipe_.get());
      if (!go_on) return;
    }
  }

  // Reads one hand-over from the connected launch, answers it, and hands it on. False once stopped.
  bool take_one() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kClientMs);
    std::string data;
    char buffer[16 * 1024];
    Io read = Io::More;
    while (read == Io::More) {
      OVERLAPPED io{};
      io.hEvent = event_.get();
      DWORD bytes = 0;
      const BOOL started = ::ReadFile(pipe_.get(), buffer, sizeof buffer, nullptr, &io);
      read = finish_io(pipe_.get(), io, started, ms_until(deadline), stop_.get(), bytes);
      if (read == Io::Stopped) return false;
      data.append(buffer, bytes);
      if (data.size() > kMaxHandoverBytes) {
        refused("it is larger than " + std::to_string(kMaxHandoverBytes) + " bytes");
        return true;
      }
    }
    if (read != Io::Done) {
      refused(read == Io::TimedOut ? "it did not arrive in time" : "it broke off");
      return true;
    }
    auto handover = decode_handover(data);
    if (!handover) {
      refused(handover.error());
      return true;
    }
    const Io answered = write_all(pipe_.get(), event_.get(), "1", ms_until(deadline), stop_.get());
    if (answered == Io::Stopped) return false;
    // Not answered: that launch goes on by itself, so the hand-over is not carried out here.
    if (answered != Io::Done) return true;
    // Disconnecting drops what the launch has not read yet: wait until it has read and gone.
    OVERLAPPED io{};
    io.hEvent = event_.get();
    DWORD bytes = 0;
    const BOOL started = ::ReadFile(pipe_.get(), buffer, sizeof buffer, nullptr, &io);
    if (finish_io(pipe_.get(), io, started, ms_until(deadline), stop_.get(), bytes) == Io::Stopped) return false;
    if (callback_) callback_(std::move(handover.value()));
    return true;
  }

  static void refused(const std::string& why) {
    std::fprintf(stderr, "single instance: refused a hand-over: %s\n", why.c_str());
  }

  Handle pipe_;
  Handle event_;
  Handle stop_;
  Callback callback_;
  std::thread thread_;
};

}  // namespace

// The mutex's holder may not listen yet, or serve another launch.
vk::Result<void> hand_over(const std::wstring& name, const std::wstring& user, const Handover& self) {
  const std::string message = encode_handover(self);
  if (message.size() > kMaxHandoverBytes) return vk::error("the hand-over to the running instance is too large");
  const auto deadline = Clock::now() + kReachFor;
  Handle pipe;
  while (true) {
    // Identification level: the listener may learn who we are, never act as us.
    pipe.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) break;
    const DWORD error = ::GetLastError();
    if (Clock::now() >= deadline || (error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND))
      return system_error("could not reach the running instance", error);
    if (error == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(name.c_str(), std::max<DWORD>(ms_until(deadline), 1));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Whoever made a pipe of that name first owns it: the hand-over (our arguments) goes only to a
  // process of `user`.
  ULONG server = 0;
  if (!::GetNamedPipeServerProcessId(pipe.get(), &server)) return system_error("the running instance's process");
  const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server));
  if (!process) return system_error("the running instance's process");
  VK_TRY_ASSIGN(const std::wstring owner, vk::win32::process_user_sid(process.get()));
  if (owner != user) return vk::error("the pipe of the running instance belongs to another user");
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) return system_error("pipe mode");
  const Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return system_error("event");
  char answer = 0;
  DWORD bytes = 0;
  bool taken = write_all(pipe.get(), event.get(), message, kAnswerMs, nullptr) == Io::Done;
  if (taken) {
    OVERLAPPED io{};
    io.hEvent = event.get();
    const BOOL started = ::ReadFile(pipe.get(), &answer, 1, nullptr, &io);
    taken = finish_io(pipe.get(), io, started, kAnswerMs, nullptr, bytes) == Io::Done && bytes == 1 && answer == '1';
  }
  if (!taken) return vk::error("the running instance did not take the hand-over");
  return {};
}

vk::Result<InstanceNames> instance_names(const std::string& identifier) {
  // Kernel object names take no backslash after the namespace; pipe names end at 256 characters.
  if (identifier.empty() || identifier.size() > 128 || identifier.find_first_of("\\/") != std::string::npos)
    return vk::error("invalid application identifier: " + identifier);
  VK_TRY_ASSIGN(const std::wstring id, vk::text::widen(identifier));
  VK_TRY_ASSIGN(const std::wstring user, vk::win32::current_user_sid());
  // Pipe names are the machine's, not the session's: the session keeps one user's sessions apart.
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return system_error("session");
  return InstanceNames{L"Local\\" + id + L"-" + user,
                       L"\\\\.\\pipe\\" + id + L"-" + user + L"-" + std::to_wstring(session)};
}

vk::Result<SingleInstance::Role> SingleInstance::acquire(const std::string& identifier, const Handover& self,
                                                         Callback on_handover, std::unique_ptr<SingleInstance>& out) {
  VK_TRY_ASSIGN(const InstanceNames names, instance_names(identifier));
  Handle mutex(::CreateMutexW(nullptr, FALSE, names.mutex.c_str()));
  if (!mutex) return system_error("cannot make the instance mutex");
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    // Ours would keep the mutex alive past the primary: let go before handing over.
    mutex.reset();
    VK_TRY_ASSIGN(const std::wstring user, vk::win32::current_user_sid());
    VK_TRY(hand_over(names.pipe, user, self));
    return Role::Secondary;
  }
  auto primary = std::make_unique<PipeInstance>();
  primary->mutex_ = std::move(mutex);
  VK_TRY(primary->listen(names.pipe, std::move(on_handover)));
  out = std::move(primary);
  return Role::Primary;
}

}  // namespace webshell::windows
