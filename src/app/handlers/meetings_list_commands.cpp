#include <nlohmann/json.hpp>

#include <vector>

#include "app/handlers/meetings_command_support.hpp"
#include "app/handlers/meetings_commands.hpp"
#include "meetings/meetings_match_query.hpp"
#include "meetings/meetings_records.hpp"
#include "database/repositories/meeting_search.hpp"
#include "database/repositories/transcript.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::api {
namespace {

// The index terms to look for when the lowered query is too short to hold a trigram, or none
// when the index cannot narrow it (its case folding may differ from the lower-casing).
Result<std::optional<std::string>> short_text_match(const database::Pool& pool, std::string_view lowered) {
  if (lowered.empty() || text::fold_case(lowered) != lowered || !text::is_valid_utf8(lowered) ||
      lowered.find('\0') != std::string_view::npos)
    return std::optional<std::string>();
  auto found = database::trigram_terms_starting_with(pool, lowered);
  if (!found) return found.error();
  if (found->empty()) return std::optional<std::string>(std::string());
  return std::optional<std::string>(any_term_query(*found));
}

Result<std::vector<TranscriptSearchHit>> literal_search(const database::Pool& pool, const std::string& query) {
  const std::string lowered = text::to_lower(query);
  // Without a usable trigram index (a query it cannot narrow, or a database lacking it) every
  // segment is compared. A "%" or "_" is a wildcard of the pattern, which trigrams cannot narrow.
  const bool wildcards = lowered.find_first_of("%_") != std::string::npos;
  std::optional<std::string> match = wildcards ? std::nullopt : trigram_match_query(lowered);
  if (!match && !wildcards) {
    auto short_match = short_text_match(pool, lowered);
    if (short_match) match = std::move(short_match).value();
  }
  auto hits = database::literal_search(pool, lowered, match);
  if (!hits) return hits.error();
  for (auto& hit : *hits) hit.match_context = database::match_context(hit.match_context, query);
  return hits;
}

Result<std::vector<TranscriptSearchHit>> search(const database::Pool& pool, const std::string& query) {
  if (auto match = build_fts_match_query(query)) {
    auto hits = database::full_text_search(pool, *match);
    if (hits && !hits->empty()) return hits;
    if (!hits) log::error(kApiTarget, "FTS search failed for '{}', falling back to LIKE: {}", query, hits.error_text());
  }
  return literal_search(pool, query);
}

nlohmann::ordered_json json_array_of(const auto& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& record : records) out.push_back(to_json(record));
  return out;
}

}  // namespace

CommandResult api_get_meetings(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto token = context.optional_arg<std::string>("authToken");
  if (!token) return token.error();
  // The first rows alone, for a page that draws them before it reads the rest.
  auto limit = context.optional_arg<std::uint64_t>("limit");
  if (!limit) return limit.error();

  log::info(kApiTarget, "api_get_meetings called with auth_token(native) : {}", given(*token));
  // Each row is written as it is read: the answer is the text list_json gives for list_meetings.
  std::string out = "[";
  std::size_t count = 0;
  auto listed = database::visit_meeting_list(*pool, [&](const database::MeetingListView& entry) {
    if (count++ > 0) out += ',';
    append_list_entry(out, entry);
  }, *limit);
  if (!listed) {
    log::error(kApiTarget, "Error getting meetings: {}", listed.error_text());
    return listed.error();
  }
  out += ']';
  log::info(kApiTarget, "Successfully got {} meetings", count);
  return json::written_json(std::move(out));
}

CommandResult api_search_transcripts(CommandContext& context) {
  auto pool = database_pool(context);
  if (!pool) return pool.error();
  auto query = context.arg<std::string>("query");
  if (!query) return query.error();
  auto token = context.optional_arg<std::string>("authToken");
  if (!token) return token.error();

  log::info(kApiTarget, "api_search_transcripts called with query: '{}', auth_token: {}", *query, given(*token));
  std::vector<TranscriptSearchHit> hits;
  if (!text::trim(*query).empty()) {
    auto found = search(*pool, *query);
    if (!found) {
      log::error(kApiTarget, "Error searching transcripts for query '{}': {}", *query, found.error_text());
      return fail("Failed to search transcripts: " + found.error_text());
    }
    hits = std::move(found).value();
  }
  log::info(kApiTarget, "Search completed successfully with {} results.", hits.size());
  return json_array_of(hits);
}

}  // namespace vl::api
