// The Windows program as it starts (run() on the Win32 backend), with the WebView2 engine on doubles of
// the SDK in place of the runtime, for the end-to-end test under wine. The test plays the page of
// `main` through JSON lines on stdin once the host says {"op":"ready"}:
//   {"op":"call","id":N,"c":command,"a":args}  a call as the page glue sends it; "source" (the page's
//                                               address) and "key" (the call key) may stand in for
//                                               the page's own
// and reads JSON lines on stdout: {"op":"answer","text":"N:<envelope>"} for every answer posted to the
// page, {"op":"second","argv":[...]} when a second start hands its arguments over. Everything else is
// the program's own: its folders are named after VORKEL_E2E_IDENTIFIER, and its updater reads the
// test's feed at VORKEL_E2E_UPDATE_FEED (https and a host: release site, mirror and release interface
// of the repository vorkel/e2e, its stable manifest also the page's) with the key
// VORKEL_E2E_UPDATE_KEY, over TLS from the authority VORKEL_E2E_UPDATE_CA.
#include <lib/context.hpp>
#include <lib/run.hpp>

#include <engine_internal.hpp>
#include <sdk_doubles.hpp>

#include <webshell/win32.hpp>

#include <vk/testing/host.hpp>

#include <nlohmann/json.hpp>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using nlohmann::json;
using namespace webshell::webview2::testing;
using webshell::webview2::Com;
using webshell::webview2::make;

// Wine's debugger crashes itself on this program, which then ends with STATUS_DEBUGGER_INACTIVE and
// no backtrace. So an unhandled exception is told on standard error first: the fault, then each
// frame's address (exe+offset inside this program, for llvm-symbolizer). No heap and no loader lock:
// either may be what broke.
LPTOP_LEVEL_EXCEPTION_FILTER earlier_filter = nullptr;

void write_error(const char* text, int length) {
  DWORD written = 0;
  if (length > 0) ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(length), &written, nullptr);
}

LONG WINAPI report_crash(EXCEPTION_POINTERS* e) {
  const EXCEPTION_RECORD& rec = *e->ExceptionRecord;
  char line[160];
  int n = std::snprintf(line, sizeof line, "crash: exception 0x%08lx at %p in thread %lu", rec.ExceptionCode,
                        rec.ExceptionAddress, ::GetCurrentThreadId());
  if (rec.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && rec.NumberParameters >= 2)
    n += std::snprintf(line + n, sizeof line - n, ", %s 0x%llx", rec.ExceptionInformation[0] ? "writing" : "reading",
                       static_cast<unsigned long long>(rec.ExceptionInformation[1]));
  write_error(line, n);
  write_error("\n", 1);

  const auto exe = reinterpret_cast<DWORD64>(::GetModuleHandleW(nullptr));
  const auto* headers =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(exe + reinterpret_cast<const IMAGE_DOS_HEADER*>(exe)->e_lfanew);
  const DWORD64 exe_end = exe + headers->OptionalHeader.SizeOfImage;
  ULONG_PTR low = 0, high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  CONTEXT c = *e->ContextRecord;
  for (int i = 0; i < 48 && c.Rip != 0; ++i) {
    const bool ours = c.Rip >= exe && c.Rip < exe_end;
    write_error(line, std::snprintf(line, sizeof line, ours ? "  #%d exe+0x%llx\n" : "  #%d 0x%llx\n", i,
                                    static_cast<unsigned long long>(ours ? c.Rip - exe : c.Rip)));
    DWORD64 image = 0;
    if (PRUNTIME_FUNCTION fn = ::RtlLookupFunctionEntry(c.Rip, &image, nullptr)) {
      void* handler_data = nullptr;
      DWORD64 frame = 0;
      ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, image, c.Rip, fn, &c, &handler_data, &frame, nullptr);
    } else if (c.Rsp >= low && c.Rsp + 8 <= high) {  // a leaf: its return address is on top
      c.Rip = *reinterpret_cast<const DWORD64*>(c.Rsp);
      c.Rsp += 8;
    } else {
      break;
    }
    if (c.Rsp < low || c.Rsp >= high) break;
  }
  return earlier_filter != nullptr ? earlier_filter(e) : EXCEPTION_CONTINUE_SEARCH;
}

// The core web view of `main`: the first one made. Main thread only.
FakeWebView* main_page = nullptr;

// The call key as the page reads it from the glue the engine put into every document.
std::string glue_key(const FakeWebView& page) {
  for (const auto& script : page.document_scripts) {
    constexpr std::string_view kKey = "var key = top ? null : ";
    const auto at = script.find(kKey);
    if (at == std::string::npos) continue;
    const auto end = script.find(';', at);
    auto key = json::parse(script.substr(at + kKey.size(), end - at - kKey.size()), nullptr, false);
    if (key.is_string()) return key.get<std::string>();
  }
  return {};
}

void page_call(const json& request) {
  if (main_page == nullptr || !main_page->on_message) {
    vk::testing::say({{"op", "error"}, {"request", request}, {"why", "main has no page"}});
    return;
  }
  // The key first, then the command and the document, as the glue writes them.
  const json key = request.contains("key") ? request["key"] : json(glue_key(*main_page));
  const std::string text = std::to_string(request.value("id", 0)) + ":{\"k\":" + key.dump() +
                           ",\"c\":" + json(request.value("c", "")).dump() +
                           ",\"f\":" + json(request.value("f", "e2e-document-0001")).dump() +
                           ",\"a\":" + request.value("a", json::object()).dump() + "}";
  const std::string source = request.value("source", narrow(main_page->source.c_str()));
  main_page->on_message->Invoke(main_page, make<MessageArgs>(source, text).get());
}

}  // namespace

int main() {
  earlier_filter = ::SetUnhandledExceptionFilter(report_crash);
  auto env = make<FakeEnvironment>();
  env->made_at_once = [](FakeWebView& page) {
    if (main_page != nullptr) return;
    main_page = &page;
    page.AddRef();  // lives as long as the host
    page.on_posted = [](const std::string& text) { vk::testing::say({{"op", "answer"}, {"text", text}}); };
  };
  auto engine = webshell::webview2::make_engine_with(
      [env](const std::wstring&, ICoreWebView2EnvironmentOptions*,
            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) -> vk::Result<void> {
        done->Invoke(S_OK, env.get());
        return {};
      });

  vorkel::lib::RunOptions options;
  options.backend = webshell::windows::backend_with(engine);
  if (const char* feed = std::getenv("VORKEL_E2E_UPDATE_FEED"); feed && *feed) {
    const char* key = std::getenv("VORKEL_E2E_UPDATE_KEY");
    const wchar_t* ca = _wgetenv(L"VORKEL_E2E_UPDATE_CA");
    vorkel::updater::FeedSettings releases{.release_api = feed,
                                           .release_site = feed,
                                           .release_repository = "vorkel/e2e",
                                           .mirror_base = std::string(feed) + "/releases"};
    if (ca != nullptr && *ca != L'\0') releases.ca_file = std::filesystem::path(ca);
    options.update_feed = vorkel::lib::UpdateFeed{
        key != nullptr ? key : "", {vorkel::updater::release_endpoints(releases, "stable").front()}, releases};
  }
  options.create_context = [](const vorkel::config::AssetTable& assets) {
    auto context = vorkel::lib::create_context_on_thread(assets);
    if (const char* id = std::getenv("VORKEL_E2E_IDENTIFIER"); context && id && *id) context->package.identifier = id;
    return context;
  };
  options.assemble = [] {
    auto modules = vorkel::lib::assemble_modules();
    modules.run_event = [program = modules.run_event](const webshell::AppHandle& app, const webshell::RunEvent& e) {
      if (program) program(app, e);
      if (e.kind != webshell::RunEvent::Kind::Ready) return;
      vk::testing::say({{"op", "ready"}});
      vk::testing::serve_stdin([weak = std::weak_ptr<webshell::App>(app)](const json& request) {
        auto app = weak.lock();
        if (!app) return;
        if (request.value("op", "") == "call") {
          (void)app->post([request] { page_call(request); });
        } else {
          vk::testing::say({{"op", "error"}, {"request", request}});
        }
      });
    };
    modules.second_instance = [program = modules.second_instance](const webshell::AppHandle& app,
                                                                  const std::vector<std::string>& argv,
                                                                  const std::string& cwd) {
      vk::testing::say({{"op", "second"}, {"argv", argv}});
      if (program) program(app, argv, cwd);
    };
    return modules;
  };
  return vorkel::lib::run(std::move(options));
}
