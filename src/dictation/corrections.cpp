/*
 * Turns a user's edit of a dictated text into heard/corrected pairs. learn_corrections_from_edit
 * splits both texts into words, aligns the two lists by their longest common subsequence and
 * gathers each run of differences into a hunk. correction_from_hunk then trims and filters each
 * hunk, so a hunk may well teach nothing. Words are matched with their letter case, while the stop
 * word and similarity tests ignore it. Nothing is kept between calls.
 */
#include "dictation/corrections.hpp"

#include <algorithm>
#include <cstdint>

#include "support/text.hpp"

namespace vl::dictation {
namespace {

constexpr std::size_t kMaxWords = 500;
constexpr std::size_t kMaxHunks = 4;
constexpr std::size_t kMaxPhraseWords = 3;
constexpr std::size_t kMinCorrectedChars = 3;
constexpr double kMaxDistanceRatio = 0.45;

// Lets the callers count and compare characters instead of bytes. The loop moves on by the decoded
// length, so decode_at has to report at least 1, even for malformed bytes.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t at = 0; at < s.size();) {
    const text::Decoded d = text::decode_at(s, at);
    out.push_back(d.code_point);
    at += d.length;
  }
  return out;
}

bool keeps_word(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

bool has_numeric(std::string_view s) {
  for (const char32_t c : code_points(s))
    if (text::is_numeric(c)) return true;
  return false;
}

bool is_stop_word(const std::string& word) {
  const std::string lower = text::to_lower(word);
  return std::find(CORRECTION_STOP_WORDS.begin(), CORRECTION_STOP_WORDS.end(), lower) != CORRECTION_STOP_WORDS.end();
}

std::string join(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(' ');
    out += words[i];
  }
  return out;
}

// Edit distance with a single row of the usual table: before pass i, row[j] is the distance from
// the first i - 1 characters of a to the first j of b. "wrld" against "world" gives 1.
std::size_t levenshtein(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value at j - 1, which the inner loop has already overwritten by the
    // time it is needed.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Dropping the spaces makes a word wrongly split or joined cost nothing: "data base" and
// "database" have distance 0.
std::vector<char32_t> compared_form(std::string_view phrase) {
  std::vector<char32_t> out = code_points(text::to_lower(phrase));
  std::erase(out, U' ');
  return out;
}

}  // namespace

std::vector<std::string> correction_words(std::string_view input) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < input.size()) {
    while (at < input.size()) {
      const text::Decoded d = text::decode_at(input, at);
      if (!text::is_whitespace(d.code_point)) break;
      at += d.length;
    }
    const std::size_t run_start = at;
    while (at < input.size()) {
      const text::Decoded d = text::decode_at(input, at);
      if (text::is_whitespace(d.code_point)) break;
      at += d.length;
    }
    // Strip the run's ends of what is neither a letter nor a number.
    std::size_t start = run_start;
    std::size_t end = run_start;
    for (std::size_t p = run_start; p < at;) {
      const text::Decoded d = text::decode_at(input, p);
      if (keeps_word(d.code_point)) {
        // end still equal to run_start means no letter or number has been met yet, so this one
        // sets the start. Later ones only move the end, which keeps inner punctuation: "(don't)"
        // gives don't.
        if (end == run_start) start = p;
        end = p + d.length;
      }
      p += d.length;
    }
    if (end > start) words.push_back(text::repair_utf8(input.substr(start, end - start)));
  }
  return words;
}

std::optional<CorrectionPair> correction_from_hunk(const CorrectionHunk& hunk) {
  const std::vector<std::string> r = correction_words(hunk.removed);
  const std::vector<std::string> a = correction_words(hunk.added);
  // An empty added side passes here; the a_count test below refuses it.
  if (r.empty() || r.size() > kMaxWords || a.size() > kMaxWords) return std::nullopt;
  std::size_t p = 0;
  while (p < r.size() && p < a.size() && r[p] == a[p]) ++p;
  std::size_t s = 0;
  // The shared end may use only words the shared start has left over. For "a a" against "a", p is
  // 1 and shorter - p is 0, so the one added word is not counted twice.
  const std::size_t shorter = std::min(r.size(), a.size());
  while (s < shorter - p && r[r.size() - 1 - s] == a[a.size() - 1 - s]) ++s;
  const std::size_t r_count = r.size() - s - p;
  const std::size_t a_count = a.size() - s - p;
  if (r_count < 1 || r_count > kMaxPhraseWords || a_count < 1 || a_count > kMaxPhraseWords) return std::nullopt;

  CorrectionPair pair{join(r, p, r.size() - s), join(a, p, a.size() - s)};
  if (has_numeric(pair.heard) || has_numeric(pair.corrected)) return std::nullopt;
  if (text::char_count(pair.corrected) < kMinCorrectedChars) return std::nullopt;
  for (std::size_t i = p; i < r.size() - s; ++i)
    if (is_stop_word(r[i])) return std::nullopt;
  for (std::size_t i = p; i < a.size() - s; ++i)
    if (is_stop_word(a[i])) return std::nullopt;

  const std::vector<char32_t> heard = compared_form(pair.heard);
  const std::vector<char32_t> corrected = compared_form(pair.corrected);
  // The 1 keeps the divisor above zero. "wrld" to "world" scores 1/5 = 0.2 and passes; three edits
  // in five characters score 0.6 and fail. A change of letter case alone scores 0 and is learned.
  const double longest = static_cast<double>(std::max<std::size_t>({heard.size(), corrected.size(), 1}));
  if (static_cast<double>(levenshtein(heard, corrected)) / longest > kMaxDistanceRatio) return std::nullopt;
  return pair;
}

std::vector<CorrectionPair> learn_corrections_from_edit(std::string_view before, std::string_view after) {
  const std::vector<std::string> b = correction_words(before);
  const std::vector<std::string> a = correction_words(after);
  if (b.empty() || a.empty() || b.size() > kMaxWords || a.size() > kMaxWords) return {};

  // lcs[i][j]: the longest common subsequence of b from i and a from j.
  const std::size_t width = a.size() + 1;
  // The extra row and column stay 0 and stand for an exhausted list, so the fill below needs no
  // edge tests. With 500 words on each side this is 501 x 501 cells, about 2 MB.
  std::vector<std::uint64_t> lcs((b.size() + 1) * width, 0);
  const auto at = [&](std::size_t i, std::size_t j) -> std::uint64_t& { return lcs[i * width + j]; };
  for (std::size_t i = b.size(); i-- > 0;)
    for (std::size_t j = a.size(); j-- > 0;)
      at(i, j) = b[i] == a[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));

  std::vector<CorrectionHunk> hunks;
  std::vector<std::string> removed;
  std::vector<std::string> added;
  const auto close_hunk = [&] {
    if (removed.empty() && added.empty()) return;
    hunks.push_back({join(removed, 0, removed.size()), join(added, 0, added.size())});
    removed.clear();
    added.clear();
  };
  std::size_t i = 0;
  std::size_t j = 0;
  // Walks both lists forward; a tie takes the removal first. For "say helo now" edited to "say
  // hello now", helo is removed (1 >= 1), hello is added (0 < 1), and the match on now closes the
  // hunk helo/hello.
  while (true) {
    if (i < b.size() && j < a.size() && b[i] == a[j]) {
      close_hunk();
      ++i;
      ++j;
    } else if (i == b.size() && j == a.size()) {
      close_hunk();
      break;
    } else if (i < b.size() && (j == a.size() || at(i + 1, j) >= at(i, j + 1))) {
      removed.push_back(b[i++]);
    } else {
      added.push_back(a[j++]);
    }
  }

  // Hunks are counted before any is filtered, so a widely rewritten text teaches nothing, even if
  // one of its changes would qualify.
  if (hunks.size() > kMaxHunks) return {};
  // Five words before allow two hunks; one word still allows one.
  if (hunks.size() > std::max<std::size_t>(b.size() / 2, 1)) return {};
  std::vector<CorrectionPair> pairs;
  for (const CorrectionHunk& hunk : hunks)
    if (auto pair = correction_from_hunk(hunk)) pairs.push_back(std::move(*pair));
  return pairs;
}

}  // namespace vl::dictation
