// The Windows program end to end under wine on a display: the program's own start-up on the Win32
// backend, its web views on the WebView2 engine over doubles of the SDK (e2e_host.cpp plays the page
// of `main`), and the reference sidecar on Windows Node.js. Its sidecar boots behind the proxy, which
// a Windows client reaches with the cookie and Origin rules; a page's calls pass the same checks as on
// Linux; the program's own update check and download, and the page's, against a signed feed of the
// test's; the tray icon and the close-to-tray policy, a second start's hand-over, the quit that ends
// the sidecar's whole job, and a restart; nothing is left behind. A screenshot of the window and the
// tray is kept among the build's artefacts.
#include "minisign_signer.hpp"
#include "single_instance.hpp"
#include "test_server.hpp"
#include "tray.hpp"
#include "update_manifest.hpp"

#include <vk/win_input.hpp>
#include <vk/win_probe.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vk::http::testing::Reply;
using vk::testing::eventually;
using webshell::updater::testing::update_manifest;

constexpr char kIdentifier[] = "com.halvorin.vorkel.e2e";
// The stable manifest of the release site the host points the updater at.
constexpr char kManifest[] = "/vorkel/e2e/releases/latest/download/latest.json";

std::wstring wide(const std::string& s) { return fs::path(s).wstring(); }

// A program of the test's, its standard input and output pipes to the test and its standard error a
// file: Node.js under wine cannot write to a pipe it did not get from a Windows program.
class Program {
 public:
  Program(const fs::path& exe, const std::vector<std::wstring>& args, const fs::path& log) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read = nullptr, out_write = nullptr, out = nullptr;
    EXPECT_TRUE(::CreatePipe(&in_read, &in_, &inherit, 0));
    EXPECT_TRUE(::CreatePipe(&out, &out_write, &inherit, 0));
    ::SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(out, HANDLE_FLAG_INHERIT, 0);
    HANDLE err = ::CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = err;
    std::wstring line = L"\"" + exe.wstring() + L"\"";
    for (const auto& a : args) line += L" \"" + a + L"\"";
    PROCESS_INFORMATION pi{};
    const bool started =
        ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    EXPECT_TRUE(started) << ::GetLastError();
    ::CloseHandle(in_read);
    ::CloseHandle(out_write);
    ::CloseHandle(err);
    if (!started) {
      ::CloseHandle(out);
      return;
    }
    ::CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    // Not joined: whatever else holds the pipe (a crashed program under wine's debugger) would keep the
    // test waiting. The reader ends with the pipe and closes it.
    std::thread([out, output = output_] {
      std::string pending;
      char buf[4096];
      DWORD n = 0;
      while (::ReadFile(out, buf, sizeof buf, &n, nullptr) && n > 0) {
        pending.append(buf, n);
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          std::string l = pending.substr(0, nl);
          if (!l.empty() && l.back() == '\r') l.pop_back();
          pending.erase(0, nl + 1);
          std::lock_guard lock(output->mu);
          output->lines.push_back(std::move(l));
          output->cv.notify_all();
        }
      }
      ::CloseHandle(out);
      std::lock_guard lock(output->mu);
      if (!pending.empty()) output->lines.push_back(std::move(pending));
      output->ended = true;
      output->cv.notify_all();
    }).detach();
  }
  ~Program() {
    if (process_ != nullptr && ::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) ::TerminateProcess(process_, 1);
    if (in_ != nullptr) ::CloseHandle(in_);
    if (process_ != nullptr) ::CloseHandle(process_);
    if (::testing::Test::HasFailure()) print_other_output();
  }

  DWORD pid() const { return pid_; }
  void send(const json& message) {
    const std::string line = message.dump() + "\n";
    DWORD n = 0;
    EXPECT_TRUE(::WriteFile(in_, line.data(), static_cast<DWORD>(line.size()), &n, nullptr));
  }
  // The first line not yet taken whose "op" is `op`; the others before it stay.
  std::optional<json> expect(const std::string& op, std::chrono::milliseconds limit = 120s) {
    std::unique_lock lock(output_->mu);
    std::optional<json> found;
    output_->cv.wait_for(lock, limit, [&] {
      auto& lines = output_->lines;
      for (auto it = lines.begin(); it != lines.end(); ++it) {
        auto j = json::parse(*it, nullptr, false);
        if (j.is_object() && j.value("op", "") == op) {
          found = std::move(j);
          lines.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The answer to the page's call number `id` (of `command`): its envelope.
  json answer(int id, const std::string& command) {
    const std::string prefix = std::to_string(id) + ":";
    for (const auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
      auto a = expect("answer", 5s);
      if (a && (*a)["text"].get<std::string>().starts_with(prefix))
        return json::parse((*a)["text"].get<std::string>().substr(prefix.size()), nullptr, false);
    }
    ADD_FAILURE() << "no answer to call " << id << " (" << command << ") within 120 s";
    return nullptr;
  }
  json call(int id, const std::string& command, json args = json::object(), json extra = json::object()) {
    json request = {{"op", "call"}, {"id", id}, {"c", command}, {"a", std::move(args)}};
    request.update(extra);
    send(request);
    return answer(id, command);
  }
  std::optional<DWORD> wait_exit(DWORD ms) {
    if (process_ == nullptr || ::WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  // What wine's debugger says of a crashed program goes to the program's standard output, which only
  // this test reads: the lines that are not messages are shown with a failure.
  void print_other_output() {
    std::unique_lock lock(output_->mu);
    output_->cv.wait_for(lock, 10s, [&] { return output_->ended; });
    std::string text;
    for (const auto& l : output_->lines) {
      const json message = json::parse(l, nullptr, false);
      if (!message.is_object() || !message.contains("op")) text += l + "\n";
    }
    if (!text.empty()) std::printf("program %lu wrote besides its messages:\n%s\n", pid_, text.c_str());
  }

  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  HANDLE in_ = nullptr;
  struct Output {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> lines;
    bool ended = false;  // the pipe's end was read
  };
  std::shared_ptr<Output> output_ = std::make_shared<Output>();
};

// The processes running the program or Node.js.
std::set<DWORD> ours(const std::wstring& program_name) {
  std::set<DWORD> out;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snapshot, &e); more; more = ::Process32NextW(snapshot, &e)) {
    if (_wcsicmp(e.szExeFile, program_name.c_str()) == 0 || _wcsicmp(e.szExeFile, L"node.exe") == 0)
      out.insert(e.th32ProcessID);
  }
  ::CloseHandle(snapshot);
  return out;
}

bool running(DWORD pid) {
  HANDLE p = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (p == nullptr) return false;
  const bool alive = ::WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
  ::CloseHandle(p);
  return alive;
}

std::set<std::wstring> entries(const fs::path& dir) {
  std::set<std::wstring> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().wstring());
  return out;
}

fs::path known(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &raw);
  fs::path out = raw != nullptr ? raw : L"";
  ::CoTaskMemFree(raw);
  return out;
}

// A top-level window of `pid` of window class `window_class` (any when null) and title `title` (any
// when null).
HWND window_of(DWORD pid, const wchar_t* window_class, const wchar_t* title) {
  HWND found = nullptr;
  for (HWND w = ::FindWindowExW(nullptr, nullptr, window_class, title); w != nullptr;
       w = ::FindWindowExW(nullptr, w, window_class, title)) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(w, &owner);
    if (owner == pid) found = w;
  }
  return found;
}

// Whether the notification area holds the program's icon: only a held icon can be changed.
bool tray_icon_held(DWORD pid) {
  HWND tray = window_of(pid, webshell::windows::kTrayWindowClass, nullptr);
  if (tray == nullptr) return false;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = tray;
  nid.uID = webshell::windows::kTrayIconId;
  nid.uFlags = NIF_TIP;
  wcscpy_s(nid.szTip, L"Vorkel");
  return ::Shell_NotifyIconW(NIM_MODIFY, &nid);
}

// The session's end, as the system tells a program with windows at log-off: the program quits.
void end_session(DWORD pid) {
  HWND session = window_of(pid, L"VorkelSessionEnd", nullptr);
  ASSERT_NE(session, nullptr) << "no session window of " << pid;
  ::PostMessageW(session, WM_ENDSESSION, TRUE, 0);
}

// The whole screen as a 24-bit BMP.
void save_screen(const fs::path& file) {
  HDC screen = ::GetDC(nullptr);
  const int w = ::GetSystemMetrics(SM_CXSCREEN), h = ::GetSystemMetrics(SM_CYSCREEN);
  HDC memory = ::CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), w, h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = ::SelectObject(memory, bitmap);
  ::BitBlt(memory, 0, 0, w, h, screen, 0, 0, SRCCOPY);
  ::GdiFlush();
  const DWORD row = (static_cast<DWORD>(w) * 3 + 3) & ~3u;
  const DWORD size = row * static_cast<DWORD>(h);
  BITMAPFILEHEADER head{0x4D42, static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER) + size), 0, 0,
                        sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER)};
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&head), sizeof head);
  out.write(reinterpret_cast<const char*>(&info.bmiHeader), sizeof info.bmiHeader);
  out.write(static_cast<const char*>(bits), size);
  ::SelectObject(memory, old);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
}

// One request over Winsock, its whole answer (the request asks the server to close).
std::string round_trip(int port, const std::string& request) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(s, request.data(), static_cast<int>(request.size()), 0) == static_cast<int>(request.size())) {
    char buf[4096];
    for (int n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::closesocket(s);
  return answer;
}

std::string get(int port, const std::string& path, const std::string& host, const std::string& more = "") {
  return round_trip(port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + more + "Connection: close\r\n\r\n");
}

json read_json(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), nullptr,
                     false);
}

class WindowsProgramE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = vk::testing::env_or("VORKEL_NODE_WIN");
    if (node_.empty())
      GTEST_SKIP() << "no Windows Node.js (VK_NODE_WIN_EXE is empty: scripts/node-win fetches it at set-up)";
    if (!vk::testing::windows_can_be_made()) GTEST_SKIP() << "no windows can be made here (no display)";
    // What the programs start inherits nothing of ctest's: its output would stay open past the test.
    for (DWORD std : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
      ::SetHandleInformation(::GetStdHandle(std), HANDLE_FLAG_INHERIT, 0);
    WSADATA wsa;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    host_ = vk::testing::built_program("VORKEL_E2E_HOST");
    artifacts_ = vk::testing::built_program("VORKEL_E2E_ARTIFACTS");
    config_ = known(FOLDERID_RoamingAppData) / kIdentifier;
    local_ = known(FOLDERID_LocalAppData) / kIdentifier;
    std::error_code ec;
    fs::remove_all(config_, ec);
    fs::remove_all(local_, ec);
    fs::create_directories(artifacts_);
    fs::remove(log_path(), ec);
    temp_ = fs::temp_directory_path();
    fs::remove(record_path(), ec);  // an interrupted run's
    temp_before_ = entries(temp_);
    processes_before_ = ours(host_.filename().wstring());

    // Node.js refuses to start on the Windows version wine names by default.
    const fs::path node = vk::testing::built_program("VORKEL_NODE_WIN");
    const std::wstring path = node.parent_path().wstring() + L";" + _wgetenv(L"PATH");
    ::SetEnvironmentVariableW(L"PATH", path.c_str());
    ::SetEnvironmentVariableW(L"NODE_SKIP_PLATFORM_CHECK", L"1");
    // Under wine a program that crashes says where, and its debugger shows no dialog that would wait
    // for a click on the private display (and keep ctest waiting on the output it inherited).
    ::SetEnvironmentVariableW(L"WINEDEBUG", L"-all,err+seh");
    const DWORD no = 0;
    ::RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\WineDbg", L"ShowCrashDialog", REG_DWORD, &no, sizeof no);
    ::SetEnvironmentVariableW(L"VORKEL_E2E_IDENTIFIER", wide(kIdentifier).c_str());
    ::SetEnvironmentVariableW(L"FIXTURE_OUT", record_path().c_str());
    ::SetEnvironmentVariableW(L"FIXTURE_GRANDCHILD", L"1");
    ::SetEnvironmentVariableW(L"FIXTURE_ESCAPEE", L"1");
    // The program's updater reads the test's feed, signed with the test's key.
    ::SetEnvironmentVariableW(L"VORKEL_E2E_UPDATE_FEED", wide(feed_.url("")).c_str());
    ::SetEnvironmentVariableW(L"VORKEL_E2E_UPDATE_KEY", wide(signer_.public_key_base64()).c_str());
    ::SetEnvironmentVariableW(L"VORKEL_E2E_UPDATE_CA", ca_.ca_file().c_str());
    // Closing `main` keeps the program in the tray, the notice already seen.
    fs::create_directories(config_);
    std::ofstream(config_ / "close-behavior.json") << "{\n  \"behavior\": \"minimize_to_tray\",\n"
                                                       "  \"backgroundCloseConfirmed\": true\n}\n";
  }
  void TearDown() override {
    if (config_.empty()) return;  // skipped
    // A failed run leaves nothing to the tests after it (a program ended while it starts its sidecar
    // may leave one a moment later).
    eventually([&] {
      for (DWORD pid : started_here()) {
        HANDLE p = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
        if (p != nullptr) ::TerminateProcess(p, 1);
        if (p != nullptr) ::CloseHandle(p);
      }
      return started_here().empty();
    }, 10s);
    if (HasFailure()) std::printf("the program's standard error:\n%s\n", vk::testing::read_file(log_path()).c_str());
    std::error_code ec;
    fs::remove_all(config_, ec);
    fs::remove_all(local_, ec);
    fs::remove(record_path(), ec);
  }

  fs::path record_path() const { return temp_ / "vorkel-e2e-sidecar.json"; }
  // Kept among the artefacts: every start's standard error, the sidecar's included.
  fs::path log_path() const { return artifacts_ / "program.log"; }
  std::unique_ptr<Program> start(const std::vector<std::wstring>& args = {}) {
    return std::make_unique<Program>(host_, args, log_path());
  }
  // The sidecar's record once it names a process other than `not_pid`.
  json sidecar_record(DWORD not_pid = 0) {
    json r;
    EXPECT_TRUE(eventually(
        [&] {
          r = read_json(record_path());
          return r.is_object() && r.value("pid", 0u) != not_pid && r["lines"].size() > 0;
        },
        120s))
        << "the sidecar never read its first line";
    return r;
  }
  // The processes of the program and of Node.js that were not there before the test.
  std::set<DWORD> started_here() const {
    std::set<DWORD> out;
    for (DWORD pid : ours(host_.filename().wstring()))
      if (!processes_before_.contains(pid)) out.insert(pid);
    return out;
  }
  // The sidecar and every process it started.
  static std::vector<DWORD> sidecar_tree(const json& record) {
    std::vector<DWORD> out{record.value("pid", 0u)};
    for (const auto& key : {"pids", "escapees"})
      for (const auto& p : record.value(key, json::array())) out.push_back(p.get<DWORD>());
    return out;
  }
  void expect_nothing_left(const std::vector<DWORD>& tree) {
    for (DWORD pid : tree) EXPECT_TRUE(eventually([&] { return !running(pid); }, 30s)) << "process " << pid << " left";
    EXPECT_EQ(started_here(), std::set<DWORD>{}) << "processes are left";
    const auto names = webshell::windows::instance_names(kIdentifier);
    ASSERT_TRUE(names);
    HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, names->mutex.c_str());
    EXPECT_EQ(mutex, nullptr) << "the instance lock is left";
    if (mutex != nullptr) ::CloseHandle(mutex);
    auto now = entries(temp_);
    now.erase(record_path().filename().wstring());
    EXPECT_EQ(now, temp_before_) << "temporary files are left";
  }

  // Made before SetUp looks at the temporary folder, which holds the authority's files until the end.
  vk::http::testing::TestCa ca_;
  vk::http::testing::TestServer feed_{&ca_};
  vk::minisign::testing::Signer signer_;
  std::string node_;
  fs::path host_, artifacts_, config_, local_, temp_;
  std::set<std::wstring> temp_before_;
  std::set<DWORD> processes_before_;
};

TEST_F(WindowsProgramE2E, BootsItsSidecarAnswersThroughTheProxyAndLeavesNothingBehind) {
  // A release the start-up check finds, its package first served other than signed.
  const std::string package = "MZ the setup program of a release";
  const std::string notes = "Faster start\nFewer clicks";
  const auto publish = [&](const std::string& served, const std::string& signature) {
    feed_.route(kManifest, Reply{.body = update_manifest("99.1.0", feed_.url("/setup.exe"), signature,
                                                         "windows-x86_64", json(notes).dump())});
    feed_.route("/setup.exe", Reply{.body = served});
  };
  publish(package + "!", signer_.sign(package));
  auto program = start();
  ASSERT_TRUE(program->expect("ready")) << "the program never became ready";

  // The page's boot call waits for the sidecar behind the proxy.
  const json boot = program->call(1, "desktop_boot_ready");
  ASSERT_EQ(boot.value("ok", false), true) << boot.dump();
  const std::string url = boot["v"]["url"];
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  const int port = std::stoi(url.substr(17));
  const std::string own = "127.0.0.1:" + std::to_string(port);
  const json record = sidecar_record();

  {
    SCOPED_TRACE("the proxy, to a Windows client");
    // The session cookie is the proxy's to give: the client's own never reaches the sidecar.
    const std::string echo = get(port, "/api/echo", own, "Cookie: zyr-desktop-session=forged\r\n");
    ASSERT_TRUE(echo.starts_with("HTTP/1.1 200 ")) << echo;
    const json seen = json::parse(echo.substr(echo.find("\r\n\r\n") + 4), nullptr, false);
    const std::string headers = seen["headers"].dump();
    EXPECT_NE(headers.find("zyr-desktop-session="), std::string::npos) << headers;
    EXPECT_EQ(headers.find("forged"), std::string::npos) << headers;
    const struct {
      const char* what;
      std::string host, more;
      bool allowed;
    } cases[] = {
        {"its own origin", own, "Origin: http://" + own + "\r\n", true},
        {"the front-end's origin", own, "Origin: zyr-app://localhost\r\n", true},
        {"another site's origin", own, "Origin: https://example.com\r\n", false},
        {"two origins", own, "Origin: http://" + own + "\r\nOrigin: https://example.com\r\n", false},
        {"another host name", "example.com:" + std::to_string(port), "", false},
    };
    for (const auto& c : cases) {
      const std::string answer = get(port, "/api/echo", c.host, c.more);
      EXPECT_EQ(answer.starts_with("HTTP/1.1 200 "), c.allowed) << c.what << ": " << answer.substr(0, 80);
    }
  }

  {
    SCOPED_TRACE("the page's calls");
    const json behaviour = program->call(2, "close_behavior_get");
    EXPECT_EQ(behaviour["v"]["behavior"], "minimize_to_tray") << behaviour.dump();
    EXPECT_EQ(program->call(3, "no_such_command"), json({{"ok", false}, {"e", "Command no_such_command not found"}}));
    EXPECT_EQ(program->call(4, "close_behavior_get", json::object(), {{"source", "https://example.com/"}}),
              json({{"ok", false}, {"e", "Command close_behavior_get not allowed by ACL"}}));
    EXPECT_EQ(program->call(5, "close_behavior_get", json::object(), {{"key", "guess"}}),
              json({{"ok", false}, {"e", "Invalid call key for command close_behavior_get"}}));
  }

  int id = 10;  // the page's next calls
  {
    SCOPED_TRACE("the program's own update check and download");
    json status;
    const auto status_is = [&](const char* phase) {
      status = program->call(++id, "updates_status")["v"];
      return status.value("phase", "") == phase;
    };
    // The quiet check 5 s after the start finds the release.
    ASSERT_TRUE(eventually([&] { return status_is("available"); }, 60s))
        << "the start-up check found no update within 60 s: " << status.dump();
    EXPECT_EQ(status, json({{"phase", "available"}, {"version", "99.1.0"}, {"releaseNotes", notes}}));
    // The package served is not the one signed: refused, the sidecar's tasks stay unlocked.
    EXPECT_EQ(program->call(++id, "updates_open"), json({{"ok", true}, {"v", nullptr}}));
    EXPECT_TRUE(status_is("error")) << status.dump();
    EXPECT_EQ(status, json({{"phase", "error"}, {"version", "99.1.0"}, {"failure", "download"}}));
    // Served as signed, the next press downloads it, and the sidecar locks its tasks for the update.
    publish(package, signer_.sign(package));
    EXPECT_EQ(program->call(++id, "updates_open"), json({{"ok", true}, {"v", nullptr}}));
    EXPECT_TRUE(status_is("ready")) << status.dump();
    EXPECT_EQ(status, json({{"phase", "ready"},
                            {"version", "99.1.0"},
                            {"percent", 100.0},
                            {"releaseNotes", notes},
                            {"totalBytes", package.size()}}));
    // What the sidecar was asked, as it recorded its input.
    std::vector<std::string> tasks;
    EXPECT_TRUE(eventually([&] {
      tasks.clear();
      for (const auto& line : read_json(record_path()).value("lines", json::array())) {
        const json l = json::parse(line.get<std::string>(), nullptr, false);
        if (l.is_object() && l.value("type", "") == "update-tasks") tasks.push_back(l.value("action", ""));
      }
      return tasks.size() >= 2;
    })) << "the sidecar did not read both update-tasks requests";
    EXPECT_EQ(tasks, (std::vector<std::string>{"unlock", "lock"}));
  }

  {
    SCOPED_TRACE("the page's update check");
    // The check reports the newer version with its notes; the package is checked against the key as
    // it downloads and kept only when it is the one signed with it.
    const vk::minisign::testing::Signer stranger;
    const std::string refused = "update signature verification failed: signature verification failed: ";
    const struct {
      const char* what;
      std::string served, signature;
      json download;
    } cases[] = {
        {"the package signed", package, signer_.sign(package), {{"ok", true}, {"v", nullptr}}},
        {"another package", package + "!", signer_.sign(package),
         {{"ok", false}, {"e", refused + "the signature does not match the data"}}},
        {"a signature by another key", package, stranger.sign(package),
         {{"ok", false}, {"e", refused + "key id mismatch"}}},
    };
    for (const auto& c : cases) {
      publish(c.served, c.signature);
      const json found = program->call(++id, "plugin:updater|check");
      ASSERT_EQ(found.value("ok", false), true) << c.what << ": " << found.dump();
      EXPECT_EQ(found["v"]["version"], "99.1.0") << c.what;
      EXPECT_EQ(found["v"]["body"], notes) << c.what;
      EXPECT_EQ(program->call(++id, "plugin:updater|download", {{"rid", found["v"]["rid"]}}), c.download) << c.what;
    }
  }

  {
    SCOPED_TRACE("the tray and closing to it");
    HWND main = nullptr;
    ASSERT_TRUE(eventually([&] { return (main = window_of(program->pid(), nullptr, L"Vorkel")) != nullptr; }));
    EXPECT_TRUE(eventually([&] { return ::IsWindowVisible(main) != FALSE; }));
    EXPECT_TRUE(eventually([&] { return tray_icon_held(program->pid()); })) << "no tray icon";
    save_screen(artifacts_ / "window-and-tray.bmp");
    ::PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_TRUE(eventually([&] { return ::IsWindowVisible(main) == FALSE; })) << "main still shown";
    EXPECT_FALSE(program->wait_exit(0)) << "the program ended instead of staying in the tray";
    EXPECT_TRUE(tray_icon_held(program->pid()));

    // A second start hands its arguments to the first, which shows `main` again, and ends.
    auto second = start({L"--from-second", L"caf\u00e9 & co"});
    EXPECT_EQ(second->wait_exit(120000), 0u);
    const auto handed = program->expect("second");
    ASSERT_TRUE(handed);
    const json argv = (*handed)["argv"];
    ASSERT_EQ(argv.size(), 3u) << argv.dump();
    EXPECT_EQ(argv[1], "--from-second");
    EXPECT_EQ(argv[2], "caf\xC3\xA9 & co");
    EXPECT_TRUE(eventually([&] { return ::IsWindowVisible(main) != FALSE; })) << "main not shown again";
  }

  {
    SCOPED_TRACE("quit");
    end_session(program->pid());
    EXPECT_EQ(program->wait_exit(120000), 0u);
    expect_nothing_left(sidecar_tree(record));
  }

  {
    SCOPED_TRACE("restart");
    auto again = start();
    ASSERT_TRUE(again->expect("ready"));
    ASSERT_EQ(again->call(1, "desktop_boot_ready").value("ok", false), true);
    const json first = sidecar_record();
    // The program may end before its answer goes out.
    again->send({{"op", "call"}, {"id", 2}, {"c", "app_restart"}, {"a", json::object()}});
    EXPECT_EQ(again->wait_exit(120000), 0u);
    // The new program starts a sidecar of its own.
    const json next = sidecar_record(first.value("pid", 0u));
    DWORD new_program = 0;
    EXPECT_TRUE(eventually([&] {
      for (DWORD pid : started_here())
        if (window_of(pid, L"VorkelSessionEnd", nullptr) != nullptr) new_program = pid;
      return new_program != 0;
    }));
    ASSERT_NE(new_program, 0u) << "no program after the restart";
    for (DWORD pid : sidecar_tree(first)) EXPECT_TRUE(eventually([&] { return !running(pid); }, 30s)) << pid;
    end_session(new_program);
    EXPECT_TRUE(eventually([&] { return !running(new_program); }, 120s));
    expect_nothing_left(sidecar_tree(next));
  }
}

}  // namespace
