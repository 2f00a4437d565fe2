#include "app/handlers/summary_action_item_commands.hpp"

#include <nlohmann/json.hpp>

#include "database/state.hpp"
#include "summary/action_items.hpp"
#include "app/handlers/summary_command_args.hpp"
#include "summary/summary_service.hpp"
#include "support/text.hpp"

namespace vl::summary {
namespace {

Result<std::uint64_t> run(const database::Pool& pool, const char* sql,
                          const std::function<void(database::Statement&)>& bind) {
  auto connection = pool.acquire();
  if (!connection) return connection.error();
  auto statement = (*connection)->prepare(sql);
  if (!statement) return statement.error();
  bind(*statement);
  return statement->execute();
}

}  // namespace

CommandResult api_extract_action_items(CommandContext& ctx) {
  VL_SUMMARY_LET(meeting_id, ctx.arg<std::string>("meetingId"));
  VL_SUMMARY_LET(model, ctx.arg<std::string>("model"));
  VL_SUMMARY_LET(model_name, ctx.arg<std::string>("modelName"));
  VL_SUMMARY_LET(language, ctx.optional_arg<std::string>("language"));
  VL_SUMMARY_LET(state, ctx.state<database::AppState>());
  VL_SUMMARY_LET(service, ctx.state<SummaryService>("summary"));
  VL_SUMMARY_LET(items, extract_action_items(*service, ctx.app(), state->db_manager.pool(), meeting_id, model,
                                             model_name, language));
  auto list = nlohmann::ordered_json::array();
  for (const auto& item : items) list.push_back(action_item_json(item));
  return list;
}

CommandResult api_get_action_items(CommandContext& ctx) {
  VL_SUMMARY_LET(meeting_id, ctx.arg<std::string>("meetingId"));
  VL_SUMMARY_LET(state, ctx.state<database::AppState>());
  auto items = database::get_action_items_by_meeting(state->db_manager.pool(), meeting_id);
  if (!items) return fail("Failed to load action items: " + items.error_text());
  auto list = nlohmann::ordered_json::array();
  for (const auto& item : *items) list.push_back(action_item_json(item));
  return list;
}

CommandResult api_get_all_action_items(CommandContext& ctx) {
  VL_SUMMARY_LET(include_done, ctx.optional_arg<bool>("includeDone"));
  VL_SUMMARY_LET(state, ctx.state<database::AppState>());
  static constexpr const char* kOpenOnly =
      "SELECT a.id, a.meeting_id, a.text, a.owner, a.due_date, a.status, a.source, a.created_at, a.updated_at, "
      "m.title AS meeting_title FROM action_items a JOIN meetings m ON m.id = a.meeting_id "
      "WHERE a.status = 'open' ORDER BY m.created_at DESC, a.created_at ASC, a.id ASC";
  static constexpr const char* kAll =
      "SELECT a.id, a.meeting_id, a.text, a.owner, a.due_date, a.status, a.source, a.created_at, a.updated_at, "
      "m.title AS meeting_title FROM action_items a JOIN meetings m ON m.id = a.meeting_id "
      "ORDER BY m.created_at DESC, a.created_at ASC, a.id ASC";
  auto rows = [&]() -> Result<std::vector<database::ActionItemWithMeetingRow>> {
    auto connection = state->db_manager.pool().acquire();
    if (!connection) return connection.error();
    auto select = (*connection)->prepare(include_done.value_or(false) ? kAll : kOpenOnly);
    if (!select) return select.error();
    return select->fetch_all<database::ActionItemWithMeetingRow>(database::ActionItemWithMeetingRow::read);
  }();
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
  if (text.empty()) return fail("Action item text must not be empty");
  database::ActionItemRow item{new_action_item_id(), meeting_id, std::string(text), owner, due_date, "open", "manual",
                               now_rfc3339(), ""};
  item.updated_at = item.created_at;
  auto inserted = run(state->db_manager.pool(),
                      "INSERT INTO action_items (id, meeting_id, text, owner, due_date, status, source, created_at, "
                      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      [&](database::Statement& s) {
                        s.bind(1, item.id).bind(2, item.meeting_id).bind(3, item.text).bind(4, item.owner)
                            .bind(5, item.due_date).bind(6, item.status).bind(7, item.source).bind(8, item.created_at)
                            .bind(9, item.updated_at);
                      });
  if (!inserted) return fail("Failed to create action item: " + inserted.error_text());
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
  if (status != "open" && status != "done") return fail("Invalid status: " + status);
  const std::string now = now_rfc3339();
  auto changed = run(state->db_manager.pool(),
                     "UPDATE action_items SET text = ?, owner = ?, due_date = ?, status = ?, updated_at = ? WHERE id = ?",
                     [&](database::Statement& s) {
                       s.bind(1, text).bind(2, owner).bind(3, due_date).bind(4, status).bind(5, now).bind(6, id);
                     });
  if (!changed) return fail("Failed to update action item: " + changed.error_text());
  return nlohmann::ordered_json(*changed > 0);
}

CommandResult api_delete_action_item(CommandContext& ctx) {
  VL_SUMMARY_LET(id, ctx.arg<std::string>("id"));
  VL_SUMMARY_LET(state, ctx.state<database::AppState>());
  auto changed = run(state->db_manager.pool(), "DELETE FROM action_items WHERE id = ?",
                     [&](database::Statement& s) { s.bind(1, id); });
  if (!changed) return fail("Failed to delete action item: " + changed.error_text());
  return nlohmann::ordered_json(*changed > 0);
}

}  // namespace vl::summary
