#pragma once
// The commands of the local back end: the profile's read, save and update, and the two
// reachability checks, bound to the client the assembly built.
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "command/command.hpp"

namespace vl::local_backend {

class LocalBackendClient;

// The five commands by name, for the dispatcher's table; each holds `client`.
std::vector<std::pair<std::string_view, CommandFn>> local_backend_commands(
    std::shared_ptr<const LocalBackendClient> client);

}  // namespace vl::local_backend
