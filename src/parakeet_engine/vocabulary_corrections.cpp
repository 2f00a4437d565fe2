/*
 * Holds one process-wide corrections function behind a mutex; the setter replaces it, and the
 * apply call copies it out and runs it.
 */
#include "parakeet_engine/vocabulary_corrections.hpp"

#include <mutex>

namespace vl::parakeet {
namespace {

std::mutex& corrections_mutex() {
  static std::mutex m;
  return m;
}
VocabularyCorrections& installed() {
  static VocabularyCorrections c;
  return c;
}

}  // namespace

void set_vocabulary_corrections(VocabularyCorrections corrections) {
  std::lock_guard lock(corrections_mutex());
  installed() = std::move(corrections);
}

std::string apply_vocabulary_corrections(const std::string& text, const std::vector<std::string>& terms) {
  VocabularyCorrections c;
  {
    // Copying under the lock and calling after its release lets the function run long without
    // blocking a new installation.
    std::lock_guard lock(corrections_mutex());
    c = installed();
  }
  if (!c || text.empty() || terms.empty()) return text;
  return c(text, terms);
}

}  // namespace vl::parakeet
