/*
 * Lists the models of four AI providers for the interface and, for Ollama, also looks up a context
 * size and pulls or deletes a model. The Ollama handlers take an optional endpoint; the OpenAI,
 * Groq and Anthropic ones take an optional API key and share one listing function,
 * list_hosted_models. Handlers that use a cache take it from the app's state and fall back to a
 * temporary one, so an unregistered cache does not make them fail. The table at the end joins the
 * handlers from their separate namespaces.
 */
#include "app/handlers/provider_commands.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "anthropic/anthropic.hpp"
#include "groq/groq.hpp"
#include "ollama/metadata.hpp"
#include "ollama/ollama.hpp"
#include "ollama/ollama_pull.hpp"
#include "openai/openai.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"

namespace vl::ollama {
namespace {

constexpr const char* kTarget = "app_lib::ollama::metadata";

// Uses no cache: the list is asked for on each call. An endpoint that is not given is passed on as
// an empty optional, which leaves the choice of server to list_ollama_models.
CommandResult get_ollama_models(CommandContext& context) {
  auto endpoint = context.optional_arg<std::string>("endpoint");
  if (!endpoint) return endpoint.error();
  auto models = list_ollama_models(*endpoint);
  if (!models) return models.error();
  // An ordered array keeps the fields of each model in the order written here, where plain
  // nlohmann::json would sort them by name.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : *models)
    out.push_back({{"name", m.name}, {"id", m.id}, {"size", m.size}, {"modified", m.modified}});
  return out;
}

// A failed lookup answers its error: a figure guessed for a server that did not answer as Ollama
// would describe some other server's model.
CommandResult get_ollama_model_context(CommandContext& context) {
  auto model = context.arg<std::string>("modelName");
  if (!model) return model.error();
  auto endpoint = context.optional_arg<std::string>("endpoint");
  if (!endpoint) return endpoint.error();
  log::info(kTarget, "Fetching context size for model: {}", *model);
  auto caches = context.app().try_state<OllamaMetadataCaches>();
  // Stands in when no caches are registered. It lives only for this call, so nothing found is
  // remembered for the next one.
  OllamaMetadataCache uncached;
  auto found = fetch_ollama_model_context(caches ? caches->command : uncached, *model, *endpoint);
  if (!found) {
    log::warn(kTarget, "Failed to fetch context for {}: {}", *model, found.error_text());
    return found.error();
  }
  log::info(kTarget, "Model {} context size: {} tokens", *model, found->context_size);
  return nlohmann::ordered_json(found->context_size);
}

// Reaches the registered OllamaPulls.
CommandResult pull_ollama_model(CommandContext& context) {
  auto model = context.arg<std::string>("modelName");
  if (!model) return model.error();
  auto endpoint = context.optional_arg<std::string>("endpoint");
  if (!endpoint) return endpoint.error();
  auto pulls = context.state<OllamaPulls>("pulls");
  if (!pulls) return pulls.error();
  shell::App& app = context.app();
  // Forwards the pull's events to the interface under the names and payloads they come with. The
  // callback holds app by reference, so it must not be called once the App is gone.
  auto pulled = (*pulls)->pull(*model, *endpoint, [&app](std::string_view event, const nlohmann::json& payload) {
    app.emit(event, payload);
  });
  if (!pulled) return pulled.error();
  return nlohmann::ordered_json(nullptr);
}

CommandResult delete_ollama_model(CommandContext& context) {
  auto model = context.arg<std::string>("modelName");
  if (!model) return model.error();
  auto endpoint = context.optional_arg<std::string>("endpoint");
  if (!endpoint) return endpoint.error();
  // Goes straight to the server given by the endpoint and does not touch the metadata caches here.
  auto deleted = delete_model(*model, *endpoint);
  if (!deleted) return deleted.error();
  return nlohmann::ordered_json(nullptr);
}

}  // namespace
}  // namespace vl::ollama

namespace vl::openai {
namespace {

CommandResult get_openai_models(CommandContext& context) {
  auto key = context.optional_arg<std::string>("apiKey");
  if (!key) return key.error();
  // The three hosted providers share one registered HostedModelCaches but each uses its own member
  // of it, so the lists do not mix. A new provider needs a member of its own.
  auto caches = context.app().try_state<HostedModelCaches>();
  ModelsCache uncached;
  return list_hosted_models(openai_provider(), caches ? caches->openai : uncached, *key);
}

}  // namespace
}  // namespace vl::openai

namespace vl::groq {
namespace {

CommandResult get_groq_models(CommandContext& context) {
  auto key = context.optional_arg<std::string>("apiKey");
  if (!key) return key.error();
  // The caches are registered under the openai type, so the lookup must name that type here too;
  // only the groq member is used.
  auto caches = context.app().try_state<openai::HostedModelCaches>();
  openai::ModelsCache uncached;
  return openai::list_hosted_models(groq_provider(), caches ? caches->groq : uncached, *key);
}

}  // namespace
}  // namespace vl::groq

namespace vl::anthropic {
namespace {

CommandResult get_anthropic_models(CommandContext& context) {
  auto key = context.optional_arg<std::string>("apiKey");
  if (!key) return key.error();
  auto caches = context.app().try_state<openai::HostedModelCaches>();
  openai::ModelsCache uncached;
  // The provider description and the cache member must belong together, or one provider's list
  // would be kept under another's.
  return openai::list_hosted_models(anthropic_provider(), caches ? caches->anthropic : uncached, *key);
}

}  // namespace
}  // namespace vl::anthropic

namespace vl::summary {

std::span<const std::pair<std::string_view, CommandFn>> provider_commands() {
  // The size is part of the type. A new entry without a larger number does not compile, while a
  // number that is too large leaves a value-initialised entry with an empty name at the end.
  static const std::array<std::pair<std::string_view, CommandFn>, 7> table{{
      {"get_ollama_model_context", ollama::get_ollama_model_context},
      {"get_ollama_models", ollama::get_ollama_models},
      {"pull_ollama_model", ollama::pull_ollama_model},
      {"delete_ollama_model", ollama::delete_ollama_model},
      {"get_openai_models", openai::get_openai_models},
      {"get_groq_models", groq::get_groq_models},
      {"get_anthropic_models", anthropic::get_anthropic_models},
  }};
  return table;
}

}  // namespace vl::summary
