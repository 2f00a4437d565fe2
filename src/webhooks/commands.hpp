#pragma once
// The interface's webhook commands: webhook_list, webhook_save, webhook_delete, webhook_test,
// webhook_availability and webhook_dispatch_meeting. The test and the dispatch block on the
// network: bind them as model commands so that they never hold a thread that answers commands.
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "command/command.hpp"
#include "webhooks/service.hpp"

namespace vl::webhooks {

std::vector<std::pair<std::string_view, CommandFn>> webhook_commands(std::shared_ptr<WebhookService> service);

}  // namespace vl::webhooks
