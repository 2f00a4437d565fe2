/*
 * Routes a plugin command to the handler registered for it. A name is split into plugin and
 * command, and that pair is the key add() stores under, so answers() and call() agree on what
 * exists. The map has no lock, so registration must be over before other threads look handlers up.
 */
#include "shell/plugin_host.hpp"

#include <nlohmann/json.hpp>

#include "shell/capability.hpp"

namespace vl::shell {

std::optional<std::pair<std::string, std::string>> split_plugin_command(std::string_view name) {
  if (!is_plugin_command(name)) return std::nullopt;
  name.remove_prefix(kPluginPrefix.size());
  const auto bar = name.find('|');
  // Both halves must hold text: "store|get" has its bar at 5 and passes, "|get" and "store|" do
  // not.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return std::make_pair(std::string(name.substr(0, bar)), std::string(name.substr(bar + 1)));
}

void PluginHost::add(std::string plugin, std::string command, PluginHandler handler) {
  // Registering the same pair again replaces the earlier handler.
  handlers_[{std::move(plugin), std::move(command)}] = std::move(handler);
}

bool PluginHost::answers(std::string_view name) const {
  auto parts = split_plugin_command(name);
  return parts && handlers_.count(*parts) > 0;
}

std::optional<Result<nlohmann::json>> PluginHost::call(std::string_view name, const nlohmann::json& args,
                                                       std::string_view window) const {
  auto parts = split_plugin_command(name);
  if (!parts) return std::nullopt;
  auto it = handlers_.find(*parts);
  if (it == handlers_.end()) return std::nullopt;
  return it->second(PluginCall{parts->first, parts->second, args, std::string(window)});
}

}  // namespace vl::shell
