#pragma once
// The interface's commands over the dictation history and the phrase replacements.
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "command/command.hpp"
#include "dictation/history_store.hpp"
#include "dictation/settings.hpp"

namespace vl::dictation {

inline constexpr std::size_t kMaxRestoredTextChars = 50'000;
inline constexpr std::size_t kMaxHeardBytes = 200;
inline constexpr std::size_t kMaxCorrectedBytes = 500;
inline constexpr const char* kDictationTooLong = "Dictation is too long";
inline constexpr const char* kEnterPhraseAndReplacement = "Enter a short phrase and its replacement";

// dictation_history, dictation_edit_history (learns from the edit when the stored settings say
// learnCorrections), dictation_delete_history, dictation_restore_history,
// dictation_save_replacement and dictation_delete_replacement. `settings` reads the dictation
// settings for the edit command.
std::vector<std::pair<std::string_view, CommandFn>> dictation_history_commands(
    std::shared_ptr<DictationHistoryStore> store, std::function<DictationSettings(shell::App&)> settings);

}  // namespace vl::dictation
