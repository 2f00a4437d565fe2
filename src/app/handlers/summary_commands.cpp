/*
 * Gathers the summary, template, action item and meeting question commands into one table of names
 * and functions. The functions come from the four included handler headers and none is run here; a
 * command declared there can be found through this table only once it has a row.
 */
#include "app/handlers/summary_commands.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "app/handlers/summary_action_item_commands.hpp"
#include "app/handlers/summary_insight_commands.hpp"
#include "app/handlers/summary_job_commands.hpp"
#include "app/handlers/summary_template_commands.hpp"

namespace vl::summary {

std::vector<std::pair<std::string_view, CommandFn>> summary_commands() {
  // The vector is built anew on each call and owned by the caller. Its names are views of string
  // literals, which last for the whole program, so the rows can be copied freely.
  return {
      {"api_process_transcript", api_process_transcript},
      {"api_get_summary", api_get_summary},
      {"api_cancel_summary", api_cancel_summary},
      {"api_save_meeting_summary", api_save_meeting_summary},
      {"api_list_templates", api_list_templates},
      {"api_get_template_details", api_get_template_details},
      {"api_get_full_template", api_get_full_template},
      {"api_validate_template", api_validate_template},
      {"api_save_custom_template", api_save_custom_template},
      {"api_delete_custom_template", api_delete_custom_template},
      {"api_get_last_template_id", api_get_last_template_id},
      {"api_save_last_template_id", api_save_last_template_id},
      {"api_extract_action_items", api_extract_action_items},
      {"api_get_action_items", api_get_action_items},
      {"api_get_all_action_items", api_get_all_action_items},
      {"api_create_action_item", api_create_action_item},
      {"api_update_action_item", api_update_action_item},
      {"api_delete_action_item", api_delete_action_item},
      {"api_draft_followup_email", api_draft_followup_email},
      {"api_ask_meeting", api_ask_meeting},
      {"api_cancel_meeting_task", api_cancel_meeting_task},
  };
}

}  // namespace vl::summary
