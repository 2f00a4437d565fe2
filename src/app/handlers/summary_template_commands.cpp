/*
 * Lists, shows, checks, saves and deletes summary templates, and remembers which one was used
 * last. Reading goes through the template loader, which is given the resource folder known to
 * SummaryService, while the last choice lives in the database. The save command parses the JSON
 * with the same function as the validate command, so the two apply the same parsing rules. Whether
 * a template is custom is asked separately by id, and that answer also decides whether it may be
 * deleted.
 */
#include "app/handlers/summary_template_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/handlers/summary_command_args.hpp"
#include "database/repositories/template_preference.hpp"
#include "database/state.hpp"
#include "summary/summary_service.hpp"
#include "summary/template_id.hpp"
#include "summary/template_loader.hpp"
#include "support/log.hpp"

namespace vl::summary {
namespace {

constexpr const char* kTarget = "app_lib::summary::template_commands";
// Answered when no choice is stored or the read fails. The log text in api_get_last_template_id
// repeats the name by hand, so a change here needs one there.
constexpr const char* kDefaultTemplate = "standard_meeting";

// The resource templates folder the summary service knows; none without the service.
ResourceFolder resources_of(const CommandContext& ctx) {
  // A missing service gives no folder instead of an error, so the template commands still run
  // without it.
  auto service = ctx.app().try_state<SummaryService>();
  return service ? service->bundled_templates_dir() : std::nullopt;
}

}  // namespace

// Gives each entry a flag for whether a custom template exists under its id.
CommandResult api_list_templates(CommandContext& ctx) {
  log::info(kTarget, "api_list_templates called");
  auto list = nlohmann::ordered_json::array();
  for (const auto& t : list_templates(resources_of(ctx)))
    list.push_back(template_info_json(t.id, t.name, t.description, custom_template_exists(t.id)));
  log::info(kTarget, "Found {} available templates", list.size());
  return list;
}

// An id that fails to load ends the call with the loader's error. The answer is keyed by the id
// that was asked for, and the template's name comes from its content.
CommandResult api_get_template_details(CommandContext& ctx) {
  VL_SUMMARY_LET(id, ctx.arg<std::string>("templateId"));
  log::info(kTarget, "api_get_template_details called for template_id: {}", id);
  VL_SUMMARY_LET(t, load_template(id, resources_of(ctx)));
  log::info(kTarget, "Retrieved template details for '{}'", t.name);
  return template_details_json(id, t);
}

CommandResult api_get_full_template(CommandContext& ctx) {
  VL_SUMMARY_LET(id, ctx.arg<std::string>("templateId"));
  log::info(kTarget, "api_get_full_template called for template_id: {}", id);
  VL_SUMMARY_LET(t, load_template(id, resources_of(ctx)));
  // The custom flag is looked up by id, as the loaded template is passed on without one.
  auto answer = full_template_json(id, t, custom_template_exists(id));
  log::info(kTarget, "Retrieved full template data for '{}'", id);
  return answer;
}

// A dry run: the text is parsed and nothing is stored. Success answers the template's name,
// failure the parser's error.
CommandResult api_validate_template(CommandContext& ctx) {
  VL_SUMMARY_LET(text, ctx.arg<std::string>("templateJson"));
  log::info(kTarget, "api_validate_template called");
  auto t = parse_template(text);
  if (!t) {
    log::warn(kTarget, "Template validation failed: {}", t.error_text());
    return t.error();
  }
  log::info(kTarget, "Template '{}' validated successfully", t->name);
  return nlohmann::ordered_json(t->name);
}

// Cleans the id, parses the JSON, then saves; a failure at one step keeps the later ones from
// running.
CommandResult api_save_custom_template(CommandContext& ctx) {
  VL_SUMMARY_LET(raw_id, ctx.arg<std::string>("templateId"));
  VL_SUMMARY_LET(text, ctx.arg<std::string>("templateJson"));
  log::info(kTarget, "api_save_custom_template called for template_id: {}", raw_id);
  // The cleaned id is the one the template is saved under, and it can differ from the one sent.
  // The answer returns it as template_id, which callers should use from then on.
  const std::string id = sanitize_template_id(raw_id);
  if (id.empty()) return fail("Template ID must contain at least one alphanumeric character or underscore");
  if (id != raw_id) log::warn(kTarget, "Template ID was sanitized from '{}' to '{}'", raw_id, id);
  // The parsed template is what gets saved, not the raw text, so JSON that does not parse never
  // reaches the save.
  VL_SUMMARY_LET(t, parse_template(text));
  VL_TRY(save_custom_template(id, t));
  log::info(kTarget, "Successfully saved custom template '{}'", id);
  nlohmann::json answer;
  answer["message"] = "Template '" + id + "' saved successfully";
  answer["status"] = "success";
  answer["template_id"] = id;
  return answer;
}

CommandResult api_delete_custom_template(CommandContext& ctx) {
  VL_SUMMARY_LET(id, ctx.arg<std::string>("templateId"));
  log::info(kTarget, "api_delete_custom_template called for template_id: {}", id);
  // Keeps the delete away from ids that have no custom template, such as one that exists only
  // among the bundled ones, and gives the caller a clear reason.
  if (!custom_template_exists(id)) return fail("Template '" + id + "' is not a custom template and cannot be deleted");
  VL_TRY(delete_custom_template(id));
  log::info(kTarget, "Successfully deleted custom template '{}'", id);
  nlohmann::json answer;
  answer["message"] = "Template '" + id + "' deleted successfully";
  answer["status"] = "success";
  return answer;
}

// Answers a usable id even when the read fails: the error is only logged and the default takes its
// place. Only a missing database state makes the command fail.
CommandResult api_get_last_template_id(CommandContext& ctx) {
  VL_SUMMARY_LET(state, ctx.state<database::AppState>());
  log::info(kTarget, "api_get_last_template_id called");
  auto stored = database::get_last_template_id(state->db_manager.pool());
  if (!stored) {
    log::warn(kTarget, "Failed to get last template ID: {}", stored.error_text());
    return nlohmann::ordered_json(kDefaultTemplate);
  }
  // The read worked but no choice has been saved yet; the answer is the same default, logged as
  // ordinary information.
  if (!*stored) {
    log::info(kTarget, "No last template ID found, returning default 'standard_meeting'");
    return nlohmann::ordered_json(kDefaultTemplate);
  }
  log::info(kTarget, "Retrieved last template ID: {}", **stored);
  return nlohmann::ordered_json(**stored);
}

// Stores the id as sent, without loading the template it names. Unlike the read above, a database
// failure is returned, so the caller knows the choice was not kept.
CommandResult api_save_last_template_id(CommandContext& ctx) {
  VL_SUMMARY_LET(id, ctx.arg<std::string>("templateId"));
  VL_SUMMARY_LET(state, ctx.state<database::AppState>());
  log::info(kTarget, "api_save_last_template_id called with template_id: {}", id);
  auto saved = database::save_last_template_id(state->db_manager.pool(), id);
  if (!saved) {
    log::warn(kTarget, "Failed to save last template ID: {}", saved.error_text());
    return fail("Failed to save template selection: " + saved.error_text());
  }
  log::info(kTarget, "Successfully saved last template ID: {}", id);
  nlohmann::json answer;
  answer["message"] = "Template selection saved successfully";
  answer["status"] = "success";
  return answer;
}

}  // namespace vl::summary
