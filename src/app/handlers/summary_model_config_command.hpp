#pragma once
// The summary model the settings chose, as the pages read it before they ask for a summary, action
// items, an e-mail or an answer.
#include "command/command.hpp"

namespace vl::summary {

// No arguments (an `authToken` is accepted and unused). Answers {"provider", "model",
// "whisperModel", "apiKey", "ollamaEndpoint"} from row '1' of `settings`, the key being the stored
// provider's own (null when it has none), or null when the table has no row. Fails with the
// database's text, and with "Invalid provider: <name>" while an unknown provider is stored.
CommandResult api_get_model_config(CommandContext& context);

}  // namespace vl::summary
