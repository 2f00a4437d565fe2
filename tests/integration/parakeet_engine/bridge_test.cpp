// The Parakeet commands over the running program's bridge: listing, loading with its events and
// transcribing with generated TDT and Canary models, and a download with progress events.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "e2e/bridge/event_stream.hpp"
#include "e2e/bridge/running_app.hpp"
#include "integration/parakeet_engine/file_server.hpp"
#include "integration/parakeet_engine/model_fixture.hpp"

namespace vl::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Puts a started program through whole model lifecycles by HTTP commands and compares status and
// body as one string. Each test first writes model folders below the program's own data directory,
// since listing, loading and downloading all work from what lies there. An event stream is opened
// before the command whose events it must catch, and waiting for the closing event also orders the
// checks that follow. A request that gets no reply turns into "no answer: ..." text, so a dead
// program fails the comparison with its reason shown.
std::string answer(const httplib::Result& r) {
  return r ? std::to_string(r->status) + " " + r->body : "no answer: " + httplib::to_string(r.error());
}

// One frame is 1280 samples, 0.08 s at 16 kHz, so audio(4) posts 5120 samples. The scripted models
// depend on the number of frames and not on the sound, which is why a constant level will do.
json audio(int frames) { return json{{"audioData", std::vector<float>(static_cast<std::size_t>(frames) * 1280, 0.25f)}}; }

TEST(ParakeetOverBridge, lists_loads_and_transcribes_generated_models) {
  onnx_runtime();
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  EXPECT_EQ(answer(app.call("parakeet_init")), "200 null");
  auto dir = app.call("parakeet_get_models_directory");
  ASSERT_TRUE(dir && dir->status == 200) << answer(dir);
  const fs::path models = json::parse(dir->body).get<std::string>();
  EXPECT_EQ(models, app.dir() / "appdata" / "models" / "parakeet");

  // A token's id is its position, so "<blk>" is 4. The step rows below chain as frame, previous
  // token, token, frames to advance: "meet" at frame 0 after the blank with advance 0, "the" still
  // at frame 0 with advance 2, "team" at frame 2.
  const std::vector<std::string> tdt_vocab = {"<unk>", ws("meet"), ws("the"), ws("team"), "<blk>"};
  make_model(models / "daduz-irarav-pro-int8",
             {{"kind", "tdt"}, {"layout", "daduz"}, {"pad", true}, {"vocab", tdt_vocab},
              {"steps", {{0, 4, 1, 0}, {0, 1, 2, 2}, {2, 2, 3, 1}}}});
  // Canary: this vocabulary knows German and not English, so the prompt decides.
  make_model(models / "canary-1b-v2-int8",
             {{"kind", "canary"}, {"pad", true}, {"script", {11, 12}},
              {"vocab", {"<|endoftext|>", "\u2581", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>",
                         "<|de|>", "<|fr|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>", ws("guten"),
                         ws("Tag")}}});

  auto listed = app.call("parakeet_get_available_models");
  ASSERT_TRUE(listed && listed->status == 200) << answer(listed);
  const auto list = json::parse(listed->body);
  // The list holds the whole catalogue, with or without files on disk; the two generated folders
  // are entries 0 and 3.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["name"], "daduz-irarav-pro-int8");
  EXPECT_EQ(list[0]["status"], "Available");
  EXPECT_EQ(list[1]["status"], "Missing");
  EXPECT_EQ(list[3]["status"], "Available");
  EXPECT_EQ(answer(app.call("parakeet_has_available_models")), "200 true");

  // Opened before the load, or the started event could pass unheard.
  EventStream events(app);
  EXPECT_EQ(answer(app.call("parakeet_load_model", R"({"modelName":"daduz-irarav-pro-int8"})")), "200 null");
  auto seen = events.until("parakeet-model-loading-completed", "parakeet-");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "parakeet-model-loading-started");
  EXPECT_EQ(seen[1].second, json({{"modelName", "daduz-irarav-pro-int8"}}));
  EXPECT_EQ(answer(app.call("parakeet_transcribe_audio", audio(4).dump())), "200 \"meet the team\"");
  EXPECT_EQ(answer(app.call("parakeet_validate_model_ready")), "200 \"daduz-irarav-pro-int8\"");

  // Its padded encoder file alone is 770 MB, which takes the runtime a while to read.
  auto slow = app.client();
  // The reply comes when the load has finished, so the read timeout must outlast the reading of
  // the encoder.
  slow.set_read_timeout(180, 0);
  EXPECT_EQ(answer(slow.Post("/invoke/parakeet_load_model", app.headers(), R"({"modelName":"canary-1b-v2-int8"})",
                             "application/json")),
            "200 null");
  // Loading a second model replaces the first with no unload in between.
  EXPECT_EQ(answer(app.call("parakeet_get_current_model")), "200 \"canary-1b-v2-int8\"");
  // The interface language is English, which this vocabulary lacks; then German.
  auto english = app.call("parakeet_transcribe_audio", audio(10).dump());
  // A language token missing from the vocabulary is an error and not a silent change of language.
  // The model stays loaded, as the German call after it shows.
  EXPECT_EQ(answer(english), "422 \"Parakeet transcription failed: Parakeet transcription failed: I/O error\"");
  EXPECT_EQ(answer(app.call("set_ui_locale", R"({"locale":"de-DE"})")), "200 null");
  // Script ids 11 and 12 are "guten" and "Tag" by position in the vocabulary above.
  EXPECT_EQ(answer(app.call("parakeet_transcribe_audio", audio(10).dump())), "200 \"guten Tag\"");

  auto failed = app.call("parakeet_load_model", R"({"modelName":"parakeet-tdt-0.6b-v2-int8"})");
  EXPECT_EQ(answer(failed), "422 \"Failed to load Parakeet model: Parakeet model parakeet-tdt-0.6b-v2-int8 is not downloaded\"");
  seen = events.until("parakeet-model-loading-failed", "parakeet-");
  // The first wait consumed its two events. These four are started and completed of the Canary
  // load, then started and failed of this one.
  ASSERT_EQ(seen.size(), 4u);
  // The body is a JSON string, so it is parsed before it is compared with the event's plain text.
  EXPECT_EQ(seen[3].second["error"], json::parse(failed->body));
}

TEST(ParakeetOverBridge, download_resumes_from_fallback_server_with_progress_events) {
  FileServer server;
  std::string vocab(60000, 'v');
  server.put("/mirror/models/parakeet-tdt-0.6b-v3-onnx/vocab.txt", {vocab, FileServer::Mode::missing});
  server.put("/hub/parakeet-tdt-0.6b-v3-onnx/resolve/main/vocab.txt", {vocab, FileServer::Mode::ranges});
  RunningApp::Options options;
  // The addresses go in through the environment because the program is a separate process; both
  // must lead to the loopback server.
  options.env = {{"VANTIRO_PARAKEET_MIRROR_URL", server.base() + "/mirror"},
                 {"VANTIRO_PARAKEET_HUB_URL", server.base() + "/hub"}};
  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  EXPECT_EQ(answer(app.call("parakeet_init")), "200 null");
  const fs::path folder = app.dir() / "appdata" / "models" / "parakeet" / "parakeet-tdt-0.6b-v3-int8";
  fs::create_directories(folder);
  // Resizing an empty file gives it the needed length without writing the data. With these three
  // at accepted sizes, vocab.txt is the one file left to fetch.
  for (auto [name, size] : std::vector<std::pair<std::string, std::uintmax_t>>{
           {"encoder-model.int8.onnx", 652'000'000}, {"decoder_joint-model.int8.onnx", 18'200'000}, {"nemo128.onnx", 140'000}}) {
    std::ofstream(folder / name).close();
    fs::resize_file(folder / name, size);
  }
  // The first 20,000 of 60,000 bytes, which fixes the resume offset expected below.
  std::ofstream(folder / "vocab.txt") << vocab.substr(0, 20000);

  EventStream events(app);
  EXPECT_EQ(answer(app.call("parakeet_download_model", R"({"modelName":"parakeet-tdt-0.6b-v3-int8"})")), "200 null");
  auto seen = events.until("parakeet-model-download-complete", "parakeet-");
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back().second, json({{"modelName", "parakeet-tdt-0.6b-v3-int8"}}));
  // The completion event is last, so the final progress report stands just before it.
  const auto& last_progress = seen[seen.size() - 2];
  EXPECT_EQ(last_progress.first, "parakeet-model-download-progress");
  EXPECT_EQ(last_progress.second["status"], "completed");
  EXPECT_EQ(last_progress.second["progress"], 100);
  std::vector<std::string> keys;
  for (const auto& [key, value] : last_progress.second.items()) keys.push_back(key);
  // The JSON object iterates in key order, hence the alphabetical list. Comparing it whole catches
  // an added field as well as a lost one.
  EXPECT_EQ(keys, (std::vector<std::string>{"downloaded_bytes", "downloaded_mb", "modelName", "progress", "speed_mbps",
                                            "status", "total_bytes", "total_mb"}));
  // The mirror answered 404 and left the partial file alone, so the hub is still asked from byte
  // 20,000.
  EXPECT_EQ(server.requests().back(), "/hub/parakeet-tdt-0.6b-v3-onnx/resolve/main/vocab.txt bytes=20000-");
  EXPECT_EQ(fs::file_size(folder / "vocab.txt"), 60000u);

  auto listed = json::parse(app.call("parakeet_get_available_models")->body);
  EXPECT_EQ(listed[1]["status"], "Available");
  EXPECT_EQ(answer(app.call("parakeet_delete_corrupted_model", R"({"modelName":"parakeet-tdt-0.6b-v3-int8"})")),
            "200 \"Successfully deleted Parakeet model 'parakeet-tdt-0.6b-v3-int8'\"");
  // Deleting takes the folder itself, not just the files in it.
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace vl::test
