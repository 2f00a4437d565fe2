// The Whisper commands over the running program's bridge: listing, loading with its events,
// transcribing real speech, and downloading from a loopback server with progress and cancel.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>

#include "e2e/bridge/event_stream.hpp"
#include "e2e/bridge/running_app.hpp"
#include "integration/engines/wav.hpp"
#include "integration/whisper_engine/generated_model.hpp"
#include "integration/whisper_engine/model_server.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Joins status and body into one string, so a single comparison checks both, as with "200 null"
// for a command that returns nothing. The body is JSON, which is why expected texts keep their
// quotes. A call that got no response yields "no answer: " and the error, so the result is never
// dereferenced when empty.
std::string answer(const httplib::Result& r) {
  return r ? std::to_string(r->status) + " " + r->body : "no answer: " + httplib::to_string(r.error());
}

TEST(WhisperOverBridge, lists_loads_transcribes_and_downloads) {
  ModelServer server;
  RunningApp::Options options;
  // The address goes into the program's environment, so it must be set before the app is
  // constructed. The server is declared first and therefore outlives the app that downloads from
  // it.
  options.env = {{"VANTIRO_WHISPER_MODEL_URL", server.base()}};
  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  const auto models = app.dir() / "appdata" / "models";
  std::filesystem::create_directories(models);
  std::filesystem::copy_file(generated_model(), models / "ggml-random.bin");
  // Opened before the first load, so that the stream is already listening when the commands below
  // send their events.
  EventStream events(app);
  ASSERT_EQ(answer(app.call("whisper_init")), "200 null");

  auto listed = app.call("whisper_get_available_models");
  ASSERT_TRUE(listed && listed->status == 200) << answer(listed);
  auto list = json::parse(listed->body);
  // Twelve entries come without a file from this test. The copied ggml-random.bin is the
  // thirteenth, at index 12, named by what stands between "ggml-" and ".bin".
  ASSERT_EQ(list.size(), 13u);
  EXPECT_EQ(list[0]["name"], "tiny");
  EXPECT_EQ(list[0]["status"], "Missing");
  EXPECT_EQ(list[12]["name"], "random");
  EXPECT_EQ(list[12]["status"], "Available");

  EXPECT_EQ(answer(app.call("whisper_load_model", R"({"modelName":"random"})")), "200 null");
  auto loading = events.until("model-loading-completed", "model-loading-");
  ASSERT_EQ(loading.size(), 2u);
  EXPECT_EQ(loading[0].first, "model-loading-started");
  EXPECT_EQ(loading[0].second, json({{"modelName", "random"}}));
  EXPECT_EQ(loading[1].first, "model-loading-completed");
  EXPECT_EQ(answer(app.call("whisper_load_model", R"({"modelName":"nope"})")),
            R"(422 "Failed to load model: Model nope not found")");
  auto failed = events.until("model-loading-failed", "model-loading-");
  // A refused load is still announced: one event comes before the failure, so the failure sits at
  // index 1.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1].second, json({{"error", "Failed to load model: Model nope not found"}, {"modelName", "nope"}}));
  EXPECT_EQ(answer(app.call("whisper_is_model_loaded")), "200 true");  // an unknown name unloads nothing
  EXPECT_EQ(answer(app.call("whisper_validate_model_ready")), "200 \"random\"");

  auto wav = read_wav_s16_mono(sample("jfk.wav"));
  ASSERT_TRUE(wav);
  // Three seconds at 16 kHz are 48000 samples, which keeps the JSON request and the decode small.
  wav->samples.resize(3 * 16000);
  auto client = app.client();
  client.set_read_timeout(180, 0);  // a decode on a busy machine can take a while
  auto spoken = client.Post("/invoke/whisper_transcribe_audio", app.headers(), json({{"audioData", wav->samples}}).dump(),
                            "application/json");
  ASSERT_TRUE(spoken && spoken->status == 200) << answer(spoken);
  // The model is generated, so no particular words can be expected; only the type of the answer is
  // checked.
  EXPECT_TRUE(json::parse(spoken->body).is_string());

  // The command answers only when the download has ended, and its events are read from the stream
  // afterwards.
  EXPECT_EQ(answer(app.call("whisper_download_model", R"({"modelName":"tiny-q5_1"})")), "200 null");
  auto download = events.until("model-download-complete", "model-download-");
  // The least possible is progress 0, progress 100 and the completion. How many reports lie
  // between them is left open, so the checks count from both ends.
  ASSERT_GE(download.size(), 3u);
  EXPECT_EQ(download.front().second, json({{"modelName", "tiny-q5_1"}, {"progress", 0}}));
  EXPECT_EQ(download[download.size() - 2].second, json({{"modelName", "tiny-q5_1"}, {"progress", 100}}));
  EXPECT_EQ(download.back().second, json({{"modelName", "tiny-q5_1"}}));
  EXPECT_EQ(std::filesystem::file_size(models / "ggml-tiny-q5_1.bin"), kSize);

  // A slow download, cancelled once it runs.
  auto slow = std::async(std::launch::async, [&] { return answer(app.call("whisper_download_model", R"({"modelName":"small"})")); });
  // Waits for a first report, so that the cancel meets a download that is really running.
  events.until("model-download-progress", "model-download-");
  EXPECT_EQ(answer(app.call("whisper_cancel_download", R"({"modelName":"small"})")), "200 null");
  // The cancel answers null for itself, while the download call carries the cancellation as its
  // own error. Waiting for it here also means the file checks below run after the download has
  // returned.
  EXPECT_EQ(slow.get(), R"(422 "Failed to download model: Download cancelled by user")");
  // The narrower prefix keeps progress reports sent before the cancel out of the count of one.
  auto cancelled = events.until("model-download-error", "model-download-error");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].second, json({{"error", "Download cancelled by user"}, {"modelName", "small"}}));
  EXPECT_FALSE(std::filesystem::exists(models / "ggml-small.bin"));
  EXPECT_FALSE(std::filesystem::exists(models / "ggml-small.bin.part"));
  EXPECT_EQ(app.stop(), 0) << app.log();
}

TEST(WhisperOverBridge, parallel_commands_need_an_initialized_processor) {
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  EXPECT_EQ(answer(app.call("get_parallel_processing_status")), R"(422 "Parallel processor not initialized")");
  // Zero milliseconds at 16000 samples per second give 0 samples per chunk. The refusal names this
  // and not the absent processor, so this command checks its numbers without one.
  EXPECT_EQ(answer(app.call("prepare_audio_chunks", R"({"audioData":[0.1,0.2],"sampleRate":16000,"chunkDurationMs":0})")),
            R"(422 "Chunk duration and sample rate give less than one sample per chunk")");
  auto created = app.call("initialize_parallel_processor", R"({"maxWorkers":1})");
  ASSERT_TRUE(created && created->status == 200) << answer(created);
  EXPECT_EQ(created->body, R"("Parallel processor initialized with 1 workers, 512MB memory per worker")");
  auto status = app.call("get_parallel_processing_status");
  ASSERT_TRUE(status && status->status == 200) << answer(status);
  EXPECT_EQ(json::parse(status->body)["total_chunks"], 0);
}

}  // namespace
}  // namespace vl::test
