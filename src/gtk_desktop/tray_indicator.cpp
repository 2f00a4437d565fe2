// The tray icon as an Ayatana application indicator: a StatusNotifierItem on the session bus
// whose menu is exported over dbusmenu. Without a StatusNotifierWatcher the library falls back to
// an invisible status icon, so creating one never fails for want of a panel.
#include "gtk_desktop/tray_indicator.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libayatana-appindicator/app-indicator.h>

#include <system_error>

namespace vl::shell {
namespace {

constexpr const char* kIdKey = "vl-menu-id";

class Indicator : public TrayIcon {
 public:
  Indicator(AppIndicator* indicator, MenuClickHandler on_click)
      : indicator_(indicator), on_click_(std::move(on_click)) {}
  ~Indicator() override { g_object_unref(indicator_); }

  Status set_menu(const MenuModel& model) override {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuEntry& entry : model) {
      GtkWidget* item = nullptr;
      if (entry.kind == MenuEntry::Kind::separator) {
        item = gtk_separator_menu_item_new();
      } else {
        item = gtk_menu_item_new_with_label(displayed_label(entry.label).c_str());
        gtk_widget_set_sensitive(item, entry.enabled);
        if (entry.enabled && !entry.id.empty()) {
          g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(entry.id.c_str()), g_free);
          g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    // The indicator takes the floating reference and drops the menu it had.
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    return ok();
  }

  // Indicators have no tooltip of their own: panels show the title in its place.
  Status set_tooltip(std::string_view text) override {
    app_indicator_set_title(indicator_, std::string(text).c_str());
    return ok();
  }

  Status set_title(std::string_view text) override {
    if (!text.empty()) app_indicator_set_title(indicator_, std::string(text).c_str());
    return ok();
  }

  Status set_visible(bool visible) override {
    app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return ok();
  }

 private:
  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* indicator = static_cast<Indicator*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    if (id && indicator->on_click_) indicator->on_click_(id);
  }

  AppIndicator* indicator_;
  MenuClickHandler on_click_;
};

void add_to_icon_search_path(const std::filesystem::path& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(paths[i], folder.c_str()) == 0;
  g_strfreev(paths);
  if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

}  // namespace

Result<std::shared_ptr<TrayIcon>> create_indicator(const TrayIconOptions& options, MenuClickHandler on_click) {
  if (options.side <= 0 || options.rgba.size() != static_cast<std::size_t>(options.side) * options.side * 4)
    return fail("The tray icon's image has the wrong size");
  std::error_code ec;
  std::filesystem::create_directories(options.icon_folder, ec);
  if (ec) return fail("Cannot create the tray icon's folder: " + ec.message());
  const std::filesystem::path file = options.icon_folder / (options.id + ".png");
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(options.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, options.side,
                                               options.side, options.side * 4, nullptr, nullptr);
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("Cannot write the tray icon's image: " + why);
  }
  // Without a panel the indicator looks for its folder in the icon theme's search path and reads
  // past the end of that list when the folder is missing; placed there first, the search stops at it.
  add_to_icon_search_path(options.icon_folder);
  AppIndicator* indicator = app_indicator_new_with_path(options.id.c_str(), options.id.c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        options.icon_folder.c_str());
  if (!indicator) return fail("Cannot create the tray icon");
  auto icon = std::make_shared<Indicator>(indicator, std::move(on_click));
  app_indicator_set_title(indicator, options.tooltip.c_str());
  return std::shared_ptr<TrayIcon>(std::move(icon));
}

}  // namespace vl::shell
