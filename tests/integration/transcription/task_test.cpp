// The transcription task fed directly: an engine whose model goes away mid-recording reports the
// untranscribed segments as lost, each transcript (and each stretch left without one) also
// travels as a value on the transcript channel, an engine that cannot be prepared drains the
// recording, and what waits for a service that does not answer is given up with its reason.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "transcription/worker.hpp"
#include "fakes/transcription_fake.hpp"
#include "integration/transcription/event_log.hpp"
#include "unit/recording/log_lines.hpp"
#include "unit/transcription/engine_fixture.hpp"

namespace vl::transcription {
namespace {

using Task = test::EngineTest;

// The audio and the speaker are the same for each segment; only id and start differ, so the tests
// recognise a segment by its start time.
audio::PipelineAudioChunk speech(std::uint64_t id, double start) {
  audio::PipelineAudioChunk chunk;
  chunk.data = test::frames_of_audio(4);
  chunk.speaker = "You";
  chunk.timestamp = start;
  chunk.chunk_id = id;
  chunk.sample_rate = 16000;
  return chunk;
}

// The loop ends when receive() has nothing more to give, which takes a closed channel; on an open
// one the caller waits for the task.
std::vector<TranscriptUpdate> drain(TranscriptChannel& transcripts) {
  std::vector<TranscriptUpdate> out;
  while (auto update = transcripts.receive()) out.push_back(std::move(*update));
  return out;
}

TEST_F(Task, segments_left_untranscribed_after_an_unload_are_reported_as_lost) {
  models().place_parakeet();
  ASSERT_TRUE(validate_transcription_model_ready(app_).ok());
  test::EventLog events(app_);

  auto segments = std::make_shared<audio::ChunkChannel>();
  auto transcripts = std::make_shared<TranscriptChannel>();
  std::jthread task([&] { run_transcription_task(*transcription_, app_, segments, transcripts); });
  segments->send(speech(1, 0.0));
  segments->send(speech(2, 1.0));
  // Both segments must be done before the model goes; otherwise it would depend on timing whether
  // the split is two transcribed and two lost.
  ASSERT_TRUE(events.wait_for("transcription-progress", 2));
  parakeet_->engine()->unload_model();
  segments->send(speech(3, 2.0));
  segments->send(speech(4, 3.0));
  segments->close();
  task.join();

  const auto updates = events.of("transcript-update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0]["text"], "hello world.");
  EXPECT_EQ(updates[1]["sequence_id"].get<std::uint64_t>(), updates[0]["sequence_id"].get<std::uint64_t>() + 1);
  EXPECT_EQ(events.of("speech-detected").size(), 1u);
  EXPECT_EQ(events.of("transcription-progress").size(), 2u) << "no progress for a segment never transcribed";
  // The queue count takes in segments that were never transcribed: 4 sent, 2 completed, which
  // leaves the 2 lost in the event below.
  EXPECT_EQ(events.of("transcription-queue-complete"),
            std::vector<nlohmann::json>{(nlohmann::json{{"message", "4 chunks queued for processing - waiting for completion"},
                                                        {"total_chunks", 4}})});
  const auto loss = events.of("transcript-chunk-loss-detected");
  ASSERT_EQ(loss.size(), 1u);
  // The JSON library writes object keys in alphabetical order by default, so the text can be
  // compared as a whole.
  EXPECT_EQ(loss[0].dump(), R"({"chunks_completed":2,"chunks_lost":2,"chunks_queued":4,)"
                            R"("message":"Some transcript chunks may have been lost during shutdown"})");
  EXPECT_EQ(events.names().back(), "transcript-chunk-loss-detected");

  // Checked before draining, as drain() would not return on a channel left open.
  ASSERT_TRUE(transcripts->is_closed()) << "the task closes the channel when it ends";
  // Transcripts and gaps share one channel; only the source tells them apart.
  std::vector<TranscriptUpdate> sent, lost;
  for (auto& update : drain(*transcripts))
    (update.source == kLostTranscriptSource ? lost : sent).push_back(std::move(update));
  ASSERT_EQ(sent.size(), updates.size());
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(nlohmann::json::parse(sent[i].to_json_text()), updates[i]) << "the value and the event agree";
  // The saver hears where the transcript has nothing: the two segments after the unload.
  ASSERT_EQ(lost.size(), 2u);
  for (std::size_t i = 0; i < lost.size(); ++i) {
    EXPECT_EQ(lost[i].text, kModelNotLoadedReason) << "each names why";
    // Segments 3 and 4 were sent with starts 2.0 and 3.0, which is 2.0 + i for i = 0 and 1.
    EXPECT_DOUBLE_EQ(lost[i].audio_start_time, 2.0 + static_cast<double>(i));
    EXPECT_GT(lost[i].duration, 0.0);
    EXPECT_DOUBLE_EQ(lost[i].audio_end_time, lost[i].audio_start_time + lost[i].duration);
  }
}

// What the stopped recording's meeting hears, in order.
struct LateLog final : LateTranscripts {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::vector<TranscriptUpdate> lines;
  // The lock is released before the notification, so the woken waiter can take it straight away.
  void note(std::string call) {
    {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
    }
    changed.notify_all();
  }
  void outstanding(double start, double) override { note(fmt::format("outstanding {}", start)); }
  void answered(double start, double, std::optional<TranscriptUpdate> line) override {
    if (line) {
      // This lock covers the push alone: note() locks the same mutex, which is not recursive, so
      // holding it across that call would deadlock. The line goes in first, so it is there by the
      // time the call is seen.
      std::lock_guard lock(mutex);
      lines.push_back(*line);
    }
    note(fmt::format("answered {}", start));
  }
  void failed(double start, double, std::string reason) override { note(fmt::format("failed {} {}", start, reason)); }
  void finished() override { note("finished"); }
  std::vector<std::string> until_finished() {
    // Waits for "finished" to be the latest call. After 60 s it returns what has come so far, so a
    // missing end shows up as a failed comparison and not as a hang.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(60),
                     [&] { return !calls.empty() && calls.back() == "finished"; });
    return calls;
  }
};

// Tests against a service that answers late. answer_after() has to come before start_asked(),
// because the task finds its endpoint in the stored configuration; the channel and the control are
// members so that the test can act on them while the task thread uses them.
struct ServiceTask : Task {
  test::TranscriptionFake fake;
  void answer_after(std::chrono::milliseconds delay) {
    fake.reply("POST", test::TranscriptionFake::kOpenAiPath,
               test::FakeReply(200, R"({"text":"late words"})", "application/json", {}, delay));
    configure("customEndpoint", "");
    store_endpoint(R"({"endpoint":")" + fake.openai_endpoint() +
                   R"(","api_key":null,"model":"whisper-1","protocol":"openai","extra_headers":null})");
  }
  // Three segments 2 s apart, the first already with the service.
  std::shared_ptr<audio::ChunkChannel> three_segments() {
    // The channel is filled and closed up front, so the task sees a fixed queue with starts 0, 2
    // and 4 and can end by itself.
    auto segments = std::make_shared<audio::ChunkChannel>();
    for (std::uint64_t i = 0; i < 3; ++i) segments->send(speech(i, 2.0 * static_cast<double>(i)));
    segments->close();
    return segments;
  }
  std::shared_ptr<TranscriptChannel> transcripts = std::make_shared<TranscriptChannel>();
  std::shared_ptr<TranscriptionControl> control = std::make_shared<TranscriptionControl>();
  // The task over three_segments(), once its first request has gone out.
  std::jthread start_asked() {
    auto segments = three_segments();
    // The segment channel is captured by value because this function returns while the thread
    // still runs.
    std::jthread task([this, segments] { run_transcription_task(*transcription_, app_, segments, transcripts, control); });
    until_asked();
    return task;
  }
  void until_asked() {
    using namespace std::chrono_literals;
    // Polls for up to 30 s (3000 times 10 ms). A count of exactly 1 then shows that the other
    // segments wait their turn. The check sits in a void function because ASSERT macros return
    // without a value; a failure leaves only this helper, and the caller goes on.
    for (int i = 0; i < 3000 && fake.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(fake.requests().size(), 1u) << "the first segment is under way, the others wait";
  }
};

// Without a hand-over (a program ending during the recording), what waits for the service is
// given up at once with its reason.
TEST_F(ServiceTask, segments_waiting_for_a_service_that_is_given_up_are_lost_with_their_reason) {
  using namespace std::chrono_literals;
  // The answer is far off on purpose: the task can end soon only through give_up_service().
  answer_after(60s);
  auto task = start_asked();
  control->give_up_service();
  const auto updates = drain(*transcripts);  // ends once the task closes the channel
  task.join();
  ASSERT_EQ(updates.size(), 3u);
  for (std::size_t i = 0; i < updates.size(); ++i) {
    EXPECT_EQ(updates[i].source, kLostTranscriptSource) << i;
    EXPECT_EQ(updates[i].text, kNoAnswerReason) << i;
    EXPECT_DOUBLE_EQ(updates[i].audio_start_time, 2.0 * static_cast<double>(i));
  }
  EXPECT_EQ(fake.requests().size(), 1u) << "nothing more is sent once the service is given up";
}

// The stop hands the segments still with the service over: the recording's transcript names
// them as outstanding, and every answer goes to the meeting, none to the stopped recording's page.
TEST_F(ServiceTask, segments_handed_over_at_the_stop_are_answered_to_the_meeting) {
  using namespace std::chrono_literals;
  // Long enough for the hand-over to happen while the first request is open, short enough that
  // three answers in a row take about a second.
  answer_after(300ms);
  test::EventLog events(app_);
  auto task = start_asked();
  auto late = std::make_shared<LateLog>();
  ASSERT_TRUE(control->hand_over(late));
  EXPECT_FALSE(control->hand_over(late)) << "once";
  const auto calls = late->until_finished();
  task.join();
  // All three stretches are announced before the first answer, including the two not yet sent;
  // then the answers keep the segment order.
  EXPECT_EQ(calls, (std::vector<std::string>{"outstanding 0", "outstanding 2", "outstanding 4", "answered 0",
                                             "answered 2", "answered 4", "finished"}));
  ASSERT_EQ(late->lines.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(late->lines[i].text, "late words");
    EXPECT_DOUBLE_EQ(late->lines[i].audio_start_time, 2.0 * static_cast<double>(i));
  }
  // The recording's saver heard each stretch as outstanding before its channel closed.
  const auto updates = drain(*transcripts);
  // The channel carries the gaps only; the late words reach the meeting through LateLog.
  ASSERT_EQ(updates.size(), 3u);
  for (const auto& u : updates) {
    EXPECT_EQ(u.source, kLostTranscriptSource);
    EXPECT_EQ(u.text, kOutstandingReason);
  }
  EXPECT_TRUE(events.of("transcript-update").empty());
  EXPECT_TRUE(events.of("transcript-chunk-loss-detected").empty());
  EXPECT_EQ(fake.requests().size(), 3u);
}

// The program's end gives up what was handed over: each stretch left is said to be cut off by it.
TEST_F(ServiceTask, handed_over_segments_given_up_at_the_programs_end_are_closed) {
  using namespace std::chrono_literals;
  answer_after(60s);
  auto task = start_asked();
  auto late = std::make_shared<LateLog>();
  ASSERT_TRUE(control->hand_over(late));
  const auto given_up = std::chrono::steady_clock::now();
  // Given up after the hand-over, each stretch ends in a failed() call to the meeting; without a
  // hand-over it ends as an entry on the transcript channel.
  control->give_up_service();
  const auto calls = late->until_finished();
  EXPECT_LT(std::chrono::steady_clock::now() - given_up, 10s) << "the request under way is abandoned";
  task.join();
  EXPECT_EQ(calls, (std::vector<std::string>{"outstanding 0", "outstanding 2", "outstanding 4", "failed 0 closed",
                                             "failed 2 closed", "failed 4 closed", "finished"}));
  EXPECT_EQ(fake.requests().size(), 1u);
}

// A local engine's work is never handed over: the stop waits for it.
TEST_F(Task, a_local_engine_is_not_handed_over) {
  models().place_parakeet();
  ASSERT_TRUE(validate_transcription_model_ready(app_).ok());
  auto segments = std::make_shared<audio::ChunkChannel>();
  auto transcripts = std::make_shared<TranscriptChannel>();
  auto control = std::make_shared<TranscriptionControl>();
  test::EventLog events(app_);
  std::jthread task([&] { run_transcription_task(*transcription_, app_, segments, transcripts, control); });
  segments->send(speech(1, 0.0));
  // One finished segment proves the engine is at work, so the refusal below is not just a task
  // that has yet to start.
  ASSERT_TRUE(events.wait_for("transcription-progress", 1));
  auto late = std::make_shared<LateLog>();
  EXPECT_FALSE(control->hand_over(late));
  segments->close();
  task.join();
  EXPECT_FALSE(control->hand_over(late)) << "nor once it has ended";
  EXPECT_TRUE(late->calls.empty());
}

TEST_F(Task, a_transcript_the_closed_channel_refuses_is_logged) {
  models().place_parakeet();
  ASSERT_TRUE(validate_transcription_model_ready(app_).ok());
  test::EventLog events(app_);
  test::LogLines logs;
  auto segments = std::make_shared<audio::ChunkChannel>();
  auto transcripts = std::make_shared<TranscriptChannel>();
  // Closed before the task starts, so the channel refuses the value while the event still goes
  // out.
  transcripts->close();
  segments->send(speech(1, 0.0));
  segments->close();
  // Runs on the test's own thread: the segment channel is already closed, so the call returns
  // after its one segment.
  run_transcription_task(*transcription_, app_, segments, transcripts);
  ASSERT_EQ(events.of("transcript-update").size(), 1u);
  // The id is read from the event because the log line names the sequence id and not the chunk id
  // given to speech().
  const auto sequence_id = events.of("transcript-update")[0]["sequence_id"].get<std::uint64_t>();
  EXPECT_EQ(logs.matching(fmt::format("segment {} came after the recording's transcript was closed", sequence_id)).size(),
            1u);
}

TEST_F(Task, a_recording_without_speech_completes_with_zero_chunks) {
  models().place_parakeet();
  ASSERT_TRUE(validate_transcription_model_ready(app_).ok());
  test::EventLog events(app_);
  auto segments = std::make_shared<audio::ChunkChannel>();
  segments->close();
  auto transcripts = std::make_shared<TranscriptChannel>();
  run_transcription_task(*transcription_, app_, segments, transcripts);
  // The full list of names: no speech, progress or loss event comes with an empty queue.
  EXPECT_EQ(events.names(), std::vector<std::string>{"transcription-queue-complete"});
  EXPECT_TRUE(transcripts->is_closed());
  EXPECT_EQ(events.of("transcription-queue-complete")[0]["total_chunks"], 0);
}

TEST_F(Task, an_engine_that_cannot_be_prepared_drains_the_segments) {
  // The custom endpoint is selected but none is stored, so preparing the engine fails.
  configure("customEndpoint", "");
  test::EventLog events(app_);
  auto segments = std::make_shared<audio::ChunkChannel>();
  for (std::uint64_t i = 0; i < 3; ++i) segments->send(speech(i, static_cast<double>(i)));
  segments->close();
  auto transcripts = std::make_shared<TranscriptChannel>();
  run_transcription_task(*transcription_, app_, segments, transcripts);
  EXPECT_EQ(segments->size(), 0u);
  EXPECT_TRUE(transcripts->is_closed());
  // The one event stands for the whole failure: neither a queue report nor a loss follows.
  EXPECT_EQ(events.names(), std::vector<std::string>{"transcription-unavailable"});
  EXPECT_EQ(events.of("transcription-unavailable")[0].dump(),
            R"({"error":"No custom transcription endpoint configured. Add one in Settings → Transcription."})");
}

}  // namespace
}  // namespace vl::transcription
