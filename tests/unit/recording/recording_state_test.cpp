/*
 * Tests the shared state of a recording: its error policy, the hand-over of audio chunks, pausing,
 * durations and device references. Calls take effect by turn: start opens the recording, pause and
 * resume work only inside it, stop ends it, and cleanup wipes what stop leaves for later
 * questions. Reported errors are counted and passed to the callback, and enough of them end the
 * recording from within. The time tests run on a virtual clock, so their figures are exact.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <vector>

#include "recording/recording_state.hpp"
#include "runtime/clock.hpp"
#include "shell/app.hpp"
#include "unit/recording/log_lines.hpp"

namespace vl::audio {
namespace {

using namespace std::chrono_literals;
using E = AudioErrorType;

// A run of errors with the state it must leave behind; the errors are reported in the order given,
// after a fresh start.
struct PolicyCase {
  const char* name;
  std::vector<E> errors;
  bool still_recording;
  std::vector<std::string> logged;  // messages expected among the log lines
};

TEST(RecordingStateErrorPolicy, stops_at_the_thresholds) {
  // Nine stays just below the limit for recoverable errors, ten reaches it, and fifteen reaches
  // the limit for errors in total.
  std::vector<E> nine(9, E::StreamFailed), ten(10, E::DeviceDisconnected), fifteen(15, E::BufferOverflow);
  // Nine errors of one kind and one of another also stop the recording, so the count is shared
  // between the recoverable kinds, not kept per kind.
  std::vector<E> nine_then_other = nine;
  nine_then_other.push_back(E::TranscriptionFailed);
  // With fifteen errors the recording has already stopped at the tenth, yet counting goes on: the
  // eleventh still logs that the recoverable limit is passed, and the fifteenth adds the message
  // about the total. A permission or sample-rate error stops the recording at once, whatever the
  // count.
  const std::vector<PolicyCase> cases = {
      {"nine recoverable", nine, true, {"Recoverable audio error (9): StreamFailed"}},
      {"tenth recoverable", ten, false, {"Too many recoverable errors (10), stopping recording"}},
      {"tenth of mixed recoverable kinds", nine_then_other, false, {"Too many recoverable errors (10), stopping recording"}},
      {"fifteen of any kind",
       fifteen,
       false,
       {"Too many recoverable errors (11), stopping recording", "Too many total audio errors (15), stopping recording"}},
      {"one permission denial", {E::PermissionDenied}, false, {"Non-recoverable audio error: PermissionDenied"}},
      {"one sample-rate refusal", {E::SampleRateUnsupported}, false, {"Non-recoverable audio error: SampleRateUnsupported"}},
  };
  for (const auto& c : cases) {
    // A new collector for each case, so that the checks for exactly one matching line don't see
    // messages of an earlier case.
    test::LogLines logs;
    auto state = RecordingState::create();
    std::vector<E> told;
    state->set_error_callback([&](E kind) { told.push_back(kind); });
    state->start();
    for (E kind : c.errors) state->report_audio_error(kind);
    EXPECT_EQ(state->is_recording(), c.still_recording) << c.name;
    EXPECT_EQ(told, c.errors) << c.name << ": every error reaches the callback, also after the stop";
    EXPECT_EQ(state->error_count(), c.errors.size()) << c.name;
    EXPECT_EQ(state->last_error(), c.errors.back()) << c.name;
    for (const auto& line : c.logged) EXPECT_EQ(logs.matching(line).size(), 1u) << c.name << ": " << line;
  }
}

// Without the reset, the first error after a restart would be the eleventh and stop the new
// recording at once.
TEST(RecordingStateErrorPolicy, restart_resets_the_counters) {
  auto state = RecordingState::create();
  state->start();
  for (int i = 0; i < 10; ++i) state->report_audio_error(E::StreamFailed);
  ASSERT_FALSE(state->is_recording());
  state->start();
  state->report_audio_error(E::StreamFailed);
  EXPECT_TRUE(state->is_recording());
  EXPECT_EQ(state->recoverable_error_count(), 1u);
}

// The payload is a plain JSON string with the message for the user, not the name of the error
// kind. The second event arrives although the first error has already stopped the recording.
TEST(RecordingStateErrorPolicy, emitter_sends_the_interface_message) {
  shell::App app;
  std::vector<nlohmann::json> events;
  app.listen("recording-error", [&](const nlohmann::json& payload) { events.push_back(payload); });
  auto state = RecordingState::create();
  state->set_error_callback(recording_error_emitter(app));
  state->start();
  state->report_audio_error(E::PermissionDenied);
  state->report_audio_error(E::DeviceDisconnected);
  EXPECT_EQ(events, (std::vector<nlohmann::json>{"Microphone permission denied", "Audio device was disconnected"}));
}

// Success from `send_audio_chunk` doesn't mean the chunk was queued: while paused it is dropped
// and the call still succeeds, so the capture side needn't treat a pause as an error.
TEST(RecordingStateChunks, refuses_chunks_without_sender_and_after_close_but_drops_them_while_paused) {
  auto state = RecordingState::create();
  state->start();
  auto refused = state->send_audio_chunk(PipelineAudioChunk{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(), "Audio pipeline not ready - no sender available");

  auto channel = std::make_shared<ChunkChannel>();
  state->set_pipeline_sender(channel);
  PipelineAudioChunk chunk;
  chunk.data = {0.5f};
  EXPECT_TRUE(state->send_audio_chunk(chunk));
  ASSERT_TRUE(state->pause());
  EXPECT_TRUE(state->send_audio_chunk(chunk));
  // Two sends succeeded, but only the one before the pause is in the channel.
  EXPECT_EQ(channel->size(), 1u);
  ASSERT_TRUE(state->resume());

  channel->close();
  auto closed = state->send_audio_chunk(chunk);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error_text(), "Failed to send audio chunk");

  state->stop();
  // The message changes from a failed send to a missing sender, which shows that stopping lets go
  // of the channel.
  EXPECT_EQ(state->send_audio_chunk(chunk).error_text(), "Audio pipeline not ready - no sender available");
}

TEST(RecordingStatePause, refuses_pause_and_resume_out_of_turn) {
  auto state = RecordingState::create();
  EXPECT_EQ(state->pause().error_text(), "Cannot pause when not recording");
  EXPECT_EQ(state->resume().error_text(), "Cannot resume when not recording");
  state->start();
  EXPECT_EQ(state->resume().error_text(), "Recording is not paused");
  // From here the state is stopped while still paused, so the checks after the stop show that it
  // clears the pause and that neither call works on a finished recording.
  ASSERT_TRUE(state->pause());
  EXPECT_EQ(state->pause().error_text(), "Recording is already paused");
  state->stop();
  EXPECT_FALSE(state->is_paused());
  EXPECT_EQ(state->pause().error_text(), "Cannot pause when not recording");
  EXPECT_EQ(state->resume().error_text(), "Cannot resume when not recording");
}

// The timeline is 10 s recorded, 3 s paused, 5 s recorded, then 4 s of a pause that is still open
// at the stop, 22 s in all.
TEST(RecordingStateDurations, counts_pauses_and_keeps_times_until_cleanup) {
  // Declared before the state that is given it, so that it is destroyed later.
  rt::VirtualClock clock;
  test::LogLines logs;
  RecordingState state(clock);
  EXPECT_FALSE(state.recording_duration());
  EXPECT_FALSE(state.active_duration());

  state.start();
  clock.advance(10s);
  ASSERT_TRUE(state.pause());
  clock.advance(3s);
  // The open pause is taken off while it runs: 13 s since the start less 3 s paused leaves 10.
  EXPECT_DOUBLE_EQ(*state.active_duration(), 10.0);
  EXPECT_DOUBLE_EQ(*state.current_pause_duration(), 3.0);
  ASSERT_TRUE(state.resume());
  EXPECT_EQ(logs.matching("Recording resumed after pause of 3.00s").size(), 1u);
  EXPECT_DOUBLE_EQ(state.total_pause_duration(), 3.0);
  EXPECT_FALSE(state.current_pause_duration());

  clock.advance(5s);
  ASSERT_TRUE(state.pause());
  clock.advance(4s);
  state.stop();  // the open pause is dropped, and so counts as active time
  EXPECT_DOUBLE_EQ(state.total_pause_duration(), 3.0);
  // 22 s since the start less the one finished pause of 3 s.
  EXPECT_DOUBLE_EQ(*state.active_duration(), 19.0);
  clock.advance(1s);
  // One more second after the stop gives 23, so the total time keeps running until cleanup and
  // callers should read it promptly.
  EXPECT_DOUBLE_EQ(*state.recording_duration(), 23.0);

  // Reported so that cleanup has an error to clear; otherwise the last two checks would hold
  // without it.
  state.report_audio_error(E::StreamFailed);
  state.cleanup();
  EXPECT_FALSE(state.recording_duration());
  EXPECT_DOUBLE_EQ(state.total_pause_duration(), 0.0);
  EXPECT_EQ(state.error_count(), 0u);
  EXPECT_FALSE(state.last_error());
}

// The references are shared pointers, so dropping them at the stop lets go of the devices; a
// caller that needs one afterwards must take its copy first.
TEST(RecordingStateDevices, stop_drops_the_device_references) {
  auto state = RecordingState::create();
  state->start();
  state->set_microphone_device(std::make_shared<AudioDevice>(AudioDevice{"Mic", DeviceDirection::Input}));
  state->set_system_device(std::make_shared<AudioDevice>(AudioDevice{"Speakers", DeviceDirection::Output}));
  EXPECT_EQ(state->get_microphone_device()->name, "Mic");
  state->stop();
  EXPECT_EQ(state->get_microphone_device(), nullptr);
  EXPECT_EQ(state->get_system_device(), nullptr);
  EXPECT_FALSE(state->get_disconnected_device());
}

}  // namespace
}  // namespace vl::audio
