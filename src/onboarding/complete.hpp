#pragma once
// Finishing the first-run flow: the default summary and transcription set-up is written (unless
// the user chose the hosted mode), or, in the dictation-only flow, a tried dictation is required;
// then the status is marked completed.
#include <functional>

#include "command/command.hpp"

namespace vl::onboarding {

// The two fields of the dictation settings that completing onboarding reads.
struct DictationFlags {
  bool enabled = false;
  bool onboarding_complete = false;
};

// Reads the stored dictation settings; the dictation subsystem registers it with the App. Until
// then no dictation settings can exist, so the defaults (both false) are what a load would give.
struct DictationSettingsReader {
  std::function<DictationFlags()> load;
};

// Arguments `model` (text), `hosted` and `dictationOnly` (optional booleans); needs the database's
// state. Answers null.
CommandResult complete_onboarding(CommandContext& context);

}  // namespace vl::onboarding
