/*
 * Cleans the custom vocabulary, writes it to the database as JSON text and reads it back. Saving
 * goes in a fixed order: clean, store, then tell the bias sink, so the engine never gets a list
 * that failed to be stored. Reading does not clean again and returns the decoded list as it is.
 */
#include "transcription/vocabulary_settings.hpp"

#include <nlohmann/json.hpp>

#include <set>

#include "database/repositories/setting.hpp"
#include "database/state.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::transcription {
namespace {

constexpr const char* kTarget = "app_lib::api::api";

}  // namespace

std::vector<std::string> clean_vocabulary(const std::vector<std::string>& terms) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& term : terms) {
    // The limit counts kept terms, so blanks and duplicates do not use up places.
    if (kept.size() >= kMaxVocabularyTerms) break;
    const std::string_view cut = text::truncate_chars(text::trim(term), kMaxVocabularyTermChars);
    if (cut.empty()) continue;
    // Compared after the cut: two long terms that differ only beyond the character limit count as
    // duplicates, and the first one's spelling stays.
    if (!seen.insert(text::to_lower(cut)).second) continue;
    kept.emplace_back(cut);
  }
  return kept;
}

Result<std::vector<std::string>> api_save_custom_vocabulary(const database::AppState& state,
                                                            const std::vector<std::string>& terms,
                                                            const VocabularyBiasSink& bias) {
  std::vector<std::string> cleaned = clean_vocabulary(terms);
  const std::string stored = json::dump_compact(nlohmann::json(cleaned));
  if (auto saved = database::save_custom_vocabulary(state.db_manager.pool(), stored); !saved) {
    log::error(kTarget, "Failed to save custom vocabulary: {}", saved.error_text());
    return saved.error();
  }
  if (bias) bias(cleaned);
  log::info(kTarget, "Custom vocabulary saved: {} terms", cleaned.size());
  return cleaned;
}

Result<std::vector<std::string>> api_get_custom_vocabulary(const database::AppState& state) {
  auto stored = database::get_custom_vocabulary(state.db_manager.pool());
  if (!stored) {
    log::error(kTarget, "Failed to get custom vocabulary: {}", stored.error_text());
    return stored.error();
  }
  // Nothing stored and text that does not decode both give an empty list; only the database
  // failure above is an error.
  if (!*stored) return std::vector<std::string>();
  auto terms = json::decode_text<std::vector<std::string>>(**stored);
  if (!terms) return std::vector<std::string>();
  return std::move(terms).value();
}

}  // namespace vl::transcription
