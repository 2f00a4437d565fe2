/*
 * Picks transcript excerpts for a question within a byte budget. Rows are joined into passages,
 * and each passage is scored by how often it holds the query's terms and how rare those terms are
 * across the passages. The budget goes first to the opening, then to passages by rank. Selection
 * only sets flags, so the output can then be written in meeting order whatever order the passages
 * were chosen in.
 */
#include "summary/transcript_passages.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "support/text.hpp"

namespace vl::summary {
namespace {

constexpr std::size_t kPassageBytes = 500;
constexpr std::size_t kOpeningBytes = 600;
constexpr std::uint64_t kPassageOverhead = 16;
constexpr std::string_view kGap = "[\u2026]\n";

// Compared with whole words after lower-casing and before shortening, so entries must be lower
// case and unshortened.
constexpr std::string_view kStopWords[] = {
    "der", "die", "das", "den", "dem", "des", "ein", "eine", "einen", "einem", "einer", "und", "oder", "aber",
    "mit", "von", "für", "auf", "aus", "bei", "nach", "zum", "zur", "über", "unter", "ist", "sind", "war",
    "waren", "wird", "werden", "wurde", "hat", "haben", "hatte", "ich", "du", "wir", "ihr", "sie", "er", "es",
    "man", "was", "wer", "wie", "wo", "wann", "warum", "welche", "welcher", "welches", "nicht", "noch", "auch",
    "nur", "schon", "dass", "denn", "dann", "also", "hier", "dort", "gibt", "gab", "meeting", "besprochen",
    "gesagt", "genau", "eigentlich", "mal", "doch", "ja", "nein", "okay", "fasse", "zusammen",
    "zusammenfassung", "überblick", "kurz", "alles", "wichtigste", "the", "and", "for", "are", "was", "were",
    "has", "have", "had", "did", "does", "what", "who", "when", "where", "why", "how", "which", "that", "this",
    "with", "about", "from", "you", "they", "said", "say", "discussed", "there", "their", "not", "any", "can",
    "summarize", "summary", "overview", "everything", "main"};

// `start` is the time of the passage's first row. `terms` keeps repeated words, because the
// scoring counts them.
struct Passage {
  std::optional<double> start;
  std::string text;
  std::vector<std::string> terms;
};

// Rows are never split: a passage closes once it reaches the size, so it may run past it, and the
// last one may be shorter. Lines of 300 and 250 bytes make one passage of 551, line break
// included. Speaker names are part of the text, so a query can match them.
std::vector<Passage> build_passages(std::span<const database::TranscriptRow> rows) {
  std::vector<Passage> passages;
  std::optional<Passage> open;
  for (const auto& row : rows) {
    std::string line = fmt::format("{}: {}", row.speaker ? *row.speaker : "Unknown", text::trim(row.transcript));
    if (!open) open = Passage{row.audio_start_time, {}, {}};
    if (!open->text.empty()) open->text += '\n';
    open->text += line;
    if (open->text.size() >= kPassageBytes) {
      passages.push_back(std::move(*open));
      open.reset();
    }
  }
  if (open) passages.push_back(std::move(*open));
  for (auto& p : passages) p.terms = tokenize_words(p.text);
  return passages;
}

// Minutes are not carried into hours: 3725.9 seconds give "[62:05]". Negative and NaN times show
// as zero.
std::string time_header(double seconds) {
  std::int64_t s = (std::isnan(seconds) || seconds < 0) ? 0 : static_cast<std::int64_t>(seconds);
  return fmt::format("[{:02}:{:02}]\n", s / 60, s % 60);
}

}  // namespace

std::vector<std::string> tokenize_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0, word_start = 0;
  bool in_word = false;
  while (i < text.size()) {
    auto d = text::decode_at(text, i);
    bool word_char = text::is_alphanumeric(d.code_point);
    if (word_char && !in_word) {
      word_start = i;
      in_word = true;
    } else if (!word_char && in_word) {
      words.push_back(text::to_lower(text.substr(word_start, i - word_start)));
      in_word = false;
    }
    i += d.length ? d.length : 1;
  }
  // A word that runs to the end of the text has no separator after it to close it, so it is added
  // here.
  if (in_word) words.push_back(text::to_lower(text.substr(word_start)));
  return words;
}

std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (auto& word : tokenize_words(query)) {
    if (std::find(std::begin(kStopWords), std::end(kStopWords), word) != std::end(kStopWords)) continue;
    std::string term;
    // Digit runs escape the length rule: "5" is kept while "ab" is dropped.
    bool digits = std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::size_t chars = text::char_count(word);
    if (digits) {
      term = word;
    } else if (chars < 3) {
      continue;
    } else if (chars >= 6) {
      // Dropping the ending lets a term match other forms, since passages are searched for it as a
      // substring: "decision" becomes "decisi", which is also found in "decisions".
      term = std::string(text::truncate_chars(word, chars - 2));
    } else {
      term = word;
    }
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
  }
  return terms;
}

std::optional<std::string> select_relevant_passages(std::span<const database::TranscriptRow> rows,
                                                    std::string_view query, std::uint64_t budget_bytes) {
  auto passages = build_passages(rows);
  const std::size_t n = passages.size();
  if (n == 0) return std::nullopt;
  auto terms = query_terms(query);
  if (terms.empty()) return std::nullopt;

  std::vector<double> score(n, 0.0);
  std::vector<std::size_t> count(n);
  for (const auto& t : terms) {
    std::size_t df = 0;
    for (std::size_t p = 0; p < n; ++p) {
      count[p] = 0;
      for (const auto& w : passages[p].terms)
        if (w.find(t) != std::string::npos) ++count[p];
      if (count[p] > 0) ++df;
    }
    // A term found nowhere adds nothing, and skipping it avoids dividing by zero below.
    if (df == 0) continue;
    // Rare terms weigh more and repeats count with diminishing effect. With 10 passages, a term
    // found in 2 weighs ln 6 = 1.79, one found in all 10 weighs ln 2 = 0.69. Three hits of the
    // rarer one score (ln 3 + 1) * 1.79, about 3.76.
    double idf = std::log(static_cast<double>(n) / static_cast<double>(df) + 1.0);
    for (std::size_t p = 0; p < n; ++p)
      if (count[p] > 0) score[p] += (std::log(static_cast<double>(count[p])) + 1.0) * idf;
  }
  std::vector<std::size_t> ranking;
  for (std::size_t p = 0; p < n; ++p)
    if (score[p] > 0) ranking.push_back(p);
  if (ranking.empty()) return std::nullopt;
  // The stable sort keeps equally scored passages in meeting order.
  std::stable_sort(ranking.begin(), ranking.end(), [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });

  std::vector<bool> selected(n, false);
  std::uint64_t used = 0;
  auto try_select = [&](std::size_t p) {
    // The overhead stands in for what is written around the text: a header such as "[05:07]" with
    // its line break takes 8 bytes, the closing line break 1 and a gap marker 6.
    std::uint64_t cost = passages[p].text.size() + kPassageOverhead;
    if (used + cost > budget_bytes) return false;
    selected[p] = true;
    used += cost;
    return true;
  };
  std::size_t walked = 0;
  // The opening stops at the first passage that does not fit, so it stays unbroken from the start.
  for (std::size_t p = 0; p < n && walked < kOpeningBytes; ++p) {
    if (!try_select(p)) break;
    walked += passages[p].text.size();
  }
  // A passage too large for the remaining budget is passed over and smaller ones further down may
  // still fit. The two best ranks also bring their neighbours for context, the following one
  // first, even when the opening had already selected them.
  for (std::size_t r = 0; r < ranking.size(); ++r) {
    std::size_t p = ranking[r];
    if (!selected[p]) try_select(p);
    if (r < 2 && selected[p]) {
      if (p + 1 < n && !selected[p + 1]) try_select(p + 1);
      if (p > 0 && !selected[p - 1]) try_select(p - 1);
    }
  }

  std::string out;
  std::optional<std::size_t> last;
  for (std::size_t p = 0; p < n; ++p) {
    if (!selected[p]) continue;
    if (last && *last + 1 != p) out += kGap;
    if (passages[p].start) out += time_header(*passages[p].start);
    out += passages[p].text;
    out += '\n';
    last = p;
  }
  // Marks text left out after the last selected passage. With nothing selected, no marker is
  // written and the result stays empty.
  if (last && *last + 1 != n) out += kGap;
  return out;
}

}  // namespace vl::summary
