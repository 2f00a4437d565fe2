/*
 * Connects webhooks to the assembly so that a stored summary leads to a delivery. The summary
 * service's hook only posts a job to the model executor; that job looks up the database and the
 * connected account, then lets the webhook service deliver. The summary service and the executor
 * must therefore exist before the wiring runs.
 */
#include "app/webhooks_wiring.hpp"

#include "database/state.hpp"
#include "runtime/task_pool.hpp"
#include "summary/summary_service.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "vantiro/credentials.hpp"
#include "webhooks/commands.hpp"
#include "webhooks/service.hpp"

namespace vl::app {
namespace {

constexpr const char* kTarget = "app_lib::webhooks::dispatch";

// The connected account as the host of the meeting.
std::optional<webhooks::VantiroContext> account_context(shell::App& app) {
  auto account = vantiro::load_credentials(app);
  // A failed load and a missing account are treated alike: the meeting is still dispatched, only
  // without host details.
  if (!account || !*account) return std::nullopt;
  webhooks::VantiroContext context;
  context.hostEmail = (*account)->user_email;
  context.hostName = (*account)->user_name;
  return context;
}

void dispatch_finished_meeting(const webhooks::WebhookService& service, shell::App& app, const std::string& meeting_id) {
  // The job may have waited in the queue until the service began to stop; it then ends without
  // touching the database.
  if (service.stopping()) return;
  auto state = app.try_state<database::AppState>();
  if (!state) return;
  auto summary = service.dispatch_meeting(state->db_manager.pool(), meeting_id, account_context(app), true);
  if (!summary) {
    log::warn(kTarget, "Webhook dispatch for meeting {} failed: {}", meeting_id, summary.error_text());
    return;
  }
  std::size_t delivered = 0;
  // Counts successes only: three results with one failure are logged as 2 of 3.
  for (const auto& r : summary->results) delivered += r.success ? 1 : 0;
  if (summary->dispatched)
    log::info(kTarget, "Meeting {} sent to {} of {} auto-send webhook(s)", meeting_id, delivered, summary->results.size());
}

}  // namespace

Status wire_webhooks(Assembly& a, shell::App& app) {
  auto store = std::make_shared<webhooks::WebhookStore>(a.store_files, a.keys, [] { return paths::app_data_dir(); });
  a.webhooks = std::make_shared<webhooks::WebhookService>(std::move(store), webhooks::DeliveryOptions{});
  app.manage(a.webhooks);
  // A failed binding returns here, before the summary hook is set, so no dispatch is connected.
  for (const auto& [name, fn] : webhooks::webhook_commands(a.webhooks)) VL_TRY(a.commands.bind(name, fn));
  // Runs on the model executor: the summary job that stored the summary is done with it.
  a.summary->summary_stored = [service = a.webhooks, work = a.model_work, &app](const std::string& meeting_id) {
    // The job copies the meeting id because the hook receives it by reference and may return
    // before the job runs. The service is held by shared ownership, while the app is only
    // referenced and must outlive the queued jobs.
    work->post([service, &app, meeting_id] { dispatch_finished_meeting(*service, app, meeting_id); });
  };
  return ok();
}

void add_webhook_connections(const Assembly& a, std::vector<Assembly::Connection>& out) {
  // Checks the service before its hook, so a missing summary service is listed as unconnected
  // instead of being dereferenced.
  out.push_back({"summary.summary_stored", a.summary && static_cast<bool>(a.summary->summary_stored)});
}

}  // namespace vl::app
