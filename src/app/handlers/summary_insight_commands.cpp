/*
 * Drafts follow-up emails, answers questions about a meeting and cancels running tasks through a
 * registry. Both model commands gather the meeting's text, resolve the model's configuration,
 * shrink the text to a token budget, register a run and send one final request. They shrink
 * differently: the email cuts the text, or condenses it to notes when the server's window is
 * known, while a question picks relevant passages. Cancelling works only if it builds the same
 * meeting and task key that the run was registered under.
 */
#include "app/handlers/summary_insight_commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "app/handlers/summary_command_args.hpp"
#include "database/state.hpp"
#include "summary/action_items.hpp"
#include "summary/llm_task.hpp"
#include "summary/meeting_material.hpp"
#include "summary/processor.hpp"
#include "summary/summary_service.hpp"
#include "summary/transcript_fit.hpp"
#include "summary/transcript_passages.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::summary {
namespace {

// Held back from the context threshold, beside the tokens of the action items, when the server's
// window is not known.
constexpr std::uint64_t kEmailReserve = 1800;
constexpr int kNoteRounds = 4;
// A draft's reply: its 250 words as JSON, with room to spare.
constexpr std::uint64_t kEmailReplyTokens = 600;
constexpr const char* kNotesSystem =
    "You take notes on one part of a meeting for a follow-up email. List its outcomes, decisions and action items "
    "(with owners and due dates when they are said) as short plain lines. Only use facts from the text; answer with "
    "the lines alone.";
constexpr std::uint64_t kAskReserve = 2000;
// With the next limit this keeps the quoted history to 8 * 2000 = 16000 characters, not counting
// speaker labels and line breaks.
constexpr std::size_t kHistoryMessages = 8;
constexpr std::size_t kHistoryChars = 2000;

std::uint64_t tokens_of(std::uint64_t bytes) {
  return static_cast<std::uint64_t>(std::floor(static_cast<double>(bytes) * kTokensPerChar));
}

// The values are unsigned, so a plain subtraction would wrap: a threshold of 1000 with 1800 fixed
// gives 0 here, not a huge budget.
std::uint64_t budget_after(std::uint64_t threshold, std::uint64_t fixed) { return threshold > fixed ? threshold - fixed : 0; }

std::string date_part(const MeetingHeader& h) { return h.date.empty() ? std::string() : " (" + h.date + ")"; }

// The open items of the meeting as prompt lines; none when the query fails or finds no rows.
std::optional<std::string> action_items_block(const database::Pool& pool, std::string_view meeting_id) {
  auto items = database::get_action_items_by_meeting(pool, meeting_id);
  if (!items || items->empty()) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& item : *items) {
    // Skipped after the check for no rows, so a meeting whose items are all done still gets the
    // tag pair, with no items in it.
    if (item.status != "open") continue;
    std::string line = "- " + item.text;
    if (item.owner) line += " (owner: " + *item.owner + ")";
    if (item.due_date) line += " (due: " + *item.due_date + ")";
    lines.push_back(std::move(line));
  }
  return "\n\n<action_items>\n" + join_lines(lines) + "\n</action_items>";
}

// Accepts {"role","content"} objects and [role, content] pairs.
struct HistoryMessage {
  std::string role;
  std::string content;
  static Result<HistoryMessage> from_json(const nlohmann::json& v) {
    HistoryMessage m;
    VL_TRY(json::read_record(v, "ChatMessage", {json::field("role", m.role), json::field("content", m.content)}));
    return m;
  }
};

std::string notes_user(std::string_view part) { return "<meeting_part>\n" + std::string(part) + "\n</meeting_part>"; }

// `material` read in parts that fit `window`, as notes, until the notes fit `budget` tokens;
// each request carries the config's reply limit. Notes that stop shrinking are cut to fit.
Result<std::string> notes_that_fit(LlmHttpClient& client, const LlmTaskConfig& config, const std::string& model_name,
                                   std::string material, std::uint64_t window, std::uint64_t budget,
                                   const rt::CancelToken& token) {
  // What one request can spend on meeting text once the note instructions, the empty wrapper and
  // the reply are counted.
  const std::uint64_t part_budget =
      body_budget(window, estimate_tokens(kNotesSystem) + estimate_tokens(notes_user("")), config.max_tokens);
  if (part_budget < kMinimumBodyTokens) return fail(window_too_small_text(window));
  for (int round = 0; estimate_tokens(material) > budget; ++round) {
    if (round == kNoteRounds) return truncate_to_token_budget(material, budget);
    // The third argument is a quarter of the part budget, capped at 100: 50 for a budget of 200,
    // 100 for 2000.
    const auto parts = chunk_text(material, part_budget, std::min<std::uint64_t>(100, part_budget / 4));
    log::info("app_lib::summary::followup_email", "Reading the meeting in {} parts for the email", parts.size());
    std::vector<std::string> notes;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      auto reply = run_llm_task_completion(client, config, model_name, kNotesSystem, notes_user(parts[i]),
                                           task_app_data_dir(), token);
      // One unread part stops the whole draft, since an email from the remaining parts would leave
      // out a stretch of the meeting unnoticed.
      if (!reply)
        return fail("Part " + std::to_string(i + 1) + " of " + std::to_string(parts.size()) +
                    " of the meeting could not be read, so no email was drafted: " + reply.error_text());
      notes.emplace_back(text::trim(*reply));
    }
    std::string joined = join_lines(notes);
    // Compares bytes. Notes no shorter than their source suggest that another pass would gain
    // nothing, so they are cut instead of being read again.
    if (joined.size() >= material.size()) return truncate_to_token_budget(joined, budget);
    material = std::move(joined);
  }
  return material;
}

}  // namespace

// Takes the text from the first `{` to the last `}`, so a reply such as `Here:
// {"subject":"Hi","body":"Text"} Done` still parses. It has no error result: without a JSON object
// holding a non-empty body, the whole trimmed reply becomes the body under the subject "Follow-up:
// " plus the title.
FollowupEmailDraft parse_followup_email_reply(std::string_view reply, std::string_view title) {
  const std::string fallback_subject = "Follow-up: " + std::string(title);
  auto open = reply.find('{');
  auto close = reply.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    auto parsed = json::parse_strict(reply.substr(open, close - open + 1));
    if (parsed && parsed->is_object()) {
      auto member = [&](const char* key) {
        auto it = parsed->find(key);
        return (it != parsed->end() && it->is_string()) ? std::string(text::trim(it->get<std::string>())) : std::string();
      };
      std::string subject = member("subject");
      std::string body = member("body");
      // The body decides: a missing subject is filled in, but an empty body discards the parsed
      // object.
      if (!body.empty()) return {subject.empty() ? fallback_subject : subject, body};
    }
  }
  return {fallback_subject, std::string(text::trim(reply))};
}

CommandResult api_draft_followup_email(CommandContext& ctx) {
  VL_SUMMARY_LET(meeting_id, ctx.arg<std::string>("meetingId"));
  VL_SUMMARY_LET(model, ctx.arg<std::string>("model"));
  VL_SUMMARY_LET(model_name, ctx.arg<std::string>("modelName"));
  VL_SUMMARY_LET(language, ctx.optional_arg<std::string>("language"));
  VL_SUMMARY_LET(state, ctx.state<database::AppState>());
  VL_SUMMARY_LET(service, ctx.state<SummaryService>("summary"));
  const auto& pool = state->db_manager.pool();

  const auto header = read_meeting_header(pool, meeting_id);
  std::string tag, material;
  // A stored summary is preferred; the transcript is loaded only without one, and a meeting with
  // neither is refused.
  if (auto summary = read_summary_text(pool, meeting_id)) {
    tag = "summary";
    material = *summary;
  } else {
    auto rows = database::get_transcripts_by_meeting(pool, meeting_id);
    if (!rows) return fail("Failed to load transcripts: " + rows.error_text());
    if (rows->empty()) return fail("Meeting has no summary or transcript");
    tag = "transcript";
    material = join_lines(format_transcript_lines(*rows));
  }
  const auto tagged = [](const std::string& name, std::string_view text) {
    return "<" + name + ">\n" + std::string(text) + "\n</" + name + ">";
  };
  const std::string items = action_items_block(pool, meeting_id).value_or("");

  VL_SUMMARY_LET(config, resolve_llm_task_config(service->connections, ctx.app(), pool, model, model_name));
  // Two stop signals apply: the service's token travels in the config, the run's own token goes
  // with each request.
  config.stop = service->stop_token();
  const std::string rule = (!language || *language == "auto")
                               ? std::string("Write the email in the same language as the meeting content.")
                               : "Write the email in " + language_name_for_code(*language) + ".";
  const std::string system =
      "You draft follow-up emails after business meetings.\n\nFrom the meeting material, write a short professional "
      "follow-up email to the meeting participants. Rules:\n- Respond with ONLY a JSON object: {\"subject\": string, "
      "\"body\": string} \u2014 no markdown fences, no commentary.\n- The body is plain text (no markdown): a brief "
      "greeting, 1-2 sentences of thanks/context, the key outcomes and decisions as short lines, then open action "
      "items with their owners and due dates, and a brief closing.\n- " +
      rule +
      "\n- Only use facts from the provided material \u2014 never invent outcomes, names or dates.\n- Do not include a "
      "signature name; end after the closing phrase.\n- Keep it under 250 words.";
  // Shared by the measuring and the final prompt, so the heading and action items are counted just
  // as they are sent.
  const auto user_of = [&](std::string_view content) {
    return "Meeting: " + header.title + date_part(header) + "\n\n" + std::string(content) + items;
  };
  // Registered before the first request, so one cancel reaches the note passes as well as the
  // draft.
  const InsightRun run(service->insight_registry(), insight_key(meeting_id, "email"));
  LlmHttpClient client;
  std::string cut;
  if (!config.server_context) {
    // With a threshold of 8000 and 200 tokens of action items, 8000 - 200 - 1800 leaves 6000 for
    // the tagged material.
    const auto budget = budget_after(config.context_threshold, tokens_of(items.size()) + kEmailReserve);
    cut = truncate_to_token_budget(tagged(tag, material), budget);
  } else {
    // A server with a known window reads a meeting too long for one request in parts, as notes,
    // and every request carries a reply limit that leaves room for what it is sent.
    const std::uint64_t window = server_window(config);
    LlmTaskConfig notes_config = config;
    // A reply limit that is unset or above half the window is replaced. With a window of 4096, a
    // limit of 3000 is over 2048; if `reply_room` then gives 400, notes use 400 and the draft 600.
    // A window of 1000 would hold the draft to 500.
    if (!config.max_tokens || *config.max_tokens > window / 2) {
      notes_config.max_tokens = static_cast<std::uint32_t>(reply_room(window, std::nullopt));
      const std::uint64_t draft_room = std::max<std::uint64_t>(*notes_config.max_tokens, kEmailReplyTokens);
      config.max_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(window / 2, draft_room));
    }
    // Wrapping empty text prices everything but the material: heading, tags and action items. The
    // material alone is then compared with the budget below.
    const std::uint64_t budget =
        body_budget(window, estimate_tokens(system) + estimate_tokens(user_of(tagged(tag, ""))), config.max_tokens);
    if (budget < kMinimumBodyTokens) return fail(window_too_small_text(window));
    if (estimate_tokens(material) <= budget) {
      cut = tagged(tag, material);
    } else {
      VL_SUMMARY_LET(notes, notes_that_fit(client, notes_config, model_name, material, window, budget, run.token()));
      cut = tagged("notes", notes);
    }
  }
  const std::string user = user_of(cut);
  log::info("app_lib::summary::followup_email", "Drafting follow-up email for meeting {}", meeting_id);

  VL_SUMMARY_LET(reply, run_llm_task_completion(client, config, model_name, system, user, task_app_data_dir(), run.token()));
  const auto draft = parse_followup_email_reply(reply, header.title);
  nlohmann::ordered_json answer;
  answer["subject"] = draft.subject;
  answer["body"] = draft.body;
  return answer;
}

CommandResult api_ask_meeting(CommandContext& ctx) {
  constexpr const char* kTarget = "app_lib::summary::ask_ai";
  VL_SUMMARY_LET(meeting_id, ctx.arg<std::string>("meetingId"));
  VL_SUMMARY_LET(raw_question, ctx.arg<std::string>("question"));
  VL_SUMMARY_LET(history, ctx.optional_arg<std::vector<HistoryMessage>>("history"));
  VL_SUMMARY_LET(model, ctx.arg<std::string>("model"));
  VL_SUMMARY_LET(model_name, ctx.arg<std::string>("modelName"));
  VL_SUMMARY_LET(state, ctx.state<database::AppState>());
  VL_SUMMARY_LET(service, ctx.state<SummaryService>("summary"));
  const auto& pool = state->db_manager.pool();

  const std::string question(text::trim(raw_question));
  if (question.empty()) return fail("Question must not be empty");
  auto rows = database::get_transcripts_by_meeting(pool, meeting_id);
  if (!rows) return fail("Failed to load transcripts: " + rows.error_text());
  if (rows->empty()) return fail("Meeting has no transcript");
  const std::string transcript = join_lines(format_transcript_lines(*rows));
  const auto header = read_meeting_header(pool, meeting_id);
  const auto summary = read_summary_text(pool, meeting_id);

  std::vector<std::string> history_lines;
  std::string last_user_content;
  if (history) {
    // The size check keeps the unsigned subtraction from wrapping: 11 messages start at index 3, 5
    // messages at 0.
    const std::size_t from = history->size() > kHistoryMessages ? history->size() - kHistoryMessages : 0;
    for (std::size_t i = from; i < history->size(); ++i) {
      const auto& m = (*history)[i];
      // Blank messages are dropped after the window is chosen, so they use up places among the
      // eight.
      if (text::trim(m.content).empty()) continue;
      history_lines.push_back((m.role == "assistant" ? "Assistant: " : "User: ") +
                              std::string(text::truncate_chars(m.content, kHistoryChars)));
    }
    // Looks back through the whole history, beyond the last eight if need be, for the newest
    // message not from the assistant. Its words join the passage search, which helps a short
    // follow-up question that names no topic.
    for (auto it = history->rbegin(); it != history->rend(); ++it)
      if (it->role != "assistant") {
        last_user_content = it->content;
        break;
      }
  }
  const std::string history_text = join_lines(history_lines);

  VL_SUMMARY_LET(config, resolve_llm_task_config(service->connections, ctx.app(), pool, model, model_name));
  config.stop = service->stop_token();
  // The summary, history and question are not cut to the budget, so their cost comes off the
  // threshold first and the transcript gets the rest. A threshold of 8000 with 1000 tokens of
  // these leaves 8000 - 1000 - 2000 = 5000.
  const std::uint64_t fixed =
      tokens_of((summary ? summary->size() : 0) + history_text.size() + question.size()) + kAskReserve;
  const std::uint64_t budget = budget_after(config.context_threshold, fixed);
  const std::uint64_t chars = truncate_bytes_for_tokens(budget);

  std::string part = transcript;
  bool passages_used = false;
  if (transcript.size() > chars) {
    if (auto selected = select_relevant_passages(*rows, question + " " + last_user_content, chars)) {
      log::info(kTarget, "Ask AI: transcript {} chars over budget {}, sending {} chars of relevant passages",
                transcript.size(), chars, selected->size());
      part = std::move(*selected);
      passages_used = true;
    } else {
      // Reached when the selection returns nothing; the transcript is then cut to the budget, and
      // the prompt does not speak of passages.
      part = truncate_to_token_budget(transcript, budget);
    }
  }

  std::string system = "You are a meeting assistant. Answer questions about the meeting below using ONLY the provided transcript";
  if (summary) system += " and summary";
  system += " . Reference speakers by name when it helps. If the answer is not in the meeting, say so plainly \u2014 "
            "never invent details. Answer in the language of the question. Be concise; use short bullet points for lists.";
  // Added only when passages were chosen, so the model doesn't take a gap in the excerpts for
  // something never said.
  if (passages_used)
    system += " The meeting is too long to show in full: the transcript below holds its opening and the passages most "
              "relevant to the question, each headed by its time, with [\u2026] where text was left out. If these "
              "passages don't contain the answer, say it isn't in the excerpts shown rather than that it wasn't "
              "discussed.";
  system += "\n\nMeeting: " + header.title + date_part(header);

  std::string user;
  if (summary) user += "<summary>\n" + *summary + "\n</summary>\n\n";
  user += "<transcript>\n" + part + "\n</transcript>\n\n";
  if (!history_text.empty()) user += "Previous conversation:\n" + history_text + "\n\n";
  user += "Question: " + question;
  log::info(kTarget, "Ask AI for meeting {}: question {} chars, transcript {} chars, history {} chars", meeting_id,
            question.size(), part.size(), history_text.size());

  const InsightRun run(service->insight_registry(), insight_key(meeting_id, "question"));
  LlmHttpClient client;
  VL_SUMMARY_LET(reply, run_llm_task_completion(client, config, model_name, system, user, task_app_data_dir(), run.token()));
  return nlohmann::ordered_json(std::string(text::trim(reply)));
}

CommandResult api_cancel_meeting_task(CommandContext& ctx) {
  VL_SUMMARY_LET(meeting_id, ctx.arg<std::string>("meetingId"));
  VL_SUMMARY_LET(task, ctx.arg<std::string>("task"));
  VL_SUMMARY_LET(service, ctx.state<SummaryService>("summary"));
  // Unknown names are refused so that a misspelt task isn't reported as nothing running.
  if (!is_insight_task(task)) return fail("Unknown task: " + task);
  // The key must match the one the running command used, such as the meeting id with "email" or
  // "question". False means nothing was running, and the page gets that as a normal answer.
  const bool cancelled = service->insight_registry().cancel(insight_key(meeting_id, task));
  log::info("app_lib::summary::insights", "Cancel of {} for meeting {}: {}", task, meeting_id,
            cancelled ? "cancelled" : "nothing running");
  nlohmann::ordered_json answer;
  answer["cancelled"] = cancelled;
  return answer;
}

}  // namespace vl::summary
