/*
 * Checks how dictated audio is cut into stretches at pauses and how a background task transcribes
 * them while recording goes on. Synthetic audio goes straight into the cutter, the joiner and the
 * speech gate; the PartialTranscription tests put it into a shared capture that the task reads.
 * PartialRig plays both the engine and the overlay and answers with the length of the audio it
 * got, so a text such as t7260 also shows which samples were sent. A task belongs to one
 * generation number and ends once that number moves on.
 */
#include "dictation/incremental.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "dictation/capture.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"

namespace vl::dictation {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kFrame = kRate / 50;

// Audio described frame by frame: every 20 ms frame has exactly the given RMS (a square wave).
struct Frames {
  std::vector<float> samples;
  Frames& add(std::size_t frames, float level) {
    // All samples of a level have the same magnitude, so a run of them has that RMS whatever its
    // length or offset.
    for (std::size_t i = 0; i < frames * kFrame; ++i) samples.push_back(i % 2 == 0 ? level : -level);
    return *this;
  }
};
constexpr float kSpeech = 0.1f;
constexpr float kQuiet = 0.0f;

// Drains next_cut after each piece, since one feed can complete several cuts. Positions count from
// the start of the audio, not from the previous cut, and audio after the last cut is not reported.
// A piece of 0 would never advance.
std::vector<std::uint64_t> all_cuts(const std::vector<float>& samples, std::size_t piece) {
  StretchCutter cutter(kRate);
  std::vector<std::uint64_t> cuts;
  for (std::size_t at = 0; at < samples.size(); at += piece) {
    cutter.feed(std::span<const float>(samples).subspan(at, std::min(piece, samples.size() - at)));
    while (auto cut = cutter.next_cut()) cuts.push_back(*cut);
  }
  return cuts;
}

TEST(StretchCutter, cuts_inside_the_first_long_pause_after_six_seconds) {
  struct Case {
    const char* name;
    Frames audio;
    std::vector<std::uint64_t> cut_frames;
  };
  // A pause takes 25 quiet frames, half a second, and the cut falls 13 frames into it: 287 + 13 =
  // 300, just the 6 s minimum. The second of two pauses starts at 400 + 40 + 350 = 790 and cuts at
  // 803. Without a pause, windows of ten frames from frame 1000 on are compared and the quietest
  // is cut in its middle: 1110 + 5 = 1115, or 1000 + 5 = 1005 when all are equal.
  const std::vector<Case> cases = {
      {"shorter than 6 s", Frames().add(299, kQuiet), {}},
      {"quiet run over frames 287 to 311 cuts at 6 s", Frames().add(287, kSpeech).add(25, kQuiet).add(100, kSpeech),
       {300}},
      {"a pause 4 s in is too early", Frames().add(200, kSpeech).add(30, kQuiet).add(200, kSpeech), {}},
      {"cut 13 frames into a later pause", Frames().add(400, kSpeech).add(40, kQuiet).add(100, kSpeech), {413}},
      {"24 quiet frames are no pause", Frames().add(400, kSpeech).add(24, kQuiet).add(100, kSpeech), {}},
      {"two pauses, two stretches",
       Frames().add(400, kSpeech).add(40, kQuiet).add(350, kSpeech).add(40, kQuiet).add(10, kSpeech),
       {413, 803}},
      {"25 s without a pause: the quietest 200 ms after 20 s (a quieter one before is ignored)",
       Frames().add(900, kSpeech).add(10, 0.03f).add(200, kSpeech).add(10, 0.05f).add(130, kSpeech),
       {1115}},
      {"25 s of even speech: the earliest candidate", Frames().add(1250, kSpeech), {1005}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> expected;
    for (auto f : c.cut_frames) expected.push_back(f * kFrame);
    EXPECT_EQ(all_cuts(c.audio.samples, c.audio.samples.size()), expected);
    // Fed in pieces that split frames, the cuts are the same.
    EXPECT_EQ(all_cuts(c.audio.samples, 777), expected);
  }
}

TEST(StretchCutter, the_quiet_threshold_follows_the_stretch_noise_floor) {
  // Background at 0.01 with speech at 0.2: a pause at the floor (0.01) is quiet, as the
  // threshold is 3 × 0.01; a dip to 0.04 is not.
  auto noisy = Frames().add(400, 0.2f).add(40, 0.04f).add(100, 0.2f).add(40, 0.01f).add(100, 0.2f);
  // The 0.01 run starts at 400 + 40 + 100 = 540. If the dip counted as quiet, a cut at 413 would
  // come first. At 680 frames the audio is too short for a forced cut.
  EXPECT_EQ(all_cuts(noisy.samples, noisy.samples.size()), (std::vector<std::uint64_t>{(540 + 13) * kFrame}));
}

TEST(SplitAtPauses, cuts_only_audio_longer_than_25_seconds) {
  // 25 s exactly, with a pause that would be cut in a longer take.
  auto exactly = Frames().add(400, kSpeech).add(40, kQuiet).add(810, kSpeech);
  ASSERT_EQ(exactly.samples.size(), 25u * kRate);
  EXPECT_TRUE(split_at_pauses(exactly.samples, kRate).empty());

  Frames minute;
  // The pause of block i starts at i * 500 + 460 and is cut 13 frames in. The last cut, at 2973 of
  // 3000 frames, is made although only 27 frames follow it.
  for (int i = 0; i < 6; ++i) minute.add(460, kSpeech).add(40, kQuiet);
  auto cuts = split_at_pauses(minute.samples, kRate);
  ASSERT_EQ(cuts.size(), 6u);
  for (std::size_t i = 0; i < cuts.size(); ++i) EXPECT_EQ(cuts[i], (i * 500 + 473) * kFrame);
}

TEST(JoinStretchTexts, trims_drops_empty_and_joins_with_single_spaces) {
  struct Case {
    std::vector<std::string> texts;
    std::string joined;
  };
  // The escaped bytes are a no-break space and an ideographic space in UTF-8, so trimming covers
  // more than ASCII. The empty text is dropped before joining, or two spaces would stand before
  // "General".
  const std::vector<Case> cases = {
      {{}, ""},
      {{"  ", "\n"}, ""},
      {{" Hello there. ", "", "\xc2\xa0General\xe3\x80\x80", "Kenobi\t"}, "Hello there. General Kenobi"},
      {{"one  two", "three"}, "one  two three"},  // inner spacing is the engine's
  };
  for (const auto& c : cases) EXPECT_EQ(join_stretch_texts(c.texts), c.joined);
}

TEST(DictationSpeechGate, needs_one_window_at_0_003) {
  EXPECT_FALSE(has_dictation_speech({}, kFrame));
  EXPECT_FALSE(has_dictation_speech(Frames().add(50, 0.0029f).samples, kFrame));
  EXPECT_TRUE(has_dictation_speech(Frames().add(50, 0.0f).add(1, 0.003f).samples, kFrame));
  // The short last window counts on its own.
  auto tail = Frames().add(2, 0.0f).samples;
  // Over their own length these two samples have an RMS of 0.01. Spread over a full window of 320
  // it would be sqrt(0.0002 / 320), about 0.0008, and the gate would miss them.
  tail.insert(tail.end(), {0.01f, -0.01f});
  EXPECT_TRUE(has_dictation_speech(tail, kFrame));
}

// The overlay's events and the engine's calls of one partial transcription.
struct PartialRig {
  shell::App app;
  std::atomic<std::uint64_t> generation{7};
  std::shared_ptr<DictationCaptureShared> capture =
      std::make_shared<DictationCaptureShared>(rt::default_clock().now(), true, nullptr);

  struct Call {
    std::size_t samples;
    std::vector<std::string> vocabulary;
    bool boost;
  };
  // Guards events, calls and compacted, which the task's thread writes while the test polls.
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;  // "window/event", payload
  std::vector<Call> calls;
  int compacted = 0;
  // Multiplying first keeps whole milliseconds: 363 frames are 116160 samples, and 116160 * 1000 /
  // 16000 gives t7260.
  std::function<Result<std::string>(std::span<const float>)> answer = [](std::span<const float> s) {
    return Result<std::string>(fmt::format("t{}", s.size() * 1000 / 16000));  // the audio's length in ms
  };
  // Turns the tentative passes on. The task reads it without the mutex, so set it before the
  // start.
  bool parakeet = false;

  PartialRig() {
    std::lock_guard lock(capture->rate_mutex);
    capture->buffer_rate = kRate;
    app.set_event_sink([this](std::string_view window, std::string_view event, const nlohmann::json& payload,
                              std::string_view) {
      std::lock_guard lock(mutex);
      events.emplace_back(fmt::format("{}/{}", window, event), payload);
    });
  }

  PartialTranscriptionHooks hooks() {
    PartialTranscriptionHooks h;
    h.transcribe = [this](std::vector<float> samples, const std::vector<std::string>& vocabulary,
                          const std::string& language, bool boost) -> Result<std::string> {
      EXPECT_EQ(language, "de");
      {
        // Released before answer runs: that is the test's own code, and partials() must stay
        // callable from the test thread while the engine "works".
        std::lock_guard lock(mutex);
        calls.push_back({samples.size(), vocabulary, boost});
      }
      return answer(samples);
    };
    h.parakeet_model_loaded = [this] { return parakeet; };
    h.compact_pill = [this](shell::App&) {
      std::lock_guard lock(mutex);
      ++compacted;
    };
    return h;
  }

  void append(const Frames& f) {
    std::lock_guard lock(capture->samples_mutex);
    capture->samples.insert(capture->samples.end(), f.samples.begin(), f.samples.end());
  }
  std::vector<std::string> partials() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) {
      EXPECT_EQ(name, "dictation-pill/dictation-partial");
      out.push_back(payload.get<std::string>());
    }
    return out;
  }
  bool wait_partials(std::size_t count) {
    for (int i = 0; i < 1000; ++i) {
      if (partials().size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<Call> call_copy() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Once this returns, the task has ended and the rig's records can be compared exactly. It takes
// the future's value, so it works once per handle.
IncrementalTranscriptionResult finish(IncrementalTranscriptionHandle& handle) {
  handle.stop.cancel();
  EXPECT_EQ(handle.task.wait_for(10s), std::future_status::ready);
  return handle.task.get();
}

// The first pause starts at frame 350, which makes the first stretch 363 frames long. The next cut
// can come 300 frames later at the earliest, at 663, still inside the silence. That stretch has no
// speech, so the engine is not called for it. The remaining 167 frames are too few to cut.
TEST(PartialTranscription, completed_stretches_are_kept_and_shown_and_a_silent_one_adds_nothing) {
  PartialRig rig;
  // 7 s of speech, a pause, 7 s of silence, 2 s of speech.
  rig.append(Frames().add(350, kSpeech).add(30, kQuiet).add(350, kQuiet).add(100, kSpeech));
  IncrementalTranscriber transcriber(rig.hooks(), rig.generation);
  auto handle = transcriber.start_incremental_transcription(rig.app, {"Vantiro"}, "de", rig.capture, true, 7);
  ASSERT_TRUE(rig.wait_partials(2));
  auto result = finish(handle);

  EXPECT_FALSE(result.failed);
  EXPECT_EQ(result.texts, std::vector<std::string>{"t7260"});  // frames 0 .. 363
  EXPECT_EQ(result.committed_samples, 663u * kFrame);           // the silent stretch is passed too
  // The silent stretch sends the unchanged text again; no tentative pass without Parakeet.
  EXPECT_EQ(rig.partials(), (std::vector<std::string>{"t7260", "t7260"}));
  auto calls = rig.call_copy();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].samples, 363u * kFrame);
  EXPECT_EQ(calls[0].vocabulary, std::vector<std::string>{"Vantiro"});
  EXPECT_TRUE(calls[0].boost);
  EXPECT_EQ(rig.compacted, 2);
}

// A tentative pass previews audio that is not yet cut: its text reaches the overlay but not the
// result, and committed_samples stays at 0. It also runs without the vocabulary and the boost
// given at the start.
TEST(PartialTranscription, tentative_passes_show_the_tail_without_keeping_it) {
  PartialRig rig;
  rig.parakeet = true;
  rig.append(Frames().add(150, kSpeech));  // 3 s: never cut
  IncrementalTranscriber transcriber(rig.hooks(), rig.generation);
  auto handle = transcriber.start_incremental_transcription(rig.app, {"Vantiro"}, "de", rig.capture, true, 7);
  ASSERT_TRUE(rig.wait_partials(1));
  EXPECT_EQ(rig.partials(), std::vector<std::string>{"t3000"});
  // 14 s in all: the pass covers only the newest 12 s.
  rig.append(Frames().add(550, kSpeech));
  // 700 frames without a pause are still under the 1250 that force a cut, so this is a tentative
  // pass again.
  ASSERT_TRUE(rig.wait_partials(2));
  auto result = finish(handle);

  EXPECT_EQ(rig.partials(), (std::vector<std::string>{"t3000", "t12000"}));
  EXPECT_TRUE(result.texts.empty());
  EXPECT_EQ(result.committed_samples, 0u);
  for (const auto& call : rig.call_copy()) {
    EXPECT_TRUE(call.vocabulary.empty());
    EXPECT_FALSE(call.boost);
  }
}

TEST(PartialTranscription, a_tentative_pass_joins_the_kept_text_and_quiet_tails_are_not_sent) {
  PartialRig rig;
  rig.parakeet = true;
  // A 7 s stretch is cut, then a quiet 2 s tail (no speech: no pass), then 1.5 s of speech.
  rig.append(Frames().add(350, kSpeech).add(30, kQuiet).add(100, kQuiet));
  IncrementalTranscriber transcriber(rig.hooks(), rig.generation);
  auto handle = transcriber.start_incremental_transcription(rig.app, {}, "de", rig.capture, false, 7);
  ASSERT_TRUE(rig.wait_partials(1));
  // The uncut tail now runs from frame 363 to 555: 192 frames, or 3840 ms, with the quiet part
  // included. Sending that part by itself would have shown t2340 first.
  rig.append(Frames().add(75, kSpeech));
  ASSERT_TRUE(rig.wait_partials(2));
  auto result = finish(handle);
  EXPECT_EQ(rig.partials(), (std::vector<std::string>{"t7260", "t7260 t3840"}));
  EXPECT_EQ(result.texts, std::vector<std::string>{"t7260"});
}

TEST(PartialTranscription, a_failed_stretch_ends_the_task_as_failed) {
  log::set_filter("warn");
  std::vector<std::string> warnings;
  std::mutex m;
  // The sink refers to locals of this test, so it must be removed before they are gone. Filtering
  // by target keeps warnings from elsewhere out of the exact comparison below.
  log::set_sink([&](log::Level, std::string_view target, std::string_view message) {
    std::lock_guard lock(m);
    if (target == "app_lib::dictation::incremental") warnings.emplace_back(message);
  });
  PartialRig rig;
  rig.answer = [](std::span<const float>) { return Result<std::string>(fail("engine exploded")); };
  rig.append(Frames().add(350, kSpeech).add(30, kQuiet));
  IncrementalTranscriber transcriber(rig.hooks(), rig.generation);
  auto handle = transcriber.start_incremental_transcription(rig.app, {}, "de", rig.capture, false, 7);
  ASSERT_EQ(handle.task.wait_for(10s), std::future_status::ready);  // ends without being stopped
  auto result = handle.task.get();
  log::set_sink({});
  EXPECT_TRUE(result.failed);
  EXPECT_TRUE(result.texts.empty());
  EXPECT_TRUE(rig.partials().empty());
  EXPECT_EQ(warnings, std::vector<std::string>{"Dictation: background transcription failed: engine exploded"});
}

TEST(PartialTranscription, ends_at_once_without_a_rate_and_at_the_next_turn_after_a_cancel) {
  PartialRig rig;
  IncrementalTranscriber transcriber(rig.hooks(), rig.generation);
  {
    auto no_rate = std::make_shared<DictationCaptureShared>(rt::default_clock().now(), true, nullptr);
    auto handle = transcriber.start_incremental_transcription(rig.app, {}, "de", no_rate, false, 7);
    ASSERT_EQ(handle.task.wait_for(10s), std::future_status::ready);
    auto result = handle.task.get();
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(result.committed_samples, 0u);
  }
  rig.append(Frames().add(350, kSpeech).add(30, kQuiet));
  auto handle = transcriber.start_incremental_transcription(rig.app, {}, "de", rig.capture, false, 7);
  ASSERT_TRUE(rig.wait_partials(1));
  // The generation becomes 8 and no longer matches the task's 7. The stretch finished before that
  // stays in the result.
  rig.generation.fetch_add(1);  // the user's cancel
  ASSERT_EQ(handle.task.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(handle.task.get().texts, std::vector<std::string>{"t7260"});

  // A take of another generation ends before its first turn.
  auto stale = transcriber.start_incremental_transcription(rig.app, {}, "de", rig.capture, false, 7);
  ASSERT_EQ(stale.task.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stale.task.get().texts.empty());
  EXPECT_EQ(rig.call_copy().size(), 1u);
}

TEST(PartialTranscription, a_stop_during_a_tentative_pass_keeps_its_text_off_the_overlay) {
  PartialRig rig;
  rig.parakeet = true;
  rt::CancelToken stop;
  rig.answer = [&stop](std::span<const float>) {
    stop.cancel();  // the user stops while the engine works
    return Result<std::string>(std::string("late words"));
  };
  rig.append(Frames().add(100, kSpeech));
  IncrementalInputs inputs{&rig.app, {}, "de", rig.capture, false, 7};
  // Called directly, the task runs on this thread and returns once the token is cancelled, so
  // nothing has to be polled. 100 frames are too few to cut, which makes the one engine call a
  // tentative one, and its late answer is dropped.
  auto result = incremental_transcription_task(inputs, rig.hooks(), rig.generation, stop, rt::default_clock());
  EXPECT_EQ(rig.call_copy().size(), 1u);
  EXPECT_TRUE(rig.partials().empty());
  EXPECT_TRUE(result.texts.empty());
}

TEST(PartialTranscription, whitespace_answers_are_kept_but_never_sent) {
  PartialRig rig;
  rt::CancelToken stop;
  rig.answer = [&stop](std::span<const float>) {
    stop.cancel();  // the stretch is still completed; the task ends at its next turn
    return Result<std::string>(std::string(" \n "));
  };
  rig.append(Frames().add(350, kSpeech).add(30, kQuiet));
  IncrementalInputs inputs{&rig.app, {}, "de", rig.capture, false, 7};
  // Unlike a tentative pass, a cut stretch is kept even if the stop arrives during its engine
  // call. Its answer is stored untrimmed, but the joined text is empty and so there is nothing to
  // send.
  auto result = incremental_transcription_task(inputs, rig.hooks(), rig.generation, stop, rt::default_clock());
  EXPECT_EQ(result.texts, std::vector<std::string>{" \n "});
  EXPECT_EQ(result.committed_samples, 363u * kFrame);
  EXPECT_TRUE(rig.partials().empty());
}

}  // namespace
}  // namespace vl::dictation
