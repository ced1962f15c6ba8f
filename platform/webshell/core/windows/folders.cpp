#include "folders.hpp"

#include <vk/win32_text.hpp>

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace webshell::windows {
namespace {

namespace fs = std::filesystem;

vk::Result<fs::path> known(REFKNOWNFOLDERID id, const char* what) {
  PWSTR raw = nullptr;
  // Not verified: the folder is named here, its owner creates it when it writes.
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &raw);
  const std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owned(raw, &::CoTaskMemFree);
  if (FAILED(hr) || raw == nullptr || *raw == L'\0') {
    return vk::text::system_error(static_cast<unsigned long>(hr), std::string("could not resolve the ") + what + " folder");
  }
  return fs::path(raw);
}

vk::Result<fs::path> temp() {
  // A buffer that is too small is answered with the size it needs, and no error code.
  std::wstring path(MAX_PATH + 1, L'\0');
  DWORD n = 0;
  while ((n = ::GetTempPathW(static_cast<DWORD>(path.size()), path.data())) >= path.size()) path.resize(n + 1);
  if (n == 0) {
    const DWORD err = ::GetLastError();
    if (err == 0) return vk::error("could not resolve the temporary folder: the system named none");
    return vk::text::system_error(err, "could not resolve the temporary folder");
  }
  path.resize(n);
  // The system adds a separator, which no other folder here ends with.
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  // Past MAX_PATH (less room for a file name), in the form that lifts the limit, so that what is
  // made inside it can be reached.
  if (path.size() >= MAX_PATH - 12 && !path.starts_with(LR"(\\?\)")) {
    path = path.starts_with(LR"(\\)") ? LR"(\\?\UNC\)" + path.substr(2) : LR"(\\?\)" + path;
  }
  return fs::path(path);
}

vk::Result<fs::path> program_folder() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return vk::text::last_system_error("could not resolve the executable");
    if (n < buf.size()) return fs::path(std::wstring(buf.data(), n)).parent_path();
    buf.resize(buf.size() * 2);  // cut short: a longer path
  }
}

}  // namespace

vk::Result<fs::path> folder(BaseDir dir, const std::string& identifier) {
  auto named = [&](vk::Result<fs::path> base) -> vk::Result<fs::path> {
    if (!base) return base;
    if (identifier.empty()) return vk::error("the application has no identifier");
    auto wide = vk::text::widen(identifier);
    if (!wide) return vk::error("the application identifier is not UTF-8");
    return base.value() / *wide;
  };
  switch (dir) {
    case BaseDir::Home: return known(FOLDERID_Profile, "user's profile");
    case BaseDir::Config:
    case BaseDir::Data: return known(FOLDERID_RoamingAppData, "roaming application data");
    case BaseDir::Cache: return known(FOLDERID_LocalAppData, "local application data");
    case BaseDir::AppCache:
    case BaseDir::AppLocalData: return named(known(FOLDERID_LocalAppData, "local application data"));
    case BaseDir::AppConfig:
    case BaseDir::AppData: return named(known(FOLDERID_RoamingAppData, "roaming application data"));
    case BaseDir::Download: return known(FOLDERID_Downloads, "download");
    case BaseDir::Temp: return temp();
    case BaseDir::Resource:
    case BaseDir::Executable: return program_folder();
  }
  return vk::error("unknown directory");
}

std::optional<std::string> env(const std::string& name) {
  auto wide = vk::text::widen(name);
  if (!wide) return std::nullopt;
  const wchar_t* v = ::_wgetenv(wide->c_str());
  if (v == nullptr) return std::nullopt;
  return vk::text::narrow(v);
}

}  // namespace webshell::windows
