/*
 * Commands that correct stored transcripts: the text of one entry, a speaker's name throughout a
 * meeting, or the labels of many entries at once. Each gets the database pool first, then decodes
 * its arguments, and writes only when all of them are readable. The text and rename commands
 * return a row-not-found error unchanged and put a prefix before other database errors.
 */
#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include "app/handlers/meetings_command_support.hpp"
#include "app/handlers/meetings_commands.hpp"
#include "database/error.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/transcript.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::api {
namespace {

// One (transcript id, speaker label) pair: an array of exactly two strings.
struct SpeakerUpdate {
  std::string transcript_id;
  std::string label;

  // The length is checked before any element is read, so value[0] and value[1] exist below. An
  // array of one string and an array of three are both refused, with different expectations in the
  // message; an element that doesn't decode as a string returns its own error.
  static Result<SpeakerUpdate> from_json(const nlohmann::json& value) {
    constexpr const char* kExpected = "a tuple of size 2";
    if (!value.is_array()) return json::invalid_type(value, kExpected);
    if (value.size() < 2) return json::invalid_length(value, value.size(), kExpected);
    if (value.size() > 2) return json::invalid_length(value, value.size(), "fewer elements in array");
    SpeakerUpdate out;
    auto id = json::decode<std::string>(value[0]);
    if (!id) return id.error();
    auto label = json::decode<std::string>(value[1]);
    if (!label) return label.error();
    out.transcript_id = std::move(id).value();
    out.label = std::move(label).value();
    return out;
  }
};

}  // namespace

CommandResult api_update_transcript_text(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto transcript_id = context.arg<std::string>("transcriptId");
  if (!transcript_id) return transcript_id.error();
  auto new_text = context.arg<std::string>("newText");
  if (!new_text) return new_text.error();

  log::info(kApiTarget, "api_update_transcript_text called for transcript_id: {}", *transcript_id);
  auto updated = database::update_transcript_text(*pool, *transcript_id, *new_text);
  // Tested before the general failure, which would otherwise bury the not-found error under the
  // "Failed to update" prefix.
  if (!updated && updated.error().code == database::kRowNotFound) return updated.error();
  if (!updated) return fail("Failed to update transcript: " + updated.error_text());
  return json_null();
}

CommandResult api_rename_meeting_speaker(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto meeting_id = context.arg<std::string>("meetingId");
  if (!meeting_id) return meeting_id.error();
  auto old_label = context.arg<std::string>("oldLabel");
  if (!old_label) return old_label.error();
  auto new_label = context.arg<std::string>("newLabel");
  if (!new_label) return new_label.error();

  log::info(kApiTarget, "api_rename_meeting_speaker called for meeting_id: {}", *meeting_id);
  // A view into `new_label`, which must outlive the rename below.
  const std::string_view trimmed = text::trim(*new_label);
  // A blank name or an unchanged one answers 0 without touching the database. Only the new label
  // is trimmed: "  Anna " for the old label "Anna" counts as unchanged, while an old label stored
  // with spaces is still matched exactly as given.
  if (trimmed.empty() || trimmed == *old_label) return nlohmann::ordered_json(0);
  auto renamed = database::rename_speaker_in_meeting(*pool, *meeting_id, *old_label, trimmed);
  if (!renamed && renamed.error().code == database::kRowNotFound) return renamed.error();
  if (!renamed) return fail("Failed to rename speaker: " + renamed.error_text());
  return nlohmann::ordered_json(*renamed);
}

CommandResult api_update_transcript_speakers(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto updates = context.arg<std::vector<SpeakerUpdate>>("updates");
  if (!updates) return updates.error();

  log::info(kApiTarget, "api_update_transcript_speakers called with {} updates", updates->size());
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(updates->size());
  // The strings are moved out of `updates`, which is why its size is logged before this loop.
  for (auto& update : *updates) pairs.emplace_back(std::move(update.transcript_id), std::move(update.label));
  // The whole list goes to the database in one call, and the answer is the count that call
  // reports. An empty list takes the same path.
  auto changed = database::update_speaker_labels(*pool, pairs);
  if (!changed) return fail("Failed to update transcript speakers: " + changed.error_text());
  return nlohmann::ordered_json(*changed);
}

}  // namespace vl::api
