/*
 * Answers the settings page's requests to save, read and test transcription settings. Each handler
 * reads its arguments first, then takes the state it needs, calls the function that does the work
 * and turns the result into JSON; the first error met becomes the reply. The two custom endpoint
 * handlers that take input share one argument reader and one source of account keys. The handlers
 * stay private to this namespace block and are reached through the table at the end.
 */
#include "app/handlers/transcription_settings_commands.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "app/handlers/settings_reply.hpp"
#include "database/state.hpp"
#include "transcription/connection_check.hpp"
#include "transcription/custom_endpoint_settings.hpp"
#include "transcription/transcript_config.hpp"
#include "transcription/transcription_service.hpp"
#include "transcription/vocabulary_settings.hpp"
#include "whisper_engine/whisper_engine.hpp"
#include "whisper_engine/whisper_service.hpp"

namespace vl::transcription {
namespace {

CommandResult api_save_transcript_config_command(CommandContext& context) {
  auto provider = context.arg<std::string>("provider");
  if (!provider) return provider.error();
  auto model = context.arg<std::string>("model");
  if (!model) return model.error();
  auto key = context.optional_arg<std::string>("apiKey");
  if (!key) return key.error();
  auto token = context.optional_arg<std::string>("authToken");
  if (!token) return token.error();
  auto state = context.state<database::AppState>();
  if (!state) return state.error();
  // An apiKey the page left out arrives here as an empty optional, so the save can tell it from a
  // key sent as an empty string. The reply is built only after the save has succeeded.
  VL_TRY(api_save_transcript_config(**state, *provider, *model, *key));
  return app::settings_saved("Transcript configuration saved successfully");
}

CommandResult api_get_transcript_api_key_command(CommandContext& context) {
  auto provider = context.arg<std::string>("provider");
  if (!provider) return provider.error();
  auto token = context.optional_arg<std::string>("authToken");
  if (!token) return token.error();
  auto state = context.state<database::AppState>();
  if (!state) return state.error();
  auto key = api_get_transcript_api_key(**state, *provider);
  if (!key) return key.error();
  return nlohmann::ordered_json(*key);
}

// The fields of a custom endpoint as the page sends them for a save or a check.
Result<CustomEndpointInput> endpoint_input(CommandContext& context) {
  CustomEndpointInput input;
  auto endpoint = context.arg<std::string>("endpoint");
  if (!endpoint) return endpoint.error();
  input.endpoint = std::move(*endpoint);
  // Each pair joins an argument name to the field it fills, so the three optional fields share one
  // read and one error path. The pointers refer to the local input, which outlives the loop. A
  // field the page did not send is assigned an empty optional, and the first failed read ends the
  // whole input.
  for (auto [key, field] : {std::pair{"apiKey", &input.api_key}, std::pair{"model", &input.model},
                            std::pair{"protocol", &input.protocol}}) {
    auto value = context.optional_arg<std::string>(key);
    if (!value) return value.error();
    *field = std::move(*value);
  }
  return input;
}

// Without a transcription service in the App this gives a default-made resolver instead of an
// error, so saving and testing an endpoint still go ahead.
AccountAuthResolver account_resolver(CommandContext& context) {
  auto service = context.app().try_state<TranscriptionService>();
  return service ? service->account_auth_resolver() : AccountAuthResolver{};
}

CommandResult api_save_custom_transcript_config_command(CommandContext& context) {
  // The arguments are read before the database is asked for, so bad input is reported first even
  // when no database is open.
  auto input = endpoint_input(context);
  if (!input) return input.error();
  auto state = context.state<database::AppState>();
  if (!state) return state.error();
  VL_TRY(api_save_custom_transcript_config(**state, context.app(), account_resolver(context), *input));
  return app::settings_saved("Custom transcription endpoint saved successfully");
}

// Needs no database: the first launch checks a service before its library may exist.
CommandResult api_test_custom_transcript_connection_command(CommandContext& context) {
  auto input = endpoint_input(context);
  if (!input) return input.error();
  auto checked = test_custom_transcript_connection(context.app(), account_resolver(context), *input);
  if (!checked) return checked.error();
  // The common saved reply is extended with what the check found; nothing is stored by this
  // handler itself.
  auto out = app::settings_saved("The service transcribed a test recording");
  out["address"] = checked->address;
  out["form"] = checked->form;
  // Left out of the reply when the check has no endpoint to suggest, so the page must treat the
  // field as optional.
  if (checked->use_endpoint) out["useEndpoint"] = *checked->use_endpoint;
  return out;
}

CommandResult api_get_custom_transcript_config_command(CommandContext& context) {
  auto state = context.state<database::AppState>();
  if (!state) return state.error();
  auto config = api_get_custom_transcript_config(**state);
  if (!config) return config.error();
  // There are two layers here: the outer result says whether the read worked, the inner one
  // whether an endpoint is stored. No stored endpoint is a normal answer, sent as null, not as an
  // error.
  if (!*config) return nlohmann::ordered_json(nullptr);
  return (*config)->to_json();
}

CommandResult api_save_custom_vocabulary_command(CommandContext& context) {
  auto terms = context.arg<std::vector<std::string>>("terms");
  if (!terms) return terms.error();
  auto state = context.state<database::AppState>();
  if (!state) return state.error();
  // Only the Whisper engine in memory is told; without one the next recording loads the list.
  auto whisper = context.app().try_state<whisper_engine::WhisperService>();
  // The service is captured by value, but its engine is looked up when the sink runs, so an engine
  // made or dropped in between is seen correctly. With no service or no engine the sink does
  // nothing and the save is unaffected.
  const VocabularyBiasSink bias = [whisper](const std::vector<std::string>& cleaned) {
    if (!whisper) return;
    if (auto engine = whisper->engine()) engine->store_vocabulary_bias(cleaned);
  };
  auto cleaned = api_save_custom_vocabulary(**state, *terms, bias);
  if (!cleaned) return cleaned.error();
  // The page gets the list as the save returned it, not the one it sent, and should show this one.
  return nlohmann::ordered_json(*cleaned);
}

CommandResult api_get_custom_vocabulary_command(CommandContext& context) {
  auto state = context.state<database::AppState>();
  if (!state) return state.error();
  auto terms = api_get_custom_vocabulary(**state);
  if (!terms) return terms.error();
  return nlohmann::ordered_json(*terms);
}

}  // namespace

std::span<const std::pair<std::string_view, CommandFn>> transcription_settings_commands() {
  // Static because the returned span only points at the entries; a local array would be gone once
  // the function returns.
  static const std::array<std::pair<std::string_view, CommandFn>, 7> kCommands{{
      {"api_save_transcript_config", api_save_transcript_config_command},
      {"api_get_transcript_api_key", api_get_transcript_api_key_command},
      {"api_save_custom_transcript_config", api_save_custom_transcript_config_command},
      {"api_get_custom_transcript_config", api_get_custom_transcript_config_command},
      {"api_test_custom_transcript_connection", api_test_custom_transcript_connection_command},
      {"api_save_custom_vocabulary", api_save_custom_vocabulary_command},
      {"api_get_custom_vocabulary", api_get_custom_vocabulary_command},
  }};
  return kCommands;
}

}  // namespace vl::transcription
