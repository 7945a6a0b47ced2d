/*
 * Builds a menu button and two keyboard shortcuts for a GTK window, and turns the outcome of an
 * update check into JSON notes. InstallAppMenu moves the callbacks into one heap object tied to
 * the window; menu items and shortcuts reach them there through raw pointers. It also stores the
 * menu on the window under a key, which is how AppMenuLabels finds it again. CheckFromMenu touches
 * no widget and reports only through `emit`.
 */
#include "desktop/menu.h"

#include <gtk/gtk.h>

namespace vostrel::desktop {

// The error is looked at first, so a failed check gives "error" even if the state still says
// "available".
updater::UpdateNote NoteFor(const std::optional<Error>& error, const updater::UpdateState& state) {
  if (error) return {.kind = "error", .message = error->Text()};
  if (state.status == "available" || state.status == "installing") return {.kind = "found"};
  return {.kind = "current", .version = state.current};
}

void CheckFromMenu(updater::UpdateService& updates,
                   const std::function<void(const std::string& note_json)>& emit) {
  // Sent before Check is called, so the front end hears of the check while it is still running.
  emit(updater::NoteJson({.kind = "checking"}));
  updater::StateReply r = updates.Check();
  emit(updater::NoteJson(NoteFor(r.error, r.state)));
}

namespace {

// Shared by InstallAppMenu, which stores the menu, and AppMenuLabels, which looks it up.
constexpr const char* kMenuKey = "vostrel-app-menu";

struct Actions {
  MenuConfig config;
};

void Run(GtkMenuItem*, gpointer fn) { (*static_cast<std::function<void()>*>(fn))(); }

// `fn` is kept as a pointer, so it must outlive the item. With an empty function the entry is
// still shown but a click does nothing.
GtkWidget* Item(const char* label, std::function<void()>* fn) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  if (fn && *fn) g_signal_connect(item, "activate", G_CALLBACK(Run), fn);
  return item;
}

// Serves both shortcuts: `q` picks quit and every other key picks close, so a third shortcut needs
// its own case here. TRUE marks the key as handled even when the callback is empty.
gboolean OnKey(GtkAccelGroup*, GObject*, guint key, GdkModifierType, gpointer data) {
  auto* actions = static_cast<Actions*>(data);
  auto& fn = key == GDK_KEY_q ? actions->config.quit : actions->config.close;
  if (fn) fn();
  return TRUE;
}

}  // namespace

void InstallAppMenu(void* gtk_window, MenuConfig config) {
  GtkWindow* window = GTK_WINDOW(gtk_window);
  // Lives as long as the window.
  auto* actions = new Actions{std::move(config)};
  g_object_set_data_full(
      G_OBJECT(window), "vostrel-app-menu-actions", actions,
      +[](gpointer p) { delete static_cast<Actions*>(p); });

  GtkWidget* menu = gtk_menu_new();
  if (actions->config.updates) {
    GtkWidget* help = gtk_menu_item_new_with_label("Help");
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(sub), Item("Check for Updates…", &actions->config.check));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(help), sub);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), help);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), Item("Quit", &actions->config.quit));
  // The popup is not a child of the header bar, so showing the bar further down would not show
  // these entries.
  gtk_widget_show_all(menu);

  GtkWidget* button = gtk_menu_button_new();
  gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), menu);
  gtk_button_set_image(GTK_BUTTON(button),
                       gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
  gtk_widget_set_tooltip_text(button, "Menu");
  g_object_set_data(G_OBJECT(window), kMenuKey, menu);

  GtkWidget* bar = gtk_window_get_titlebar(window);
  // A title bar of another kind cannot take the button through the header bar calls, so it is
  // replaced as well.
  if (bar == nullptr || !GTK_IS_HEADER_BAR(bar)) {
    bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    const char* title = gtk_window_get_title(window);
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), title ? title : "");
    gtk_window_set_titlebar(window, bar);
  }
  gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
  gtk_widget_show_all(bar);

  GtkAccelGroup* keys = gtk_accel_group_new();
  // The closures get no destroy function for `actions`, because the window's data already owns it
  // and a second delete would follow.
  gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(OnKey), actions, nullptr));
  gtk_accel_group_connect(keys, GDK_KEY_w, GDK_CONTROL_MASK, GtkAccelFlags(0),
                          g_cclosure_new(G_CALLBACK(OnKey), actions, nullptr));
  gtk_window_add_accel_group(window, keys);
  // The window holds its own reference to the group by now; this drops the one from creation.
  g_object_unref(keys);
}

// Depth first, each entry before those of its submenu: with updates on, the result is "Help",
// "Help → Check for Updates…", "Quit".
std::vector<std::string> AppMenuLabels(void* gtk_window) {
  std::vector<std::string> out;
  auto* menu = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(gtk_window), kMenuKey));
  if (menu == nullptr) return out;
  // A std::function rather than a plain lambda, so that the body can call itself for submenus.
  std::function<void(GtkWidget*, const std::string&)> walk = [&](GtkWidget* m,
                                                                 const std::string& prefix) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(m));
    for (GList* c = children; c != nullptr; c = c->next) {
      GtkWidget* item = GTK_WIDGET(c->data);
      // Separators are menu items too, but have no label to report.
      if (GTK_IS_SEPARATOR_MENU_ITEM(item)) continue;
      std::string label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
      out.push_back(prefix + label);
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
        walk(sub, prefix + label + " → ");
      }
    }
    // The list is the caller's to free; the widgets in it still belong to the menu.
    g_list_free(children);
  };
  walk(menu, "");
  return out;
}

}  // namespace vostrel::desktop
