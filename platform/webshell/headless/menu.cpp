// The in-memory native menus: their items record what is set on them.
#include "app_impl.hpp"

namespace webshell::headless {

namespace {

// Only records text and enabled changes under the item's id and always succeeds; nothing set here
// is kept for later reading.
class HMenuItem : public MenuItem {
 public:
  HMenuItem(HeadlessApp::Impl& impl, std::string id) : impl_(impl), id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  vk::Result<void> set_text(const std::string& text) override {
    impl_.record("menu_item.set_text", id_, text);
    return {};
  }
  vk::Result<void> set_enabled(bool enabled) override {
    impl_.record("menu_item.set_enabled", id_, bool_text(enabled));
    return {};
  }

 private:
  HeadlessApp::Impl& impl_;
  std::string id_;
};

class HMenu : public Menu {
 public:
  // items() returns copies of the shared pointers, so every caller reaches the same item objects
  // the menu was built with.
  explicit HMenu(std::vector<std::shared_ptr<MenuItem>> items) : items_(std::move(items)) {}
  std::vector<std::shared_ptr<MenuItem>> items() const override { return items_; }

 private:
  std::vector<std::shared_ptr<MenuItem>> items_;
};

}  // namespace

std::shared_ptr<MenuItem> new_menu_item(HeadlessApp::Impl& impl, std::string id) {
  return std::make_shared<HMenuItem>(impl, std::move(id));
}

std::shared_ptr<Menu> new_menu(std::vector<std::shared_ptr<MenuItem>> items) {
  return std::make_shared<HMenu>(std::move(items));
}

}  // namespace webshell::headless
