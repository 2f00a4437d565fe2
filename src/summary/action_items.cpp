/*
 * Turns a meeting's transcript into stored action items with a language model.
 * extract_action_items() formats the rows as speaker lines, sends them whole or in parts, parses
 * the JSON array in each reply, drops repeats and blank entries, stores the rest in one call and
 * then emits an event. A failed request or an unreadable reply in one part ends the run before
 * that call, so nothing from the other parts is stored.
 */
#include "summary/action_items.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "database/datetime.hpp"
#include "database/repositories/meeting.hpp"
#include "summary/llm_task.hpp"
#include "summary/processor.hpp"
#include "summary/summary_service.hpp"
#include "summary/transcript_fit.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::summary {
namespace {

constexpr const char* kTarget = "app_lib::summary::action_items";
constexpr std::uint64_t kPromptReserve = 1500;
// What the task's threshold keeps below the window its server reported.
constexpr std::uint64_t kWindowReserve = 300;

// A missing value becomes an explicit null, so the key is present either way.
nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Blank text counts as no value, for a reply that gives "" or spaces where null was asked for.
bool has_content(const std::optional<std::string>& v) { return v && !text::trim(*v).empty(); }

std::string excerpt(std::string_view reply) { return std::string(text::truncate_chars(reply, 200)); }

std::string system_message(const std::optional<std::string>& language) {
  std::string rule = (!language || *language == "auto")
                         ? std::string("Write the \"text\" field in the same language as the transcript.")
                         : "Write the \"text\" field in " + language_name_for_code(*language) + ".";
  // The array and the key names asked for here are what parse_action_items_json() and
  // ExtractedActionItem::from_json() read, so prompt and parser must change together.
  return "You extract action items from meeting transcripts.\n\nFind every concrete task, commitment, or follow-up "
         "that someone agreed to do. Rules:\n- Respond with ONLY a JSON array \u2014 no markdown fences, no "
         "commentary.\n- Each element: {\"text\": string, \"owner\": string or null, \"due_date\": string or null}\n- "
         "\"text\": short imperative description of the task.\n- \"owner\": the person responsible, exactly as they "
         "are named in the transcript (speaker label or spoken name), or null if unclear.\n- \"due_date\": the "
         "deadline as stated (ISO date like 2026-06-15 if explicit, otherwise the verbatim phrase such as \"next "
         "Friday\"), or null.\n- " +
         rule + "\n- At most " + std::to_string(kMaxActionItems) +
         " items. Never invent tasks that were not discussed.\n- If there are no action items, respond with []";
}

}  // namespace

nlohmann::ordered_json action_item_json(const database::ActionItemRow& item) {
  // ordered_json keeps the keys in the order they are set here.
  nlohmann::ordered_json j;
  j["id"] = item.id;
  j["meetingId"] = item.meeting_id;
  j["text"] = item.text;
  j["owner"] = optional_text(item.owner);
  j["dueDate"] = optional_text(item.due_date);
  j["status"] = item.status;
  j["source"] = item.source;
  j["createdAt"] = item.created_at;
  j["updatedAt"] = item.updated_at;
  return j;
}

nlohmann::ordered_json action_item_with_meeting_json(const database::ActionItemWithMeetingRow& row) {
  auto j = action_item_json(row.item);
  j["meetingTitle"] = row.meeting_title;
  return j;
}

Result<ExtractedActionItem> ExtractedActionItem::from_json(const nlohmann::json& value) {
  ExtractedActionItem item;
  // These are the keys the prompt names, hence due_date here and dueDate in action_item_json().
  VL_TRY(json::read_record(value, "ExtractedActionItem",
                           {json::field("text", item.text), json::field("owner", item.owner),
                            json::field("due_date", item.due_date)}));
  return item;
}

std::vector<std::string> format_transcript_lines(std::span<const database::TranscriptRow> rows) {
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const auto& row : rows)
    lines.push_back((row.speaker ? *row.speaker : std::string("Unknown")) + ": " + std::string(text::trim(row.transcript)));
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

Result<std::vector<ExtractedActionItem>> parse_action_items_json(std::string_view reply) {
  // The reply may wrap the array in prose or code fences despite the prompt, so the slice from the
  // first "[" to the last "]" is what gets parsed.
  auto open = reply.find('[');
  if (open == std::string_view::npos) return fail("No JSON array in LLM response: " + excerpt(reply));
  auto close = reply.rfind(']');
  // The second test covers a reply such as "] [", where the last closing bracket stands before the
  // opening one.
  if (close == std::string_view::npos || close < open)
    return fail("Unterminated JSON array in LLM response: " + excerpt(reply));
  auto items = json::decode_text<std::vector<ExtractedActionItem>>(reply.substr(open, close - open + 1));
  if (!items) return fail("Failed to parse action items JSON: " + items.error_text());
  return items;
}

std::string now_rfc3339() { return database::DateTimeUtc::now().to_rfc3339(); }

Result<std::vector<database::ActionItemRow>> extract_action_items(const SummaryService& service, shell::App& app,
                                                                  const database::Pool& pool,
                                                                  std::string_view meeting_id, std::string_view model,
                                                                  std::string_view model_name,
                                                                  const std::optional<std::string>& language,
                                                                  const std::optional<rt::CancelToken>& token) {
  auto rows = database::get_transcripts_by_meeting(pool, meeting_id);
  if (!rows) return fail("Failed to load transcripts: " + rows.error_text());
  if (rows->empty()) return fail("Meeting has no transcript");
  const std::string transcript = join_lines(format_transcript_lines(*rows));

  std::string title;
  // The title is mere context for the model: when the meeting cannot be loaded it stays empty and
  // the extraction goes on.
  if (auto meeting = database::get_meeting_by_id(pool, meeting_id); meeting && *meeting) title = (*meeting)->title;

  auto config = resolve_llm_task_config(service.connections, app, pool, model, model_name);
  if (!config) return config.error();
  config->stop = service.stop_token();
  const std::string system = system_message(language);
  // Also called with an empty part further down, to estimate what the wrapping text costs by
  // itself.
  const auto user_of = [&title](std::string_view part) {
    return "Meeting: " + title + "\n\n<transcript>\n" + std::string(part) + "\n</transcript>";
  };
  std::vector<std::string> parts;
  if (!config->server_context) {
    // The test keeps the unsigned subtraction from wrapping: a threshold of 4000 leaves 2500
    // tokens, one of 1000 leaves 0.
    const std::uint64_t budget = config->context_threshold > kPromptReserve ? config->context_threshold - kPromptReserve : 0;
    parts.push_back(truncate_to_token_budget(transcript, budget));
  } else {
    // A server with a known window reads the whole meeting in parts that fit it, each with a reply
    // limit that leaves room for them.
    const std::uint64_t window = config->context_threshold + kWindowReserve;
    // Must precede body_budget(), which takes the reply limit into account. A limit missing or
    // above half the window is replaced: with a window of 8192, 6000 is over 4096 and goes, while
    // 2000 stays.
    if (!config->max_tokens || *config->max_tokens > window / 2)
      config->max_tokens = static_cast<std::uint32_t>(reply_room(window, std::nullopt));
    // The system message and the wrapper go out with every part, so their estimate is handed in
    // and the budget is for transcript text alone.
    const std::uint64_t budget =
        body_budget(window, estimate_tokens(system) + estimate_tokens(user_of("")), config->max_tokens);
    // Fails before any request is made, rather than reading the meeting in scraps.
    if (budget < kMinimumBodyTokens) return fail(window_too_small_text(window));
    // When split, the overlap is 100 tokens or a quarter of the budget, whichever is smaller: 75
    // for a budget of 300, 100 for one of 2000.
    if (estimate_tokens(transcript) <= budget) parts.push_back(transcript);
    else parts = chunk_text(transcript, budget, std::min<std::uint64_t>(100, budget / 4));
    if (parts.size() > 1) log::info(kTarget, "Reading meeting {} in {} parts for its action items", meeting_id, parts.size());
  }
  LlmHttpClient client;
  std::vector<ExtractedActionItem> found;
  for (const auto& part : parts) {
    auto reply = run_llm_task_completion(client, *config, model_name, system, user_of(part), task_app_data_dir(), token);
    if (!reply) return reply.error();
    auto parsed = parse_action_items_json(*reply);
    if (!parsed) return parsed.error();
    // Parts overlap a little: a task named in both is kept once.
    for (auto& item : *parsed) {
      // Case and outer spaces do not count: "Send report " and "send report" are one task. The
      // first one found stays, with its owner and due date.
      const auto key = text::to_lower(text::trim(item.text));
      const bool seen = std::any_of(found.begin(), found.end(),
                                    [&](const auto& other) { return text::to_lower(text::trim(other.text)) == key; });
      if (!seen) found.push_back(std::move(item));
    }
  }
  auto parsed = &found;
  log::info(kTarget, "Extracted {} action items for meeting {}", parsed->size(), meeting_id);

  std::vector<database::NewActionItem> kept;
  for (auto& item : *parsed) {
    // The prompt's limit holds for one reply, so several parts can exceed it together. Counting
    // the kept items means blank ones take no place, and tasks from earlier parts go first.
    if (kept.size() == kMaxActionItems) break;
    if (text::trim(item.text).empty()) continue;
    // The text is stored trimmed; owner and due date stay as the model wrote them unless they are
    // blank.
    database::NewActionItem clean{std::string(text::trim(item.text)),
                                  has_content(item.owner) ? item.owner : std::nullopt,
                                  has_content(item.due_date) ? item.due_date : std::nullopt};
    kept.push_back(std::move(clean));
  }
  // An empty list is passed on as well, so a run that finds no tasks goes through the same
  // replacement.
  auto stored = database::replace_ai_action_items(pool, meeting_id, kept);
  if (!stored) return fail("Failed to save action items: " + stored.error_text());

  nlohmann::json payload;
  // Sent after the items are stored, so a listener that reads them again on this event does not
  // come too early.
  payload["meetingId"] = meeting_id;
  app.emit("action-items-updated", payload);
  return stored;
}

}  // namespace vl::summary
