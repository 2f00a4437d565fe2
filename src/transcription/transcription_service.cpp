/*
 * Keeps the shared transcription state behind two separate locks: a plain mutex for the language,
 * the account auth resolver and the engine references, and a reader-writer lock for the
 * vocabulary. No method takes both, so there is no lock order to keep, and a long correction does
 * not hold up the other getters. The getters hand out copies or owning pointers, which stay usable
 * after the lock is released.
 */
#include "transcription/transcription_service.hpp"

#include "transcription/vocabulary.hpp"
#include "support/log.hpp"

namespace vl::transcription {

void TranscriptionService::set_language_preference(std::string language) {
  std::lock_guard lock(mutex_);
  log::info("app_lib::audio::transcription::language", "Setting language preference to: {}", language);
  language_ = std::move(language);
}

std::optional<std::string> TranscriptionService::language_preference() const {
  std::lock_guard lock(mutex_);
  return language_;
}

void TranscriptionService::set_recording_vocabulary(std::vector<std::string> terms) {
  // Taken before the move, since `terms` must not be relied on after it; the logging then runs
  // outside the lock.
  const std::size_t count = terms.size();
  {
    std::unique_lock lock(vocabulary_mutex_);
    vocabulary_ = std::move(terms);
  }
  constexpr const char* kTarget = "app_lib::audio::transcription::vocabulary";
  if (count > 0)
    log::info(kTarget, "Custom vocabulary active for this recording: {} term(s)", count);
  else
    log::debug(kTarget, "Custom vocabulary cleared");
}

std::string TranscriptionService::apply_recording_vocabulary(std::string_view text) const {
  std::shared_lock lock(vocabulary_mutex_);
  if (vocabulary_.empty()) return std::string(text);
  // The shared lock stays held for the whole correction, because the corrector works on views into
  // the strings of vocabulary_.
  return apply_vocabulary_corrections(text, vocabulary_);
}

void TranscriptionService::set_account_auth_resolver(AccountAuthResolver resolver) {
  std::lock_guard lock(mutex_);
  resolver_ = std::move(resolver);
}

AccountAuthResolver TranscriptionService::account_auth_resolver() const {
  std::lock_guard lock(mutex_);
  return resolver_;
}

void TranscriptionService::connect_engines(LocalEngines engines) {
  std::lock_guard lock(mutex_);
  engines_ = std::move(engines);
}

std::shared_ptr<speech::LocalEngine> TranscriptionService::whisper_engine() const {
  std::lock_guard lock(mutex_);
  // Turns the weak reference into an owning one, so the engine stays alive as long as the caller
  // keeps the result.
  return engines_.whisper.lock();
}

std::shared_ptr<speech::LocalEngine> TranscriptionService::parakeet_engine() const {
  std::lock_guard lock(mutex_);
  return engines_.parakeet.lock();
}

}  // namespace vl::transcription
