#pragma once
// What the Whisper engine keeps between the decodes of one recording to prime the next ones: the
// context bias (the meeting's title), the vocabulary bias, and the auto-language lock. The
// recording sets and clears it; every member is safe from any thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/locked.hpp"

namespace vl::whisper_engine {

// Once two decodes of at least 1.5 s detected the same language, later automatic decodes are told
// that language.
struct AutoLanguageLock {
  std::optional<std::string> locked_language;
  std::map<std::string, std::uint32_t> votes;
};

struct LanguageChoice {
  std::optional<std::string> language;  // for whisper.cpp; none or "" lets it detect
  bool translate = false;
};

class PromptState {
 public:
  // The initial prompt from the context and vocabulary biases, or none.
  std::optional<std::string> initial_prompt() const;
  void store_context_bias(std::optional<std::string> text);           // cleaned, at most 600 characters
  void store_vocabulary_bias(const std::vector<std::string>& terms);  // joined, at most 400

  // `language`: none or "auto" (the lock's language, when there is one), "auto-translate", or a
  // code passed on unchanged ("" detects).
  LanguageChoice effective_language(const std::optional<std::string>& language) const;
  // One vote for `code` from an automatic decode of `duration_seconds`; shorter than 1.5 s, a null
  // code or a lock already taken count nothing.
  void vote_language(double duration_seconds, const char* code);
  AutoLanguageLock auto_language() const { return auto_language_.get(); }
  void clear_auto_language();

 private:
  rt::Locked<std::optional<std::string>> context_bias_;
  rt::Locked<std::optional<std::string>> vocabulary_bias_;
  rt::Locked<AutoLanguageLock> auto_language_;
};

// Removes NULs, trims Unicode white space and keeps the first `limit` characters; empty is none.
std::optional<std::string> clean_bias_text(std::optional<std::string> text, std::size_t limit);

}  // namespace vl::whisper_engine
