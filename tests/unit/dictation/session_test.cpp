// The dictation session on in-memory captures and a scripted transcriber: the order of a take's
// steps and their refusals, the held-ready microphone, the length floor, the notices, what the
// partial transcriber hands over, the platform speech file and the release kept while starting.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>

#include "dictation/session.hpp"
#include "shell/app.hpp"
#include "support/test_env.hpp"
#include "support/text.hpp"
#include "transcription/vocabulary.hpp"
#include "unit/whisper_engine/log_capture.hpp"

namespace vl::dictation {
namespace {

using test::LogCapture;

// What happened to the captures, in order, as short texts ("start Mic A ready", "release 2").
struct MicLog {
  // Guards events. add and all both take it, so a capture released on another thread cannot
  // disturb a test that is reading the log.
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  // Hands out a copy made under the lock, so a test can compare it or keep iterators into it while
  // later events are added.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// A capture without a device. It logs what is done to it under its id, and the session owns it
// through a unique_ptr, so the destructor's "release N" marks the exact moment the session or the
// microphone lets it go.
class MemoryCapture final : public SessionCapture {
 public:
  MemoryCapture(int id, std::shared_ptr<MicLog> log) : id_(id), log_(std::move(log)) {}
  ~MemoryCapture() override { log_->add("release " + std::to_string(id_)); }
  void start_recording() override { log_->add("record " + std::to_string(id_)); }
  bool capture_thread_running() const override { return running->load(); }
  // No audio state stands behind this capture; the samples of a take come from
  // MemoryMicrophone::take when the capture is stopped.
  std::shared_ptr<DictationCaptureShared> shared() const override { return nullptr; }
  int id() const { return id_; }

  // Shared with MemoryMicrophone::running, so a test can end the "thread" of a capture that the
  // session already owns, and the flag stays valid after the capture is gone.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);

 private:
  int id_;
  std::shared_ptr<MicLog> log_;
};

// Starts, opens and stops MemoryCaptures and logs each step before deciding its result, so refused
// steps show in the log too. Tests set the error fields, the hook and the take before the step
// that reads them.
class MemoryMicrophone final : public SessionMicrophone {
 public:
  std::unique_ptr<SessionCapture> start_capture(std::optional<std::string> microphone, bool recording) override {
    // The id is incremented first, so captures are numbered from 1 in the order they start, and
    // the expected event lists rely on those numbers.
    auto capture = std::make_unique<MemoryCapture>(++next_id, log);
    running.push_back(capture->running);
    log->add("start " + microphone.value_or("default") + (recording ? " recording" : " ready") + " " +
             std::to_string(next_id));
    return capture;
  }
  Status open_capture(SessionCapture& capture) override {
    log->add("open " + std::to_string(static_cast<MemoryCapture&>(capture).id()));
    // A scripted error returns before the hook, so on_open runs only for an open that succeeds.
    // The cast above holds because start_capture makes nothing but MemoryCaptures.
    if (open_error) return fail(*open_error);
    if (on_open) on_open();
    return ok();
  }
  // Takes ownership, so the capture is destroyed as the call ends and "release N" follows "stop
  // N", for a scripted error as well. The take is copied out and stays set for a later stop.
  Result<SessionTakeAudio> stop_capture(std::unique_ptr<SessionCapture> capture) override {
    log->add("stop " + std::to_string(static_cast<MemoryCapture&>(*capture).id()));
    if (stop_error) return fail(*stop_error);
    return take;
  }

  std::shared_ptr<MicLog> log = std::make_shared<MicLog>();
  int next_id = 0;
  // One flag for each started capture, in start order; back() belongs to the newest.
  std::vector<std::shared_ptr<std::atomic<bool>>> running;
  std::optional<std::string> open_error;
  std::optional<std::string> stop_error;
  // Runs inside arm_dictation_capture, which lets a test place a cancel in the middle of the
  // opening without a second thread.
  std::function<void()> on_open;
  SessionTakeAudio take;
};

// A tone loud enough for the speech gate.
std::vector<float> speech_samples(std::size_t n) {
  std::vector<float> out(n);
  // A square wave with a period of 20 samples: ten at 0.2, then ten at -0.2, which is 800 Hz at 16
  // kHz.
  for (std::size_t i = 0; i < n; ++i) out[i] = (i % 20 < 10) ? 0.2f : -0.2f;
  return out;
}

// Owns a session whose outside parts are all scripted or recorded here. Tests set the fields,
// drive acquire, arm, begin, finish or cancel, and then read what the parts noted down.
class SessionTakes : public ::testing::Test {
 protected:
  // The arguments of one transcribe call. Only the sample count is kept, as the tests tell
  // stretches apart by length.
  struct Call {
    std::size_t samples;
    std::vector<std::string> vocabulary;
    std::string language;
    bool boost;
  };

  // The callbacks capture this and read the fields when they are called, so cuts_, replies_ or
  // partial_result_ may still change after the session is built. The microphone is handed over as
  // a shared pointer at construction, so tests change the object behind it and not the pointer.
  DictationSessionParts parts() {
    DictationSessionParts p;
    p.microphone = microphone_;
    p.start_partials = [this](shell::App&, PartialsRequest request) {
      partial_requests_.push_back(std::move(request));
      SessionPartials partials;
      // Stopping and awaiting are counted apart, because a cancel must stop the partial
      // transcriber without waiting for it while a finish does both.
      partials.stop = [this] { ++partial_stops_; };
      partials.await = [this]() -> Result<SessionPartialsResult> {
        ++partial_awaits_;
        return partial_result_;
      };
      return partials;
    };
    // Keeps the length: the takes here are at 16 kHz unless a test says otherwise.
    p.resample = [](std::span<const float> samples, std::uint32_t rate) -> Result<std::vector<float>> {
      std::vector<float> out;
      // Picks the nearest earlier source sample for each output sample. At 48 kHz that is every
      // third one, so 28,800 samples become 9,600; at 16 kHz index and length stay the same.
      for (std::size_t i = 0; i * rate / 16000 < samples.size(); ++i) out.push_back(samples[i * rate / 16000]);
      return out;
    };
    // Ignores the audio and returns the scripted cut positions, counted in samples. With no cuts
    // the audio stays one stretch.
    p.split_at_pauses = [this](std::span<const float>, std::uint32_t) { return cuts_; };
    p.join_texts = [](const std::vector<std::string>& texts) {
      std::string out;
      for (const auto& t : texts) {
        const auto trimmed = text::trim(t);
        // Skipping blank texts before the separator is added avoids double or leading spaces: "
        // first " and "" join to "first".
        if (trimmed.empty()) continue;
        if (!out.empty()) out += ' ';
        out += trimmed;
      }
      return out;
    };
    p.transcribe = [this](std::vector<float> samples, const std::vector<std::string>& vocabulary,
                          const std::string& language, bool boost) -> Result<std::string> {
      // Recorded before the reply is chosen, so a call that is scripted to fail is counted too.
      calls_.push_back({samples.size(), vocabulary, language, boost});
      // Scripted replies are used up front first; once they run out, or if none were set, a call
      // answers "words".
      if (replies_.empty()) return std::string("words");
      auto reply = replies_.front();
      replies_.pop_front();
      return reply;
    };
    p.correct_vocabulary = [](const std::string& text, const std::vector<std::string>& terms) {
      return transcription::apply_vocabulary_corrections(text, terms);
    };
    p.play_sound = [this](bool start) { sounds_.push_back(start); };
    p.recording_active = [this] { return recording_.load(); };
    p.native_bridge_request = [this](const nlohmann::json& request) -> Result<std::string> {
      bridge_requests_.push_back(request.dump());
      std::error_code ec;
      // The size is read during the request because the session removes the file when the finish
      // ends. The error_code keeps a missing file from throwing here.
      file_size_at_request_ = std::filesystem::file_size(request.at("path").get<std::string>(), ec);
      return fail("This integration is available on macOS");
    };
    return p;
  }

  // acquire, arm, finish on a take of `samples` at `rate`.
  Result<DictationOutcome> take(std::vector<float> samples, std::uint32_t rate = 16000, std::uint64_t preroll = 0,
                                bool interrupted = false) {
    // The order of the fields is samples, pre-roll, rate, interrupted. The pre-roll is counted at
    // the capture's own rate, not at 16 kHz.
    microphone_->take = SessionTakeAudio{std::move(samples), preroll, rate, interrupted};
    // EXPECT rather than ASSERT, since a gtest ASSERT returns without a value and cannot be used
    // in a function that returns a result.
    EXPECT_TRUE(session_.acquire_dictation_capture(std::nullopt).ok());
    EXPECT_TRUE(session_.arm_dictation_capture().ok());
    // Passing the current generation makes the take count as not cancelled, even after a test has
    // raised the counter.
    return session_.finish_dictation_session(app(), settings_, vocabulary_, generation_.load());
  }
  shell::App& app() { return app_; }

  shell::App app_;

  std::shared_ptr<MemoryMicrophone> microphone_ = std::make_shared<MemoryMicrophone>();
  std::vector<PartialsRequest> partial_requests_;
  int partial_stops_ = 0;
  int partial_awaits_ = 0;
  Result<SessionPartialsResult> partial_result_ = SessionPartialsResult{};
  std::vector<std::uint64_t> cuts_;
  std::vector<Call> calls_;
  std::deque<Result<std::string>> replies_;
  std::vector<bool> sounds_;
  std::atomic<bool> recording_{false};
  std::vector<std::string> bridge_requests_;
  std::uintmax_t file_size_at_request_ = 0;
  // Starts at 7, the number most tests pass literally to begin and finish. Raising it afterwards
  // makes a take that was started under 7 out of date.
  std::atomic<std::uint64_t> generation_{7};
  DictationTakeSettings settings_;
  std::vector<std::string> vocabulary_;
  // Has to stay the last member. Members are built in this order and destroyed in reverse, so the
  // microphone exists when parts() copies it, and the fields used by the callbacks outlive the
  // session.
  DictationSession session_{parts(), generation_};
};

TEST_F(SessionTakes, a_take_runs_acquire_arm_finish_and_refuses_steps_out_of_order) {
  // Arm and finish are refused with the same text while nothing has been acquired, and the refusal
  // leaves the session idle.
  EXPECT_EQ(session_.arm_dictation_capture().error_text(), "no dictation session is running");
  EXPECT_EQ(session_.finish_dictation_session(app(), settings_, {}, 7).error_text(), "no dictation session is running");
  EXPECT_FALSE(session_.active());

  ASSERT_TRUE(session_.acquire_dictation_capture("Mic A").ok());
  EXPECT_FALSE(session_.active()) << "active only once armed";
  ASSERT_TRUE(session_.arm_dictation_capture().ok());
  EXPECT_TRUE(session_.active());
  EXPECT_EQ(session_.acquire_dictation_capture("Mic A").error_text(), "a dictation session is already running");

  microphone_->take = SessionTakeAudio{speech_samples(32000), 0, 16000, false};
  settings_.language = "de";
  settings_.vocabulary_boost = true;
  vocabulary_ = {"Vantiro"};
  // The padding shows which text is which: the join trims the reply into raw_text, and only text
  // then gets the vocabulary's spelling.
  replies_ = {std::string("  hello vantiro  ")};
  auto outcome = session_.finish_dictation_session(app(), settings_, vocabulary_, 7);
  ASSERT_TRUE(outcome.ok()) << outcome.error_text();
  EXPECT_FALSE(session_.active());
  EXPECT_EQ(outcome->raw_text, "hello vantiro");
  EXPECT_EQ(outcome->text, "hello Vantiro") << "the vocabulary corrects the joined text";
  EXPECT_EQ(outcome->language, "de");
  EXPECT_EQ(outcome->notice, std::nullopt);
  EXPECT_FLOAT_EQ(outcome->duration_seconds, 2.0f);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].samples, 32000u);
  EXPECT_EQ(calls_[0].language, "de");
  EXPECT_TRUE(calls_[0].boost);
  EXPECT_EQ(calls_[0].vocabulary, vocabulary_);
  // Acquire starts the capture, arm opens it, and finish stops it and thereby releases it. Nothing
  // may touch the microphone in between.
  EXPECT_EQ(microphone_->log->all(),
            (std::vector<std::string>{"start Mic A recording 1", "open 1", "stop 1", "release 1"}));
  EXPECT_EQ(session_.finish_dictation_session(app(), settings_, {}, 7).error_text(), "no dictation session is running");

  // The session is idle again at this point, so the refusal comes from the meeting recording
  // alone.
  recording_ = true;
  EXPECT_EQ(session_.acquire_dictation_capture(std::nullopt).error_text(),
            "a meeting recording is in progress; dictation is unavailable");
}

TEST_F(SessionTakes, a_microphone_that_does_not_open_leaves_the_session_idle) {
  microphone_->open_error = "Timed out opening the microphone";
  ASSERT_TRUE(session_.acquire_dictation_capture(std::nullopt).ok());
  EXPECT_EQ(session_.arm_dictation_capture().error_text(), "Timed out opening the microphone");
  EXPECT_FALSE(session_.active());
  // A failed arm drops the capture it was opening, so the microphone is not left in use and the
  // next acquire can succeed.
  EXPECT_EQ(microphone_->log->all().back(), "release 1");
  EXPECT_EQ(session_.finish_dictation_session(app(), settings_, {}, 7).error_text(), "no dictation session is running");

  // A failed stop ends the finish with its text; the partial transcriber is told to stop.
  microphone_->open_error.reset();
  // The open error was reset first, otherwise the arm below would fail before any stop is reached.
  microphone_->stop_error = "capture never reported a sample rate";
  ASSERT_TRUE(session_.acquire_dictation_capture(std::nullopt).ok());
  ASSERT_TRUE(session_.arm_dictation_capture().ok());
  session_.begin_dictation_session(app(), {}, false, "auto", 7);
  EXPECT_EQ(session_.finish_dictation_session(app(), settings_, {}, 7).error_text(),
            "capture never reported a sample rate");
  EXPECT_FALSE(session_.active());
  EXPECT_EQ(partial_stops_, 1);
  // With no audio to add to them the partial texts are of no use, so the finish returns without
  // waiting for them.
  EXPECT_EQ(partial_awaits_, 0);
}

TEST_F(SessionTakes, a_cancel_while_arming_leaves_the_take_to_the_toggle) {
  // The cancel finds nothing to take; the arm stores its capture and the toggle, seeing the new
  // generation, cancels again.
  microphone_->on_open = [this] {
    ++generation_;
    session_.cancel_dictation_session();
  };
  ASSERT_TRUE(session_.acquire_dictation_capture(std::nullopt).ok());
  ASSERT_TRUE(session_.arm_dictation_capture().ok());
  EXPECT_TRUE(session_.active());
  // Created after the arm, so the count below covers the second cancel only and not the one made
  // from the hook.
  LogCapture logs;
  session_.cancel_dictation_session();
  EXPECT_FALSE(session_.active());
  EXPECT_EQ(logs.count("Dictation cancelled"), 1u);
  EXPECT_EQ(microphone_->log->all().back(), "release 1");
}

TEST_F(SessionTakes, cancel_drops_the_capture_and_the_partials_without_waiting) {
  {
    LogCapture logs;
    session_.cancel_dictation_session();
    EXPECT_FALSE(logs.contains("Dictation cancelled")) << "nothing to release, nothing logged";
  }
  ASSERT_TRUE(session_.acquire_dictation_capture(std::nullopt).ok());
  ASSERT_TRUE(session_.arm_dictation_capture().ok());
  session_.begin_dictation_session(app(), {"term"}, true, "en", 7);
  ASSERT_EQ(partial_requests_.size(), 1u);
  // The request must carry the arguments of begin unchanged, including the generation that ties
  // the partial texts to this take.
  EXPECT_EQ(partial_requests_[0].vocabulary, (std::vector<std::string>{"term"}));
  EXPECT_EQ(partial_requests_[0].language, "en");
  EXPECT_TRUE(partial_requests_[0].vocabulary_boost);
  EXPECT_EQ(partial_requests_[0].generation, 7u);
  // A second start replaces the first transcriber, which is told to stop.
  session_.begin_dictation_session(app(), {}, false, "en", 7);
  EXPECT_EQ(partial_stops_, 1);
  LogCapture logs;
  session_.cancel_dictation_session();
  EXPECT_EQ(logs.count("Dictation cancelled"), 1u);
  EXPECT_FALSE(session_.active());
  EXPECT_EQ(partial_stops_, 2);
  // The texts of a cancelled take are thrown away, so waiting for them would only delay the
  // cancel.
  EXPECT_EQ(partial_awaits_, 0);
  EXPECT_EQ(microphone_->log->all().back(), "release 1");
  EXPECT_EQ(session_.finish_dictation_session(app(), settings_, {}, 7).error_text(), "no dictation session is running");

  // Without a capture no partial transcriber starts.
  session_.begin_dictation_session(app(), {}, false, "auto", 7);
  EXPECT_EQ(partial_requests_.size(), 2u);
}

TEST_F(SessionTakes, the_ready_microphone_is_held_once_and_reused_by_the_next_take) {
  LogCapture logs;
  // Asking again for the same microphone while its thread still runs changes nothing, so three
  // calls start one capture and log one line.
  for (int i = 0; i < 3; ++i) session_.hold_microphone_ready(ReadyMicrophone{"Mic A"});
  EXPECT_EQ(logs.count("Dictation: holding the microphone ready"), 1u);
  EXPECT_TRUE(session_.holds_ready_microphone());

  // Another microphone: the new capture starts before the old one goes.
  session_.hold_microphone_ready(ReadyMicrophone{"Mic B"});
  // Its thread ended (the device failed): the next request starts a new one.
  *microphone_->running.back() = false;
  session_.hold_microphone_ready(ReadyMicrophone{"Mic B"});
  // One line per capture started: Mic A, Mic B, and Mic B again after its thread ended.
  EXPECT_EQ(logs.count("Dictation: holding the microphone ready"), 3u);

  // The take on the held microphone reuses it; its buffered audio becomes the pre-roll.
  ASSERT_TRUE(session_.acquire_dictation_capture("Mic B").ok());
  EXPECT_FALSE(session_.holds_ready_microphone());
  // While holding, a replacement starts before the old capture is released, so 2 comes before
  // "release 1". The acquire then adds only "record 3": the held capture is switched to recording
  // and no fourth one is started.
  EXPECT_EQ(microphone_->log->all(),
            (std::vector<std::string>{"start Mic A ready 1", "start Mic B ready 2", "release 1", "start Mic B ready 3",
                                      "release 2", "record 3"}));
  session_.cancel_dictation_session();

  // A take on another microphone releases the held one and starts its own.
  session_.hold_microphone_ready(ReadyMicrophone{std::nullopt});
  ASSERT_TRUE(session_.acquire_dictation_capture("Mic C").ok());
  auto events = microphone_->log->all();
  // Here the order is the reverse of a changed hold: the held capture goes first, and only then
  // does the take start its own.
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{"start default ready 4", "release 4", "start Mic C recording 5"}));
  session_.cancel_dictation_session();

  session_.hold_microphone_ready(ReadyMicrophone{"Mic A"});
  session_.hold_microphone_ready(std::nullopt);
  EXPECT_FALSE(session_.holds_ready_microphone());
  EXPECT_EQ(microphone_->log->all().back(), "release 6");
}

TEST_F(SessionTakes, takes_below_the_length_floor_or_without_signal_are_discarded) {
  // A take is kept when the samples left after 4,000 and the pre-roll are taken off reach 6,400,
  // which is 0.4 s at 16 kHz: 10,400 leaves exactly 6,400, while 10,399 leaves 6,399. The log
  // prints the whole length, 10,399 / 16,000 = 0.65 s, which is why the number shown can be above
  // the floor. The ten-second cases pass the length check and are dropped for want of signal.
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::uint32_t rate;
    std::uint64_t preroll;
    bool kept;
    const char* line;
  };
  const std::vector<Case> cases = {
      // 9,600 - 4,000 = 5,600 at 16 kHz is below the 7,200 of pre-roll: no speech left.
      {"pre-roll only", speech_samples(28800), 48000, 21600, false, "Dictation discarded: 0.60s is below the 0.4s floor"},
      {"exactly 0.4 s", speech_samples(10400), 16000, 0, true, nullptr},
      {"just below", speech_samples(10399), 16000, 0, false, "Dictation discarded: 0.65s is below the 0.4s floor"},
      {"all zeros", std::vector<float>(160000, 0.0f), 16000, 0, false, "Dictation discarded: 10.00s"},
      {"tiny values", std::vector<float>(160000, 0.000009f), 16000, 0, false, "Dictation discarded: 10.00s"},
      {"empty", {}, 16000, 0, false, "Dictation discarded: 0.00s"},
  };
  for (const auto& c : cases) {
    // The fixture is shared by the whole loop, so earlier calls must go before this case's are
    // counted.
    calls_.clear();
    LogCapture logs;
    auto outcome = take(c.samples, c.rate, c.preroll);
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error_text();
    if (c.kept) {
      EXPECT_EQ(calls_.size(), 1u) << c.name;
      EXPECT_EQ(outcome->text, "words") << c.name;
      continue;
    }
    EXPECT_TRUE(calls_.empty()) << c.name;
    // A discarded take is a success with empty texts and language and no notice. Its duration uses
    // the capture's own rate: 28,800 / 48,000 = 0.6 s.
    EXPECT_EQ(*outcome, (DictationOutcome{"", "", "", std::nullopt, 0,
                                          static_cast<float>(c.samples.size()) / static_cast<float>(c.rate)}))
        << c.name;
    EXPECT_TRUE(logs.contains(c.line)) << c.name;
  }
}

TEST_F(SessionTakes, notices_tell_of_a_dead_or_dropped_microphone) {
  // Puts the given number of exact zeros before or after one second of tone, as only silence at
  // the end of the take leads to the silence notice.
  auto with_zeros = [](std::size_t zeros, bool leading) {
    std::vector<float> s = speech_samples(16000);
    std::vector<float> z(zeros, 0.0f);
    if (leading) s.insert(s.begin(), z.begin(), z.end());
    else s.insert(s.end(), z.begin(), z.end());
    return s;
  };
  // The limit is two seconds at 16 kHz: 32,000 zeros at the end give the notice and 31,999 do not,
  // while 48,000 at the start are ignored. When the capture was also interrupted, only the silence
  // is reported.
  struct Case {
    const char* name;
    std::vector<float> samples;
    bool interrupted;
    std::optional<std::string> notice;
  };
  const std::vector<Case> cases = {
      {"two silent seconds", with_zeros(32000, false), false, kSilenceNotice},
      {"silence wins over the drop-out", with_zeros(32000, false), true, kSilenceNotice},
      {"one sample short", with_zeros(31999, false), false, std::nullopt},
      {"silence before speech", with_zeros(48000, true), false, std::nullopt},
      {"reopened", speech_samples(16000), true, kInterruptionNotice},
  };
  for (const auto& c : cases) {
    auto outcome = take(c.samples, 16000, 0, c.interrupted);
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error_text();
    EXPECT_EQ(outcome->notice, c.notice) << c.name;
    EXPECT_EQ(outcome->text, "words") << c.name << ": the text comes with the notice";
  }
}

TEST_F(SessionTakes, the_tail_after_the_partial_texts_is_transcribed_in_stretches_that_show_speech) {
  // Partial texts cover the first second; the tail of one second is silent: not transcribed.
  std::vector<float> samples = speech_samples(16000);
  // resize keeps the tone and fills the 20,000 new samples with a faint constant, too quiet to
  // count as speech but not zero.
  samples.resize(32000 + 4000, 0.001f);
  ASSERT_TRUE(session_.acquire_dictation_capture(std::nullopt).ok());
  ASSERT_TRUE(session_.arm_dictation_capture().ok());
  session_.begin_dictation_session(app(), {}, false, "auto", 7);
  // Two texts, 16,000 samples covered and not given up. It may be set after begin because await
  // reads it during the finish.
  partial_result_ = SessionPartialsResult{{" first ", ""}, 16000, false};
  microphone_->take = SessionTakeAudio{samples, 0, 16000, false};
  LogCapture logs;
  auto outcome = session_.finish_dictation_session(app(), settings_, {}, 7);
  ASSERT_TRUE(outcome.ok()) << outcome.error_text();
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(outcome->raw_text, "first");
  EXPECT_EQ(partial_stops_, 2) << "told to stop before the capture stops, and again before the wait";
  EXPECT_EQ(partial_awaits_, 1);
  // The empty text counts as a finished stretch as well. What is left is 36,000 - 16,000 = 20,000
  // samples, or 1.25 s, printed as 1.2.
  EXPECT_TRUE(logs.contains("Dictation: 2 stretches done before release, 1.2s left"));

  // No partial texts: the first stretch goes to the engine even when silent; its empty text then
  // gates the silent stretch after it, while one with speech is still transcribed.
  std::vector<float> tail(48000, 0.001f);
  const auto loud = speech_samples(16000);
  std::copy(loud.begin(), loud.end(), tail.begin() + 32000);
  // Cuts the 48,000 samples into three stretches of 16,000. The first is sent and answers "", the
  // second is silent and skipped, and the third has speech and takes the second reply, which makes
  // two calls.
  cuts_ = {16000, 32000};
  replies_ = {std::string(""), std::string("spoken")};
  auto second = take(tail);
  ASSERT_TRUE(second.ok()) << second.error_text();
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].samples, 16000u);
  EXPECT_EQ(calls_[1].samples, 16000u);
  EXPECT_EQ(second->raw_text, "spoken");
}

TEST_F(SessionTakes, a_failed_or_crashed_partial_transcriber_is_ignored) {
  // In both cases the partial result is of no use, whether it came back marked as given up or as
  // an error. Its text and its 16,000 covered samples must be dropped together, or the start of
  // the take would be lost.
  struct Case {
    const char* name;
    Result<SessionPartialsResult> result;
    bool warning;
  };
  const std::vector<Case> cases = {
      {"gave up", SessionPartialsResult{{"stale"}, 16000, true}, false},
      {"crashed", fail("task panicked"), true},
  };
  for (const auto& c : cases) {
    calls_.clear();
    partial_result_ = c.result;
    ASSERT_TRUE(session_.acquire_dictation_capture(std::nullopt).ok());
    ASSERT_TRUE(session_.arm_dictation_capture().ok());
    session_.begin_dictation_session(app(), {}, false, "auto", 7);
    microphone_->take = SessionTakeAudio{speech_samples(36000), 0, 16000, false};
    LogCapture logs;
    auto outcome = session_.finish_dictation_session(app(), settings_, {}, 7);
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error_text();
    ASSERT_EQ(calls_.size(), 1u) << c.name;
    EXPECT_EQ(calls_[0].samples, 36000u) << c.name << ": the whole take from sample 0";
    EXPECT_EQ(outcome->raw_text, "words") << c.name;
    EXPECT_TRUE(logs.contains("Dictation: 0 stretches done before release, 2.2s left")) << c.name;
    // Comparing with the flag checks both ways: the crash logs this warning, and giving up must
    // not.
    EXPECT_EQ(logs.contains("Dictation: background transcription ended abnormally: task panicked"), c.warning)
        << c.name;
  }
}

TEST_F(SessionTakes, a_failed_stretch_fails_the_finish_and_drops_the_earlier_texts) {
  // The cut makes stretches of 16,000 and 20,000 samples. The first succeeds and the second fails,
  // so a text already exists when the error arrives, and the error alone is returned.
  cuts_ = {16000};
  replies_ = {std::string("kept?"), fail("Whisper transcription failed: boom")};
  auto outcome = take(speech_samples(36000));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error_text(), "Whisper transcription failed: boom");
  EXPECT_FALSE(session_.active());
  EXPECT_EQ(session_.finish_dictation_session(app(), settings_, {}, 7).error_text(), "no dictation session is running");
}

TEST_F(SessionTakes, the_end_sound_plays_only_for_a_take_that_was_not_cancelled) {
  ASSERT_TRUE(take(speech_samples(16000)).ok());
  // false stands for the end sound; acquire and arm play nothing through this part.
  EXPECT_EQ(sounds_, (std::vector<bool>{false}));
  settings_.sound = false;
  ASSERT_TRUE(take(speech_samples(16000)).ok());
  EXPECT_EQ(sounds_.size(), 1u);
  settings_.sound = true;
  ASSERT_TRUE(session_.acquire_dictation_capture(std::nullopt).ok());
  ASSERT_TRUE(session_.arm_dictation_capture().ok());
  microphone_->take = SessionTakeAudio{speech_samples(16000), 0, 16000, false};
  // The counter is now 8 while the finish below still passes 7, which marks the take as cancelled
  // in the meantime. The finish itself still succeeds and only stays silent.
  ++generation_;
  ASSERT_TRUE(session_.finish_dictation_session(app(), settings_, {}, 7).ok());
  EXPECT_EQ(sounds_.size(), 1u);
}

TEST_F(SessionTakes, platform_speech_writes_the_take_to_a_temporary_wav_and_removes_it) {
  test::TempDir tmp;
  // Sends temporary files to an empty folder of the test's own, so the check at the end can show
  // that nothing was left behind.
  test::ScopedEnv env("TMPDIR", tmp.path().string());
  settings_.platform_speech = true;
  settings_.language = "en";
  vocabulary_ = {"Vantiro", "log"};
  auto outcome = take(speech_samples(16000));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error_text(), "This integration is available on macOS");
  // With platform speech the take goes to the native bridge alone, and the bridge's failure does
  // not fall back to the transcriber.
  EXPECT_TRUE(calls_.empty());
  ASSERT_EQ(bridge_requests_.size(), 1u);
  const auto request = nlohmann::json::parse(bridge_requests_[0]);
  EXPECT_EQ(request.at("op"), "speechStart");
  // 36 characters is the length of a UUID in its usual text form.
  EXPECT_EQ(request.at("id").get<std::string>().size(), 36u);
  EXPECT_EQ(request.at("language"), "en");
  EXPECT_EQ(request.at("vocabulary"), nlohmann::json::array({"Vantiro", "log"}));
  const std::filesystem::path path = request.at("path").get<std::string>();
  EXPECT_EQ(path.parent_path(), tmp.path());
  EXPECT_EQ(path.filename().string().size(), std::string(".tmp").size() + 6 + std::string(".wav").size());
  // A 44-byte header and two bytes for each of the 16,000 samples make 32,044 bytes, so the file
  // was complete before the request was sent.
  EXPECT_EQ(file_size_at_request_, 44u + 2u * 16000u);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "the file goes when the finish ends";
}

TEST(DictationWav, header_and_samples_are_little_endian_pcm_limited_to_full_scale) {
  // Two samples beyond full scale, one exactly at it and one halfway.
  const std::string wav = dictation_wav_bytes(std::vector<float>{1.5f, -1.5f, -1.0f, 0.5f});
  ASSERT_EQ(wav.size(), 44u + 2u * 4u);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // Builds the value from the highest byte down, so the check does not depend on the host's byte
    // order. The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(wav[at + i]);
    return v;
  };
  auto s16 = [&](std::size_t at) {
    // The two bytes are joined as an unsigned pair first; narrowing to 16 bits then brings back
    // the sign.
    return static_cast<std::int16_t>(static_cast<unsigned char>(wav[at]) | (static_cast<unsigned char>(wav[at + 1]) << 8));
  };
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 + 8 - 8 = 44.
  EXPECT_EQ(u32(4), 36u + 8u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u32(24), 16000u);
  // Bytes per second: 16,000 samples of one channel at two bytes each.
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 8u);
  EXPECT_EQ(s16(44), 32767);
  // Samples are limited to the range -1 to 1 and then scaled by 32,767, so -1.5 and -1.0 give the
  // same value and -32,768 does not occur.
  EXPECT_EQ(s16(46), -32767);
  EXPECT_EQ(s16(48), -32767);
  EXPECT_EQ(s16(50), 16383) << "truncated toward zero";
}

}  // namespace
}  // namespace vl::dictation
