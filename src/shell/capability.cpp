/*
 * Holds the fixed table of plugin commands the pages may call and answers whether one call is
 * covered by it. The table is sorted, checked when compiling, and searched by halves; the calling
 * window and the page's origin are then tested against one rule shared by the whole table. Nothing
 * changes at run time, so concurrent calls need no lock.
 */
#include "shell/capability.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace vl::shell {
namespace {

// Expanded once from the interface capability: its permission entries reach these commands, each
// grant for the windows "dictation-pill" and "main" and for local pages. Only the plugins the
// pages call are granted: no file-system, menu, tray or image command (the pages use none, and a
// page that could write files or rebuild the tray would hold more than it needs).
constexpr std::array<GrantedCommand, 94> kGranted = {{
    {"plugin:app|bundle_type", 1},
    {"plugin:app|identifier", 1},
    {"plugin:app|name", 1},
    {"plugin:app|register_listener", 1},
    {"plugin:app|remove_listener", 1},
    {"plugin:app|shell_version", 1},
    {"plugin:app|supports_multiple_windows", 1},
    {"plugin:app|version", 1},
    {"plugin:autostart|disable", 2},
    {"plugin:autostart|enable", 2},
    {"plugin:autostart|is_enabled", 2},
    {"plugin:dialog|ask", 1},
    {"plugin:dialog|confirm", 1},
    {"plugin:dialog|message", 1},
    {"plugin:dialog|open", 1},
    {"plugin:dialog|save", 2},
    {"plugin:event|emit", 1},
    {"plugin:event|emit_to", 1},
    {"plugin:event|listen", 1},
    {"plugin:event|unlisten", 1},
    {"plugin:notification|batch", 1},
    {"plugin:notification|cancel", 1},
    {"plugin:notification|check_permissions", 1},
    {"plugin:notification|create_channel", 1},
    {"plugin:notification|delete_channel", 1},
    {"plugin:notification|get_active", 1},
    {"plugin:notification|get_pending", 1},
    {"plugin:notification|is_permission_granted", 2},
    {"plugin:notification|list_channels", 1},
    {"plugin:notification|notify", 1},
    {"plugin:notification|permission_state", 1},
    {"plugin:notification|register_action_types", 1},
    {"plugin:notification|register_listener", 1},
    {"plugin:notification|remove_active", 1},
    {"plugin:notification|request_permission", 1},
    {"plugin:notification|show", 1},
    {"plugin:path|basename", 1},
    {"plugin:path|dirname", 1},
    {"plugin:path|extname", 1},
    {"plugin:path|is_absolute", 1},
    {"plugin:path|join", 1},
    {"plugin:path|normalize", 1},
    {"plugin:path|resolve", 1},
    {"plugin:path|resolve_directory", 1},
    {"plugin:process|exit", 1},
    {"plugin:process|restart", 1},
    {"plugin:resources|close", 1},
    {"plugin:store|clear", 1},
    {"plugin:store|delete", 1},
    {"plugin:store|entries", 1},
    {"plugin:store|get", 1},
    {"plugin:store|get_store", 1},
    {"plugin:store|has", 1},
    {"plugin:store|keys", 1},
    {"plugin:store|length", 1},
    {"plugin:store|load", 1},
    {"plugin:store|reload", 1},
    {"plugin:store|reset", 1},
    {"plugin:store|save", 1},
    {"plugin:store|set", 1},
    {"plugin:store|values", 1},
    {"plugin:updater|check", 1},
    {"plugin:updater|download", 1},
    {"plugin:updater|download_and_install", 1},
    {"plugin:updater|install", 1},
    {"plugin:window|activity_name", 1},
    {"plugin:window|available_monitors", 1},
    {"plugin:window|current_monitor", 1},
    {"plugin:window|cursor_position", 1},
    {"plugin:window|get_all_windows", 1},
    {"plugin:window|inner_position", 1},
    {"plugin:window|inner_size", 1},
    {"plugin:window|internal_toggle_maximize", 1},
    {"plugin:window|is_always_on_top", 1},
    {"plugin:window|is_closable", 1},
    {"plugin:window|is_decorated", 1},
    {"plugin:window|is_enabled", 1},
    {"plugin:window|is_focused", 1},
    {"plugin:window|is_fullscreen", 1},
    {"plugin:window|is_maximizable", 1},
    {"plugin:window|is_maximized", 1},
    {"plugin:window|is_minimizable", 1},
    {"plugin:window|is_minimized", 1},
    {"plugin:window|is_resizable", 1},
    {"plugin:window|is_visible", 1},
    {"plugin:window|monitor_from_point", 1},
    {"plugin:window|outer_position", 1},
    {"plugin:window|outer_size", 1},
    {"plugin:window|primary_monitor", 1},
    {"plugin:window|scale_factor", 1},
    {"plugin:window|scene_identifier", 1},
    {"plugin:window|set_title", 1},
    {"plugin:window|theme", 1},
    {"plugin:window|title", 1},
}};

// Applies to the whole table: a label added here gains every command in it. The search over it is
// linear, so its order does not matter.
constexpr std::array<std::string_view, 2> kGrantedWindows = {"dictation-pill", "main"};

// The binary search in check_plugin_command needs this order, and an entry put in the wrong place
// stops the build instead of being missed at run time. '|' and '_' sort by byte value, and a
// shorter key comes before one it begins, as "plugin:store|get" before "plugin:store|get_store".
// An array size larger than the list fails here as well, since the leftover entries have empty
// keys, which sort first. Equal neighbours pass.
static_assert(std::is_sorted(kGranted.begin(), kGranted.end(),
                             [](const GrantedCommand& a, const GrantedCommand& b) { return a.key < b.key; }));

}  // namespace

// The span views static storage, so it stays valid for as long as the program runs.
std::span<const GrantedCommand> granted_commands() { return kGranted; }

// Looks at the prefix alone, so "plugin:" or an unknown plugin also gives true; whether the
// command is granted is left to check_plugin_command. A name shorter than the prefix gives false,
// since substr clamps.
bool is_plugin_command(std::string_view name) { return name.substr(0, kPluginPrefix.size()) == kPluginPrefix; }

Status check_plugin_command(std::string_view name, std::string_view window, bool local_page) {
  // Finds the first key not less than `name`, which need not be equal: "plugin:fs|read_file" lands
  // on "plugin:notification|batch", and a name past the last key gives end().
  auto it = std::lower_bound(kGranted.begin(), kGranted.end(), name,
                             [](const GrantedCommand& g, std::string_view n) { return g.key < n; });
  // The end test must come before the iterator is read, and the equality test turns a near landing
  // into a refusal. The entry's `grants` count plays no part: a listed key is enough.
  bool granted = it != kGranted.end() && it->key == name && local_page &&
                 std::find(kGrantedWindows.begin(), kGrantedWindows.end(), window) != kGrantedWindows.end();
  // An unknown command, a window without grants and a foreign page get the same text, so the
  // answer does not tell which condition failed.
  if (!granted) return fail("Command " + std::string(name) + " not allowed by ACL");
  return ok();
}

}  // namespace vl::shell
