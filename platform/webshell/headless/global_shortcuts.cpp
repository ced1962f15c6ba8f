// The in-memory global shortcuts: registrations a test presses with press_shortcut.
#include "app_impl.hpp"

namespace webshell::headless {

namespace {

// Handlers are kept in Impl::shortcuts keyed by the shortcut's to_string text, the same key
// press_shortcut looks up after parsing.
class HShortcuts : public GlobalShortcuts {
 public:
  explicit HShortcuts(HeadlessApp::Impl& impl) : impl_(impl) {}
  vk::Result<void> register_shortcut(const Shortcut& s, ShortcutHandler handler) override {
    const std::string text = s.to_string();
    impl_.record("shortcut.register", text);
    vk::MutexLock lock(impl_.mu);
    // A scripted error for this text is returned before the map is touched, so a failed
    // registration leaves no handler behind.
    if (auto it = impl_.script.shortcut_errors.find(text); it != impl_.script.shortcut_errors.end())
      return vk::error(it->second);
    // emplace keeps the first handler; registering the same text again fails instead of replacing
    // it.
    if (!impl_.shortcuts.emplace(text, std::move(handler)).second)
      return vk::error("shortcut " + text + " is already registered");
    return {};
  }
  vk::Result<void> unregister(const Shortcut& s) override {
    const std::string text = s.to_string();
    impl_.record("shortcut.unregister", text);
    vk::MutexLock lock(impl_.mu);
    // erase returns the number removed, so zero means the text was never registered.
    if (!impl_.shortcuts.erase(text)) return vk::error("shortcut " + text + " is not registered");
    return {};
  }

 private:
  HeadlessApp::Impl& impl_;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> new_global_shortcuts(HeadlessApp::Impl& impl) {
  return std::make_unique<HShortcuts>(impl);
}

}  // namespace webshell::headless
