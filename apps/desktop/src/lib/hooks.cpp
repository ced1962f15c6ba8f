#include "hooks.hpp"

#include <close_behavior/close_behavior.hpp>
#include <close_behavior/close_prompt.hpp>
#include <sidecar/sidecar.hpp>
#include <tray_menu/main_window.hpp>
#include <tray_menu/popup.hpp>

#include <vk/runtime/task.hpp>
#include <vk/thread_annotations.hpp>

namespace vorkel::lib {

namespace {

struct MainPageApp {
  vk::Mutex mutex;
  std::weak_ptr<webshell::App> app TS_GUARDED_BY(mutex);
};
MainPageApp& main_page_app() {
  static MainPageApp holder;
  return holder;
}

}  // namespace

void handle_run_event(const webshell::AppHandle& app, const webshell::RunEvent& event) {
  switch (event.kind) {
    case webshell::RunEvent::Kind::Ready: {
      auto& holder = main_page_app();
      vk::MutexLock lock(holder.mutex);
      holder.app = app;
      break;
    }
    case webshell::RunEvent::Kind::ExitRequested:
      // Nothing the shutdown waits for needs the main thread, so blocking it here is safe.
      vk::runtime::block_on(sidecar::exit_shutdown_block(app->state<sidecar::SidecarState>()));
      break;
    case webshell::RunEvent::Kind::Exit: break;
  }
}

void handle_window_event(const webshell::AppHandle& app, webshell::Window& window, webshell::WindowEvent& event) {
  using Kind = webshell::WindowEvent::Kind;
  const std::string& label = window.label();
  if (label == tray_menu::kMainLabel) {
    switch (event.kind) {
      case Kind::Focused:
        if (event.focused) {
          // An approval to exit holds only until the user comes back to the window.
          if (auto state = app->try_state<close_behavior::CloseBehaviorState>()) state->exit_approved.exchange(false);
        }
        tray_menu::refresh_tray_menu_from_state(app);
        break;
      case Kind::Resized: tray_menu::refresh_tray_menu_from_state(app); break;
      case Kind::CloseRequested:
        event.prevent_close();
        close_behavior::handle_close_request(app);
        break;
      default: break;
    }
  } else if (label == tray_menu::kPopupLabel && event.kind == Kind::Focused && !event.focused) {
    tray_menu::tray_menu_hide_on_blur(app);
  }
}

void on_main_page_load(const webshell::PageLoadEvent& event) {
  using Kind = webshell::PageLoadEvent::Kind;
  if (event.kind != Kind::Committed && event.kind != Kind::Finished) return;
  webshell::AppHandle app;
  {
    auto& holder = main_page_app();
    vk::MutexLock lock(holder.mutex);
    app = holder.app.lock();
  }
  if (!app) return;
  if (event.kind == Kind::Committed) {
    close_behavior::main_page_committed(app);
    return;
  }
  // The hidden tray popup is built once main's page has loaded, so that the first right click only
  // fills and shows it: a second web view starting beside main's would delay main's first paint. A
  // right click before then builds it there and then; later loads find it built.
  (void)app->post([app] { (void)tray_menu::tray_menu_window_build(app); });
}

}  // namespace vorkel::lib
