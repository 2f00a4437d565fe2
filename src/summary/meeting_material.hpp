#pragma once
// What the insight prompts read of a meeting: its title and UTC date, and its summary text.
#include <optional>
#include <string>
#include <string_view>

#include "database/datetime.hpp"
#include "database/pool.hpp"

namespace vl::summary {

// "%Y-%m-%d" of a UTC time.
std::string utc_date_text(const database::DateTimeUtc& t);

struct MeetingHeader {
  std::string title;
  std::string date;  // "%Y-%m-%d" of created_at in UTC; both empty when the meeting cannot be read
};
MeetingHeader read_meeting_header(const database::Pool& pool, std::string_view meeting_id);

// The "markdown" member of the stored result when it is a string that is not blank; untrimmed.
std::optional<std::string> read_summary_text(const database::Pool& pool, std::string_view meeting_id);

}  // namespace vl::summary
