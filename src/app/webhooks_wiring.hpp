#pragma once
// Webhooks in the assembly: the endpoint store over the program's store files and key store, the
// service, its six commands, and the dispatch of a meeting whose summary has been stored.
#include <vector>

#include "app/assembly.hpp"

namespace vl::app {

// After the summary service and the model executor. Fails only on a binding mistake.
Status wire_webhooks(Assembly& assembly, shell::App& app);

void add_webhook_connections(const Assembly& assembly, std::vector<Assembly::Connection>& out);

}  // namespace vl::app
