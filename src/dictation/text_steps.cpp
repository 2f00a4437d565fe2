/*
 * Fills the toggle's set of text hooks with the rule-based functions; run_ai_cleanup stays empty
 * here, and the toggle skips that step unless the hook is set on the returned value.
 */
#include "dictation/text_steps.hpp"

#include "dictation/replacements.hpp"
#include "dictation/text_commands.hpp"
#include "dictation/text_language.hpp"
#include "dictation/text_tone.hpp"

namespace vl::dictation {

DictationTextSteps rule_text_steps() {
  DictationTextSteps steps;
  steps.detect_text_language = detect_text_language;
  steps.remove_filler_words = remove_filler_words;
  steps.apply_voice_commands = apply_voice_commands;
  steps.apply_replacements = [](const std::string& text, const std::vector<Replacement>& replacements) {
    return apply_replacements(text, replacements);
  };
  steps.app_style_category = app_style_category;
  steps.apply_tone_punctuation = apply_tone_punctuation;
  return steps;
}

}  // namespace vl::dictation
