/*
 * Runs a take from the key press to the delivered text. Commands, shortcut actions and the time
 * limit all end in run_dictation_toggle, which starts or finishes a take under the hub's toggle
 * lock. The hub's generation is the cancel signal: each step keeps the value it began with and
 * gives up once the hub's differs, so a check follows the slow calls. The finishing flag turns
 * away new requests while a take is being finished. Two kinds of background thread call in: the
 * action tasks and one time-limit thread, which has its own mutex.
 */
#include "dictation/toggle.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::dictation {
namespace {

constexpr const char* kTarget = "app_lib::dictation::toggle";
constexpr auto kModifierOnlyWait = std::chrono::milliseconds(200);

std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = text::decode_at(text, i);
    const bool space = text::is_whitespace(d.code_point);
    if (!space && !in_word) ++words;
    in_word = !space;
    i += d.length;
  }
  return words;
}

// Sets a flag false when it goes out of scope.
struct ClearOnExit {
  std::atomic<bool>& flag;
  ~ClearOnExit() { flag.store(false); }
};

}  // namespace

std::string dictation_history_timestamp(std::chrono::system_clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  // The second modulo keeps the fraction positive before 1970, in step with the floored seconds:
  // -0.25 s gives second -1 and fraction 750,000,000.
  const auto fraction = static_cast<long long>(((ns % 1'000'000'000) + 1'000'000'000) % 1'000'000'000);
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", seconds);
  if (fraction != 0) {
    // The shortest exact form wins: 250 ms gives ".250", 1,500 µs gives ".001500" and 1,500 ns
    // gives ".000001500".
    if (fraction % 1'000'000 == 0)
      out += fmt::format(".{:03}", fraction / 1'000'000);
    else if (fraction % 1'000 == 0)
      out += fmt::format(".{:06}", fraction / 1'000);
    else
      out += fmt::format(".{:09}", fraction);
  }
  return out + "+00:00";
}

DictationToggle::DictationToggle(DictationStatusHub& hub, DictationToggleParts parts, rt::Clock& clock)
    : hub_(hub), parts_(std::move(parts)), clock_(clock) {
  // Started in the body, once all members the loop reads have been initialised.
  limit_thread_ = std::jthread([this](std::stop_token stop) { time_limit_loop(stop); });
}

DictationToggle::~DictationToggle() { stop(); }

// May be called again, as the destructor does after an explicit stop. The flag is set under the
// mutex so that the limit thread cannot miss it between testing its condition and going to sleep.
void DictationToggle::stop() {
  action_tasks_.stop();
  {
    std::lock_guard lock(limit_mutex_);
    stopping_ = true;
  }
  limit_changed_.notify_all();
  if (limit_thread_.joinable()) limit_thread_.join();
}

std::vector<Replacement> DictationToggle::replacements() const {
  return parts_.load_replacements ? parts_.load_replacements() : std::vector<Replacement>{};
}

std::vector<std::string> DictationToggle::vocabulary(const std::vector<Replacement>& replacements) const {
  std::vector<std::string> out = parts_.load_custom_vocabulary ? parts_.load_custom_vocabulary() : std::vector<std::string>{};
  for (const auto& r : replacements) out.push_back(r.corrected);
  return out;
}

void DictationToggle::run_dictation_toggle(bool editing) {
  // Taken before the wait for the lock, so that the modifier-only delay in start_take counts from
  // the request itself.
  const auto called = clock_.now();
  if (hub_.finishing.load()) return;
  const std::uint64_t generation = hub_.generation.load();
  std::unique_lock lock(hub_.toggle_lock);
  // The wait for the lock may have been long. If the generation moved meanwhile, the request
  // belongs to a state that is gone and is dropped.
  if (hub_.generation.load() != generation || hub_.finishing.load()) return;
  const DictationSettings settings = parts_.load_settings ? parts_.load_settings() : DictationSettings{};
  if (!settings.enabled) return;
  if (parts_.active && parts_.active())
    finish_take(settings, generation);
  else
    start_take(settings, editing, generation, called);
}

void DictationToggle::start_take(const DictationSettings& settings, bool editing, std::uint64_t generation,
                                 rt::Clock::TimePoint called) {
  // fetch_add returns the old value, so the sum is this take's own number. The time limit uses it
  // to tell this take from a later one.
  const std::uint64_t take = hub_.take_id.fetch_add(1) + 1;
  const std::optional<std::string> microphone =
      parts_.preferred_microphone ? parts_.preferred_microphone() : std::nullopt;
  auto cancelled = [&] { return hub_.generation.load() != generation; };
  auto cancel_session = [&] {
    if (parts_.cancel_session) parts_.cancel_session();
  };

  if (auto acquired = parts_.acquire_capture ? parts_.acquire_capture(microphone) : ok(); !acquired) {
    hub_.emit_dictation_error(acquired.error_text());
    return;
  }
  // Read before this take shows the pill, so that showing it cannot change which application is
  // recorded.
  hub_.set_paste_target(parts_.capture_foreground_app ? parts_.capture_foreground_app() : PasteTarget{});
  hub_.editing.store(editing);
  if (editing) {
    cancel_session();
    hub_.editing.store(false);
    if (!cancelled()) hub_.emit_dictation_error(kVoiceEditMacOnly);
    return;
  }

  hub_.set_state(DictationState::starting);
  if (parts_.ensure_pill_visible) parts_.ensure_pill_visible();
  if (parts_.set_cancel_key) parts_.set_cancel_key(true);
  if (settings.engine == SpeechEngine::apple) {
    cancel_session();
    if (!cancelled()) hub_.emit_dictation_error(std::string(kMacOnlyIntegration));
    return;
  }
  if (cancelled()) {
    cancel_session();
    return;
  }
  if (auto armed = parts_.arm_capture ? parts_.arm_capture() : ok(); !armed) {
    hub_.emit_dictation_error(armed.error_text());
    return;
  }
  // For a shortcut made of modifiers alone, listening is announced no sooner than 200 ms after the
  // request; if 150 ms have already passed, this sleeps 50 ms. Capture is armed before the wait,
  // and a cancel during it is caught just below.
  if (is_modifier_only_shortcut(sanitize_dictation_shortcut(settings, parts_.parses)))
    clock_.sleep_until(called + kModifierOnlyWait);
  if (cancelled()) {
    cancel_session();
    return;
  }

  if (parts_.set_tray_tooltip) parts_.set_tray_tooltip(true);
  const auto started_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.system_now().time_since_epoch()).count();
  hub_.dictation_status_event(nlohmann::json{{"state", "listening"},
                                             {"startedAt", static_cast<std::int64_t>(started_ms)},
                                             {"mode", json_name(settings.mode)},
                                             {"editing", editing}});
  hub_.emit(kDictationStartedEvent, nullptr);
  if (settings.sound && parts_.play_sound) parts_.play_sound(true);

  if (settings.streaming && parts_.begin_session) {
    const std::string language = parts_.resolve_language ? parts_.resolve_language(settings) : settings.language;
    parts_.begin_session(vocabulary(replacements()), settings.audioVocabularyBoost, language, generation);
  }
  hub_.start_dictation_level_task(generation, take);
  arm_time_limit(generation, take);
  log::info(kTarget, "Dictation: listening (take {})", take);
}

void DictationToggle::finish_take(const DictationSettings& settings, std::uint64_t generation) {
  // Set while the toggle lock is held. A press that arrives now returns early instead of queueing
  // and starting a new take afterwards. The guard clears the flag on every way out.
  hub_.finishing.store(true);
  ClearOnExit finished{hub_.finishing};
  auto cancelled = [&] { return hub_.generation.load() != generation; };
  auto release_cancel_key = [&] {
    if (parts_.set_cancel_key) parts_.set_cancel_key(false);
  };

  hub_.set_state(DictationState::working);
  if (parts_.set_tray_tooltip) parts_.set_tray_tooltip(false);

  // Loaded once, so the vocabulary given to the recogniser and the replacements applied later come
  // from the same list.
  const std::vector<Replacement> stored = replacements();
  const std::vector<std::string> vocab = vocabulary(stored);
  DictationTakeSettings take_settings;
  take_settings.sound = settings.sound;
  take_settings.platform_speech = settings.engine == SpeechEngine::apple;
  take_settings.vocabulary_boost = settings.audioVocabularyBoost;
  take_settings.language = parts_.resolve_language ? parts_.resolve_language(settings) : settings.language;
  Result<DictationOutcome> take =
      parts_.finish_session ? parts_.finish_session(take_settings, vocab, generation)
                            : Result<DictationOutcome>(fail(std::string(kNoSessionRunning)));

  // The exchange also clears the flag, so the next take does not inherit it. A failed take is
  // passed on too, since run_voice_edit reports every outcome itself.
  if (hub_.editing.exchange(false)) {
    std::optional<EditSelection> selection = hub_.take_selection();
    if (cancelled()) return;
    if (parts_.run_voice_edit) parts_.run_voice_edit(take, std::move(selection), generation);
    release_cancel_key();
    return;
  }
  // Tested before the error, so that a session failing because of a cancel shows no message.
  if (cancelled()) return;
  if (!take) {
    hub_.emit_dictation_error(take.error_text());
    release_cancel_key();
    return;
  }
  if (take->text.empty()) {
    hub_.emit_dictation_error(kNoSpeechHeard);
    release_cancel_key();
    return;
  }

  const PasteTarget target = hub_.take_paste_target().value_or(PasteTarget{});
  const DictationTextSteps& steps = parts_.text;
  const std::string rule_language =
      steps.detect_text_language ? steps.detect_text_language(take->text, take->language) : take->language;
  std::string text = steps.remove_filler_words ? steps.remove_filler_words(take->text, rule_language, settings.cleanup)
                                               : take->text;
  if (settings.voiceCommands && steps.apply_voice_commands) text = steps.apply_voice_commands(text, rule_language);
  std::optional<std::string> notice = take->notice;

  // Texts under four words skip the AI step. If it returns no text, the rule-based text stays, and
  // its notice is used only when the take brought none.
  if (settings.cleanup == Cleanup::medium && word_count(text) >= 4 && steps.run_ai_cleanup) {
    CleanupOutcome cleaned = steps.run_ai_cleanup(text, vocab, generation);
    if (cleaned.text)
      text = std::move(*cleaned.text);
    else if (cleaned.notice && !notice)
      notice = std::move(cleaned.notice);
  }
  if (cancelled()) return;
  // Runs after the AI step, which therefore cannot undo a replacement.
  if (steps.apply_replacements) text = steps.apply_replacements(text, stored);

  // The id is preferred and the name is the fallback. A category without a stored style gets the
  // natural tone.
  const std::string& app = target.app_id.empty() ? target.app_name : target.app_id;
  const std::string category = steps.app_style_category ? steps.app_style_category(app) : std::string();
  const auto style = settings.styles.find(category);
  const Tone tone = style == settings.styles.end() ? Tone::natural : style->second;
  if (steps.apply_tone_punctuation) text = steps.apply_tone_punctuation(text, tone, rule_language);

  // The steps can remove every word, for example when the take was only "um". That ends quietly in
  // idle, with no error and no history entry.
  if (text.empty()) {
    if (parts_.hide_pill) parts_.hide_pill();
    hub_.set_state(DictationState::idle);
    release_cancel_key();
    return;
  }
  // Stored before history and delivery, so the text is kept even if either of them fails.
  if (parts_.set_last_result) parts_.set_last_result(text);

  if (settings.saveHistory && parts_.record_history) {
    Entry entry;
    entry.id = parts_.new_id ? parts_.new_id() : std::string();
    entry.createdAt = dictation_history_timestamp(clock_.system_now());
    entry.rawText = take->raw_text;
    entry.text = text;
    entry.durationSeconds = take->duration_seconds;
    entry.transcribeMs = take->transcribe_ms;
    entry.appName = target.app_name;
    entry.language = take->language;
    // A history failure does not stop delivery. Its error replaces an earlier notice, and a
    // delivery error below replaces both.
    if (auto recorded = parts_.record_history(entry); !recorded) notice = recorded.error_text();
  }

  if (parts_.hide_pill) parts_.hide_pill();
  // Last chance to cancel before the text leaves; the history entry and last result already made
  // are kept.
  if (cancelled()) return;
  std::string delivery = "copied";
  if (parts_.deliver) {
    if (auto delivered = parts_.deliver(text, target, settings)) {
      delivery = *delivered;
    } else {
      notice = delivered.error_text();
      delivery = "manual";
    }
  }
  if (cancelled()) return;

  // Only a confirmed paste returns to idle. Otherwise the state is "result" and the pill comes
  // back, so the user can see the text was not pasted.
  nlohmann::json payload{{"state", delivery == "pasted" ? "idle" : "result"},
                         {"text", text},
                         {"delivery", delivery},
                         {"notice", notice ? nlohmann::json(*notice) : nlohmann::json(nullptr)},
                         {"transcribeMs", take->transcribe_ms}};
  hub_.dictation_status_event(payload);
  hub_.emit(kDictationResultEvent, payload);
  if (delivery != "pasted" && parts_.show_pill) parts_.show_pill();
  release_cancel_key();
}

void DictationToggle::handle_action(const DictationActionMessage& message) {
  // An action queued before a cancel carries the old generation and must not start a new take.
  if (message.generation != hub_.generation.load() || hub_.finishing.load()) return;
  const DictationSettings settings = parts_.load_settings ? parts_.load_settings() : DictationSettings{};
  if (!settings.enabled) return;
  const bool running = parts_.active && parts_.active();
  const bool hold = settings.mode == DictationMode::hold;
  // In hold mode a press only starts and a release only finishes, so repeated presses during a
  // take do nothing. The editing flag ties a release to its own key: letting go of the main key
  // does not end an editing take. In other modes every press toggles and releases are ignored.
  switch (message.action) {
    case DictationHotkeyAction::MainPressed:
      if (!hold || !running) run_dictation_toggle(false);
      break;
    case DictationHotkeyAction::MainReleased:
      if (hold && running && !hub_.editing.load()) run_dictation_toggle(false);
      break;
    case DictationHotkeyAction::EditPressed:
      if (!hold || !running) run_dictation_toggle(true);
      break;
    case DictationHotkeyAction::EditReleased:
      if (hold && running && hub_.editing.load()) run_dictation_toggle(true);
      break;
  }
}

void DictationToggle::start_dictation_action_task(std::shared_ptr<DictationActionChannel> actions) {
  action_tasks_.start([this, actions = std::move(actions)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The timeout bounds how long a stop request goes unnoticed while no action arrives.
      auto got = actions->receive_for(std::chrono::milliseconds(200));
      if (got.status == rt::ReceiveStatus::closed) return;
      if (got.value) handle_action(*got.value);
    }
  });
}

void DictationToggle::arm_time_limit(std::uint64_t generation, std::uint64_t take) {
  {
    std::lock_guard lock(limit_mutex_);
    // Overwrites the previous take's limit. Finishing a take does not clear it, so the loop has to
    // recognise a stale one.
    limit_ = Limit{clock_.deadline_after(kDictationTimeLimit), generation, take};
  }
  limit_changed_.notify_all();
}

// Ends through stopping_, not the stop token, so stop() has to run before the thread can be
// joined.
void DictationToggle::time_limit_loop(std::stop_token) {
  std::unique_lock lock(limit_mutex_);
  while (!stopping_) {
    if (!limit_) {
      limit_changed_.wait(lock, [&] { return stopping_ || limit_.has_value(); });
      continue;
    }
    // A copy, because arm_time_limit may replace limit_ while the wait has released the mutex. A
    // different take or generation ends the wait and the loop begins again with the new deadline.
    const Limit armed = *limit_;
    clock_.wait_until(lock, limit_changed_, armed.deadline, [&] {
      return stopping_ || !limit_ || limit_->take != armed.take || limit_->generation != armed.generation;
    });
    if (stopping_) return;
    if (!limit_ || limit_->take != armed.take || limit_->generation != armed.generation) continue;
    if (clock_.now() < armed.deadline) continue;
    limit_.reset();
    // The toggle can block for a whole finish, and if it starts a take instead, arm_time_limit
    // locks this same mutex on this thread. Holding it here would deadlock.
    lock.unlock();
    // The take may have ended long ago; toggling then would start a new one, so generation, take
    // number and activity must all still agree.
    if (hub_.generation.load() == armed.generation && hub_.take_id.load() == armed.take && parts_.active &&
        parts_.active())
      run_dictation_toggle(false);
    lock.lock();
  }
}

}  // namespace vl::dictation
