/*
 * Starts a retranscription of a stored meeting and reports its outcome. start() runs on the
 * caller's thread: it resolves the meeting id to a folder, checks that folder and hands a request
 * to `jobs_`. run() then claims `in_progress_`, does the work and emits the progress events and
 * the final one. cancel() and shutdown() reach the running job through `cancelled_`, and
 * shutdown() also stops `jobs_`.
 */
#include "retranscription/retranscription_runner.hpp"

#include "database/repositories/made_folder.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "database/repositories/meeting.hpp"
#include "database/state.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"

namespace vl::retranscription {
namespace {

constexpr const char* kLog = "app_lib::audio::retranscription";

}  // namespace

RetranscriptionRunner::RetranscriptionRunner(RunnerHooks hooks) : hooks_(std::move(hooks)) {}

// The job uses `this`, so it has to end before the members go.
RetranscriptionRunner::~RetranscriptionRunner() { shutdown(); }

void RetranscriptionRunner::shutdown() {
  cancelled_ = true;
  jobs_.stop();
}

Status RetranscriptionRunner::cancel() {
  if (!in_progress_.load()) return fail("No retranscription in progress");
  // Just a request: `in_progress_` stays true, and a new start is refused, until the job has
  // noticed it and returned.
  cancelled_ = true;
  return ok();
}

Status RetranscriptionRunner::start(shell::App& app, StartArgs args) {
  if (in_progress_.load()) return fail("Retranscription already in progress");
  // The folder comes from the stored meeting, never from the caller: only the meeting's own
  // recording is read and only its own folder is written.
  auto state = app.try_state<database::AppState>();
  if (!state) return fail("App state not available");
  auto meeting = database::find_meeting_by_id(state->db_manager.pool(), args.meeting_id);
  if (!meeting) return meeting.error();
  // Two layers: an error above is a failed query, while an empty value here means no such row.
  if (!*meeting) return fail("Meeting not found");
  const auto& folder = (*meeting)->folder_path;
  if (!folder || folder->empty()) return fail("This meeting has no recording folder");

  // Only a folder the program made is read: a page may name any folder when it saves a transcript.
  auto own = database::is_made_folder(state->db_manager.pool(), *folder);
  if (!own) return own.error();
  if (!*own) return fail(kNotOwnFolder);
  // The job outlives this call, so the request owns its data: `folder` points into `meeting`,
  // which is gone once start() returns.
  RetranscriptionRequest request{args.meeting_id, std::filesystem::path(*folder), std::move(args.language),
                                 std::move(args.model), std::move(args.provider), *own};
  // The claim is the job's own; this check only answers a second start early.
  if (!jobs_.start([this, &app, request = std::move(request)](std::stop_token stop) { run(app, request, stop); }))
    return fail("The application is closing");
  // Success means the job was accepted; how it ends is told only by the events run() emits.
  return ok();
}

void RetranscriptionRunner::run(shell::App& app, const RetranscriptionRequest& request, std::stop_token stop) {
  bool expected = false;
  // Two starts can both pass the early check, so the exchange decides. The loser returns before
  // `release` exists and so can't clear the winner's flag.
  if (!in_progress_.compare_exchange_strong(expected, true)) {
    log::error(kLog, "Retranscription failed: {}", "Retranscription already in progress");
    return;
  }
  // Given back however the job ends, after its event.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{in_progress_};
  // Reset only after the claim, or a losing job would wipe a cancel meant for the running one.
  cancelled_ = false;
  const bool parakeet = request.provider && *request.provider == "parakeet";

  // A copy, because `hooks_` is const and `app` is filled in for each job.
  RetranscriptionEnv env = hooks_.env;
  env.app = &app;
  const auto progress = [&app, &request](const std::string& stage, unsigned percent, const std::string& message) {
    nlohmann::ordered_json payload;
    payload["meeting_id"] = request.meeting_id;
    payload["stage"] = stage;
    payload["progress_percentage"] = percent;
    payload["message"] = message;
    app.emit_ordered("retranscription-progress", payload);
  };
  auto state = app.try_state<database::AppState>();
  // A user's cancel and the stop of the thread are passed as separate checks, so the task can tell
  // them apart.
  auto result = retranscribe_meeting(env, state.get(), request, progress, [this] { return cancelled_.load(); },
                                     [&stop] { return stop.stop_requested(); });
  // Runs after success and failure alike, and before the final event.
  if (hooks_.unload_model_after_batch) hooks_.unload_model_after_batch(parakeet);

  if (result) {
    nlohmann::ordered_json payload;
    // JSON has no NaN or infinity, so a non-finite duration is sent as null.
    payload["duration_seconds"] = std::isfinite(result->duration_seconds) ? nlohmann::ordered_json(result->duration_seconds)
                                                                          : nlohmann::ordered_json(nullptr);
    payload["language"] = result->language ? nlohmann::ordered_json(*result->language) : nlohmann::ordered_json(nullptr);
    payload["meeting_id"] = result->meeting_id;
    payload["segments_count"] = result->segments_count;
    payload["failed_segments"] = result->failed_segments;
    payload["kept_segments"] = result->kept_segments;
    payload["failure"] = result->failure ? nlohmann::ordered_json(*result->failure) : nlohmann::ordered_json(nullptr);
    app.emit_ordered("retranscription-complete", payload);
  } else {
    nlohmann::ordered_json payload;
    payload["meeting_id"] = request.meeting_id;
    payload["error"] = result.error_text();
    app.emit_ordered("retranscription-error", payload);
    log::error(kLog, "Retranscription failed: {}", result.error_text());
  }
}

}  // namespace vl::retranscription
