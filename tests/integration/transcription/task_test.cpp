// The transcription task fed directly: an engine whose model goes away mid-recording reports the
// untranscribed segments as lost, each transcript (and each stretch left without one) also
// travels as a value on the transcript channel, an engine that cannot be prepared drains the
// recording, and what waits for a service that does not answer is given up with its reason.
#include <thread>

#include "transcription/worker.hpp"
#include "fakes/transcription_fake.hpp"
#include "integration/transcription/event_log.hpp"
#include "unit/recording/log_lines.hpp"
#include "unit/transcription/engine_fixture.hpp"

namespace vl::transcription {
namespace {

using Task = test::EngineTest;

audio::PipelineAudioChunk speech(std::uint64_t id, double start) {
  audio::PipelineAudioChunk chunk;
  chunk.data = test::frames_of_audio(4);
  chunk.speaker = "You";
  chunk.timestamp = start;
  chunk.chunk_id = id;
  chunk.sample_rate = 16000;
  return chunk;
}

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
  EXPECT_EQ(events.of("transcription-queue-complete"),
            std::vector<nlohmann::json>{(nlohmann::json{{"message", "4 chunks queued for processing - waiting for completion"},
                                                        {"total_chunks", 4}})});
  const auto loss = events.of("transcript-chunk-loss-detected");
  ASSERT_EQ(loss.size(), 1u);
  EXPECT_EQ(loss[0].dump(), R"({"chunks_completed":2,"chunks_lost":2,"chunks_queued":4,)"
                            R"("message":"Some transcript chunks may have been lost during shutdown"})");
  EXPECT_EQ(events.names().back(), "transcript-chunk-loss-detected");

  ASSERT_TRUE(transcripts->is_closed()) << "the task closes the channel when it ends";
  std::vector<TranscriptUpdate> sent, lost;
  for (auto& update : drain(*transcripts))
    (update.source == kLostTranscriptSource ? lost : sent).push_back(std::move(update));
  ASSERT_EQ(sent.size(), updates.size());
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(nlohmann::json::parse(sent[i].to_json_text()), updates[i]) << "the value and the event agree";
  // The saver hears where the transcript has nothing: the two segments after the unload.
  ASSERT_EQ(lost.size(), 2u);
  for (std::size_t i = 0; i < lost.size(); ++i) {
    EXPECT_EQ(lost[i].text, "");
    EXPECT_DOUBLE_EQ(lost[i].audio_start_time, 2.0 + static_cast<double>(i));
    EXPECT_GT(lost[i].duration, 0.0);
    EXPECT_DOUBLE_EQ(lost[i].audio_end_time, lost[i].audio_start_time + lost[i].duration);
  }
}

// A channel the saver closed early (the stop gave up waiting) refuses the transcript; the worker
// says so in the log instead of losing it without a word.
TEST_F(Task, segments_waiting_for_a_service_that_does_not_answer_are_given_up_with_their_reason) {
  using namespace std::chrono_literals;
  test::TranscriptionFake fake;
  fake.reply("POST", test::TranscriptionFake::kOpenAiPath,
             test::FakeReply(200, R"({"text":"late"})", "application/json", {}, 60s));
  configure("customEndpoint", "");
  store_endpoint(R"({"endpoint":")" + fake.openai_endpoint() +
                 R"(","api_key":null,"model":"whisper-1","protocol":"openai","extra_headers":null})");
  auto segments = std::make_shared<audio::ChunkChannel>();
  for (std::uint64_t i = 0; i < 3; ++i) segments->send(speech(i, 2.0 * static_cast<double>(i)));
  segments->close();
  auto transcripts = std::make_shared<TranscriptChannel>();
  rt::CancelToken give_up;
  std::jthread task([&] { run_transcription_task(*transcription_, app_, segments, transcripts, give_up); });
  for (int i = 0; i < 1000 && fake.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(fake.requests().size(), 1u) << "the first segment is under way, the others wait";
  give_up.cancel();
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

TEST_F(Task, a_transcript_the_closed_channel_refuses_is_logged) {
  models().place_parakeet();
  ASSERT_TRUE(validate_transcription_model_ready(app_).ok());
  test::EventLog events(app_);
  test::LogLines logs;
  auto segments = std::make_shared<audio::ChunkChannel>();
  auto transcripts = std::make_shared<TranscriptChannel>();
  transcripts->close();
  segments->send(speech(1, 0.0));
  segments->close();
  run_transcription_task(*transcription_, app_, segments, transcripts);
  ASSERT_EQ(events.of("transcript-update").size(), 1u);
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
  EXPECT_EQ(events.names(), std::vector<std::string>{"transcription-queue-complete"});
  EXPECT_TRUE(transcripts->is_closed());
  EXPECT_EQ(events.of("transcription-queue-complete")[0]["total_chunks"], 0);
}

TEST_F(Task, an_engine_that_cannot_be_prepared_drains_the_segments) {
  configure("customEndpoint", "");
  test::EventLog events(app_);
  auto segments = std::make_shared<audio::ChunkChannel>();
  for (std::uint64_t i = 0; i < 3; ++i) segments->send(speech(i, static_cast<double>(i)));
  segments->close();
  auto transcripts = std::make_shared<TranscriptChannel>();
  run_transcription_task(*transcription_, app_, segments, transcripts);
  EXPECT_EQ(segments->size(), 0u);
  EXPECT_TRUE(transcripts->is_closed());
  EXPECT_EQ(events.names(), std::vector<std::string>{"transcription-unavailable"});
  EXPECT_EQ(events.of("transcription-unavailable")[0].dump(),
            R"({"error":"No custom transcription endpoint configured. Add one in Settings → Transcription."})");
}

}  // namespace
}  // namespace vl::transcription
