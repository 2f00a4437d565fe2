#pragma once
// Sub-word pieces as words, for recognisers whose tokens carry a word mark.
#include <string>
#include <vector>

#include "speech/recogniser.hpp"

namespace vl::speech {

// A piece beginning with the word mark (U+2581, or the space a vocabulary turns it into) starts
// a word, any other extends the last one; only the first min(pieces, starts) pieces are used.
std::vector<RecognisedWord> group_token_words(const std::vector<std::string>& pieces, const std::vector<float>& starts);

}  // namespace vl::speech
