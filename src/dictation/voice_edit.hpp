#pragma once
// The voice edit of selected text: the take's transcript is an instruction, the summary model
// rewrites the selection kept at the take's start accordingly, and the result replaces the
// selection or is offered in the overlay. Here the selection bridge answers every request that
// it is not available, so the edited text always ends in the overlay ("manual"). Every outcome
// is reported through the status hub; nothing is returned. Blocking for at most 45 s of the
// clock; run it on the take's worker thread, never on a thread that answers commands.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/native.hpp"
#include "dictation/session.hpp"
#include "dictation/state.hpp"
#include "runtime/clock.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}
namespace vl::summary {
class SummaryService;
}

namespace vl::dictation {

inline constexpr std::chrono::seconds kVoiceEditTimeLimit{45};

inline constexpr const char* kEditMicrophoneDropped =
    "The microphone dropped out while you spoke. Your text is unchanged, please try again.";
inline constexpr const char* kEditNoInstruction = "No instruction heard. Try again a little closer to your microphone.";
inline constexpr const char* kEditSelectionLost = "The selected text was lost. Select it again and try once more.";
inline constexpr const char* kEditNoSettings =
    "Choose a summary model in AI settings first. Voice editing uses it to change your text.";
inline constexpr const char* kEditNoDatabase = "AI settings are not ready yet. Your text is unchanged.";
inline constexpr const char* kEditTooLong =
    "This selection is too long for the current AI model. Select less text and try again.";
inline constexpr const char* kEditTooSlow = "The AI model took too long. Your text is unchanged.";
inline constexpr const char* kEditFailedPrefix = "The AI model could not edit your text: ";
inline constexpr const char* kEditEmptyReply = "The AI model returned nothing. Your text is unchanged.";

// The fixed system text of the edit request (505 bytes, no final line feed).
extern const std::string_view kEditSystemText;

// "<selection>\n" + selected + "\n</selection>\n\n<instruction>\n" + instruction +
// "\n</instruction>\n\nReturn only the edited text."
std::string build_edit_message(std::string_view selected, std::string_view instruction);

// The reply trimmed, an opening "<selection>" and a closing "</selection>" dropped (each on its
// own), and trimmed again.
std::string strip_selection_tags(std::string_view reply);

// What the voice edit reaches beyond the hub; connected by the root. An empty pill hook is
// skipped; an empty bridge refuses as this platform's does.
struct VoiceEditHooks {
  // show_dictation_pill and hide_dictation_pill.
  std::function<void(shell::App& app)> show_pill;
  std::function<void(shell::App& app)> hide_pill;
  // The selection bridge (native_bridge_request here).
  std::function<Status(shell::App& app, const nlohmann::json& request)> native_request;
};

class VoiceEdit {
 public:
  // `summary` gives the language-model connections and the stop that ends a running edit at
  // shutdown (none: no built-in model, no stop).
  VoiceEdit(DictationStatusHub& hub, std::shared_ptr<summary::SummaryService> summary, VoiceEditHooks hooks,
            rt::Clock& clock = rt::default_clock());

  // run_voice_edit: reports the take's failure, a microphone notice, an empty instruction or a
  // lost selection with emit_dictation_error; otherwise asks the model, and offers the edited
  // text through the status ("pasted" when the bridge replaced the selection, else "manual" with
  // the overlay shown). Silent once the generation differs from `generation`.
  void run_voice_edit(shell::App& app, const Result<DictationOutcome>& take, std::optional<EditSelection> selection,
                      std::uint64_t generation) const;

  // The model step: the edited text, or the message the user reads. A cancel during the call
  // (the generation differs from `generation`) ends it within 100 ms with "Dictation cancelled".
  Result<std::string> request_selection_edit(shell::App& app, std::string_view selected, std::string_view instruction,
                                             std::uint64_t generation) const;

  // "pasted", or the bridge's error text.
  Result<std::string> replace_selection(shell::App& app, const EditSelection& selection, std::string_view edited,
                                        const PasteTarget& target) const;

 private:
  DictationStatusHub& hub_;
  std::shared_ptr<summary::SummaryService> summary_;
  VoiceEditHooks hooks_;
  rt::Clock& clock_;
};

}  // namespace vl::dictation
