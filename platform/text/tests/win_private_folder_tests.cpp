// Private folders on Windows (under wine): the DACL we give a new folder, read back, and the folders
// we refuse to take as ours.
#include <vk/private_folder.hpp>
#include <vk/text.hpp>
#include <vk/win32_handles.hpp>
#include <vk/win32_text.hpp>
#include <vk/win_probe.hpp>

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::wstring user() {
  auto sid = vk::win32::current_user_sid();
  return sid ? *sid : L"?";
}

std::string fault_of(const std::wstring& sddl) {
  auto security = vk::win32::security_from_text(sddl);
  if (!security) return "bad SDDL: " + security.error();
  return vk::text::private_security_fault(security->get());
}

// Wine keeps no access list of its own on files here (it derives one from the Unix mode), so what a
// folder holds is read back as far as wine keeps it, and the judging of descriptors runs on
// descriptors built here.
TEST(WindowsPrivateFolder, NewFolderIsOwnedByTheUserAndAdmitsNoOneElse) {
  vk::testing::ScratchDir s;
  const fs::path dir = s.path() / "vorkel";
  auto made = vk::text::make_private_folder(dir);
  ASSERT_TRUE(made) << made.error();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(vk::text::private_security_fault(descriptor), "");
  ::LocalFree(descriptor);
  EXPECT_TRUE(vk::text::is_private_folder(dir));
  auto again = vk::text::make_private_folder(dir);  // made again: the folder as it is
  EXPECT_TRUE(again) << again.error();

  std::ofstream(s.path() / "file") << "x";
  auto file = vk::text::open_private_folder(s.path() / "file");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().find("is not a private folder of this user: it is not a folder"), std::string::npos)
      << file.error();
  EXPECT_FALSE(vk::text::is_private_folder(s.path() / "file"));

  // The system's own reason, whatever the path's conversion to text does meanwhile.
  const fs::path orphan = s.path() / L"gone" / L"caf\u00e9 \xD800";
  auto orphaned = vk::text::make_private_folder(orphan);
  ASSERT_FALSE(orphaned);
  EXPECT_EQ(orphaned.error(),
            "cannot create " + vk::text::path_utf8(orphan) + ": " + vk::text::system_error_text(ERROR_PATH_NOT_FOUND));
}

TEST(WindowsPrivateFolder, AdmitsOnlyTheUserSystemAndAdministrators) {
  const std::wstring u = user();
  const std::pair<std::wstring, std::string> cases[] = {
      // What we give a new folder, and what one under the user's local application data inherits.
      {L"O:" + u + L"D:P(A;OICI;FA;;;" + u + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", ""},
      {L"O:" + u + L"D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;FA;;;" + u + L")", ""},
      {L"O:" + u + L"D:(A;;FA;;;" + u + L")(D;;FA;;;WD)(A;OICIIO;FA;;;CO)", ""},
      {L"O:" + u + L"D:(A;;FA;;;" + u + L")(A;;FA;;;WD)", "its access list admits others"},
      {L"O:" + u + L"D:(A;;FA;;;" + u + L")(A;;FR;;;BU)", "its access list admits others"},
      {L"O:" + u + L"D:(A;;FA;;;" + u + L")(A;;FR;;;AU)", "its access list admits others"},
      {L"O:" + u + L"D:(A;OICI;FA;;;CO)", "its access list admits others"},
      {L"O:" + u, "its access list admits everyone"},  // no DACL at all
      {L"O:SYD:(A;;FA;;;" + u + L")", "it belongs to another user"},
      {L"O:BAD:(A;;FA;;;" + u + L")", "it belongs to another user"},
  };
  for (const auto& [sddl, why] : cases) {
    EXPECT_EQ(fault_of(sddl), why) << std::string(sddl.begin(), sddl.end());
  }
}

}  // namespace
