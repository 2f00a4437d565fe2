#pragma once
// A follow-up e-mail draft and questions about a meeting, from its material and one completion.
#include <string_view>

#include "command/command.hpp"

namespace vl::summary {

struct FollowupEmailDraft {
  std::string subject;
  std::string body;
};
// The JSON object between the reply's first "{" and last "}" when its "body" is a non-blank
// string; otherwise "Follow-up: <title>" and the whole reply, trimmed.
FollowupEmailDraft parse_followup_email_reply(std::string_view reply, std::string_view title);

CommandResult api_draft_followup_email(CommandContext& ctx);
CommandResult api_ask_meeting(CommandContext& ctx);
// {"meetingId", "task": "question" | "email" | "action-items"} -> {"cancelled": whether one ran}.
CommandResult api_cancel_meeting_task(CommandContext& ctx);

}  // namespace vl::summary
