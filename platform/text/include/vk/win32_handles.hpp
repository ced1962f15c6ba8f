// Owned Win32 handles and the one way this program lets a child inherit handles: an explicit list,
// so a child never inherits a socket, file or pipe that another part of the program holds. Windows
// only; header-only beside vk_text's Win32 text.
#pragma once

#include <vk/result.hpp>
#include <vk/win32_handle.hpp>
#include <vk/win32_text.hpp>

#include <windows.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vk::win32 {

// An inheritable copy of one of our standard handles; empty when we have none.
inline Handle inheritable_std_handle(DWORD which) {
  const HANDLE ours = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (ours == nullptr || ours == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(copy);
}

// The attribute list for CreateProcessW (EXTENDED_STARTUPINFO_PRESENT) that limits inheritance to
// `handles`, each inheritable and listed once, and, given a job, makes the process in it: a job
// assigned after the creation misses a child whose maker dies in between. Lives until the process has
// been created.
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles, HANDLE job = nullptr) : handles_(std::move(handles)), job_(job) {}
  ~InheritOnly() {
    if (ready_) ::DeleteProcThreadAttributeList(list());
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;

  vk::Result<LPPROC_THREAD_ATTRIBUTE_LIST> build() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 2, 0, &size)) return failed();
    ready_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return failed();
    }
    in_job_ = job_ != nullptr && ::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_,
                                                             sizeof job_, nullptr, nullptr);
    return list();
  }
  // Whether the process is made in the job. Systems before Windows 10 refuse the attribute: there the
  // caller starts the process suspended and assigns it.
  bool in_job() const { return in_job_; }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }
  static vk::Error failed() { return vk::text::last_system_error(); }

  std::vector<HANDLE> handles_;
  HANDLE job_;
  std::vector<unsigned char> storage_;
  bool ready_ = false;
  bool in_job_ = false;
};

struct LocalFreeDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
using LocalSecurity = std::unique_ptr<void, LocalFreeDeleter>;

// The user a process runs as, as SID text ("S-1-5-21-..."); `process` needs query access.
inline vk::Result<std::wstring> process_user_sid(HANDLE process) {
  auto failed = [] { return vk::text::last_system_error(); };
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return failed();
  const Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size == 0 ? 1 : size, 0);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return failed();
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &sid)) return failed();
  std::wstring text(sid);
  ::LocalFree(sid);
  return text;
}

// This process's user as SID text.
inline vk::Result<std::wstring> current_user_sid() { return process_user_sid(::GetCurrentProcess()); }

inline vk::Result<LocalSecurity> security_from_text(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return vk::text::last_system_error();
  }
  return LocalSecurity(descriptor);
}

// A security descriptor whose protected DACL grants everything to this process's user and nothing
// to anyone else: for pipes that no other account may open, not even in the moment before we do.
inline vk::Result<LocalSecurity> user_only_security() {
  VK_TRY_ASSIGN(const std::wstring user, current_user_sid());
  return security_from_text(L"D:P(A;;GA;;;" + user + L")");
}

}  // namespace vk::win32
