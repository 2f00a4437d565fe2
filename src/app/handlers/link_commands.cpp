/*
 * Builds the command tables for link imports and retranscription, and the command that corrects
 * speaker labels from a meeting's audio. The handlers are lambdas that share ownership of their
 * service, so it lives as long as any of them does. Starting a job decodes the arguments, hands
 * them to the service and answers with a message if the start succeeded. The source check instead
 * does its work within the call: it reads the meeting and its transcripts, compares them with the
 * audio, stores the new labels and tells the page.
 */
#include "app/handlers/link_commands.hpp"

#include <nlohmann/json.hpp>

#include "database/repositories/made_folder.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/transcript.hpp"
#include "database/state.hpp"
#include "link_import/link_imports.hpp"
#include "retranscription/retranscription_runner.hpp"
#include "support/log.hpp"

namespace vl::app {
namespace {

struct OptionalArgs {
  std::optional<std::string> language, model, provider;
};

// Stops at the first argument that can't be read, in the order language, model, provider. Each
// value has two layers: the outer Result tells whether decoding worked, the inner optional whether
// the argument was given.
Result<OptionalArgs> optional_args(CommandContext& context) {
  OptionalArgs out;
  auto language = context.optional_arg<std::string>("language");
  if (!language) return language.error();
  auto model = context.optional_arg<std::string>("model");
  if (!model) return model.error();
  auto provider = context.optional_arg<std::string>("provider");
  if (!provider) return provider.error();
  return OptionalArgs{std::move(*language), std::move(*model), std::move(*provider)};
}

}  // namespace

std::vector<std::pair<std::string_view, CommandFn>> link_import_commands(std::shared_ptr<link_import::LinkImports> imports) {
  return {
      {"fetch_url_title_command",
       [imports](CommandContext& context) -> CommandResult {
         auto url = context.arg<std::string>("url");
         if (!url) return url.error();
         auto title = imports->fetch_title(*url);
         if (!title) return title.error();
         // Finding no title is not an error: the outer check has passed, and an empty optional is
         // answered as null.
         return *title ? nlohmann::ordered_json(**title) : nlohmann::ordered_json(nullptr);
       }},
      {"start_url_import_command",
       [imports](CommandContext& context) -> CommandResult {
         auto url = context.arg<std::string>("url");
         if (!url) return url.error();
         auto title = context.optional_arg<std::string>("title");
         if (!title) return title.error();
         auto rest = optional_args(context);
         if (!rest) return rest.error();
         VL_TRY(imports->start(context.app(), link_import::LinkImportArgs{*url, *title, rest->language, rest->model,
                                                                          rest->provider}));
         nlohmann::ordered_json answer;
         answer["message"] = "Import started";
         return answer;
       }},
  };
}

// The three commands hold the same runner, so cancelling and asking for progress concern the job
// that the start command began.
std::vector<std::pair<std::string_view, CommandFn>> retranscription_commands(
    std::shared_ptr<retranscription::RetranscriptionRunner> runner) {
  return {
      {"start_retranscription_command",
       [runner](CommandContext& context) -> CommandResult {
         auto meeting_id = context.arg<std::string>("meetingId");
         if (!meeting_id) return meeting_id.error();
         // `meetingFolderPath` may still come from older pages; the folder is read from the
         // stored meeting instead.
         auto rest = optional_args(context);
         if (!rest) return rest.error();
         // A refused start returns its error here, so the message below is sent only for a job the
         // runner accepted.
         VL_TRY(runner->start(context.app(), retranscription::StartArgs{*meeting_id, rest->language, rest->model,
                                                                        rest->provider}));
         nlohmann::ordered_json answer;
         answer["meeting_id"] = *meeting_id;
         answer["message"] = "Retranscription started";
         return answer;
       }},
      {"cancel_retranscription_command",
       [runner](CommandContext&) -> CommandResult {
         VL_TRY(runner->cancel());
         return nlohmann::ordered_json(nullptr);
       }},
      {"is_retranscription_in_progress_command",
       [runner](CommandContext&) -> CommandResult { return nlohmann::ordered_json(runner->in_progress()); }},
  };
}

CommandFn source_check_command(audio::DecodeOpenedMono16k decode) {
  // The decoder is moved into the lambda and only read there, so the command can be called again
  // and again with the same one.
  return [decode = std::move(decode)](CommandContext& context) -> CommandResult {
    auto state = context.state<database::AppState>();
    if (!state) return state.error();
    auto meeting_id = context.arg<std::string>("meetingId");
    if (!meeting_id) return meeting_id.error();
    const database::Pool& pool = (*state)->db_manager.pool();
    auto meeting = database::find_meeting_by_id(pool, *meeting_id);
    if (!meeting) return meeting.error();
    // An unknown meeting and one without a folder both answer 0, as nothing was corrected; only a
    // failed query is an error.
    if (!*meeting || !(*meeting)->folder_path) return nlohmann::ordered_json(0);
    // Only the audio of a folder the program made is decoded: a page may name any folder when it
    // saves a transcript.
    auto own = database::is_made_folder(pool, *(*meeting)->folder_path);
    if (!own) return own.error();
    if (!*own) return nlohmann::ordered_json(0);
    auto rows = database::get_transcripts_by_meeting(pool, *meeting_id);
    if (!rows) return rows.error();
    std::vector<audio::SourceCheckSegment> segments;
    // A segment needs a start, an end and a speaker label to be compared with the audio, so rows
    // lacking one of them are left out and keep their label.
    for (const auto& row : *rows)
      if (row.audio_start_time && row.audio_end_time && row.speaker)
        segments.push_back({row.id, *row.speaker, *row.audio_start_time, *row.audio_end_time});
    auto updates = audio::source_check_folder(*(*meeting)->folder_path, segments, decode);
    if (!updates) return updates.error();
    // The updates are turned into the (transcript id, label) pairs that update_speaker_labels
    // takes; their strings are moved, so `updates` must not be read after this loop.
    std::vector<std::pair<std::string, std::string>> labels;
    for (auto& update : *updates) labels.emplace_back(std::move(update.id), std::move(update.speaker));
    auto changed = database::update_speaker_labels(pool, labels);
    if (!changed) return changed.error();
    log::info("app_lib::audio::source_check", "Source check: corrected {} speaker labels for meeting {}", *changed,
              *meeting_id);
    // The page is told only when a stored label changed; with a count of 0 there is nothing to
    // reload.
    if (*changed != 0) {
      nlohmann::ordered_json payload;
      payload["meetingId"] = *meeting_id;
      context.app().emit_ordered("source-labels-updated", payload);
    }
    return nlohmann::ordered_json(*changed);
  };
}

}  // namespace vl::app
