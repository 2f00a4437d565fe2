// Speech played into the test sound server's microphone and output goes through capture and the
// real pipeline to the transcription task, which sends each segment to a cloud fake: updates
// arrive in segment order with rising ids, a failing request becomes a warning, and the end
// reports the queue without a loss.
#include <thread>

#include "transcription/worker.hpp"
#include "fakes/transcription_fake.hpp"
#include "integration/audio_pipeline/pipeline_rig.hpp"
#include "integration/transcription/event_log.hpp"
#include "unit/transcription/engine_fixture.hpp"

namespace vl::transcription {
namespace {

using namespace std::chrono_literals;
using namespace vl::audio;

using test_rig::Recording;

using PipelineCloud = test::EngineTest;

TEST_F(PipelineCloud, played_speech_is_transcribed_in_segment_order_through_the_endpoint) {
  test::TranscriptionFake fake;
  // Scripted replies are used up one per request: the first segment gets this text, the second the
  // 500, and each later one the fake's standing reply, "hello from the fake".
  fake.then("POST", test::TranscriptionFake::kOpenAiPath, test::FakeReply(200, R"({"text":"  first words \n"})"));
  fake.then("POST", test::TranscriptionFake::kOpenAiPath, test::FakeReply(500, R"({"error":"overloaded"})"));
  configure("customEndpoint", "");
  store_endpoint(R"({"endpoint":")" + fake.openai_endpoint() +
                 R"(","api_key":"sk-test","model":"whisper-1","protocol":"openai","extra_headers":null})");
  ASSERT_TRUE(validate_transcription_model_ready(app_).ok());
  // Subscribed before the pipeline and the task start, because the checks on the first event and
  // on the order of names need the log from the beginning.
  test::EventLog events(app_);

  test::TempDir dir;
  const auto mine = test_rig::trimmed(dir, "jfk.wav", "mine.wav", 0.5, 6.0, 9.0);
  const auto theirs = test_rig::trimmed(dir, "en-Wikipedia-Ignore_All_Rules.wav", "theirs.wav", 8.5, 6.0, 0.0);
  auto recording = std::make_shared<Recording>();
  auto segments = std::make_shared<ChunkChannel>();
  PipelineConfig config;
  config.recording = recording;
  // The same channel is the pipeline's output and the task's input; the pipeline closing it is
  // what lets the task end.
  config.transcription = segments;
  config.vad_model = test::third_party() / "silero-vad" / "silero_vad_v5.onnx";
  config.onnx = models().runtime();
  AudioPipelineManager pipeline;
  ASSERT_TRUE(pipeline.start_audio_pipeline(config).ok());
  auto transcripts = std::make_shared<TranscriptChannel>();
  // The lambda borrows the locals above, and the jthread is declared after them, so on leaving the
  // test it is joined before they are destroyed.
  std::jthread task([&] { run_transcription_task(*transcription_, app_, segments, transcripts); });

  test_rig::capture_played_speech(*recording, pipeline, mine, theirs);
  task.join();  // the pipeline closed the segment channel

  // With the task joined no further request or event comes from it, so the lists read from here on
  // are final.
  const auto requests = fake.requests();
  ASSERT_GE(requests.size(), 2u) << "both speakers' speech reached the endpoint";
  const auto* file = requests[0].part("file");
  ASSERT_NE(file, nullptr);
  // RIFF is the tag a WAV file opens with.
  EXPECT_EQ(file->data.substr(0, 4), "RIFF");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");

  const auto updates = events.of("transcript-update");
  // At least two requests were made, so at least one update exists and updates[0] below is valid.
  ASSERT_EQ(updates.size(), requests.size() - 1) << "one request failed";
  // The blanks and the line break around the service's text are gone by the time it is an event.
  EXPECT_EQ(updates[0]["text"], "first words");
  double last_start = -1.0;
  std::set<std::string> speakers;
  for (std::size_t i = 0; i < updates.size(); ++i) {
    const auto& u = updates[i];
    if (i > 0) {
      EXPECT_EQ(u["text"], "hello from the fake");
      // Ids follow the updates and not the requests: the failed second request lies between
      // updates 0 and 1, yet their ids differ by exactly 1.
      EXPECT_EQ(u["sequence_id"].get<std::uint64_t>(), updates[i - 1]["sequence_id"].get<std::uint64_t>() + 1);
    }
    // Equal starts are allowed, as segments of two speakers may begin together.
    EXPECT_GE(u["chunk_start_time"].get<double>(), last_start) << "segment order";
    last_start = u["chunk_start_time"].get<double>();
    EXPECT_EQ(u["source"], "Audio");
    EXPECT_EQ(u["is_partial"], false);
    // The reply carries no confidence, so this value is filled in on the way to the event.
    EXPECT_FLOAT_EQ(u["confidence"].get<float>(), 0.85f);
    EXPECT_EQ(u["audio_start_time"], u["chunk_start_time"]);
    EXPECT_GT(u["duration"].get<double>(), 0.0);
    EXPECT_NEAR(u["audio_end_time"].get<double>(), last_start + u["duration"].get<double>(), 1e-9);
    EXPECT_EQ(u["timestamp"].get<std::string>().size(), 8u);
    speakers.insert(u["speaker"].get<std::string>());
    EXPECT_TRUE(u["words"].is_array());
  }
  for (const auto& s : speakers) EXPECT_TRUE(s == "You" || s == "Remote") << s;

  const auto warnings = events.of("transcription-warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].get<std::string>().starts_with("Transcription engine failed: HTTP 500")) << warnings[0];
  EXPECT_FALSE(warnings[0].get<std::string>().find("sk-test") != std::string::npos);

  // Every segment is accounted for: progress rises to the queue size, nothing is lost.
  const auto complete = events.of("transcription-queue-complete");
  ASSERT_EQ(complete.size(), 1u);
  const auto total = complete[0]["total_chunks"].get<std::uint64_t>();
  const auto progress = events.of("transcription-progress");
  ASSERT_FALSE(progress.empty());
  for (std::size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i]["worker_id"], 0);
    if (i > 0) {
      // Strictly greater: a report may not repeat the count of the one before.
      EXPECT_GT(progress[i]["chunks_completed"], progress[i - 1]["chunks_completed"]);
    }
  }
  EXPECT_EQ(progress.back()["chunks_queued"].get<std::uint64_t>(), total);
  // The segment whose request failed does not count as lost: the warning has already answered for
  // it.
  EXPECT_TRUE(events.of("transcript-chunk-loss-detected").empty());
  const auto names = events.names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "speech-detected"), 1);
  EXPECT_LT(std::find(names.begin(), names.end(), "speech-detected") - names.begin(),
            std::find(names.begin(), names.end(), "transcript-update") - names.begin());
}

}  // namespace
}  // namespace vl::transcription
