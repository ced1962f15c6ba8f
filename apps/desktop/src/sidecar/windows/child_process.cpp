// The sidecar's child process on Windows. Made hidden (CREATE_NO_WINDOW) and suspended inside a job
// object that kills every process in it when its last handle closes, then resumed: neither a
// grandchild started at once nor a child whose program ends before the resume escapes the job (where
// the system cannot make a process in a job, it is assigned before the resume, which leaves the
// second open). Standard input and output are named pipes whose own ends are overlapped for Asio
// (anonymous pipes cannot be); the child inherits exactly its three standard handles through an
// explicit handle list, never a socket or file the program holds.
#include "sidecar/child_process.hpp"

#include <vk/random.hpp>
#include <vk/win32_handles.hpp>
#include <vk/win32_text.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <windows.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

namespace vorkel::sidecar {
namespace {

namespace asio = boost::asio;
using vk::runtime::Task;
using vk::win32::Handle;


// One pipe: our end overlapped and not inheritable, the child's end synchronous and inheritable.
// The name is random and the pipe takes one client, which we connect at once ourselves.
struct Pipe {
  Handle ours;
  Handle theirs;
};

vk::Result<Pipe> make_pipe(bool child_reads) {
  static std::atomic<unsigned> counter{0};
  unsigned char nonce[8];
  vk::text::secure_random_bytes(nonce);
  wchar_t name[96];
  std::swprintf(name, 96, L"\\\\.\\pipe\\vorkel-sidecar-%lu-%u-%02x%02x%02x%02x%02x%02x%02x%02x",
                ::GetCurrentProcessId(), counter.fetch_add(1), nonce[0], nonce[1], nonce[2], nonce[3], nonce[4],
                nonce[5], nonce[6], nonce[7]);
  constexpr DWORD kBuffer = 64 * 1024;
  // Only our own user may open it: another account cannot take the client end before we do.
  VK_TRY_ASSIGN(const vk::win32::LocalSecurity security, vk::win32::user_only_security());
  SECURITY_ATTRIBUTES private_pipe{sizeof(SECURITY_ATTRIBUTES), security.get(), FALSE};
  Pipe p;
  p.ours = Handle(::CreateNamedPipeW(
      name, (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kBuffer, kBuffer, 0,
      &private_pipe));
  if (!p.ours) return vk::text::last_system_error();
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  p.theirs = Handle(::CreateFileW(name, child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.theirs) return vk::text::last_system_error();
  return p;
}

bool is_file(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A bare name is looked up on PATH (".exe" added when it has no extension); a path is taken as it is.
vk::Result<std::wstring> find_program(const std::filesystem::path& program) {
  if (program.empty()) return vk::text::system_error(ERROR_FILE_NOT_FOUND);
  if (program.has_parent_path()) return program.native();
  std::wstring name = program.native();
  if (!program.has_extension()) name += L".exe";
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring dirs(n, L'\0');
  dirs.resize(n > 0 ? ::GetEnvironmentVariableW(L"PATH", dirs.data(), n) : 0);
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(L';', start), dirs.size());
    const std::wstring dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::wstring candidate = (std::filesystem::path(dir) / name).native();
      if (is_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return vk::text::system_error(ERROR_FILE_NOT_FOUND);
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Our environment with `extra` added or replacing (names compare without case, as Windows does).
vk::Result<std::wstring> environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::wstring, std::wstring>> wide;
  for (const auto& [k, v] : extra) {
    VK_TRY_ASSIGN(auto key, vk::text::widen(k));
    VK_TRY_ASSIGN(auto value, vk::text::widen(v));
    if (key.empty() || key.find_first_of(std::wstring_view(L"=\0", 2)) != std::wstring::npos ||
        value.find(L'\0') != std::wstring::npos) {
      return vk::error("environment entry is not a name and a value");
    }
    wide.emplace_back(std::move(key), std::move(value));
  }
  std::wstring block;
  wchar_t* ours = ::GetEnvironmentStringsW();
  for (const wchar_t* e = ours; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) {
    const std::wstring_view entry(e);
    // Hidden entries such as "=C:=C:\dir" begin with "=": their name ends at the next one.
    const std::wstring_view key = entry.substr(0, entry.find(L'=', 1));
    bool replaced = false;
    for (const auto& [k, v] : wide) replaced = replaced || same_name(k, key);
    if (!replaced) block.append(entry).push_back(L'\0');
  }
  if (ours != nullptr) ::FreeEnvironmentStringsW(ours);
  for (const auto& [k, v] : wide) block.append(k).append(L"=").append(v).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

vk::Result<Handle> kill_on_close_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return vk::text::last_system_error();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return vk::text::last_system_error();
  }
  return job;
}

// Ends the job's processes and closes it.
void end_job(HANDLE job) {
  ::TerminateJobObject(job, 1);
  ::CloseHandle(job);
}

struct JobAtExit {
  HANDLE process;
  HANDLE job;
};

void CALLBACK job_at_exit(PTP_CALLBACK_INSTANCE, void* context, PTP_WAIT wait, TP_WAIT_RESULT) {
  const std::unique_ptr<JobAtExit> held(static_cast<JobAtExit*>(context));
  end_job(held->job);
  ::CloseHandle(held->process);
  ::CloseThreadpoolWait(wait);
}

// A dropped handle leaves the child running, so its job (whose close would end it) is closed by a
// wait on the child's exit instead. Kept open where no wait can be made: the program's end closes it.
void end_job_at_exit(HANDLE process, HANDLE job) {
  if (::WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return end_job(job);
  HANDLE own = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), process, ::GetCurrentProcess(), &own, SYNCHRONIZE, FALSE, 0)) return;
  auto held = std::make_unique<JobAtExit>(JobAtExit{own, job});
  PTP_WAIT wait = ::CreateThreadpoolWait(&job_at_exit, held.get(), nullptr);
  if (wait == nullptr) {
    ::CloseHandle(own);
    return;
  }
  held.release();
  ::SetThreadpoolWait(wait, own, nullptr);
}

std::atomic<SpawnPause> spawn_pause{nullptr};

}  // namespace

void set_spawn_pause_for_testing(SpawnPause pause) { spawn_pause.store(pause); }

PipeWriter::PipeWriter(vk::runtime::Executor ex, NativePipe pipe) : fd_(std::move(ex), pipe) {}

PipeReader::PipeReader(vk::runtime::Executor ex, NativePipe pipe) : fd_(std::move(ex), pipe) {}

vk::Result<Spawned> ChildProcess::spawn(vk::runtime::Executor ex, const SpawnPlan& launch) {
  VK_TRY_ASSIGN(const std::wstring program, find_program(launch.program));
  std::vector<std::wstring> args;
  for (const auto& a : launch.args) {
    VK_TRY_ASSIGN(auto wide, vk::text::widen(a));
    args.push_back(std::move(wide));
  }
  VK_TRY_ASSIGN(std::wstring command, vk::text::command_line(program, args));
  VK_TRY_ASSIGN(std::wstring env, environment_block(launch.extra_env));

  VK_TRY_ASSIGN(Pipe in, make_pipe(true));
  VK_TRY_ASSIGN(Pipe out, make_pipe(false));
  // Our own standard error; none when we have none.
  const Handle err = vk::win32::inheritable_std_handle(STD_ERROR_HANDLE);
  std::vector<HANDLE> inherited = {in.theirs.get(), out.theirs.get()};
  if (err) inherited.push_back(err.get());
  VK_TRY_ASSIGN(Handle job, kill_on_close_job());
  vk::win32::InheritOnly attributes(inherited, job.get());
  VK_TRY_ASSIGN(auto list, attributes.build());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.theirs.get();
  si.StartupInfo.hStdOutput = out.theirs.get();
  si.StartupInfo.hStdError = err.get();
  si.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, flags, env.data(), nullptr,
                        &si.StartupInfo, &pi)) {
    return vk::text::last_system_error();
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  if (const auto pause = spawn_pause.load()) pause(process.get(), job.get());
  if (!attributes.in_job() && !::AssignProcessToJobObject(job.get(), process.get())) {
    vk::Error failed = vk::text::last_system_error();
    ::TerminateProcess(process.get(), 1);
    return failed;
  }
  ::ResumeThread(thread.get());

  Spawned spawned;
  spawned.child.reset(new ChildProcess(ex, process.release(), job.release(), pi.dwProcessId));
  spawned.stdin_writer = std::make_unique<PipeWriter>(ex, in.ours.release());
  spawned.stdout_reader = std::make_unique<PipeReader>(ex, out.ours.release());
  return spawned;
}

ChildProcess::ChildProcess(vk::runtime::Executor ex, void* process, void* job, ProcessId pid)
    : job_(job), process_(std::move(ex), process), pid_(pid) {}

ChildProcess::~ChildProcess() {
  if (!exited_) end_job_at_exit(process_.native_handle(), job_);
}

bool ChildProcess::try_wait() {
  vk::MutexLock lock(mutex_);
  if (exited_) return true;
  if (::WaitForSingleObject(process_.native_handle(), 0) != WAIT_OBJECT_0) return false;
  end_job(job_);
  job_ = nullptr;
  exited_ = true;
  return true;
}

Task<void> ChildProcess::exited() {
  while (!try_wait()) {
    auto [ec] = co_await process_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (!ec) continue;
    co_await vk::runtime::sleep_for(std::chrono::milliseconds(100));
  }
}

vk::Result<void> ChildProcess::kill_group() {
  vk::MutexLock lock(mutex_);
  if (exited_) return {};
  if (!::TerminateJobObject(job_, 1)) return vk::text::last_system_error();
  return {};
}

}  // namespace vorkel::sidecar
