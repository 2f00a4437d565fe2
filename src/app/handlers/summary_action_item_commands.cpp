/*
 * Extracts a meeting's action items with a language model, and lists, creates, changes and deletes
 * stored ones. Each command binds its arguments first, so a bad one ends the call before any
 * database or model work. Queries use the pool of the shared database state, and their failures
 * come back with a short prefix. Only extraction registers a run, which makes it the one command
 * here that can be cancelled by meeting.
 */
#include "app/handlers/summary_action_item_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/handlers/summary_command_args.hpp"
#include "database/state.hpp"
#include "summary/action_items.hpp"
#include "summary/summary_service.hpp"
#include "support/text.hpp"

namespace vl::summary {

CommandResult api_extract_action_items(CommandContext& ctx) {
  VL_SUMMARY_LET(meeting_id, ctx.arg<std::string>("meetingId"));
  VL_SUMMARY_LET(model, ctx.arg<std::string>("model"));
  VL_SUMMARY_LET(model_name, ctx.arg<std::string>("modelName"));
  VL_SUMMARY_LET(language, ctx.optional_arg<std::string>("language"));
  VL_SUMMARY_LET(state, ctx.state<database::AppState>());
  VL_SUMMARY_LET(service, ctx.state<SummaryService>("summary"));
  // Held until the function returns, so the run covers the whole extraction. A cancel request for
  // the same meeting and "action-items" reaches the work through the token passed below.
  const InsightRun run(service->insight_registry(), insight_key(meeting_id, "action-items"));
  VL_SUMMARY_LET(items, extract_action_items(*service, ctx.app(), state->db_manager.pool(), meeting_id, model,
                                             model_name, language, run.token()));
  auto list = nlohmann::ordered_json::array();
  for (const auto& item : items) list.push_back(action_item_json(item));
  return list;
}

CommandResult api_get_action_items(CommandContext& ctx) {
  VL_SUMMARY_LET(meeting_id, ctx.arg<std::string>("meetingId"));
  VL_SUMMARY_LET(state, ctx.state<database::AppState>());
  auto items = database::get_action_items_by_meeting(state->db_manager.pool(), meeting_id);
  if (!items) return fail("Failed to load action items: " + items.error_text());
  // An explicit array, so a meeting without items answers `[]` and not `null`.
  auto list = nlohmann::ordered_json::array();
  for (const auto& item : *items) list.push_back(action_item_json(item));
  return list;
}

CommandResult api_get_all_action_items(CommandContext& ctx) {
  VL_SUMMARY_LET(include_done, ctx.optional_arg<bool>("includeDone"));
  VL_SUMMARY_LET(state, ctx.state<database::AppState>());
  auto rows = database::get_all_action_items(state->db_manager.pool(), include_done.value_or(false));
  if (!rows) return fail("Failed to load action items: " + rows.error_text());
  auto list = nlohmann::ordered_json::array();
  for (const auto& row : *rows) list.push_back(action_item_with_meeting_json(row));
  return list;
}

CommandResult api_create_action_item(CommandContext& ctx) {
  VL_SUMMARY_LET(meeting_id, ctx.arg<std::string>("meetingId"));
  VL_SUMMARY_LET(raw_text, ctx.arg<std::string>("text"));
  VL_SUMMARY_LET(owner, ctx.optional_arg<std::string>("owner"));
  VL_SUMMARY_LET(due_date, ctx.optional_arg<std::string>("dueDate"));
  VL_SUMMARY_LET(state, ctx.state<database::AppState>());
  auto text = text::trim(raw_text);
  // Checked after trimming, so text of spaces alone is refused too.
  if (text.empty()) return fail("Action item text must not be empty");
  // A hand-made item starts as "open" and "manual". The empty last field is `updated_at`, filled
  // on the next line from `created_at` so that both hold the same instant; a second clock reading
  // could differ.
  database::ActionItemRow item{database::new_action_item_id(), meeting_id, std::string(text), owner, due_date,
                               "open", "manual", now_rfc3339(), ""};
  item.updated_at = item.created_at;
  auto inserted = database::insert_action_item(state->db_manager.pool(), item);
  if (!inserted) return fail("Failed to create action item: " + inserted.error_text());
  // Answers from the row just built, without reading it back from the database.
  return action_item_json(item);
}

CommandResult api_update_action_item(CommandContext& ctx) {
  VL_SUMMARY_LET(id, ctx.arg<std::string>("id"));
  VL_SUMMARY_LET(raw_text, ctx.arg<std::string>("text"));
  VL_SUMMARY_LET(owner, ctx.optional_arg<std::string>("owner"));
  VL_SUMMARY_LET(due_date, ctx.optional_arg<std::string>("dueDate"));
  VL_SUMMARY_LET(status, ctx.arg<std::string>("status"));
  VL_SUMMARY_LET(state, ctx.state<database::AppState>());
  auto text = text::trim(raw_text);
  if (text.empty()) return fail("Action item text must not be empty");
  // The match is exact, so "Done" fails here and no update is run.
  if (status != "open" && status != "done") return fail("Invalid status: " + status);
  auto changed = database::update_action_item(state->db_manager.pool(), id, text, owner, due_date, status);
  if (!changed) return fail("Failed to update action item: " + changed.error_text());
  // No changed row is an answer of false, not an error; an id that matches nothing ends here.
  return nlohmann::ordered_json(*changed > 0);
}

CommandResult api_delete_action_item(CommandContext& ctx) {
  VL_SUMMARY_LET(id, ctx.arg<std::string>("id"));
  VL_SUMMARY_LET(state, ctx.state<database::AppState>());
  auto changed = database::delete_action_item(state->db_manager.pool(), id);
  if (!changed) return fail("Failed to delete action item: " + changed.error_text());
  // As with updates, deleting an id that is not there answers false.
  return nlohmann::ordered_json(*changed > 0);
}

}  // namespace vl::summary
