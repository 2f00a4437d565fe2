#pragma once
// The user's custom vocabulary as the settings page saves and reads it: cleaned, stored as a JSON
// array of strings in the settings row, and handed at once to the Whisper engine in memory.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vl::database {
struct AppState;
}

namespace vl::transcription {

inline constexpr std::size_t kMaxVocabularyTerms = 50;
inline constexpr std::size_t kMaxVocabularyTermChars = 40;

// In input order: each term trimmed and cut to its first 40 characters; blanks dropped, and
// terms whose lower-case form (full Unicode mapping) was kept before dropped; at most 50 kept,
// the rest ignored. A kept term keeps its letter case. Pure.
std::vector<std::string> clean_vocabulary(const std::vector<std::string>& terms);

// Receives the cleaned list after it is stored (the Whisper engine in memory takes it as its
// bias, an empty list clearing it); empty when there is nobody to tell.
using VocabularyBiasSink = std::function<void(const std::vector<std::string>& terms)>;

// Cleans `terms`, stores them, hands them to `bias` and returns what was kept. A database
// failure returns its own text, and neither the stored list nor the bias changes.
Result<std::vector<std::string>> api_save_custom_vocabulary(const database::AppState& state,
                                                            const std::vector<std::string>& terms,
                                                            const VocabularyBiasSink& bias);

// The stored list as stored; empty when nothing was saved or the stored text is no JSON array
// of strings. Fails only with the database's error text.
Result<std::vector<std::string>> api_get_custom_vocabulary(const database::AppState& state);

}  // namespace vl::transcription
