#pragma once
// The transcript's vocabulary corrections belong to the transcription dispatch, which installs
// them at start-up; the dictation check reaches them through this seam. Until one is installed the
// text is compared as decoded.
#include <functional>
#include <string>
#include <vector>

namespace vl::parakeet {

using VocabularyCorrections = std::function<std::string(const std::string& text, const std::vector<std::string>& terms)>;

void set_vocabulary_corrections(VocabularyCorrections corrections);

// The installed corrections applied to `text`; `text` itself while none is installed.
std::string apply_vocabulary_corrections(const std::string& text, const std::vector<std::string>& terms);

}  // namespace vl::parakeet
