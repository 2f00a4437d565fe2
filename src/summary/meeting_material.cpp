/*
 * Reads a meeting's title, date and summary text from the database. Neither reader reports errors:
 * a failed query, a missing row and unusable content all end as an empty header or as none, so a
 * caller cannot tell them apart.
 */
#include "summary/meeting_material.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <fmt/format.h>

#include "database/repositories/meeting.hpp"
#include "database/repositories/summary.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace vl::summary {

std::string utc_date_text(const database::DateTimeUtc& t) {
  // Rounding down, not towards zero, keeps times before 1970 on the right day: one second before
  // the epoch is 1969-12-31.
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t.seconds)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

MeetingHeader read_meeting_header(const database::Pool& pool, std::string_view meeting_id) {
  auto meeting = database::get_meeting_by_id(pool, meeting_id);
  if (!meeting || !*meeting) return {};
  return {(*meeting)->title, utc_date_text((*meeting)->created_at)};
}

std::optional<std::string> read_summary_text(const database::Pool& pool, std::string_view meeting_id) {
  auto process = database::get_summary_process(pool, meeting_id);
  // The order is needed: the query's success, then the row, then its nullable result, each tested
  // before the next is reached through it.
  if (!process || !*process || !(*process)->result) return std::nullopt;
  auto parsed = json::parse_strict(*(*process)->result);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("markdown");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  auto markdown = it->get<std::string>();
  if (text::trim(markdown).empty()) return std::nullopt;
  return markdown;
}

}  // namespace vl::summary
