/*
 * Gathers one stored meeting into a JSON document, or fills in a fixed sample of a like outline.
 * The build loads the meeting and its transcript rows first, whatever the flags say, because the
 * meeting block takes its segment count and duration from those rows. The optional sections
 * follow, and a failed read in one of them ends the build without a partial document. Summary text
 * is parsed once, then walked twice, for markdown and for a section list, under one skip rule and
 * one shape test.
 */
#include "webhooks/payload.hpp"

#include <cmath>
#include <utility>

#include "database/datetime.hpp"
#include "database/repositories/action_item.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/summary.hpp"
#include "database/repositories/transcript.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace vl::webhooks {
namespace {

using nlohmann::json;

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
// Null stands for a missing and for a non-finite value alike, since JSON cannot write NaN or
// infinity.
json optional_seconds(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}
json seconds(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// Top-level summary keys that are never taken as a section, even when their value has the shape of
// one. Both walks must ask here, or the markdown and the section list would disagree.
bool passed_over(const std::string& key) {
  return key == "markdown" || key == "MeetingName" || key == "summary_json" || key == "_section_order";
}

// A summary entry of the shape {"title": text, "blocks": [...]}, else nothing.
const json* section_blocks(const json& entry, std::string& title) {
  if (!entry.is_object()) return nullptr;
  auto t = entry.find("title");
  auto b = entry.find("blocks");
  if (t == entry.end() || !t->is_string() || b == entry.end() || !b->is_array()) return nullptr;
  // Written only after both checks pass, so a rejected entry leaves `title` alone. The returned
  // pointer aims into `entry` and is valid no longer than it.
  title = t->get<std::string>();
  return &*b;
}

// `has` tells an empty content text, which still makes a bullet, from a block with no text
// content, which is left out.
std::string content_of(const json& block, bool& has) {
  has = false;
  if (!block.is_object()) return {};
  auto c = block.find("content");
  if (c == block.end() || !c->is_string()) return {};
  has = true;
  return c->get<std::string>();
}

std::string render_markdown(const json& parsed) {
  if (!parsed.is_object()) return {};
  // Ready-made markdown wins and is returned as stored, untrimmed; a blank one falls through to
  // rendering from the sections.
  if (auto md = parsed.find("markdown"); md != parsed.end() && md->is_string() && !is_blank(md->get_ref<const std::string&>()))
    return md->get<std::string>();
  std::vector<std::string> parts;
  // Iteration follows the sorted keys of nlohmann::json, so sections come out by key, not in the
  // order of the stored text.
  for (const auto& [key, entry] : parsed.items()) {
    if (passed_over(key)) continue;
    std::string title;
    const json* blocks = section_blocks(entry, title);
    if (!blocks) continue;
    std::vector<std::string> lines;
    for (const auto& block : *blocks) {
      bool has = false;
      std::string content = content_of(block, has);
      if (has) lines.push_back("- " + content);
    }
    // Title "Plan" with contents "x" and "y" gives "## Plan", an empty line, "- x" and "- y". With
    // no usable block the heading stands alone.
    std::string part = "## " + title + "\n\n";
    for (std::size_t i = 0; i < lines.size(); ++i) part += (i ? "\n" : "") + lines[i];
    parts.push_back(std::move(part));
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\n\n" : "") + parts[i];
  return out;
}

// Ignores ready-made markdown, so this list reflects the blocks even where the markdown was taken
// as stored. A section without usable blocks stays, with an empty list.
json sections_of(const json& parsed) {
  json out = json::array();
  if (!parsed.is_object()) return out;
  for (const auto& [key, entry] : parsed.items()) {
    if (passed_over(key)) continue;
    std::string title;
    const json* blocks = section_blocks(entry, title);
    if (!blocks) continue;
    json texts = json::array();
    for (const auto& block : *blocks) {
      bool has = false;
      std::string content = content_of(block, has);
      if (has) texts.push_back(std::move(content));
    }
    out.push_back(json{{"blocks", std::move(texts)}, {"title", title}});
  }
  return out;
}

// Writes the same four keys whatever is known: missing texts become null and missing names an
// empty array.
json vantiro_block(const std::optional<VantiroContext>& context) {
  json block;
  block["appointmentId"] = context ? optional_text(context->appointmentId) : json(nullptr);
  block["attendeeNames"] = context ? json(context->attendeeNames) : json::array();
  block["hostEmail"] = context ? optional_text(context->hostEmail) : json(nullptr);
  block["hostName"] = context ? optional_text(context->hostName) : json(nullptr);
  return block;
}

std::string transcript_text(const std::vector<database::TranscriptRow>& rows) {
  std::string out;
  bool first = true;
  for (const auto& row : rows) {
    // Speaker "Ana" with "Hi" gives "Ana: Hi"; a missing or blank speaker leaves the bare text.
    // The blank test below sees the whole line, so an empty text is dropped only when no speaker
    // precedes it.
    std::string line = row.speaker && !is_blank(*row.speaker) ? *row.speaker + ": " + row.transcript : row.transcript;
    if (is_blank(line)) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

}  // namespace

Result<VantiroContext> VantiroContext::from_json(const nlohmann::json& v) {
  VantiroContext c;
  VL_TRY(vl::json::read_record(v, "VantiroContext",
                           {vl::json::field("appointmentId", c.appointmentId), vl::json::defaulted("attendeeNames", c.attendeeNames),
                            vl::json::field("hostEmail", c.hostEmail), vl::json::field("hostName", c.hostName)}));
  return c;
}

std::string payload_time(std::chrono::system_clock::time_point at) {
  // Rounding down, not toward zero, keeps the remainder from going negative for times before 1970:
  // 0.25 s before the epoch becomes second -1 plus 750,000,000 ns. The remainder stays under one
  // second, so it fits the 32-bit field.
  const auto secs = std::chrono::floor<std::chrono::seconds>(at);
  database::DateTimeUtc t;
  t.seconds = std::chrono::sys_seconds(secs.time_since_epoch());
  t.nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(at - secs).count());
  return t.to_rfc3339();
}

json summary_section(const std::string& status, const std::optional<std::string>& result) {
  std::optional<json> parsed;
  if (result) {
    // With exceptions turned off, invalid text gives a discarded value instead of a throw. The
    // section then has empty markdown, null raw and no sections, while `status` is still reported,
    // the same as when no result is stored.
    auto p = json::parse(*result, nullptr, false);
    if (!p.is_discarded()) parsed = std::move(p);
  }
  json s;
  s["markdown"] = parsed ? render_markdown(*parsed) : std::string();
  s["raw"] = parsed ? *parsed : json(nullptr);
  s["sections"] = parsed ? sections_of(*parsed) : json::array();
  s["status"] = status;
  return s;
}

Result<json> build_meeting_completed_payload(const database::Pool& pool, const std::string& meeting_id,
                                             const WebhookIncludes& includes,
                                             const std::optional<VantiroContext>& context, const rt::Clock& clock) {
  auto meeting = database::get_meeting_by_id(pool, meeting_id);
  if (!meeting) return fail("Failed to load meeting: " + meeting.error_text());
  if (!*meeting) return fail("Meeting " + meeting_id + " not found");
  auto rows = database::get_transcripts_by_meeting(pool, meeting_id);
  if (!rows) return fail("Failed to load transcripts: " + rows.error_text());

  double duration = 0.0;
  for (const auto& row : *rows) {
    // The duration is the latest time found, not a sum, and needs no row order. A row without an
    // end counts by its start: ends 4.0 and 9.5 plus a lone start at 12.0 give 12.0. NaN is
    // skipped; infinity gets through and `seconds` turns it into null.
    const std::optional<double> at = row.audio_end_time ? row.audio_end_time : row.audio_start_time;
    if (at && !std::isnan(*at) && *at > duration) duration = *at;
  }

  json root;
  root["event"] = "meeting.completed";
  root["version"] = "1";
  root["sentAt"] = payload_time(clock.system_now());
  const database::MeetingRow& m = **meeting;
  root["meeting"] = json{{"createdAt", m.created_at.to_rfc3339()}, {"durationSeconds", seconds(duration)},
                         {"id", m.id},
                         {"segmentCount", static_cast<std::uint64_t>(rows->size())},
                         {"title", m.title},
                         {"updatedAt", m.updated_at.to_rfc3339()}};

  // A section left out has no key at all and costs no query, unlike an included one with nothing
  // stored, which is written with status "none".
  if (includes.summary) {
    auto process = database::get_summary_process(pool, meeting_id);
    if (!process) return fail("Failed to load summary: " + process.error_text());
    if (!*process)
      root["summary"] = json{{"markdown", ""}, {"raw", nullptr}, {"sections", json::array()}, {"status", "none"}};
    else
      root["summary"] = summary_section((*process)->status, (*process)->result);
  }
  // Either flag creates the "transcript" object, and each adds its own key to it, so a receiver
  // may find "text", "segments" or both.
  if (includes.transcript || includes.segments) {
    json t = json::object();
    if (includes.segments) {
      json segments = json::array();
      for (const auto& row : *rows)
        segments.push_back(json{{"duration", optional_seconds(row.duration)}, {"end", optional_seconds(row.audio_end_time)},
                                {"id", row.id}, {"speaker", optional_text(row.speaker)},
                                {"start", optional_seconds(row.audio_start_time)}, {"text", row.transcript},
                                {"timestamp", row.timestamp}});
      t["segments"] = std::move(segments);
    }
    if (includes.transcript) t["text"] = transcript_text(*rows);
    root["transcript"] = std::move(t);
  }
  if (includes.actionItems) {
    auto items = database::get_action_items_by_meeting(pool, meeting_id);
    if (!items) return fail("Failed to load action items: " + items.error_text());
    json list = json::array();
    for (const auto& item : *items)
      list.push_back(json{{"dueDate", optional_text(item.due_date)}, {"id", item.id}, {"owner", optional_text(item.owner)},
                          {"source", item.source}, {"status", item.status}, {"text", item.text}});
    root["actionItems"] = std::move(list);
  }
  if (includes.vantiroMetadata) root["vantiro"] = vantiro_block(context);
  return root;
}

json build_test_webhook_payload(const rt::Clock& clock) {
  json root;
  root["event"] = "webhook.test";
  root["version"] = "1";
  root["sentAt"] = payload_time(clock.system_now());
  json meeting;
  meeting["id"] = "test-meeting-0000";
  meeting["title"] = "Test meeting from Vantiro Log";
  meeting["createdAt"] = payload_time(clock.system_now());
  meeting["updatedAt"] = payload_time(clock.system_now());
  meeting["durationSeconds"] = 92.5;
  meeting["segmentCount"] = 2;
  root["meeting"] = std::move(meeting);
  root["summary"] = json{
      {"status", "completed"},
      {"markdown", "## Key Points\n\n- This is a test delivery\n- No real meeting data was sent"},
      {"sections", json::array({json{{"title", "Key Points"},
                                     {"blocks", json::array({"This is a test delivery", "No real meeting data was sent"})}}})},
      {"raw", nullptr}};
  root["transcript"] = json{
      {"text", "You: This is a test webhook delivery.\nRemote: Everything looks connected."},
      {"segments", json::array({json{{"id", "seg-1"}, {"speaker", "You"}, {"text", "This is a test webhook delivery."},
                                     {"start", 0.0}, {"end", 3.2}},
                                json{{"id", "seg-2"}, {"speaker", "Remote"}, {"text", "Everything looks connected."},
                                     {"start", 3.2}, {"end", 6.0}}})}};
  root["actionItems"] = json::array();
  // Goes through the same function as a real payload, so the key set matches; with no context it
  // holds nulls and an empty name list.
  root["vantiro"] = vantiro_block(std::nullopt);
  return root;
}

}  // namespace vl::webhooks
