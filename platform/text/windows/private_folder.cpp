/*
 * Creates, opens and judges folders that admit only the current user, the local system and
 * administrators. make_private_folder creates the folder with a protected DACL, lets an existing
 * entry through, and hands over to open_private_folder. That opens the entry without following
 * reparse points; fault rejects links and non-folders and passes the descriptor to security_fault,
 * which checks the owner and each entry.
 */
#include <vk/private_folder.hpp>
#include <vk/text.hpp>
#include <vk/win32_handles.hpp>

#include <aclapi.h>

#include <string>

namespace vk::text {
namespace {

namespace fs = std::filesystem;

vk::Error refused(const fs::path& dir, std::string_view why) {
  return vk::error(path_utf8(dir) + " is not a private folder of this user: " + std::string(why));
}

// The entry itself, never what a link or junction in its place points to.
vk::win32::Handle open_entry(const fs::path& dir) {
  // READ_CONTROL suffices to read owner and DACL; FILE_FLAG_BACKUP_SEMANTICS is what lets
  // CreateFileW open a directory.
  return vk::win32::Handle(::CreateFileW(dir.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                         nullptr));
}

bool sid_is(PSID sid, const std::wstring& text) {
  PSID other = nullptr;
  // A SID text that fails to parse counts as a mismatch.
  if (!::ConvertStringSidToSidW(text.c_str(), &other)) return false;
  const bool same = ::EqualSid(sid, other) != FALSE;
  ::LocalFree(other);
  return same;
}

std::string security_fault(PSECURITY_DESCRIPTOR descriptor, const std::wstring& user) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
      !::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    return system_error_text(::GetLastError());
  }
  // The owner is checked first, so a folder of another user is reported as such even when its list
  // is also open.
  if (owner == nullptr || !sid_is(owner, user)) return "it belongs to another user";
  // A null DACL grants everyone full access; an empty one grants none and passes the loop below.
  if (!present || dacl == nullptr) return "its access list admits everyone";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return system_error_text(::GetLastError());
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Deny entries only take access away, so they never fail the check.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return "its access list holds entries of other kinds";
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    const bool admitted = sid_is(sid, user) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
                          ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
                          // Passed on to what the user creates inside, never to the folder itself.
                          ((header->AceFlags & INHERIT_ONLY_ACE) != 0 && ::IsWellKnownSid(sid, WinCreatorOwnerSid));
    if (!admitted) return "its access list admits others";
  }
  return {};
}

// Why the open entry is not a private folder of `user`; empty when it is one.
std::string fault(HANDLE entry, const std::wstring& user) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(entry, &info)) return system_error_text(::GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return "it is a symbolic link";
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return "it is not a folder";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD err = ::GetSecurityInfo(entry, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (err != ERROR_SUCCESS) return system_error_text(err);
  const vk::win32::LocalSecurity held(descriptor);
  return security_fault(descriptor, user);
}

}  // namespace

vk::Result<Folder> open_private_folder(const fs::path& dir) {
  VK_TRY_ASSIGN(const std::wstring user, vk::win32::current_user_sid());
  Folder entry = open_entry(dir);
  if (!entry) return last_system_error();
  // The handle is returned only after the checks, so the caller holds the entry that was judged.
  if (const std::string why = fault(entry.get(), user); !why.empty()) return refused(dir, why);
  return entry;
}

vk::Result<Folder> make_private_folder(const fs::path& dir) {
  VK_TRY_ASSIGN(const std::wstring user, vk::win32::current_user_sid());
  VK_TRY_ASSIGN(const auto security,
                vk::win32::security_from_text(L"O:" + user + L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security.get(), FALSE};
  if (!::CreateDirectoryW(dir.c_str(), &attributes)) {
    // Read before anything else runs: the path's conversion may set its own.
    const DWORD err = ::GetLastError();
    // An existing entry goes on to the same checks as a new one, so a file or foreign folder there
    // is refused.
    if (err != ERROR_ALREADY_EXISTS) {
      return system_error(err, "cannot create " + path_utf8(dir));
    }
  }
  return open_private_folder(dir);
}

std::string private_security_fault(void* security_descriptor) {
  auto user = vk::win32::current_user_sid();
  // Without a user SID the result is that error's text, which is non-empty and so reads as a
  // fault.
  if (!user) return user.error();
  return security_fault(security_descriptor, *user);
}

bool is_private_folder(const fs::path& dir) {
  auto user = vk::win32::current_user_sid();
  const Folder entry = open_entry(dir);
  // Any failure yields false; the entry is opened even when the SID lookup failed.
  return user && entry && fault(entry.get(), *user).empty();
}

}  // namespace vk::text
