// The in-memory tray icon: records what is set on it; a shown menu can be chosen from.
#include "app_impl.hpp"

namespace webshell::headless {

namespace {

// Only the id is held here; the tray's state lives in Impl::trays under that id, so setters called
// after remove_tray still record but change nothing.
class HTray : public TrayIcon {
 public:
  HTray(HeadlessApp::Impl& impl, std::string id) : impl_(impl), id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  vk::Result<void> set_icon(const std::optional<RgbaImage>& icon) override {
    // The detail is the image size, such as "32x32", or "none" when the icon is cleared.
    impl_.record("tray.set_icon", id_, icon ? std::to_string(icon->width) + "x" + std::to_string(icon->height) : "none");
    return {};
  }
  vk::Result<void> set_tooltip(const std::optional<std::string>& tooltip) override {
    impl_.record("tray.set_tooltip", id_, tooltip.value_or(""));
    return {};
  }
  vk::Result<void> set_title(const std::optional<std::string>& title) override {
    impl_.record("tray.set_title", id_, title.value_or(""));
    return {};
  }
  vk::Result<void> set_visible(bool visible) override {
    impl_.record("tray.set_visible", id_, bool_text(visible));
    vk::MutexLock lock(impl_.mu);
    if (auto it = impl_.trays.find(id_); it != impl_.trays.end()) it->second.visible = visible;
    return {};
  }
  // Storing a menu does not show it; only show_menu copies it into shown_menus, where
  // choose_menu_item can pick from it.
  vk::Result<void> set_menu(std::shared_ptr<MenuNode> menu, MenuChosen on_chosen) override {
    impl_.record("tray.set_menu", id_, menu ? std::to_string(menu->items.size()) + " items" : "none");
    vk::MutexLock lock(impl_.mu);
    if (auto it = impl_.trays.find(id_); it != impl_.trays.end())
      it->second.page_menu = ShownMenu{std::move(menu), std::move(on_chosen)};
    return {};
  }
  vk::Result<void> set_menu_on_left_click(bool open) override {
    impl_.record("tray.set_menu_on_left_click", id_, bool_text(open));
    return {};
  }
  vk::Result<void> set_menu_on_right_click(bool open) override {
    impl_.record("tray.set_menu_on_right_click", id_, bool_text(open));
    return {};
  }
  // A shown menu is one choose_menu_item can pick from, under the icon's id.
  vk::Result<void> show_menu() override {
    vk::MutexLock lock(impl_.mu);
    auto it = impl_.trays.find(id_);
    const bool has_menu = it != impl_.trays.end() && it->second.page_menu.menu;
    // The menu is copied at this moment, so a later set_menu has no effect on choices until
    // show_menu runs again.
    if (has_menu) impl_.shown_menus[id_] = it->second.page_menu;
    // The entry is appended directly under the same lock, so the record and the shown menu change
    // together.
    impl_.records.push_back({"tray.show_menu", id_, has_menu ? "shown" : "no menu"});
    return {};
  }
  vk::Result<bool> shown_by_host() override {
    vk::MutexLock lock(impl_.mu);
    // The answer comes straight from the script's tray_host on every call.
    return impl_.script.tray_host;
  }

 private:
  HeadlessApp::Impl& impl_;
  std::string id_;
};

}  // namespace

std::shared_ptr<TrayIcon> new_tray(HeadlessApp::Impl& impl, std::string id) { return std::make_shared<HTray>(impl, std::move(id)); }

}  // namespace webshell::headless
