/*
 * Carries one summary job from registration to its stored result. run_summary_job() registers the
 * meeting to get a cancel token, resolves the model's configuration, gathers the date and the
 * names to spell, and blocks in generate_meeting_summary(). The run is then recorded as cancelled,
 * failed or completed, and a completed result that the database refuses is held and retried until
 * the service stops. Action items are extracted only once the summary is stored.
 */
#include "summary/service.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "database/repositories/meeting.hpp"
#include "database/repositories/setting.hpp"
#include "database/repositories/summary.hpp"
#include "summary/action_items.hpp"
#include "summary/held_summary.hpp"
#include "summary/meeting_material.hpp"
#include "summary/participants.hpp"
#include "summary/processor.hpp"
#include "summary/summary_service.hpp"
#include "summary/transcript_fit.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::summary {
namespace {

constexpr const char* kTarget = "app_lib::summary::service";

std::vector<std::string> custom_vocabulary(const database::Pool& pool) {
  // A failed read gives an empty list: the vocabulary only helps with spelling, so the summary
  // goes on without it.
  auto stored = database::get_custom_vocabulary(pool);
  if (!stored) return {};
  // Stored as a JSON array of strings, read by the same rules as a list of names.
  return parse_participant_names(*stored);
}

// A run the program's end stopped is not said to be the person's cancel.
void end_cancelled(const SummaryService& service, const database::Pool& pool, const std::string& meeting_id) {
  log::info(kTarget, "Summary generation was cancelled for meeting_id: {}", meeting_id);
  const auto why = service.stopping() ? database::kEndedByProgramExit : database::kCancelledByUser;
  if (auto r = database::mark_summary_cancelled(pool, meeting_id, why); !r)
    log::error(kTarget, "Failed to update DB status to cancelled for {}: {}", meeting_id, r.error_text());
}

}  // namespace

// Drops everything through the end of the line holding the first `#`, including text before it,
// and then leading whitespace. "# Weekly sync\n\n## Decisions" becomes "## Decisions". Text
// without a `#` is returned whole, and a title with no line after it leaves an empty string.
std::string strip_title(std::string_view markdown) {
  auto hash = markdown.find('#');
  if (hash == std::string_view::npos) return std::string(markdown);
  auto nl = markdown.find('\n', hash);
  if (nl == std::string_view::npos) return {};
  return std::string(text::trim_start(markdown.substr(nl + 1)));
}

// A status that cannot be written is only logged, so callers can return straight after this call.
void fail_summary_job(const database::Pool& pool, const std::string& meeting_id, const std::string& error) {
  log::error(kTarget, "Processing failed for meeting_id {}: {}", meeting_id, error);
  if (auto r = database::mark_summary_failed(pool, meeting_id, error); !r)
    log::error(kTarget, "Failed to update DB status to failed for {}: {}", meeting_id, r.error_text());
}

void run_summary_job(SummaryService& service, shell::App& app, const database::Pool& pool, const SummaryJob& job) {
  const auto started = std::chrono::steady_clock::now();
  const std::string& id = job.meeting_id;
  log::info(kTarget, "Starting background processing for meeting_id: {}", id);
  auto& registry = service.registry();
  // From here on, each return must come after registry.remove(), or the meeting would stay
  // registered with no job behind it.
  const auto registration = registry.register_meeting(id);
  // A job still queued when the service stopped ends without reaching any peer.
  if (registration.token.is_cancelled()) {
    registry.remove(id, registration);
    end_cancelled(service, pool, id);
    return;
  }

  auto config = resolve_llm_task_config(service.connections, app, pool, job.model, job.model_name);
  if (!config) {
    registry.remove(id, registration);
    fail_summary_job(pool, id, config.error_text());
    return;
  }
  // Set before the configuration is copied into the request below; set later, it would not reach
  // the model calls. It signals the service's stop, while the registration's token belongs to this
  // one run.
  config->stop = service.stop_token();
  // Taken before the model is asked, while there is room: a result the library cannot take
  // outlives the program in it.
  HeldSummaryRoom room;
  if (auto data_dir = task_app_data_dir()) room = HeldSummaryRoom::reserve(*data_dir, id);
  log::info(kTarget, "\u2713 Using context threshold for {}: {} tokens", job.model_name, config->context_threshold);

  SummaryRequest request;
  request.config = *config;
  request.model_name = job.model_name;
  request.transcript = job.text;
  request.custom_prompt = job.custom_prompt;
  request.template_id = job.template_id;
  request.language = job.language;
  request.app_data_dir = task_app_data_dir();
  request.token = registration.token;
  request.templates_dir = service.bundled_templates_dir();

  // A failed lookup or a missing meeting does not end the job: the date stays unset, and the
  // processor falls back to today's local date.
  auto meeting = database::get_meeting_by_id(pool, id);
  if (!meeting) {
    log::warn(kTarget, "Failed to fetch meeting date: {}, will use current date", meeting.error_text());
  } else if (!*meeting) {
    log::info(kTarget, "Meeting not found for date lookup, will use current date");
  } else {
    request.meeting_date = utc_date_text((*meeting)->created_at);
    log::info(kTarget, "Using meeting date for summary: {}", *request.meeting_date);
    request.reference_terms = parse_participant_names((*meeting)->participants);
  }
  // Added after the participants on purpose: build_reference_terms_line() stops at the first term
  // over its limit, so a long vocabulary cannot crowd out the names of this meeting.
  for (auto& term : custom_vocabulary(pool)) request.reference_terms.push_back(std::move(term));

  LlmHttpClient client;
  // The client lives on this stack frame, which is enough because the call below blocks until the
  // last request is done.
  request.client = &client;
  auto outcome = generate_meeting_summary(request);
  // Taken before the result is stored, so time spent holding a summary does not count as
  // processing time.
  const double processing_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  registry.remove(id, registration);

  if (!outcome) {
    if (outcome.error_text().find("cancelled") != std::string::npos)
      end_cancelled(service, pool, id);
    else
      fail_summary_job(pool, id, outcome.error_text());
    return;
  }
  if (outcome->chunk_count == 0 && outcome->markdown.empty()) {
    fail_summary_job(pool, id, "Summary generation failed: No content was processed.");
    return;
  }
  log::info(kTarget, "\u2713 Successfully processed {} chunks for meeting_id: {}. Duration: {:.2f}s",
            outcome->chunk_count, id, processing_time);
  log::info(kTarget, "Final markdown length: {} bytes", outcome->markdown.size());

  // Only the text is moved out; the chunk count in `outcome` is still read by each attempt to
  // store.
  std::string markdown = std::move(outcome->markdown);
  // The title is stored with the completion, so a run cancelled meanwhile renames nothing.
  std::optional<std::string> title = extract_markdown_title(markdown);
  // An empty title counts as none: the meeting keeps its name and the Markdown is left unstripped.
  if (title && title->empty()) title.reset();
  if (title) {
    log::info(kTarget, "Updating meeting name to '{}' for meeting_id: {}", *title, id);
    log::info(kTarget, "Stripping title from final_markdown");
    markdown = strip_title(markdown);
  }

  nlohmann::ordered_json result;
  result["markdown"] = markdown;
  const std::string result_text = json::dump_compact(result);
  // Captures by reference, so each retry writes the same text, counts and title as the first
  // attempt.
  auto store = [&] {
    return database::mark_summary_completed(pool, id, result_text, outcome->chunk_count, processing_time, title);
  };
  auto stored = store();
  if (!stored) {
    // Held and written once the library takes it (room back on a full disk); until then the
    // meeting's status says why. Only the program's end gives it up.
    log::error(kTarget, "Failed to save completed process for {}: {}; the summary is held until it can be written", id,
               stored.error_text());
    room.keep({id, stored.error_text(), result_text, outcome->chunk_count, processing_time, title});
    service.hold(id, "The summary is finished but could not be saved yet (" + stored.error_text() + "); it is kept" +
                         (room.kept_whole() ? " (also if the program ends first)" : "") +
                         " and saved as soon as the library can take it.");
    while (!stored && !service.stop_token().wait_for(std::chrono::seconds(1))) stored = store();
    // The wait ends the loop when the service stops, so one last attempt is made before the result
    // is given up or left for the next start.
    if (!stored) stored = store();
    service.release(id);
    if (!stored) {
      log::error(kTarget, "The finished summary for {} was not saved before the program ended: {}", id, stored.error_text());
      // Kept aside, the row stays 'PENDING' and the next start saves it or names why it could not.
      if (room.kept()) {
        room.leave_for_next_start();
        return;
      }
      fail_summary_job(pool, id, unsaved_summary_reason(stored.error_text()));
      return;
    }
    log::info(kTarget, "The held summary for {} is saved now", id);
  }
  // The write succeeded but found no run to complete, for instance after a cancel that came once
  // the model had answered. Nothing further is done for it.
  if (*stored == 0) {
    log::info(kTarget, "Summary run for meeting_id {} had already ended; result not stored", id);
    return;
  }
  log::info(kTarget, "Summary saved successfully for meeting_id: {}", id);

  // Extraction asks the model again, so it is not begun while the service is stopping.
  if (service.stopping()) return;
  auto items = extract_action_items(service, app, pool, id, job.model, job.model_name, job.language);
  if (!items) log::warn(kTarget, "Action item extraction failed for meeting {}: {}", id, items.error_text());
  // Called after a failed extraction too, since the summary itself is stored. The stop is checked
  // again because extraction can take a while.
  if (service.summary_stored && !service.stopping()) service.summary_stored(id);
}

}  // namespace vl::summary
