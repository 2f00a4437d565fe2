/*
 * Corrects a transcribed text by comparing short runs of its tokens with the vocabulary in a
 * normalised form that ignores case, spacing and punctuation. The text is cut into tokens that are
 * views of it, each run of tokens is normalised and matched against the prepared entries, and the
 * output is put together from terms and untouched tokens. A match may be exact or within an edit
 * distance that grows with the term's length. Entries and tokens only view their input, so both
 * inputs must outlive the call.
 */
#include "transcription/vocabulary.hpp"

#include <algorithm>
#include <cstddef>

#include "support/text.hpp"

namespace vl::transcription {
namespace {

constexpr std::size_t kMaxRunTokens = 4;
// Terms with a normalised form shorter than this must match exactly, as a single edit would
// already turn many short words into one another.
constexpr std::size_t kMinCloseLength = 4;

// Normalised form as code points, so lengths and distances count characters, not bytes.
std::u32string normalize(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = text::decode_at(text, i);
    const char32_t c = d.code_point;
    if (c < 0x80) {
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out.push_back(c);
      else if (c >= 'A' && c <= 'Z') out.push_back(c - 'A' + 'a');
    } else if (c != text::kReplacementCharacter && text::is_alphanumeric(c)) {
      // Lower-casing one letter can give several code points, so the result is decoded again and
      // all of it appended instead of assuming one for one.
      const std::string lower = text::to_lower(text.substr(i, d.length));
      for (std::size_t j = 0; j < lower.size();) {
        const auto l = text::decode_at(lower, j);
        out.push_back(l.code_point);
        j += l.length;
      }
    }
    i += d.length;
  }
  return out;
}

// `length` is that of the normalised term, not of the run: 7 allows 1 edit, 8 to 12 allow 2, and
// 13 allows 3.
std::size_t allowed_distance(std::size_t length) {
  if (length < 8) return 1;
  if (length <= 12) return 2;
  return 3;
}

// Levenshtein distance of a and b is at most `limit`; rows stop early once every cell exceeds it.
bool within_distance(const std::u32string& a, const std::u32string& b, std::size_t limit) {
  std::vector<std::size_t> previous(b.size() + 1);
  std::vector<std::size_t> current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    std::size_t smallest = current[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
      smallest = std::min(smallest, current[j]);
    }
    // The smallest cell of a row never gets smaller in later rows, so the final distance cannot
    // come back under the limit.
    if (smallest > limit) return false;
    std::swap(previous, current);
  }
  // The swap has put the last finished row into `previous`; for an empty `a` it is still the
  // initial row.
  return previous[b.size()] <= limit;
}

struct VocabularyEntry {
  std::u32string normalized;
  std::string_view term;  // trimmed
};

bool matches(const std::u32string& run, const VocabularyEntry& entry) {
  if (run == entry.normalized) return true;
  const std::size_t length = entry.normalized.size();
  if (length < kMinCloseLength) return false;
  const std::size_t limit = allowed_distance(length);
  // The difference in length is a lower bound of the edit distance, so this cheap test saves
  // building the rows. The larger value comes first because the sizes are unsigned.
  const std::size_t difference = run.size() > length ? run.size() - length : length - run.size();
  if (difference > limit) return false;
  return within_distance(run, entry.normalized, limit);
}

// Cuts after every white-space character; the tokens concatenate back to `text`.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = text::decode_at(text, i);
    i += d.length;
    if (text::is_whitespace(d.code_point)) {
      // Further white space becomes tokens of its own: "night  owl" with two spaces gives "night
      // ", " " and "owl", which uses three of the four tokens a run may have.
      out.push_back(text.substr(start, i - start));
      start = i;
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// What follows the last letter or digit of `run`.
std::string_view trailing_non_alphanumeric(std::string_view run) {
  std::size_t end_of_last = 0;
  std::size_t i = 0;
  while (i < run.size()) {
    const auto d = text::decode_at(run, i);
    i += d.length;
    if (d.code_point != text::kReplacementCharacter && text::is_alphanumeric(d.code_point)) end_of_last = i;
  }
  return run.substr(end_of_last);
}

}  // namespace

std::string normalize_vocabulary_text(std::string_view text) {
  std::string out;
  for (char32_t c : normalize(text)) out += text::encode(c);
  return out;
}

std::string apply_vocabulary_corrections(std::string_view text, const std::vector<std::string>& terms) {
  if (text.empty() || terms.empty()) return std::string(text);

  std::vector<VocabularyEntry> entries;
  entries.reserve(terms.size());
  for (const auto& term : terms) {
    // The entry keeps a view of the caller's string, which works because `terms` is not changed
    // during the call.
    const std::string_view trimmed = text::trim(term);
    if (trimmed.empty()) continue;
    auto normalized = normalize(trimmed);
    if (normalized.empty()) continue;
    entries.push_back({std::move(normalized), trimmed});
  }
  if (entries.empty()) return std::string(text);

  const auto token_list = tokens(text);
  std::string out;
  out.reserve(text.size());
  std::size_t p = 0;
  while (p < token_list.size()) {
    bool replaced = false;
    // Longest run first, so a term spoken as several words is tried before its parts. For the text
    // "night owl," and the term "NightOwl", k = 2 gives "nightowl", and the output is "NightOwl"
    // plus the trailing ",".
    for (std::size_t k = std::min(kMaxRunTokens, token_list.size() - p); k >= 1 && !replaced; --k) {
      // Tokens are consecutive views of `text`, so the run is one view.
      const char* first = token_list[p].data();
      const char* last = token_list[p + k - 1].data() + token_list[p + k - 1].size();
      const std::string_view run(first, static_cast<std::size_t>(last - first));
      const auto normalized = normalize(run);
      // A run of punctuation or white space alone matches nothing; it ends up copied as it is.
      if (normalized.empty()) continue;
      for (const auto& entry : entries) {
        if (!matches(normalized, entry)) continue;
        out.append(entry.term);
        out.append(trailing_non_alphanumeric(run));
        p += k;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      // Only one token is passed over, with its own white space, so the next run may start at the
      // token right after it.
      out.append(token_list[p]);
      ++p;
    }
  }
  return out;
}

}  // namespace vl::transcription
