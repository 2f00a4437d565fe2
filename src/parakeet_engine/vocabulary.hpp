#pragma once
// Reading a model's vocab.txt and joining decoded token pieces into text.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vl::parakeet {

// Ids at or above this refuse the file: the table is sized by the largest id.
inline constexpr std::uint64_t kMaxVocabularyId = 1u << 20;

struct Vocabulary {
  std::vector<std::string> pieces;  // by id; ids the file does not name are empty
  std::optional<std::uint64_t> blank_id;  // the last "<blk>" line
};

// Reads "<piece> <id>" lines of `folder`/vocab.txt. Malformed lines are skipped; U+2581 becomes a
// space. Fails with the Io model error when the file cannot be read or an id is too large.
Result<Vocabulary> load_vocabulary(const std::filesystem::path& folder);

// Concatenates the pieces and normalises whitespace: none at the start, none before a non-word
// character or the end, one space before a word.
std::string join_token_pieces(const std::vector<std::string>& pieces);

// One run of a model: the text, the start in seconds of each kept token, and the token pieces.
struct TranscriptionResult {
  std::string text;
  std::vector<float> timestamps;
  std::vector<std::string> tokens;
};

}  // namespace vl::parakeet
