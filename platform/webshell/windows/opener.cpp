// Opening URLs with their handlers and showing a file in the file manager.
#include "win_app.hpp"

#include <vk/text.hpp>
#include <vk/win32_text.hpp>
#include <webshell/com.hpp>

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cctype>

namespace webshell::windows {
namespace {

namespace fs = std::filesystem;

// True when `url` starts with a scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
// One letter is a drive ("C:\..."), not a scheme.
bool has_scheme(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos || colon < 2 || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool is_file_url(const std::string& url) {
  if (url.size() < 5) return false;
  std::string scheme = url.substr(0, 5);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "file:";
}

// The shell starts what it is given; "open" of a file starts a program. So only a URL is handed to
// it, as the file to open, and never a file URL.
vk::Result<std::wstring> url_to_open(const std::string& url) {
  if (!has_scheme(url)) return vk::error("cannot open " + url + ": not a URL");
  if (is_file_url(url)) return vk::error("cannot open " + url + ": file URLs are not opened");
  auto wide = vk::text::widen(url);
  if (!wide) return vk::error("cannot open a URL that is not UTF-8");
  if (wide->find(L'\0') != std::wstring::npos) return vk::error("cannot open " + url + ": not a URL");
  return *wide;
}

vk::Result<void> shell_open(const std::wstring& file, const std::wstring* parameters, const std::string& what) {
  const ComScope com;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Done before returning (workers end soon after), and failures come back as codes, not boxes.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters != nullptr ? parameters->c_str() : nullptr;
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info))
    return vk::text::last_system_error("cannot open " + what);
  return {};
}

class WinOpener final : public Opener {
 public:
  vk::Result<void> open_url(const std::string& url, const std::optional<std::string>& with) override {
    VK_TRY_ASSIGN(const std::wstring target, url_to_open(url));
    if (!with) return shell_open(target, nullptr, url);
    // The program, with the URL as its one argument: never a command line of the caller's making.
    auto program = vk::text::widen(*with);
    if (!program || program->empty() || program->find(L'\0') != std::wstring::npos)
      return vk::error("cannot open " + url + " with " + *with + ": not a program name");
    const std::wstring arguments[] = {target};
    VK_TRY_ASSIGN(const std::wstring parameters, vk::text::command_arguments(arguments));
    return shell_open(*program, &parameters, url + " with " + *with);
  }

  vk::Result<void> reveal_item_in_dir(const fs::path& path) override {
    std::error_code ec;
    const fs::path full = fs::absolute(path, ec);
    const std::string shown = vk::text::path_utf8(path);
    if (ec) return vk::os_error(vk::text::code_domain(ec), ec.value(), "cannot show " + shown + ": " + ec.message());
    const ComScope com;
    PIDLIST_ABSOLUTE item = nullptr;
    const HRESULT parsed = ::SHParseDisplayName(full.c_str(), nullptr, &item, 0, nullptr);
    if (FAILED(parsed))
      return vk::text::system_error(static_cast<unsigned long>(parsed), "cannot show " + shown);
    const HRESULT shown_in_folder = ::SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    ::CoTaskMemFree(item);
    if (SUCCEEDED(shown_in_folder)) return {};
    // A file manager that cannot select: open the folder at least.
    return shell_open(full.parent_path().wstring(), nullptr, vk::text::path_utf8(full.parent_path()));
  }
};

}  // namespace

std::unique_ptr<Opener> make_opener(WinApp&) { return std::make_unique<WinOpener>(); }

}  // namespace webshell::windows
