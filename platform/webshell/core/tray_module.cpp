// The tray module: tray icons a page makes for itself, beside the program's own. The page gets a
// resource id back and names the icon by it; its image and menu are resource ids of the image and
// menu modules. Clicks on such an icon reach the page that made it as the event "tray-icon", and an
// item chosen from its menu is reported as one chosen from a context menu of that page's window.
// The program's own icons are not the page's: get_by_id and remove_by_id see only icons pages made.
#include "modules.hpp"

#include <webshell/menu.hpp>

#include <vk/thread_annotations.hpp>

#include <map>

namespace webshell {
namespace {

using nlohmann::json;

// Page-made icons by id: what get_by_id and remove_by_id look in.
struct PageTrays {
  vk::Mutex mu;
  std::map<std::string, std::uint32_t> rids TS_GUARDED_BY(mu);
  std::uint32_t next TS_GUARDED_BY(mu) = 1;  // for icons made without an id
};

PageTrays& page_trays(App& app) {
  if (auto t = app.try_state<PageTrays>()) return *t;
  app.manage(std::make_shared<PageTrays>());  // a racing first call keeps the other's
  return *app.state<PageTrays>();
}

// Closing the resource id, by remove_by_id or by the page itself, takes the icon away and frees its id.
struct PageTray : Resource {
  PageTray(App& a, std::string i, std::shared_ptr<TrayIcon> t)
      : app(a.weak_from_this()), id(std::move(i)), icon(std::move(t)) {}
  void closed(ResourceId rid) override {
    auto a = app.lock();
    if (!a) return;
    PageTrays& trays = page_trays(*a);
    {
      vk::MutexLock lock(trays.mu);
      auto it = trays.rids.find(id);
      if (it == trays.rids.end() || it->second != rid) return;
      trays.rids.erase(it);
    }
    a->remove_tray(id);
  }
  std::weak_ptr<App> app;
  std::string id;
  std::shared_ptr<TrayIcon> icon;
};

const char* kind_text(TrayIconEvent::Kind k) {
  switch (k) {
    case TrayIconEvent::Kind::Click: return "Click";
    case TrayIconEvent::Kind::DoubleClick: return "DoubleClick";
    case TrayIconEvent::Kind::Enter: return "Enter";
    case TrayIconEvent::Kind::Move: return "Move";
    case TrayIconEvent::Kind::Leave: return "Leave";
  }
  return "Click";
}

json event_json(const TrayIconEvent& e) {
  json out = {{"id", e.id}, {"type", kind_text(e.kind)}, {"position", {{"x", e.position.x}, {"y", e.position.y}}}};
  if (e.kind == TrayIconEvent::Kind::Click || e.kind == TrayIconEvent::Kind::DoubleClick) {
    out["button"] = e.button == TrayIconEvent::Button::Left ? "Left" : e.button == TrayIconEvent::Button::Right ? "Right" : "Middle";
  }
  if (e.kind == TrayIconEvent::Kind::Click) out["buttonState"] = e.state == TrayIconEvent::ButtonState::Up ? "Up" : "Down";
  return out;
}

// An image by its resource id; null for none.
vk::Result<std::optional<RgbaImage>> image_arg(const ModuleCall& mc, const CallArgs& args, std::string_view key) {
  VK_TRY_ASSIGN(const json* v, args.find(key, false));
  if (!v || v->is_null()) return std::optional<RgbaImage>();
  auto rid = read_u32(*v);
  if (!rid) return args.invalid(key, rid.error());
  VK_TRY_ASSIGN(auto image, mc.app.resources().get_as<ImageResource>(*rid, "an image", mc.call.page.get()));
  return std::optional<RgbaImage>(image->image);
}

// A menu by its resource id, given alone or as the pair [rid, kind]; null for none.
vk::Result<std::shared_ptr<MenuNode>> menu_arg(const ModuleCall& mc, const CallArgs& args, std::string_view key) {
  VK_TRY_ASSIGN(const json* v, args.find(key, false));
  if (!v || v->is_null()) return std::shared_ptr<MenuNode>();
  const json& rid_value = v->is_array() && !v->empty() ? v->front() : *v;
  auto rid = read_u32(rid_value);
  if (!rid) return args.invalid(key, rid.error());
  VK_TRY_ASSIGN(auto menu, mc.app.resources().get_as<MenuNode>(*rid, "a menu", mc.call.page.get()));
  if (menu->kind != MenuNode::Kind::Menu && menu->kind != MenuNode::Kind::Submenu)
    return vk::error("resource " + std::to_string(*rid) + " is not a menu");
  return menu;
}

// Items chosen from a page's tray menu count as chosen from a context menu of the page's window.
MenuChosen report_to(App& app, const std::string& window_label) {
  return [weak = std::weak_ptr<App>(app.shared_from_this()), window_label](const std::shared_ptr<MenuNode>& node) {
    if (auto a = weak.lock()) menu_item_chosen(*a, window_label, node);
  };
}

vk::Result<std::shared_ptr<TrayIcon>> tray_of(const ModuleCall& mc, ResourceId rid) {
  VK_TRY_ASSIGN(auto tray, mc.app.resources().get_as<PageTray>(rid, "a tray icon", mc.call.page.get()));
  return tray->icon;
}

vk::Result<json> make_tray(const ModuleCall& mc, CallArgs opts) {
  App& app = mc.app;
  TrayConfig config;
  VK_TRY_ASSIGN(std::optional<std::string> id, opts.optional_text("id"));
  VK_TRY_ASSIGN(config.tooltip, opts.optional_text("tooltip"));
  VK_TRY_ASSIGN(config.title, opts.optional_text("title"));
  VK_TRY_ASSIGN(config.icon, image_arg(mc, opts, "icon"));
  VK_TRY_ASSIGN(auto menu, menu_arg(mc, opts, "menu"));
  VK_TRY_ASSIGN(config.menu_on_left_click, opts.optional_flag("showMenuOnLeftClick", false));

  PageTrays& trays = page_trays(app);
  if (!id) {
    vk::MutexLock lock(trays.mu);
    id = "tray-" + std::to_string(trays.next++);
  }
  config.id = *id;
  // Clicks go to the page that made the icon, and only there.
  config.on_icon_event = [webview = mc.call.webview_label](const AppHandle& a, const TrayIconEvent& e) {
    (void)a->emit_to(webview, "tray-icon", event_json(e).dump());
  };
  VK_TRY_ASSIGN(auto icon, app.create_tray(std::move(config)));
  if (menu) (void)icon->set_menu(menu, report_to(app, mc.call.window_label));
  auto added = app.resources().add_for(std::make_shared<PageTray>(app, *id, std::move(icon)), mc.call.page.get());
  if (!added) {
    // The page went while the icon was made: it goes with it.
    app.remove_tray(*id);
    return vk::error(added.error());
  }
  const ResourceId rid = *added;
  vk::MutexLock lock(trays.mu);
  trays.rids[*id] = rid;
  return json{{"rid", rid}, {"id", *id}};
}

vk::Result<json> remove_tray(const ModuleCall& mc, std::string id) {
  App& app = mc.app;
  PageTrays& trays = page_trays(app);
  std::uint32_t rid = 0;
  {
    vk::MutexLock lock(trays.mu);
    auto it = trays.rids.find(id);
    if (it == trays.rids.end()) return vk::error("no tray icon with id " + id);
    rid = it->second;
  }
  // Another document's icon is not this one's to remove.
  if (!app.resources().close(rid, mc.call.page.get())) return vk::error("no tray icon with id " + id);
  return json(nullptr);
}

using Tray = std::shared_ptr<TrayIcon>;

// A command on a page's tray icon, the argument "rid".
template <class F>
ModuleCommand on_tray(std::string_view name, F body) {
  return on_held("tray", name, tray_of, std::move(body));
}

// A command that sets one flag of a page's tray icon.
ModuleCommand tray_flag(std::string_view name, std::string_view key, vk::Result<void> (TrayIcon::*set)(bool)) {
  return on_tray(name, [key, set](const ModuleCall& mc, const Tray& tray) -> vk::Result<json> {
    VK_TRY_ASSIGN(bool on, mc.args.flag(key));
    return null_or_error(((*tray).*set)(on));
  });
}

}  // namespace

void add_tray_commands(std::vector<ModuleCommand>& out) {
  out.push_back(command("tray", "new", {"options"}, make_tray));
  out.push_back(command("tray", "get_by_id", {"id"}, [](const ModuleCall& mc, std::string id) -> vk::Result<json> {
    PageTrays& trays = page_trays(mc.app);
    vk::MutexLock lock(trays.mu);
    auto it = trays.rids.find(id);
    if (it == trays.rids.end() || !mc.app.resources().get(it->second, mc.call.page.get())) return json(nullptr);
    return json(it->second);
  }));
  out.push_back(command("tray", "remove_by_id", {"id"}, remove_tray));
  // Template images and the system's named icons belong to macOS.
  add_not_supported_here(out, "tray", {"set_icon_as_template", "set_icon_templated", "set_native_icon"});
  // The template flag has no meaning here; the icon does.
  for (std::string_view name : {"set_icon", "set_icon_with_as_template"}) {
    out.push_back(on_tray(name, [](const ModuleCall& mc, const Tray& tray) -> vk::Result<json> {
      VK_TRY_ASSIGN(auto icon, image_arg(mc, mc.args, "icon"));
      return null_or_error(tray->set_icon(icon));
    }));
  }
  out.push_back(on_tray("set_menu", [](const ModuleCall& mc, const Tray& tray) -> vk::Result<json> {
    VK_TRY_ASSIGN(auto menu, menu_arg(mc, mc.args, "menu"));
    return null_or_error(tray->set_menu(menu, menu ? report_to(mc.app, mc.call.window_label) : MenuChosen()));
  }));
  out.push_back(on_tray("set_tooltip", [](const ModuleCall& mc, const Tray& tray) -> vk::Result<json> {
    VK_TRY_ASSIGN(auto tooltip, mc.args.optional_text("tooltip"));
    return null_or_error(tray->set_tooltip(tooltip));
  }));
  out.push_back(on_tray("set_title", [](const ModuleCall& mc, const Tray& tray) -> vk::Result<json> {
    VK_TRY_ASSIGN(auto title, mc.args.optional_text("title"));
    return null_or_error(tray->set_title(title));
  }));
  out.push_back(tray_flag("set_visible", "visible", &TrayIcon::set_visible));
  out.push_back(tray_flag("set_show_menu_on_left_click", "onLeft", &TrayIcon::set_menu_on_left_click));
  out.push_back(tray_flag("set_show_menu_on_right_click", "onRight", &TrayIcon::set_menu_on_right_click));
  out.push_back(
      on_tray("show_menu", [](const ModuleCall&, const Tray& tray) { return null_or_error(tray->show_menu()); }));
  // Icons reach the desktop as pixels, never through files, so there is no folder to set.
  out.push_back(on_tray("set_temp_dir_path", [](const ModuleCall& mc, const Tray&) -> vk::Result<json> {
    VK_TRY(mc.args.optional_text("path"));
    return json(nullptr);
  }));
}

}  // namespace webshell
