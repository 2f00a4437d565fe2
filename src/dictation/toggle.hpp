#pragma once
// The dictation toggle: the one operation that starts a take or finishes the running one,
// whether asked by the command, the tray, a shortcut or the 30-minute limit. A finished take
// runs through the text steps (language, filler words, voice commands, AI clean-up,
// replacements, tone), is kept for paste-last, recorded and delivered to the window that had the
// focus. Every call blocks for its whole step; it runs on a thread that answers no commands.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dictation/history_records.hpp"
#include "dictation/hotkey.hpp"
#include "dictation/native.hpp"
#include "dictation/session.hpp"
#include "dictation/settings.hpp"
#include "dictation/shortcut_rules.hpp"
#include "dictation/state.hpp"
#include "runtime/clock.hpp"
#include "support/result.hpp"

namespace vl::dictation {

inline constexpr const char* kNoSpeechHeard = "No speech heard. Try again a little closer to your microphone.";
inline constexpr const char* kVoiceEditMacOnly = "Editing selected text by voice is available on macOS for now.";
inline constexpr const char* kDictationStartedEvent = "dictation-started";
inline constexpr const char* kDictationResultEvent = "dictation-result";
// How long a take may listen before it is finished as by a second press.
inline constexpr std::chrono::seconds kDictationTimeLimit{1800};

// What the AI clean-up gave: a cleaned text, or a notice and the text left as it was.
struct CleanupOutcome {
  std::optional<std::string> text;
  std::optional<std::string> notice;
};

// The text steps of a finished take, in the order they run.
struct DictationTextSteps {
  std::function<std::string(const std::string& text, const std::string& language)> detect_text_language;
  std::function<std::string(const std::string& text, const std::string& rule_language, Cleanup level)>
      remove_filler_words;
  std::function<std::string(const std::string& text, const std::string& rule_language)> apply_voice_commands;
  // Runs on the caller's thread; stops within 100 ms once the generation differs.
  std::function<CleanupOutcome(const std::string& text, const std::vector<std::string>& vocabulary,
                               std::uint64_t generation)>
      run_ai_cleanup;
  std::function<std::string(const std::string& text, const std::vector<Replacement>& replacements)>
      apply_replacements;
  std::function<std::string(const std::string& app_name)> app_style_category;
  std::function<std::string(const std::string& text, Tone tone, const std::string& rule_language)>
      apply_tone_punctuation;
};

// What the toggle uses beyond the state; connected by the composition root. Any empty hook is
// skipped (an empty text step leaves the text as it is).
struct DictationToggleParts {
  std::function<DictationSettings()> load_settings;
  // load_recording_preferences' preferred microphone; none for the system default.
  std::function<std::optional<std::string>()> preferred_microphone;
  HotkeyTextCheck parses;

  // The dictation session.
  std::function<Status(std::optional<std::string> microphone)> acquire_capture;
  std::function<Status()> arm_capture;
  std::function<bool()> active;
  std::function<void(std::vector<std::string> vocabulary, bool boost, std::string language, std::uint64_t generation)>
      begin_session;
  std::function<Result<DictationOutcome>(const DictationTakeSettings& settings,
                                         const std::vector<std::string>& vocabulary, std::uint64_t generation)>
      finish_session;
  std::function<void()> cancel_session;

  // The desktop.
  std::function<PasteTarget()> capture_foreground_app;
  std::function<void()> ensure_pill_visible;
  std::function<void()> show_pill;
  std::function<void()> hide_pill;
  std::function<void(bool bind)> set_cancel_key;
  std::function<void(bool listening)> set_tray_tooltip;
  std::function<void(bool start)> play_sound;

  // Vocabulary, history and delivery.
  std::function<std::vector<std::string>()> load_custom_vocabulary;
  std::function<std::vector<Replacement>()> load_replacements;
  std::function<std::string(const DictationSettings&)> resolve_language;
  DictationTextSteps text;
  std::function<Status(const Entry& entry)> record_history;
  // "pasted", "copied" or "manual", or an error text.
  std::function<Result<std::string>(const std::string& text, const PasteTarget& target,
                                    const DictationSettings& settings)>
      deliver;
  std::function<void(const std::string& text)> set_last_result;
  std::function<std::string()> new_id;
  // The finishing of an editing take; it reports every outcome itself.
  std::function<void(const Result<DictationOutcome>& take, std::optional<EditSelection> selection,
                     std::uint64_t generation)>
      run_voice_edit;
};

class DictationToggle {
 public:
  DictationToggle(DictationStatusHub& hub, DictationToggleParts parts, rt::Clock& clock = rt::default_clock());
  // stop().
  ~DictationToggle();
  DictationToggle(const DictationToggle&) = delete;
  DictationToggle& operator=(const DictationToggle&) = delete;

  // Starts a take, finishes the running one, or does nothing. Blocks for the whole step; calls
  // are serialised by the toggle lock. Never fails outward.
  void run_dictation_toggle(bool editing);

  // Reads the hotkey thread's actions on a thread of its own until the channel closes. An
  // action task whose channel is closed ends at once.
  void start_dictation_action_task(std::shared_ptr<DictationActionChannel> actions);
  // Handles one shortcut action as the action task does.
  void handle_action(const DictationActionMessage& message);

  // Ends the action tasks and the time limit; the exit calls it after the hotkey thread stopped.
  void stop();
  // What it was connected to, for the assembly's check.
  const DictationToggleParts& parts() const { return parts_; }

 private:
  void start_take(const DictationSettings& settings, bool editing, std::uint64_t generation,
                  rt::Clock::TimePoint called);
  void finish_take(const DictationSettings& settings, std::uint64_t generation);
  // The time limit: one thread for the process, watching the latest take.
  void arm_time_limit(std::uint64_t generation, std::uint64_t take);
  void time_limit_loop(std::stop_token stop);
  std::vector<std::string> vocabulary(const std::vector<Replacement>& replacements) const;
  std::vector<Replacement> replacements() const;

  DictationStatusHub& hub_;
  const DictationToggleParts parts_;
  rt::Clock& clock_;

  std::mutex limit_mutex_;
  std::condition_variable limit_changed_;
  struct Limit {
    rt::Clock::TimePoint deadline;
    std::uint64_t generation = 0;
    std::uint64_t take = 0;
  };
  std::optional<Limit> limit_;
  bool stopping_ = false;
  rt::ThreadGroup action_tasks_;
  std::jthread limit_thread_;
};

// createdAt of a history entry: RFC 3339 in UTC with as many fractional digits as needed (none,
// 3, 6 or 9) and the offset "+00:00".
std::string dictation_history_timestamp(std::chrono::system_clock::time_point at);

}  // namespace vl::dictation
