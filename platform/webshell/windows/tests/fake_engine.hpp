// A web engine for the backend's tests: each view is a plain child window that records what the
// backend asked of it.
#pragma once

#include <webshell/win32_engine.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace webshell::windows::testing {

// Everything the backend asked of one view. The View holds the record through a shared_ptr and
// FakeEngine::views keeps another, so a test can still read it by label after the view is closed
// or dropped.
struct ViewRecord {
  ViewConfig config;
  // Starts as config.bounds and is replaced by each place().
  RECT bounds{};
  bool visible = true;
  bool closed = false;
  // Counts take_focus() calls, so a test can tell one focus request from several.
  int focus_taken = 0;
  std::vector<std::string> scripts;
  // A STATIC child made inside config.parent, so the view appears among the parent's children and
  // place() can move it. close() only marks the record and leaves this window in place.
  HWND child = nullptr;
};

class FakeEngine final : public WebEngine {
 public:
  // Fails with start_error when a test has set it, which lets a test make the backend's start fail
  // with a known text.
  vk::Result<void> start(std::weak_ptr<EngineHost>, const EngineSetup&) override {
    if (!start_error.empty()) return vk::error(start_error);
    return {};
  }
  // The child's size comes from the bounds, e.g. {10,20,110,70} gives a 100x50 window at (10,20).
  // A second view with the same label replaces the earlier record in `views`, but the earlier View
  // keeps its own.
  vk::Result<std::unique_ptr<HostedView>> create_view(const ViewConfig& config) override {
    auto record = std::make_shared<ViewRecord>();
    record->config = config;
    record->bounds = config.bounds;
    const RECT& b = config.bounds;
    record->child = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, b.left, b.top, b.right - b.left,
                                      b.bottom - b.top, config.parent, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    views[config.label] = record;
    return std::unique_ptr<HostedView>(std::make_unique<View>(record));
  }
  // Records the port and calls `done` with success before returning, on the caller's thread, so
  // the backend's completion path has already run when this returns.
  void refuse_local_port(std::uint16_t port, std::function<void(vk::Result<void>)> done) override {
    refused.push_back(port);
    done({});
  }
  void stop() override { stopped = true; }

  std::string start_error;
  std::map<std::string, std::shared_ptr<ViewRecord>> views;
  std::vector<std::uint16_t> refused;
  bool stopped = false;

 private:
  class View final : public HostedView {
   public:
    explicit View(std::shared_ptr<ViewRecord> r) : r_(std::move(r)) {}
    // Keeps the record and the child window at the same bounds, with a repaint.
    void place(const RECT& bounds) override {
      r_->bounds = bounds;
      if (r_->child)
        ::MoveWindow(r_->child, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, TRUE);
    }
    void set_visible(bool visible) override { r_->visible = visible; }
    void take_focus() override { ++r_->focus_taken; }
    vk::Result<void> eval(const std::string& script) override {
      r_->scripts.push_back(script);
      return {};
    }
    vk::Result<void> navigate(const std::string&) override { return {}; }
    vk::Result<std::string> url() override { return std::string("about:blank"); }
    vk::Result<void> reload() override { return {}; }
    vk::Result<void> go_back() override { return {}; }
    vk::Result<void> go_forward() override { return {}; }
    vk::Result<void> set_devtools_enabled(bool) override { return {}; }
    vk::Result<void> set_default_context_menu_enabled(bool) override { return {}; }
    vk::Result<void> run_editing_command(EditingCommand) override { return {}; }
    // Only sets the flag, so a test can check that the backend closed the view.
    void close() override { r_->closed = true; }

   private:
    std::shared_ptr<ViewRecord> r_;
  };
};

}  // namespace webshell::windows::testing
