#pragma once
// The rule-based text steps of a finished take (everything but the AI clean-up), as the toggle
// takes them.
#include "dictation/toggle.hpp"

namespace vl::dictation {

DictationTextSteps rule_text_steps();

}  // namespace vl::dictation
