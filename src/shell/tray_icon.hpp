#pragma once
// A tray icon as the back end sees it, and the menu it shows as plain data. The toolkit module
// renders both (libayatana-appindicator3); every call on a TrayIcon is made on the main thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vl::shell {

struct MenuEntry {
  enum class Kind { item, separator };
  Kind kind = Kind::item;
  // Empty for a disabled item: clicks on it never reach the application.
  std::string id;
  // The caption as the menu model writes it: a literal "&" is doubled ("&&").
  std::string label;
  bool enabled = false;

  bool operator==(const MenuEntry&) const = default;
};
using MenuModel = std::vector<MenuEntry>;

// The caption a person reads: "&&" becomes "&".
std::string displayed_label(std::string_view label);

struct TrayIconOptions {
  std::string id;  // also the indicator's name on the bus
  std::string tooltip;
  // Square RGBA rows, 8 bits a channel.
  std::span<const std::uint8_t> rgba;
  int side = 0;
  // Where the icon's image file is written for the indicator to load.
  std::filesystem::path icon_folder;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Replaces the whole menu; items are never edited in place.
  virtual Status set_menu(const MenuModel& menu) = 0;
  virtual Status set_tooltip(std::string_view text) = 0;
  // An empty text clears the title.
  virtual Status set_title(std::string_view text) = 0;
  virtual Status set_visible(bool visible) = 0;
};

// Called on the main thread with the id of the clicked item.
using MenuClickHandler = std::function<void(const std::string& id)>;

}  // namespace vl::shell
