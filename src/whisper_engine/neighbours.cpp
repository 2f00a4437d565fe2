/*
 * Holds three replaceable callbacks that supply the language and custom vocabulary and receive a
 * recording's terms. Setters store them under one mutex; callers copy a callback out and run it
 * after the lock is released, so it may be slow or install another without a deadlock.
 */
#include "whisper_engine/neighbours.hpp"

#include <mutex>

namespace vl::whisper_engine {
namespace {

struct Hooks {
  std::mutex mutex;
  LanguagePreferenceSource language;
  VocabularyLoader vocabulary;
  RecordingVocabularySink recording;
};

Hooks& hooks() {
  // Built on first use, so a setter may run even during static initialisation.
  static Hooks h;
  return h;
}

template <typename F>
F copy(F Hooks::*member) {
  std::lock_guard lock(hooks().mutex);
  return hooks().*member;
}

template <typename F>
void install(F Hooks::*member, F value) {
  std::lock_guard lock(hooks().mutex);
  hooks().*member = std::move(value);
}

}  // namespace

void set_language_preference_source(LanguagePreferenceSource source) { install(&Hooks::language, std::move(source)); }

std::optional<std::string> get_language_preference() {
  // An empty answer from the source is passed on; "auto" stands in just when no source is
  // installed.
  if (auto source = copy(&Hooks::language)) return source();
  return std::string("auto");
}

void set_custom_vocabulary_loader(VocabularyLoader loader) { install(&Hooks::vocabulary, std::move(loader)); }

std::vector<std::string> load_custom_vocabulary(shell::App& app) {
  if (auto loader = copy(&Hooks::vocabulary)) return loader(app);
  return {};
}

void set_recording_vocabulary_sink(RecordingVocabularySink sink) { install(&Hooks::recording, std::move(sink)); }

void set_recording_vocabulary(std::vector<std::string> terms) {
  if (auto sink = copy(&Hooks::recording)) sink(std::move(terms));
}

}  // namespace vl::whisper_engine
