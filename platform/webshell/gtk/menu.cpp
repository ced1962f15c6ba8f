// Native menus made from entries, and menus built from a page's menu tree.
#include "gtk_app.hpp"
#include "keysyms.hpp"

#include <webshell/guarded.hpp>

namespace webshell::gtk {
namespace {

// Its setters run on the main thread. ref_sink takes the floating reference, so the item stays
// alive for as long as this object holds it.
class GMenuItem : public MenuItem {
 public:
  GMenuItem(GtkApp& app, std::string id, GtkWidget* item) : app_(app), id_(std::move(id)), item_(item) {
    g_object_ref_sink(item_);
  }
  const std::string& id() const override { return id_; }
  vk::Result<void> set_text(const std::string& text) override {
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      gtk_menu_item_set_label(GTK_MENU_ITEM(item_), text.c_str());
      return {};
    });
  }
  vk::Result<void> set_enabled(bool enabled) override {
    return app_.call_main<vk::Result<void>>([&]() -> vk::Result<void> {
      gtk_widget_set_sensitive(item_, enabled);
      return {};
    });
  }

 private:
  GtkApp& app_;
  std::string id_;
  GtkWidget* item_;  // kept for the app's life, like the menu
};

// items() returns a copy of the shared pointers, so callers cannot change the list.
class GMenu : public Menu {
 public:
  GMenu(GtkWidget* menu, std::vector<std::shared_ptr<MenuItem>> items) : menu_(menu), items_(std::move(items)) {
    g_object_ref_sink(menu_);
  }
  std::vector<std::shared_ptr<MenuItem>> items() const override { return items_; }
  GtkWidget* widget() const { return menu_; }

 private:
  GtkWidget* menu_;
  std::vector<std::shared_ptr<MenuItem>> items_;
};

// One per activatable item. It keeps the node alive while the signal is connected and is deleted
// by the destroy notify.
struct Chosen {
  std::shared_ptr<MenuNode> node;
  MenuChosen on_chosen;
};

// Makes one menu item. Separators are detected first; submenus recurse and return before any
// activate handler is connected. Only leaf items report choices.
GtkWidget* node_widget(const std::shared_ptr<MenuNode>& n, const MenuChosen& on_chosen) {
  if (n->kind == MenuNode::Kind::Predefined && n->predefined == PredefinedItem::Separator)
    return gtk_separator_menu_item_new();
  GtkWidget* item = n->kind == MenuNode::Kind::Check ? gtk_check_menu_item_new_with_label(n->text.c_str())
                                                     : gtk_menu_item_new_with_label(n->text.c_str());
  // Before "activate" is connected: setting the state of a check item activates it.
  if (n->kind == MenuNode::Kind::Check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), n->checked);
  gtk_widget_set_sensitive(item, n->enabled);
  // The accelerator is only shown on the label. No accelerator group is attached, so pressing the
  // keys does not activate the item.
  if (n->accelerator) {
    GdkModifierType mods = GdkModifierType(0);
    const std::uint32_t m = n->accelerator->modifiers;
    // Each flag maps to one GDK mask, with Alt as MOD1. For example, Control|Shift gives
    // GDK_CONTROL_MASK|GDK_SHIFT_MASK.
    if (m & Shortcut::Control) mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    if (m & Shortcut::Shift) mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    if (m & Shortcut::Alt) mods = GdkModifierType(mods | GDK_MOD1_MASK);
    if (m & Shortcut::Super) mods = GdkModifierType(mods | GDK_SUPER_MASK);
    // X key symbols are GDK key values.
    if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(item)); label && GTK_IS_ACCEL_LABEL(label))
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), static_cast<guint>(keysym_for(n->accelerator->key)), mods);
  }
  if (n->kind == MenuNode::Kind::Submenu) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu_widget(*n, on_chosen));
    return item;
  }
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* c = static_cast<Chosen*>(data);
        // An empty callback ignores the choice; exceptions from it are caught by guarded.
        if (c->on_chosen) guarded("menu choice", [&] { c->on_chosen(c->node); });
      }),
      new Chosen{n, on_chosen}, [](gpointer data, GClosure*) { delete static_cast<Chosen*>(data); }, GConnectFlags(0));
  return item;
}

}  // namespace

// Each item is shown on its own. The menu itself comes back floating and hidden, for the caller to
// attach or pop up.
GtkWidget* build_menu_widget(const MenuNode& menu, const MenuChosen& on_chosen) {
  GtkWidget* widget = gtk_menu_new();
  for (const auto& n : menu.items) {
    GtkWidget* item = node_widget(n, on_chosen);
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), item);
    gtk_widget_show(item);
  }
  return widget;
}

GtkWidget* shown_menu_widget(const MenuNode& menu, const MenuChosen& on_chosen) {
  GtkWidget* popup = build_menu_widget(menu, on_chosen);
  // The sink makes the popup owned here until the idle callback below destroys it and drops that
  // reference.
  g_object_ref_sink(popup);
  // Dropped once closed; an item's "activate" follows "deactivate", so not before the loop is idle.
  g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     g_idle_add(+[](gpointer w) -> gboolean {
                       gtk_widget_destroy(GTK_WIDGET(w));
                       g_object_unref(w);
                       return G_SOURCE_REMOVE;
                     }, shell);
                   }),
                   nullptr);
  return popup;
}

GdkEvent* menu_trigger(GdkWindow* window) {
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  trigger->button.window = GDK_WINDOW(g_object_ref(window));
  // GTK's current event time, which is GDK_CURRENT_TIME when no event is being handled.
  trigger->button.time = gtk_get_current_event_time();
  // Button 3 is the secondary (right) button. The window reference is owned by the event and
  // released when the caller frees it.
  trigger->button.button = 3;
  gdk_event_set_device(trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window))));
  return trigger;
}

using MenuTarget = std::pair<GtkApp*, std::string>;

// Null for any menu not built by make_menu.
GtkWidget* native_menu_widget(const Menu* menu) {
  const auto* m = dynamic_cast<const GMenu*>(menu);
  return m ? m->widget() : nullptr;
}

// Builds a flat menu. Separators are added but get no MenuItem, so items() lists only the labelled
// entries. Choosing an entry sends its id to dispatch_menu_event.
vk::Result<std::shared_ptr<Menu>> make_menu(GtkApp& app, const std::vector<MenuEntry>& entries) {
  return app.call_main<vk::Result<std::shared_ptr<Menu>>>([&]() -> vk::Result<std::shared_ptr<Menu>> {
    GtkWidget* menu = gtk_menu_new();
    std::vector<std::shared_ptr<MenuItem>> items;
    for (const auto& e : entries) {
      if (e.kind == MenuEntry::Kind::Separator) {
        GtkWidget* sep = gtk_separator_menu_item_new();
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), sep);
        gtk_widget_show(sep);
        continue;
      }
      GtkWidget* item = gtk_menu_item_new_with_label(e.text.c_str());
      gtk_widget_set_sensitive(item, e.enabled);
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* p = static_cast<MenuTarget*>(data);
            p->first->dispatch_menu_event(p->second);
          }),
          new MenuTarget(&app, e.id),
          [](gpointer data, GClosure*) { delete static_cast<MenuTarget*>(data); },
          GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      gtk_widget_show(item);
      items.push_back(std::make_shared<GMenuItem>(app, e.id, item));
    }
    return std::shared_ptr<Menu>(std::make_shared<GMenu>(menu, std::move(items)));
  });
}

}  // namespace webshell::gtk
