#pragma once
// The answers to the shell and plugin commands the pages call ("plugin:<plugin>|<command>"), once
// the capability has granted them. A granted command that no plugin registered answers "Command
// <name> not found", as before. Handlers run on bridge threads and may block.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.hpp"

namespace vl::shell {

struct PluginCall {
  std::string plugin;   // "store"
  std::string command;  // "get"
  const nlohmann::json& args;
  std::string window;  // the calling window's label
};

using PluginHandler = std::function<Result<nlohmann::json>(const PluginCall&)>;

class PluginHost {
 public:
  void add(std::string plugin, std::string command, PluginHandler handler);
  // The handler's answer, or nothing when no plugin answers `name` ("plugin:store|get").
  std::optional<Result<nlohmann::json>> call(std::string_view name, const nlohmann::json& args,
                                             std::string_view window) const;
  bool answers(std::string_view name) const;

 private:
  std::map<std::pair<std::string, std::string>, PluginHandler, std::less<>> handlers_;
};

// "plugin:store|get" -> {"store", "get"}; nothing when the name is not of that form.
std::optional<std::pair<std::string, std::string>> split_plugin_command(std::string_view name);

}  // namespace vl::shell
