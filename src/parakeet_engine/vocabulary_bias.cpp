/*
 * Turns vocabulary terms into token sequences, nudges the decoder's choice towards them, and
 * judges whether the nudging changed the words. build_bias_table sorts the usable pieces once and
 * tokenizes the terms against that list; the table then goes to pick_token_with_bias together with
 * the ids emitted so far. No state is kept between steps: progress through a term is found again
 * each time from the tail of the emitted ids. same_words_after_vocabulary compares a plain and a
 * biased transcript after both went through the same corrections.
 */
#include "parakeet_engine/vocabulary_bias.hpp"

#include <algorithm>
#include <cmath>

#include "support/text.hpp"

namespace vl::parakeet {

Candidates bias_candidates(const std::vector<std::string>& vocab) {
  std::vector<std::pair<std::uint32_t, std::size_t>> order;
  for (std::size_t id = 0; id < vocab.size(); ++id) {
    const auto& piece = vocab[id];
    if (piece.empty() || piece.front() == '<') continue;
    order.emplace_back(static_cast<std::uint32_t>(id), piece.size());
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Candidates out;
  out.reserve(order.size());
  for (const auto& [id, size] : order) out.push_back({id, text::to_lower(vocab[id])});
  return out;
}

std::optional<std::vector<std::uint32_t>> tokenize_term(const Candidates& candidates, const std::string& term) {
  const std::string_view trimmed = text::trim(term);
  if (text::char_count(trimmed) < 3 || term.size() > kMaxTermBytes) return std::nullopt;
  // The leading space lets pieces that begin a word match, since loading turns U+2581 into a
  // space.
  std::string remaining = " " + text::to_lower(trimmed);
  std::vector<std::uint32_t> ids;
  std::string_view rest(remaining);
  while (!rest.empty()) {
    bool found = false;
    // Candidates run longest first, so the first hit is the longest piece that fits. A choice is
    // not undone: if the remainder then matches nothing, the whole term is dropped.
    for (const auto& [id, lowered] : candidates) {
      if (rest.substr(0, lowered.size()) == lowered) {
        ids.push_back(id);
        rest.remove_prefix(lowered.size());
        found = true;
        break;
      }
    }
    if (!found || ids.size() > kMaxTermTokens) return std::nullopt;
  }
  return ids;
}

BiasTable build_bias_table(const std::vector<std::string>& vocab, const std::vector<std::string>& terms) {
  BiasTable table;
  if (terms.empty()) return table;
  const auto candidates = bias_candidates(vocab);
  const std::size_t n = std::min(terms.size(), kMaxBiasTerms);
  for (std::size_t i = 0; i < n; ++i)
    if (auto ids = tokenize_term(candidates, terms[i])) table.push_back(std::move(*ids));
  return table;
}

std::int32_t pick_token_with_bias(const float* logits, std::size_t count, std::int32_t blank_idx,
                                  const std::vector<std::int32_t>& emitted, const BiasTable& table) {
  std::optional<std::size_t> plain;
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(logits[i])) continue;
    if (!plain || logits[i] >= logits[*plain]) plain = i;
  }
  if (!plain) return blank_idx;
  std::int32_t choice = static_cast<std::int32_t>(*plain);
  if (table.empty() || choice == blank_idx) return choice;
  float best = logits[*plain];
  for (const auto& sequence : table) {
    if (sequence.empty()) continue;
    std::size_t matched = 0;
    // Looks for the longest start of the term that the emitted ids end with. For {5, 9, 7} and ids
    // ending in 5, 9, matched becomes 2 and the candidate is 7. Starting one short of the full
    // length keeps sequence[matched] in range; 0 matches trivially and makes the first token the
    // candidate.
    for (std::size_t i = sequence.size() - 1;; --i) {
      if (i <= emitted.size()) {
        bool equal = true;
        for (std::size_t k = 0; k < i && equal; ++k)
          equal = static_cast<std::int64_t>(emitted[emitted.size() - i + k]) == static_cast<std::int64_t>(sequence[k]);
        if (equal) {
          matched = i;
          break;
        }
      }
      if (i == 0) break;
    }
    const std::uint32_t candidate = sequence[matched];
    if (candidate >= count || !std::isfinite(logits[candidate])) continue;
    const float score = logits[candidate] + (matched >= 1 ? kContinueBonus : kStartBonus);
    // best includes the bonus of an earlier winner, so terms also compete with each other. With a
    // plain logit of 4.0, a term token at 3.5 wins as a continuation (4.1) but not as a start
    // (3.75).
    if (score > best) {
      best = score;
      choice = static_cast<std::int32_t>(candidate);
    }
  }
  return choice;
}

namespace {

std::vector<std::string> comparable_words(const std::string& corrected) {
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::string_view all(corrected);
  while (i < all.size()) {
    while (i < all.size() && text::is_whitespace(text::decode_at(all, i).code_point)) i += text::decode_at(all, i).length;
    std::size_t start = i;
    while (i < all.size() && !text::is_whitespace(text::decode_at(all, i).code_point)) i += text::decode_at(all, i).length;
    std::string_view piece = all.substr(start, i - start);
    // Strip non-alphanumeric characters from both ends.
    std::size_t b = 0;
    while (b < piece.size() && !text::is_alphanumeric(text::decode_at(piece, b).code_point)) b += text::decode_at(piece, b).length;
    std::size_t e = piece.size();
    while (e > b) {
      // Steps back to the first byte of the last character, so multi-byte characters are removed
      // whole.
      std::size_t prev = text::floor_char_boundary(piece, e - 1);
      if (text::is_alphanumeric(text::decode_at(piece, prev).code_point)) break;
      e = prev;
    }
    // A piece of pure punctuation, or the empty one after trailing whitespace, adds no word.
    if (e > b) words.push_back(text::to_lower(piece.substr(b, e - b)));
  }
  return words;
}

}  // namespace

bool same_words_after_vocabulary(const std::string& plain, const std::string& biased,
                                 const std::vector<std::string>& terms, const VocabularyCorrections& corrections) {
  if (text::trim(biased).empty()) return false;
  auto corrected = [&](const std::string& text) {
    return corrections && !text.empty() && !terms.empty() ? corrections(text, terms) : text;
  };
  return comparable_words(corrected(plain)) == comparable_words(corrected(biased));
}

}  // namespace vl::parakeet
