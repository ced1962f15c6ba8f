// Placeholders of the plug-in parts still to come; each fails with a clear text.
#include "win_app.hpp"

namespace webshell::windows {
vk::Result<std::shared_ptr<Menu>> make_menu(WinApp&, const std::vector<MenuEntry>&) {
  return vk::error("native menus are not available on Windows yet");
}
HMENU native_menu(const Menu*) { return nullptr; }
std::optional<std::string> track_native_menu(HWND, const Menu&, POINT) { return std::nullopt; }
std::shared_ptr<MenuNode> track_node_menu(HWND, const MenuNode&, POINT) { return nullptr; }

vk::Result<std::shared_ptr<TrayIcon>> make_tray(WinApp&, TrayConfig) {
  return vk::error("the tray is not available on Windows yet");
}

}  // namespace webshell::windows
