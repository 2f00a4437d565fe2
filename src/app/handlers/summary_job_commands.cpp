/*
 * Runs a meeting's summary through its life: start it in the background, poll its state, cancel
 * it, or store a hand-edited version. The start command resets the meeting's process row, saves
 * the transcript chunks and hands a job to SummaryService, then answers before the summary exists.
 * The get command reads that same row and turns it into a status answer, while cancel goes through
 * the service's registry first and the row second. What ties the commands together is the meeting
 * id and the row stored under it, so a start that fails after the reset has to mark the row as
 * failed.
 */
#include "app/handlers/summary_job_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/handlers/summary_command_args.hpp"

#include "database/repositories/meeting.hpp"
#include "database/repositories/summary.hpp"
#include "database/state.hpp"
#include "summary/service.hpp"
#include "summary/summary_service.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::summary {
namespace {

constexpr const char* kTarget = "app_lib::summary::commands";
// Stand in for a chunkSize or overlap the call leaves out; a value that is given goes to the chunk
// save unchanged.
constexpr std::int32_t kDefaultChunkSize = 40000;
constexpr std::int32_t kDefaultOverlap = 1000;
constexpr const char* kDefaultTemplate = "daily_standup";
constexpr std::string_view kNothingToSummarise = "There is nothing to summarise: the meeting has no transcript.";

// An absent time becomes an explicit JSON null, so the key stays in the answer.
nlohmann::ordered_json optional_time(const std::optional<database::DateTimeUtc>& t) {
  return t ? nlohmann::ordered_json(t->to_rfc3339()) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Answers as soon as the job is accepted; the result is fetched later with api_get_summary. Blank
// text is refused before the database is touched, then come the row, the chunks and the job, in
// that order.
CommandResult api_process_transcript(CommandContext& ctx) {
  VL_SUMMARY_LET(text, ctx.arg<std::string>("text"));
  VL_SUMMARY_LET(model, ctx.arg<std::string>("model"));
  VL_SUMMARY_LET(model_name, ctx.arg<std::string>("modelName"));
  VL_SUMMARY_LET(meeting_id_arg, ctx.optional_arg<std::string>("meetingId"));
  VL_SUMMARY_LET(chunk_size, ctx.optional_arg<std::int32_t>("chunkSize"));
  VL_SUMMARY_LET(overlap, ctx.optional_arg<std::int32_t>("overlap"));
  VL_SUMMARY_LET(custom_prompt, ctx.optional_arg<std::string>("customPrompt"));
  VL_SUMMARY_LET(template_id, ctx.optional_arg<std::string>("templateId"));
  VL_SUMMARY_LET(language, ctx.optional_arg<std::string>("language"));
  // The token's value is dropped; only a failure to read the argument has an effect.
  VL_TRY(ctx.optional_arg<std::string>("authToken"));
  VL_SUMMARY_LET(state, ctx.state<database::AppState>());
  VL_SUMMARY_LET(service, ctx.state<SummaryService>("summary"));

  // Without a meetingId the run gets a fresh "meeting-<uuid>" id, which the caller learns from
  // process_id in the answer.
  const std::string id = meeting_id_arg ? *meeting_id_arg : "meeting-" + crypto::uuid_v4();
  log::info(kTarget, "api_process_transcript (native) called for meeting_id: {}, model: {}", id, model);
  // The model would be given the prompt alone and make a summary up; the stored one stays.
  if (text::trim(text).empty()) return fail(std::string(kNothingToSummarise));
  const database::Pool pool = state->db_manager.pool();

  // Comes before the other writes so that a later failure has a row to mark. A failure here
  // returns at once, without fail_summary_job.
  if (auto r = database::create_or_reset_summary_process(pool, id); !r)
    return fail("Failed to initialize process: " + r.error_text());
  log::info(kTarget, "\u2713 Summary process initialized for meeting_id: {}", id);
  if (auto r = database::save_transcript_chunks(pool, id, text, model, model_name,
                                                chunk_size.value_or(kDefaultChunkSize),
                                                overlap.value_or(kDefaultOverlap));
      !r) {
    // No run follows: the row must not read as pending for ever.
    const std::string error = "Failed to save transcript data: " + r.error_text();
    fail_summary_job(pool, id, error);
    return fail(error);
  }
  log::info(kTarget, "\u2713 Transcript chunks saved for meeting_id: {}", id);

  // The text and both model strings are moved out here, so the chunk save that reads them must
  // stay above. A missing prompt becomes empty and a missing template the default, but the
  // language stays optional.
  SummaryJob job{id,        std::move(text),
                 std::move(model), std::move(model_name),
                 custom_prompt.value_or(""), template_id.value_or(kDefaultTemplate),
                 std::move(language)};
  shell::App* app = &ctx.app();
  // The job can outlive this call, so the lambda holds its own pool and job and captures nothing
  // by reference. The App is held by plain pointer and must outlive the run.
  if (!service->start_job([service, app, pool, job = std::move(job)] { run_summary_job(*service, *app, pool, job); })) {
    const std::string error = "Failed to start summary generation: background tasks are no longer accepted";
    // The row was already reset above, and no job will come to finish it.
    fail_summary_job(pool, id, error);
    return fail(error);
  }
  log::info(kTarget, "\U0001F680 Background task spawned for meeting_id: {}", id);

  nlohmann::ordered_json answer;
  answer["message"] = "Summary generation started";
  // The process id is the meeting id itself, the key that api_get_summary and api_cancel_summary
  // take.
  answer["process_id"] = id;
  return answer;
}

// Builds the polling answer from the process row and the meeting's title. Only a failure to read
// the row ends the call with an error; a missing title or an unreadable result leaves null in its
// place.
CommandResult api_get_summary(CommandContext& ctx) {
  VL_SUMMARY_LET(id, ctx.arg<std::string>("meetingId"));
  VL_TRY(ctx.optional_arg<std::string>("authToken"));
  VL_SUMMARY_LET(state, ctx.state<database::AppState>());
  log::info(kTarget, "api_get_summary (native) called for meeting_id: {}", id);
  const auto& pool = state->db_manager.pool();

  auto row = database::get_summary_with_chunks(pool, id);
  if (!row) {
    log::error(kTarget, "Error retrieving summary for {}: {}", id, row.error_text());
    return fail("Failed to retrieve summary: " + row.error_text());
  }
  // The outcome is looked at further down: a failed lookup costs the answer its meetingName and
  // nothing else.
  auto meeting = database::get_meeting_by_id(pool, id);
  nlohmann::ordered_json answer;
  // The read succeeded but found no row. That is a normal state, "idle", with the same seven keys
  // as a full answer.
  if (!*row) {
    log::info(kTarget, "No summary process found for meeting_id: {}", id);
    answer["status"] = "idle";
    answer["meetingName"] = (meeting && *meeting) ? nlohmann::ordered_json((*meeting)->title) : nullptr;
    answer["meeting_id"] = id;
    answer["start"] = nullptr;
    answer["end"] = nullptr;
    answer["data"] = nullptr;
    answer["error"] = nullptr;
    return answer;
  }
  const auto& process = **row;
  // Lower case makes the comparisons below hold however the status was stored: "PENDING" and
  // "pending" are treated alike.
  const std::string status = text::to_lower(process.status);
  nlohmann::ordered_json data = nullptr;
  if (process.result) {
    // A result that does not parse is logged and data stays null, so the caller still gets the
    // status and times.
    auto parsed = json::parse_strict_ordered(*process.result);
    if (parsed)
      data = std::move(parsed).value();
    else
      log::error(kTarget, "Failed to parse summary result JSON: {}", parsed.error_text());
  }
  nlohmann::ordered_json name = nullptr;
  if (!meeting) {
    log::error(kTarget, "Failed to fetch meeting title: {}", meeting.error_text());
  } else if (!*meeting) {
    log::warn(kTarget, "Meeting not found for meeting_id: {}", id);
  } else {
    log::info(kTarget, "Fetched meeting title: {}", (*meeting)->title);
    name = (*meeting)->title;
  }
  log::info(kTarget, "Summary status for {}: {}, has_data: {}, meeting_name: {}", id, status, !data.is_null(),
            name.is_null() ? std::string("None") : name.get<std::string>());
  answer["status"] = status;
  answer["meetingName"] = name;
  answer["meeting_id"] = id;
  // A running job has no end yet: the previous run's end would read as earlier than its start.
  const bool pending = status == "pending";
  // A failed or cancelled run has put the previous result back; an edit saved since is current.
  const bool ended_without_result = status == "failed" || status == "cancelled";
  // With an end of 10:00 and an update at 10:05 this is true; equal stamps, or no end time, count
  // as unedited.
  const bool edited_since = process.end_time && process.updated_at > *process.end_time;
  // A failed run with data and no later update gives true. The same run with an update after its
  // end gives false, since the data is then the person's own edit.
  const bool previous = ended_without_result && !data.is_null() && !edited_since;
  answer["start"] = optional_time(process.start_time);
  answer["end"] = pending ? nlohmann::ordered_json(nullptr) : optional_time(process.end_time);
  // The move empties data, so previous is worked out above and the edited check below reads
  // answer["data"] instead.
  answer["data"] = std::move(data);
  // While the job is pending, the reason the service holds its result can replace this value.
  answer["error"] = process.error ? nlohmann::ordered_json(*process.error) : nlohmann::ordered_json(nullptr);
  // A finished run whose result waits for room says why it is still pending.
  if (pending)
    if (auto service = ctx.app().try_state<SummaryService>())
      if (auto held = service->held(id)) answer["error"] = *held;
  // Said only when it holds, so that every other answer keeps its seven keys.
  if (previous) answer["dataIsPrevious"] = true;
  // A summary the person edited since it was written: a new one asks before replacing it.
  if (status == "completed" && edited_since && !answer["data"].is_null()) answer["dataIsEdited"] = true;
  return answer;
}

// Stops a running job and records it as cancelled. Having nothing to cancel is a successful answer
// with its own message, not an error.
CommandResult api_cancel_summary(CommandContext& ctx) {
  VL_SUMMARY_LET(id, ctx.arg<std::string>("meetingId"));
  VL_SUMMARY_LET(state, ctx.state<database::AppState>());
  VL_SUMMARY_LET(service, ctx.state<SummaryService>("summary"));
  log::info(kTarget, "api_cancel_summary called for meeting_id: {}", id);
  nlohmann::ordered_json answer;
  // The registry decides whether a run is active. When none is, the row is left alone, so a
  // finished summary keeps its status.
  if (!service->registry().cancel(id)) {
    log::warn(kTarget, "No active summary generation found for meeting_id: {}", id);
    answer["message"] = "No active summary generation to cancel";
    answer["meeting_id"] = id;
    return answer;
  }
  // Reached only once the registry has cancelled the run, so an error from here means the status
  // was not recorded, not that the run goes on uncancelled.
  if (auto r = database::mark_summary_cancelled(state->db_manager.pool(), id); !r) {
    log::error(kTarget, "Failed to update DB status to cancelled for {}: {}", id, r.error_text());
    return fail("Failed to update cancellation status: " + r.error_text());
  }
  log::info(kTarget, "Successfully cancelled summary generation for meeting_id: {}", id);
  answer["message"] = "Summary generation cancelled successfully";
  answer["meeting_id"] = id;
  return answer;
}

CommandResult api_save_meeting_summary(CommandContext& ctx) {
  VL_SUMMARY_LET(id, ctx.arg<std::string>("meetingId"));
  // The plain json type keeps object keys sorted, not in the order they were sent: {"b":1,"a":2}
  // is written out as {"a":2,"b":1}.
  VL_SUMMARY_LET(summary, ctx.arg<nlohmann::json>("summary"));
  VL_TRY(ctx.optional_arg<std::string>("authToken"));
  VL_SUMMARY_LET(state, ctx.state<database::AppState>());
  log::info(kTarget, "api_save_meeting_summary (native) called for meeting_id: {}", id);
  // There are two ways to fail: an error is passed on with the database's own text, while a false
  // value means nothing was saved and gets a fixed message below.
  auto saved = database::save_edited_summary(state->db_manager.pool(), id, json::dump_compact(summary));
  if (!saved) {
    log::error(kTarget, "Failed to save meeting summary for {}: {}", id, saved.error_text());
    return saved.error();
  }
  if (!*saved) {
    log::info(kTarget, "Attempted to save summary for a non-existent meeting_id: {}", id);
    log::warn(kTarget, "Meeting not found or invalid JSON for meeting_id: {}", id);
    return fail("Meeting not found or can't convert the json");
  }
  log::info(kTarget, "Summary saved successfully for meeting_id: {}", id);
  nlohmann::ordered_json answer;
  answer["message"] = "Meeting summary saved successfully";
  return answer;
}

}  // namespace vl::summary
