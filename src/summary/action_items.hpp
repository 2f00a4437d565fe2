#pragma once
// Meeting action items: the interface record, the extraction by the language model (which renews
// the meeting's untouched "ai" items as one set) and the transcript lines the insight prompts use.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.hpp"
#include "database/repositories/action_item.hpp"
#include "database/repositories/transcript.hpp"
#include "runtime/cancel_token.hpp"
#include "shell/app.hpp"
#include "support/result.hpp"

namespace vl::summary {

class SummaryService;

inline constexpr std::size_t kMaxActionItems = 20;

// {"id","meetingId","text","owner","dueDate","status","source","createdAt","updatedAt"}, nulls kept.
nlohmann::ordered_json action_item_json(const database::ActionItemRow& item);
// The same nine keys and "meetingTitle".
nlohmann::ordered_json action_item_with_meeting_json(const database::ActionItemWithMeetingRow& row);

struct ExtractedActionItem {
  std::string text;
  std::optional<std::string> owner;
  std::optional<std::string> due_date;

  static Result<ExtractedActionItem> from_json(const nlohmann::json& value);
};

// "<speaker or Unknown>: <trimmed text>" per row.
std::vector<std::string> format_transcript_lines(std::span<const database::TranscriptRow> rows);
std::string join_lines(const std::vector<std::string>& lines);

// The JSON array from the reply's first "[" to its last "]".
Result<std::vector<ExtractedActionItem>> parse_action_items_json(std::string_view reply);

// The current UTC time, RFC 3339 with +00:00.
std::string now_rfc3339();

// One extraction run with the service's connections, ended by its stop or by `token` (the
// person's cancel); emits `action-items-updated` after a successful replacement.
Result<std::vector<database::ActionItemRow>> extract_action_items(const SummaryService& service, shell::App& app,
                                                                  const database::Pool& pool,
                                                                  std::string_view meeting_id, std::string_view model,
                                                                  std::string_view model_name,
                                                                  const std::optional<std::string>& language,
                                                                  const std::optional<rt::CancelToken>& token = std::nullopt);

}  // namespace vl::summary
