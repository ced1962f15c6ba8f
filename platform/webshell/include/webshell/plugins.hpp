// Plug-in interfaces reached through the app handle: dialogs, opener, global shortcuts, updater,
// and the tray icon with its native menus.
#pragma once

#include <vk/result.hpp>
#include <vk/runtime.hpp>

#include <webshell/resources.hpp>
#include <webshell/types.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webshell {

class App;
using AppHandle = std::shared_ptr<App>;
struct MenuNode;

// ---- dialogs ------------------------------------------------------------------------------------

struct MessageDialog {
  enum class Level { Info, Warning };
  std::string title;
  std::string message;
  Level level = Level::Info;
  std::string ok_label;      // the first, confirming button
  std::string cancel_label;  // the second button; empty: none
};

struct SaveDialog {
  std::string default_name;  // the only setting: no title, filters, folder or owner window
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Each blocks the calling thread until the dialog closes; call from a worker thread, never from
  // the main thread (the dialog runs there). Once the app is exiting they answer at once: false or
  // nullopt.
  // True only when the first (confirming) button was pressed; closing the box answers false.
  virtual bool message(const MessageDialog& dialog) = 0;
  // The chosen path, or nullopt when cancelled.
  virtual std::optional<std::filesystem::path> save_file(const SaveDialog& dialog) = 0;
  virtual std::optional<std::filesystem::path> pick_folder() = 0;
  // Existing files to open (one unless `multiple`), or nullopt when cancelled.
  virtual std::optional<std::vector<std::filesystem::path>> open_files(bool multiple) = 0;
};

// ---- opener -------------------------------------------------------------------------------------

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens `url` with the system's default handler, or with the program `with` when given.
  // Never through a shell command line. Any thread.
  virtual vk::Result<void> open_url(const std::string& url, const std::optional<std::string>& with) = 0;
  // Shows the file manager with `path` selected. Any thread.
  virtual vk::Result<void> reveal_item_in_dir(const std::filesystem::path& path) = 0;
};

// ---- global shortcuts ---------------------------------------------------------------------------

struct Shortcut {
  enum Modifier : std::uint32_t { Shift = 1, Control = 2, Alt = 4, Super = 8 };
  std::uint32_t modifiers = 0;
  std::string key;  // canonical key name: lower-case letters and digits, "Escape", "F1", "Space", ...
  // Canonical text: modifiers in the order Control, Alt, Shift, Super, then the key, joined by "+".
  std::string to_string() const;
  bool operator==(const Shortcut&) const = default;
};

// Parses "Control+Shift+k", "Super+Escape", ...: modifiers (Control/Ctrl, Alt, Shift, Super) then one key.
// Case of modifier names is ignored. Portable; the backends' parse() use it.
vk::Result<Shortcut> parse_shortcut(const std::string& text);

enum class ShortcutState { Pressed, Released };
// Called on the main thread for each press and release; must not block.
using ShortcutHandler = std::function<void(const Shortcut&, ShortcutState)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  virtual vk::Result<Shortcut> parse(const std::string& text) const { return parse_shortcut(text); }
  // Any thread. Fails when the shortcut is taken (by this program or another one).
  virtual vk::Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) = 0;
  // Any thread. Fails when the shortcut is not registered.
  virtual vk::Result<void> unregister(const Shortcut& shortcut) = 0;
};

// ---- updater ------------------------------------------------------------------------------------
// The implementation comes with the updater; the shell only carries it.

// `chunk`: bytes received in this chunk; `total`: the announced length when the server gave one.
using DownloadChunk = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Update {
 public:
  virtual ~Update() = default;
  virtual const std::string& version() const = 0;  // canonical semantic version of the manifest
  virtual const std::optional<std::string>& notes() const = 0;
  // Downloads the whole update and checks its signature against the configured public key.
  // Cancelling the task (dropping it) abandons the transfer. `on_chunk` runs inside the task.
  virtual vk::runtime::Task<vk::Result<std::vector<std::uint8_t>>> download(DownloadChunk on_chunk) = 0;
  virtual vk::runtime::Task<vk::Result<void>> install(std::vector<std::uint8_t> bytes) = 0;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // An update newer than the running version, null for none (HTTP 204 or not newer), or an error text.
  virtual vk::runtime::Task<vk::Result<std::shared_ptr<Update>>> check() = 0;
};

struct UpdaterOptions {
  std::vector<std::string> endpoints;  // replaces the configured list
  std::chrono::milliseconds timeout{20000};
};

// Carries the plug-in's configured settings (public key, running version, platform target).
class UpdaterPlugin {
 public:
  virtual ~UpdaterPlugin() = default;
  // Any thread. Fails when an endpoint or the configuration is refused.
  virtual vk::Result<std::shared_ptr<Updater>> build(const UpdaterOptions& options) = 0;

  // A page's call of the plug-in's own commands ("check", "download", "install",
  // "download_and_install"); `page` names the calling document (PageLife::key), `args_json` the call's
  // JSON object. Updates handed to the page are held in the app's `resources` under ids no other object
  // shares, and only that page may name them. `answer(ok, text)` is called once, from any thread: ok with the JSON result, else the
  // error text. Main thread; must not block.
  using Answer = std::function<void(bool ok, std::string text)>;
  virtual void serve(std::shared_ptr<ResourceTable> resources, const std::string& page, const std::string& command,
                     const std::string& args_json, Answer answer) = 0;
  // The document `page` has gone (its frame reloaded, navigated or was removed, its view closed): what it
  // started ends and what it was handed is closed. Main thread; must not block.
  virtual void page_gone(const std::string& /*page*/) {}
};

// ---- tray and native menus ----------------------------------------------------------------------

struct MenuEntry {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  static MenuEntry item(std::string id, std::string text, bool enabled = true) {
    return {Kind::Item, std::move(id), std::move(text), enabled};
  }
  static MenuEntry separator() { return {Kind::Separator, {}, {}, true}; }
};

// Any thread (carried out on the main thread).
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual vk::Result<void> set_text(const std::string& text) = 0;
  virtual vk::Result<void> set_enabled(bool enabled) = 0;
};

class Menu {
 public:
  virtual ~Menu() = default;
  // The items (separators excluded), in order.
  virtual std::vector<std::shared_ptr<MenuItem>> items() const = 0;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;         // Click, DoubleClick
  ButtonState state = ButtonState::Up;  // Click
  PhysicalPoint position;               // the pointer, physical pixels
  std::string id;                       // the tray icon's id
};

struct TrayConfig {
  std::string id;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;  // what hosts that list items name it by; none: the app's name
  std::optional<RgbaImage> icon;
  std::shared_ptr<Menu> menu;  // optional native context menu
  bool menu_on_left_click = false;  // which clicks open `menu` (or the page's menu, set_menu)
  bool menu_on_right_click = true;
  // Main thread; must not block.
  std::function<void(const AppHandle&, const TrayIconEvent&)> on_icon_event;
  // Menu events of the application's native menus (by item id); main thread; must not block.
  std::function<void(const AppHandle&, const std::string& menu_id)> on_menu_event;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  virtual vk::Result<void> set_icon(const std::optional<RgbaImage>& icon) = 0;
  virtual vk::Result<void> set_tooltip(const std::optional<std::string>& tooltip) = 0;
  virtual vk::Result<void> set_title(const std::optional<std::string>& title) = 0;
  virtual vk::Result<void> set_visible(bool visible) = 0;
  // A page's menu (a Menu node; null: none) and the clicks that open it; `on_chosen` hears of the
  // item picked from it.
  virtual vk::Result<void> set_menu(std::shared_ptr<MenuNode> menu,
                                    std::function<void(const std::shared_ptr<MenuNode>&)> on_chosen) = 0;
  virtual vk::Result<void> set_menu_on_left_click(bool open) = 0;
  virtual vk::Result<void> set_menu_on_right_click(bool open) = 0;
  // Opens the menu at the pointer; nothing without one.
  virtual vk::Result<void> show_menu() = 0;
  // Whether a tray host on the desktop shows the icon now (none may run).
  virtual vk::Result<bool> shown_by_host() = 0;
};

}  // namespace webshell
