// Native file and message dialogs, shown on the main thread and waited for by workers.
#include "win_app.hpp"

#include <vk/win32_text.hpp>
#include <webshell/com.hpp>

#include <windows.h>
#include <commctrl.h>
#include <shobjidl.h>

#include <chrono>
#include <cstdio>
#include <future>

namespace webshell::windows {
namespace {

namespace fs = std::filesystem;

constexpr int kFirstButton = 1000;
constexpr int kSecondButton = 1001;

// Shows a dialog on the main thread (`show` runs there, in the dialog's own modal loop, which goes
// on serving the app's messages) and waits for its answer on the calling worker. Gives `fallback`
// at once when the app is exiting, so a worker never holds up the exit.
template <class T>
T run_dialog(WinApp& app, std::function<T()> show, T fallback) {
  if (app.on_main_thread()) {
    std::fprintf(stderr, "a dialog was asked for on the main thread; dialogs are waited on from workers\n");
    return fallback;
  }
  if (app.exiting()) return fallback;
  auto answer = std::make_shared<std::promise<T>>();
  auto future = answer->get_future();
  auto posted = app.post([&app, answer, show = std::move(show), fallback] {
    answer->set_value(app.exiting() ? fallback : show());
  });
  if (!posted) return fallback;
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (app.exiting()) return fallback;
  }
  try {
    return future.get();
  } catch (const std::future_error&) {  // dropped unrun: the loop had ended
    return fallback;
  }
}

void report(const char* what, HRESULT hr) {
  std::fprintf(stderr, "%s: %s\n", what, vk::text::system_error_text(static_cast<unsigned long>(hr)).c_str());
}

// ---- message boxes ------------------------------------------------------------------------------

using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// The task dialog is Common Controls 6's, which the program's manifest selects; a program without
// it would not even start with the call imported, so it is looked up.
TaskDialogIndirectFn task_dialog() {
  static const TaskDialogIndirectFn fn = [] {
    HMODULE controls = ::LoadLibraryW(L"comctl32.dll");
    return controls == nullptr ? nullptr
                               : reinterpret_cast<TaskDialogIndirectFn>(
                                     reinterpret_cast<void*>(::GetProcAddress(controls, "TaskDialogIndirect")));
  }();
  return fn;
}

// What a box's callback learns: the app, and the button the user chose, if any. A box that ends
// otherwise (the loop's end, a WM_QUIT) reports its default button as pressed, which is no choice.
struct BoxState {
  WinApp& app;
  int clicked = 0;
};

HRESULT CALLBACK on_task_dialog(HWND window, UINT note, WPARAM wparam, LPARAM, LONG_PTR data) {
  auto& box = *reinterpret_cast<BoxState*>(data);
  if (note == TDN_CREATED) {
    // Without a parent nothing keeps it in front of the app's windows.
    ::SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    if (box.app.exiting()) {
      ::PostMessageW(window, WM_CLOSE, 0, 0);
    } else {
      box.app.track_modal(window);
    }
  } else if (note == TDN_BUTTON_CLICKED) {
    box.clicked = static_cast<int>(wparam);
  } else if (note == TDN_DESTROYED) {
    box.app.forget_modal(window);
  }
  return S_OK;
}

bool show_message(WinApp& app, const MessageDialog& d) {
  const auto title = vk::text::widen(d.title);
  const auto message = vk::text::widen(d.message);
  const auto first = vk::text::widen(d.ok_label);
  const auto second = vk::text::widen(d.cancel_label);
  if (!title || !message || !first || !second) {
    std::fprintf(stderr, "a message box was refused: its texts are not UTF-8\n");
    return false;
  }
  const auto show = task_dialog();
  if (show == nullptr) {
    std::fprintf(stderr, "a message box cannot be shown: the program does not use Common Controls 6 (its manifest)\n");
    return false;
  }
  const TASKDIALOG_BUTTON buttons[] = {{kFirstButton, first->c_str()}, {kSecondButton, second->c_str()}};
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  // The box may be closed without a choice; that answers as the second button does.
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
  config.pszWindowTitle = title->c_str();
  config.pszMainIcon = d.level == MessageDialog::Level::Warning ? TD_WARNING_ICON : TD_INFORMATION_ICON;
  config.pszContent = message->c_str();
  config.pButtons = buttons;
  config.cButtons = d.cancel_label.empty() ? 1 : 2;
  config.nDefaultButton = kFirstButton;
  BoxState box{app};
  config.pfCallback = on_task_dialog;
  config.lpCallbackData = reinterpret_cast<LONG_PTR>(&box);
  int pressed = 0;
  const HRESULT hr = show(&config, &pressed, nullptr, nullptr);
  if (FAILED(hr)) report("a message box failed", hr);
  return SUCCEEDED(hr) && pressed == kFirstButton && box.clicked == kFirstButton;
}

// ---- file dialogs -------------------------------------------------------------------------------

// Learns the dialog's window once it shows its first folder, so the exit can end it.
class DialogEvents final : public Object<IFileDialogEvents> {
 public:
  explicit DialogEvents(WinApp& app) : app_(app) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    return answer(id, out, __uuidof(IFileDialogEvents), static_cast<IFileDialogEvents*>(this));
  }

  HRESULT STDMETHODCALLTYPE OnFolderChange(IFileDialog* dialog) override {
    if (window_ == nullptr) {
      if (const auto ole = Com<IFileDialog>(dialog).as<IOleWindow>()) ole->GetWindow(&window_);
      if (app_.exiting()) {
        dialog->Close(HRESULT_FROM_WIN32(ERROR_CANCELLED));
      } else if (window_ != nullptr) {
        app_.track_modal(window_);
      }
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnFileOk(IFileDialog*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnFolderChanging(IFileDialog*, IShellItem*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnSelectionChange(IFileDialog*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnShareViolation(IFileDialog*, IShellItem*, FDE_SHAREVIOLATION_RESPONSE*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OnTypeChange(IFileDialog*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnOverwrite(IFileDialog*, IShellItem*, FDE_OVERWRITE_RESPONSE*) override {
    return E_NOTIMPL;
  }

  HWND window() const { return window_; }

 private:
  WinApp& app_;
  HWND window_ = nullptr;
};

Com<IFileDialog> make_file_dialog(REFCLSID kind, FILEOPENDIALOGOPTIONS options) {
  Com<IFileDialog> dialog;
  HRESULT hr = ::CoCreateInstance(kind, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dialog.put()));
  FILEOPENDIALOGOPTIONS have = 0;
  if (SUCCEEDED(hr)) hr = dialog->GetOptions(&have);
  if (SUCCEEDED(hr)) hr = dialog->SetOptions(have | options | FOS_FORCEFILESYSTEM);
  if (FAILED(hr)) {
    report("a file dialog cannot be made", hr);
    return nullptr;
  }
  return dialog;
}

// Shows `dialog` without a parent; true when the user chose.
bool show_file_dialog(WinApp& app, IFileDialog& dialog) {
  const auto events = make<DialogEvents>(app);
  DWORD cookie = 0;
  const bool advised = SUCCEEDED(dialog.Advise(events.get(), &cookie));
  const HRESULT hr = dialog.Show(nullptr);
  if (advised) dialog.Unadvise(cookie);
  if (events->window() != nullptr) app.forget_modal(events->window());
  if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_CANCELLED)) report("a file dialog failed", hr);
  return SUCCEEDED(hr);
}

std::optional<fs::path> file_path(IShellItem& item) {
  PWSTR name = nullptr;
  if (FAILED(item.GetDisplayName(SIGDN_FILESYSPATH, &name)) || name == nullptr) return std::nullopt;
  return fs::path(take_string(name));
}

std::optional<fs::path> chosen(WinApp& app, REFCLSID kind, FILEOPENDIALOGOPTIONS options, const std::wstring& name) {
  const ComScope com;
  const auto dialog = make_file_dialog(kind, options);
  if (!dialog) return std::nullopt;
  if (!name.empty()) dialog->SetFileName(name.c_str());
  Com<IShellItem> item;
  if (!show_file_dialog(app, *dialog.get()) || FAILED(dialog->GetResult(item.put()))) return std::nullopt;
  return file_path(*item.get());
}

class WinDialogs final : public Dialogs {
 public:
  explicit WinDialogs(WinApp& app) : app_(app) {}

  bool message(const MessageDialog& d) override {
    return run_dialog<bool>(app_, [this, d] { return show_message(app_, d); }, false);
  }

  std::optional<fs::path> save_file(const SaveDialog& d) override {
    auto name = vk::text::widen(d.default_name);
    if (!name) {
      std::fprintf(stderr, "a save dialog was refused: its file name is not UTF-8\n");
      return std::nullopt;
    }
    return run_dialog<std::optional<fs::path>>(
        app_, [this, name = *name] { return chosen(app_, CLSID_FileSaveDialog, FOS_OVERWRITEPROMPT, name); },
        std::nullopt);
  }

  std::optional<fs::path> pick_folder() override {
    return run_dialog<std::optional<fs::path>>(
        app_, [this] { return chosen(app_, CLSID_FileOpenDialog, FOS_PICKFOLDERS | FOS_PATHMUSTEXIST, {}); },
        std::nullopt);
  }

  std::optional<std::vector<fs::path>> open_files(bool multiple) override {
    return run_dialog<std::optional<std::vector<fs::path>>>(
        app_, [this, multiple] { return open(multiple); }, std::nullopt);
  }

 private:
  std::optional<std::vector<fs::path>> open(bool multiple) {
    const ComScope com;
    const auto dialog = make_file_dialog(CLSID_FileOpenDialog, FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST |
                                                                   (multiple ? FOS_ALLOWMULTISELECT : 0));
    if (!dialog) return std::nullopt;
    Com<IFileOpenDialog> opener;
    Com<IShellItemArray> items;
    DWORD count = 0;
    if (!show_file_dialog(app_, *dialog.get()) || !(opener = dialog.as<IFileOpenDialog>()) ||
        FAILED(opener->GetResults(items.put())) || FAILED(items->GetCount(&count))) {
      return std::nullopt;
    }
    std::vector<fs::path> out;
    for (DWORD i = 0; i < count; ++i) {
      Com<IShellItem> item;
      if (FAILED(items->GetItemAt(i, item.put()))) continue;
      if (auto path = file_path(*item.get())) out.push_back(std::move(*path));
    }
    return out;
  }

  WinApp& app_;
};

}  // namespace

std::unique_ptr<Dialogs> make_dialogs(WinApp& app) { return std::make_unique<WinDialogs>(app); }

}  // namespace webshell::windows
