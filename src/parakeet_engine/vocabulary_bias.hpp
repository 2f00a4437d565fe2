#pragma once
// Steering the TDT decoder towards the user's vocabulary terms: each term as a sequence of the
// model's token ids, and a token choice that gives term tokens a small bonus. Never fails.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vl::parakeet {

using BiasTable = std::vector<std::vector<std::uint32_t>>;

inline constexpr std::size_t kMaxBiasTerms = 100;
inline constexpr std::size_t kMaxTermBytes = 100;
inline constexpr std::size_t kMaxTermTokens = 32;
inline constexpr float kContinueBonus = 0.6f;
inline constexpr float kStartBonus = 0.25f;

// Every non-empty piece not starting with "<", longest first, ties in id order; matched by its
// lower-cased form.
struct Candidate {
  std::uint32_t id;
  std::string lowered;
};
using Candidates = std::vector<Candidate>;
Candidates bias_candidates(const std::vector<std::string>& vocab);

// The term's ids by greedy longest-piece matching of " " + lower-cased trimmed term, or nothing
// when the term is too short or long, cannot be matched or needs more than 32 tokens.
std::optional<std::vector<std::uint32_t>> tokenize_term(const Candidates& candidates, const std::string& term);

// One sequence per usable term among the first 100; empty without terms.
BiasTable build_bias_table(const std::vector<std::string>& vocab, const std::vector<std::string>& terms);

// The id to emit for one step: the largest finite logit (later index on ties; blank when none is
// finite), possibly replaced by a term token whose logit plus bonus is strictly greater. A blank
// choice is never replaced.
std::int32_t pick_token_with_bias(const float* logits, std::size_t count, std::int32_t blank_idx,
                                  const std::vector<std::int32_t>& emitted, const BiasTable& table);

// The transcript's vocabulary corrections: `text` with the terms put in where they were heard.
using VocabularyCorrections = std::function<std::string(const std::string& text, const std::vector<std::string>& terms)>;

// True when the two texts, corrected with the terms by `corrections` (compared as decoded when
// empty), hold the same words (case and edge punctuation ignored). A blank biased text is never
// the same.
bool same_words_after_vocabulary(const std::string& plain, const std::string& biased,
                                 const std::vector<std::string>& terms, const VocabularyCorrections& corrections);

}  // namespace vl::parakeet
