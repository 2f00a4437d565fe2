/*
 * Turns dispatcher calls into operations on the diarization service and its engine handle. Each
 * command first looks the service up in the App. Listing, cancelling, deleting, unloading and
 * reporting the current model then need the handle too, while downloading, loading, the switch and
 * init work from the service itself. Arguments are read after these lookups, so a missing service
 * is reported ahead of a bad argument.
 */
#include "app/handlers/diarization_model_commands.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "diarization_models/model_operations.hpp"

namespace vl::diarization {
namespace {

using nlohmann::json;

// Turns an absent service into an error, so callers can dereference the pointer in a successful
// result without a null check of their own.
Result<std::shared_ptr<DiarizationService>> service_of(CommandContext& context) {
  auto service = context.app().try_state<DiarizationService>();
  if (!service) return fail(kNoDiarizationService);
  return service;
}

// The returned shared pointer keeps the handle alive for as long as the command uses it.
Result<std::shared_ptr<const DiarizationEngineHandle>> handle_of(CommandContext& context) {
  auto service = service_of(context);
  if (!service) return service.error();
  return engine_or_error(**service);
}

// Maps a Status to an answer: the error goes through unchanged, and success, which carries no
// value, becomes JSON null.
CommandResult answer(const Status& status) {
  if (!status) return status.error();
  return json(nullptr);
}

CommandResult get_models(CommandContext& context) {
  auto handle = handle_of(context);
  if (!handle) return handle.error();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& info : (*handle)->model_manager->list_models()) list.push_back(model_info_to_json(info));
  return list;
}

CommandResult download_model(CommandContext& context) {
  auto service = service_of(context);
  if (!service) return service.error();
  auto id = context.arg<std::string>("modelId");
  if (!id) return id.error();
  return answer(download_diarization_model_with_events(context.app(), **service, *id));
}

CommandResult cancel_download(CommandContext& context) {
  auto handle = handle_of(context);
  if (!handle) return handle.error();
  auto id = context.arg<std::string>("modelId");
  if (!id) return id.error();
  return answer(cancel_diarization_download(*(*handle)->model_manager, *id));
}

CommandResult delete_model(CommandContext& context) {
  auto handle = handle_of(context);
  if (!handle) return handle.error();
  auto id = context.arg<std::string>("modelId");
  if (!id) return id.error();
  return answer(delete_diarization_model(*(*handle)->model_manager, *id));
}

CommandResult load_model(CommandContext& context) {
  auto service = service_of(context);
  if (!service) return service.error();
  auto id = context.arg<std::string>("modelId");
  if (!id) return id.error();
  return answer(load_diarization_model_with_events(context.app(), **service, *id));
}

CommandResult unload_model(CommandContext& context) {
  auto handle = handle_of(context);
  if (!handle) return handle.error();
  // A handle may hold no engine. There is then nothing to unload and the command still succeeds.
  if ((*handle)->engine) (*handle)->engine->unload_model();
  return json(nullptr);
}

CommandResult get_current_model(CommandContext& context) {
  auto handle = handle_of(context);
  if (!handle) return handle.error();
  // Null stands for two cases, a handle without an engine and an engine without a current model; a
  // missing handle was already answered as an error above.
  if (!(*handle)->engine) return json(nullptr);
  auto id = (*handle)->engine->current_model_id();
  return id ? json(*id) : json(nullptr);
}

CommandResult set_enabled(CommandContext& context) {
  auto service = service_of(context);
  if (!service) return service.error();
  auto enabled = context.arg<bool>("enabled");
  if (!enabled) return enabled.error();
  return answer((*service)->set_enabled(*enabled));
}

CommandResult is_enabled(CommandContext& context) {
  auto service = service_of(context);
  if (!service) return service.error();
  return json((*service)->enabled());
}

// Asks for the service and not the handle, because the handle need not exist before this call.
CommandResult init(CommandContext& context) {
  auto service = service_of(context);
  if (!service) return service.error();
  return answer((*service)->initialize_engine());
}

}  // namespace

std::span<const std::pair<std::string_view, CommandFn>> diarization_model_commands() {
  // Static storage is required because the returned span only points at the array. The size is
  // written out: an eleventh entry without changing the 10 does not compile, while removing one
  // without lowering it leaves a last pair with an empty name and no function.
  static const std::array<std::pair<std::string_view, CommandFn>, 10> kCommands = {{
      {"diarization_get_models", get_models},
      {"diarization_download_model", download_model},
      {"diarization_cancel_download", cancel_download},
      {"diarization_delete_model", delete_model},
      {"diarization_load_model", load_model},
      {"diarization_unload_model", unload_model},
      {"diarization_get_current_model", get_current_model},
      {"diarization_set_enabled", set_enabled},
      {"diarization_is_enabled", is_enabled},
      {"diarization_init", init},
  }};
  return kCommands;
}

}  // namespace vl::diarization
