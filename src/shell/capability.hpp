#pragma once
// Which shell and plugin commands ("plugin:<plugin>|<command>") the interface pages may call, and
// from which windows. The application's own commands are not governed by this table: a call from
// one of our own pages goes straight to the dispatcher.
#include <cstddef>
#include <span>
#include <string_view>

#include "support/result.hpp"

namespace vl::shell {

inline constexpr std::string_view kPluginPrefix = "plugin:";

struct GrantedCommand {
  std::string_view key;  // "plugin:fs|read_file"
  int grants;            // how many capability entries reach the command
};

// The granted command keys in ascending byte order. Every grant holds for the windows
// "dictation-pill" and "main" and for local pages only.
std::span<const GrantedCommand> granted_commands();

bool is_plugin_command(std::string_view name);

// Succeeds when a grant of `name` matches the calling window's label and origin; otherwise
// "Command <name> not allowed by ACL".
Status check_plugin_command(std::string_view name, std::string_view window, bool local_page);

}  // namespace vl::shell
