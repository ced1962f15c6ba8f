// A small Windows program that tests start as a child and that tells them what it was given.
//
//   win_probe echo        one "hello" line, then each stdin line back as {"echo":<line>} until EOF
//   win_probe relay       one "hello" line, then each stdin line back unchanged, until EOF or a
//                         {"type":"shutdown"} line, as a sidecar ends
//   win_probe grandchild  as echo, after starting "win_probe sleep" and a {"grandchild":<pid>} line
//   win_probe sleep       sleeps a minute (bounded, so nothing outlives a failed test for long)
//   win_probe desktop     attaches to the desktop, says "desktop" on stdout, then waits until stdin
//                         ends. Under wine the first program that needs the desktop starts the
//                         process that keeps it, which then holds that program's output open while
//                         any program uses the desktop; scripts/wine-tests starts the desktop with
//                         this and waits for its line before the tests
//   win_probe [any]       with PROBE_REPORT set: writes the hello record to that file and exits;
//                         how a setup program started without arguments, or a sidecar that ends
//                         before it is ready, reports
//
// The hello record: {"type":"hello","pid":..,"program":argv[0],"args":[argv after it],"cwd":..,
// "inherited":<the handle value in PROBE_HANDLE came by inheritance>,
// "env":<PROBE_ENV's value or null>,"compile_cache":<NODE_COMPILE_CACHE's value or null>}.
#include <nlohmann/json.hpp>

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

nlohmann::json env_value(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD n = ::GetEnvironmentVariableW(name, buffer, 4096);
  if (n == 0 || n >= 4096) return nullptr;
  return narrow(std::wstring(buffer, n));
}

// Open here and marked inheritable, as a handle passed on by inheritance is. (Wine keeps a socket's
// state per process, so an inherited socket answers no socket call; its handle is what shows.)
bool inherited_handle(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(value.get<std::string>())));
  DWORD flags = 0;
  return ::GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

nlohmann::json hello(const std::vector<std::wstring>& argv) {
  nlohmann::json args = nlohmann::json::array();
  for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(narrow(argv[i]));
  wchar_t cwd[MAX_PATH];
  const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, cwd);
  return {{"type", "hello"},
          {"pid", ::GetCurrentProcessId()},
          {"program", narrow(argv.at(0))},
          {"args", args},
          {"cwd", narrow(std::wstring(cwd, n))},
          {"inherited", inherited_handle(env_value(L"PROBE_HANDLE"))},
          {"env", env_value(L"PROBE_ENV")},
          {"compile_cache", env_value(L"NODE_COMPILE_CACHE")}};
}

void line(const nlohmann::json& record) {
  std::cout << record.dump() << '\n' << std::flush;
}

int echo() {
  std::string text;
  while (std::getline(std::cin, text)) line({{"echo", nlohmann::json::parse(text, nullptr, false)}});
  return 0;
}

int relay() {
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text == R"({"type":"shutdown"})") return 0;
    std::cout << text << '\n' << std::flush;
  }
  return 0;
}

int start_grandchild(const std::wstring& self) {
  std::wstring command = L"\"" + self + L"\" sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &si, &pi)) {
    return 2;
  }
  line({{"grandchild", pi.dwProcessId}});
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return echo();
}

int hold_desktop() {
  if (::GetDesktopWindow() == nullptr) return 4;
  std::fputs("desktop\n", stdout);
  std::fflush(stdout);
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  char buffer[256];
  DWORD got = 0;
  while (::ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
  return 0;
}

}  // namespace

int main() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  int argc = 0;
  wchar_t** raw = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::wstring> argv(raw, raw + argc);
  ::LocalFree(raw);
  const std::wstring mode = argv.size() > 1 ? argv[1] : L"";

  wchar_t report[MAX_PATH];
  const DWORD report_size = ::GetEnvironmentVariableW(L"PROBE_REPORT", report, MAX_PATH);
  const bool reports = report_size > 0 && report_size < MAX_PATH;
  if (argv.size() == 1 || reports) {
    if (!reports) return 2;
    // Written aside and renamed, so a reader never sees half a record.
    const std::filesystem::path path(std::wstring(report, report_size));
    std::filesystem::path part = path;
    part += L".part";
    {
      std::ofstream out(part, std::ios::binary);
      out << hello(argv).dump();
    }
    return ::MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 3;
  }
  if (mode == L"sleep") {
    ::Sleep(60'000);
    return 0;
  }
  if (mode == L"desktop") return hold_desktop();
  line(hello(argv));
  if (mode == L"grandchild") {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return start_grandchild(std::wstring(self, n));
  }
  return mode == L"relay" ? relay() : echo();
}
