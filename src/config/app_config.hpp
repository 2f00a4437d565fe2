#pragma once
// The application's compiled-in identity, main window, security policy, packaging and updater
// settings. Constants in read-only data: nothing here is read from a file or changes at run time,
// and every accessor is safe from any thread.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vl::config {

inline constexpr std::string_view kProductName = "vantiro log";
inline constexpr std::string_view kVersion = "0.23.1";
inline constexpr std::string_view kIdentifier = "com.vantiro.app";
// The program's name on the desktop: the program name and class of its windows, its icon's name
// and the name of its desktop entry, which docks match to its windows and to the unread count.
inline constexpr std::string_view kDesktopName = "vantiro-log";
inline constexpr std::string_view kDesktopFileId = "vantiro-log.desktop";

struct SemanticVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

struct PackageDetails {
  std::string_view name;
  std::string_view version_text;
  SemanticVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// A window the configuration defines; windows made at run time (the dictation overlay) are not here.
struct WindowDefinition {
  std::string_view label;
  std::string_view page;  // served from the stored assets
  std::string_view title;
  double width = 0;  // inner size, logical pixels
  double height = 0;
  bool centered = false;
  bool create_at_start = true;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool drop_files_reported = true;
  bool https_scheme = false;  // pages use the shell's http origin
  bool developer_tools = false;  // the web inspector: development builds only
};

// One directive of the content-security policy: its name and its sources joined by single blanks.
struct CspDirective {
  std::string_view name;
  std::string_view sources;
};

struct SecuritySettings {
  std::span<const CspDirective> content_security_policy;  // no "script-src": built per page
  bool freeze_prototype = false;
  bool shell_may_add_nonces_and_hashes = true;  // for every directive
  // Empty: no page may load files through an asset protocol (the data folder holds the database
  // and the credentials); recordings reach the pages through the bridge's checked media route.
  std::string_view asset_protocol_scope;
  bool isolation_frame = false;                 // commands go straight to the back end
};

struct UpdaterSettings {
  std::span<const std::string_view> endpoints;
  std::string_view pubkey;  // Base64 of a minisign public-key file
};

struct ApplicationConfiguration {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::span<const WindowDefinition> windows;
  SecuritySettings security;
  bool global_interface_object = false;
  std::string_view dev_url;        // development builds only
  std::string_view frontend_dist;  // relative to the configuration's folder
  std::span<const std::string_view> bundle_icons;
  std::span<const std::string_view> external_programs;
  UpdaterSettings updater;
};

const ApplicationConfiguration& app_configuration();
const PackageDetails& package_details();

// The defined window with this label, or null.
const WindowDefinition* find_window(std::string_view label);

// The default window icon (also the tray's): 32 x 32 pixels, 8-bit RGBA rows, all opaque.
inline constexpr int kIconSide = 32;
std::span<const std::uint8_t, kIconSide * kIconSide * 4> default_window_icon();

}  // namespace vl::config
