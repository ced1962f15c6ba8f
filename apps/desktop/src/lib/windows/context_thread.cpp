#include "../context_thread.hpp"

#include <vk/win32_handle.hpp>
#include <vk/win32_text.hpp>

#include <windows.h>

#include <string>

namespace vorkel::lib {
namespace {

struct ThreadJob {
  const char* name;
  const std::function<void()>* body;
};

// Thread names came with Windows 10 1607; looked up so that an older system only goes without.
void name_this_thread(const char* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto set = kernel ? reinterpret_cast<SetDescription>(
                                reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription")))
                          : nullptr;
  if (set == nullptr) return;
  if (auto wide = vk::text::widen(name)) (void)set(GetCurrentThread(), wide->c_str());
}

DWORD WINAPI thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  name_this_thread(job->name);
  (*job->body)();
  return 0;
}

}  // namespace

vk::Result<void> run_on_own_thread(std::size_t stack_bytes, const char* name, const std::function<void()>& body) {
  ThreadJob job{name, &body};
  // The size reserves the stack; the system commits it page by page as it grows.
  vk::win32::Handle thread(
      CreateThread(nullptr, stack_bytes, &thread_main, &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread) return vk::text::last_system_error();
  WaitForSingleObject(thread.get(), INFINITE);
  return {};
}

}  // namespace vorkel::lib
