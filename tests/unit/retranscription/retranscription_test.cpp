// Retranscription of a stored meeting against a real database, with stand-ins for the decoder,
// the speech detection and the engines: the transcript is replaced in one transaction, and every
// failure (a segment, an insert, a cancel) keeps the old one.
#include "retranscription/retranscription.hpp"
#include "retranscription/retranscription_runner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "database/repositories/transcript.hpp"
#include "database/state.hpp"
#include "shell/app.hpp"
#include "support/fs_util.hpp"
#include "unit/database/db_test_support.hpp"

namespace vl::retranscription {
namespace {

class FakeRecogniser : public speech::Recogniser {
 public:
  std::function<Result<std::string>(std::size_t call)> answer;
  std::atomic<std::size_t> calls{0};
  std::vector<std::optional<std::string>> languages;
  std::vector<std::pair<float, std::size_t>> pieces;  // first sample and length of each call
  Result<speech::Recognition> recognise(std::vector<float> samples, const speech::RecognitionParams& params) override {
    languages.push_back(params.language);
    pieces.emplace_back(samples.empty() ? -1.0f : samples.front(), samples.size());
    auto text = answer(calls++);
    if (!text) return text.error();
    speech::Recognition out;
    out.text = *text;
    out.confidence = 0.5f;
    return out;
  }
  bool is_model_loaded() const override { return true; }
  std::optional<std::string> get_current_model() const override { return std::nullopt; }
  std::string display_name() const override { return "fake"; }
};

class FakeEngine : public speech::LocalEngine {
 public:
  std::shared_ptr<FakeRecogniser> fake = std::make_shared<FakeRecogniser>();
  std::optional<std::string> loaded;
  std::vector<std::string> loads;
  Status init() override { return ok(); }
  bool is_model_loaded() const override { return loaded.has_value(); }
  std::optional<std::string> get_current_model() const override { return loaded; }
  bool unload_model() override {
    loaded.reset();
    return true;
  }
  Result<std::vector<speech::ModelOption>> discover_models() override { return std::vector<speech::ModelOption>{}; }
  Status load_model(const std::string& name) override {
    loads.push_back(name);
    loaded = name;
    return ok();
  }
  std::shared_ptr<speech::Recogniser> recogniser() override { return fake; }
};

// Speech from `start_ms` on, as a range over the decoded audio.
audio::SpeechRange piece(double start_ms, std::size_t samples) {
  return audio::SpeechRange{static_cast<std::size_t>(start_ms * 16), samples, start_ms, start_ms + samples / 16.0, 0.9f};
}

// Each sample tells where it lies, so that a piece shows which part of the audio it was.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(i) / 1'000'000.0f;
  return x;
}

struct Retranscription : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<database::AppState> state;
  std::shared_ptr<FakeEngine> whisper = std::make_shared<FakeEngine>();
  std::shared_ptr<FakeEngine> parakeet = std::make_shared<FakeEngine>();
  std::vector<audio::SpeechRange> speech = {piece(0, 16000), piece(2000, 1599), piece(4000, 32000)};
  std::vector<float> decoded = ramp(96000);
  std::vector<std::tuple<std::string, unsigned, std::string>> reports;
  std::string meeting_id;
  std::filesystem::path folder;

  void SetUp() override {
    auto manager = database::DatabaseManager::create(dir / "db.sqlite", dir / "legacy.db");
    ASSERT_TRUE(manager) << manager.error_text();
    state = std::make_shared<database::AppState>(database::AppState{*manager});
    folder = dir / "meeting";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "audio.mp4") << "recording";
    std::vector<database::TranscriptSegment> old(2);
    old[0].text = "old one";
    old[0].timestamp = "t";
    old[0].audio_start_time = 0;
    old[0].speaker = "You";
    old[1].text = "old two";
    old[1].timestamp = "t";
    old[1].audio_start_time = 1;
    auto id = database::create_meeting_with_transcripts(pool(), "Weekly", old, folder.string());
    ASSERT_TRUE(id) << id.error_text();
    meeting_id = *id;
    whisper->fake->answer = [](std::size_t call) -> Result<std::string> { return " text " + std::to_string(call) + " "; };
  }

  const database::Pool& pool() { return state->db_manager.pool(); }

  RetranscriptionEnv env() {
    RetranscriptionEnv e;
    e.decode = [this](const std::filesystem::path&, const std::function<bool()>&) -> Result<audio::Mono16kFile> {
      return audio::Mono16kFile{decoded, 3.0, 44100, 2};
    };
    e.detect_speech = [this](std::span<const float>, const audio::VadProgress&) -> Result<std::vector<audio::SpeechRange>> {
      return speech;
    };
    e.whisper = whisper;
    e.parakeet = parakeet;
    e.parakeet_available_model = [](const std::string& name) { return name + "-available"; };
    return e;
  }

  Result<RetranscriptionResult> run(RetranscriptionRequest request, std::function<bool()> cancelled = {}) {
    return retranscribe_meeting(env(), state.get(), request,
                                [this](const std::string& s, unsigned p, const std::string& m) { reports.emplace_back(s, p, m); },
                                cancelled, {});
  }
  RetranscriptionRequest request(std::optional<std::string> provider = std::nullopt,
                                 std::optional<std::string> model = std::string("base")) {
    return RetranscriptionRequest{meeting_id, folder, std::nullopt, std::move(model), std::move(provider)};
  }
  std::string texts() {
    return test::scalar(pool(), "SELECT group_concat(transcript, '|') AS value FROM (SELECT transcript FROM transcripts WHERE meeting_id = '" +
                                    meeting_id + "' ORDER BY audio_start_time IS NULL, audio_start_time, rowid)");
  }
};

TEST_F(Retranscription, replaces_the_transcript_and_rewrites_the_folders_files) {
  auto result = run(request());
  ASSERT_TRUE(result) << result.error_text();
  EXPECT_EQ(result->segments_count, 2u);
  EXPECT_EQ(result->duration_seconds, 3.0);
  EXPECT_EQ(result->language, std::nullopt);
  EXPECT_EQ(texts(), "text 0|text 1");
  EXPECT_EQ(test::scalar(pool(), "SELECT CAST(count(*) AS TEXT) AS value FROM transcripts WHERE speaker IS NOT NULL"), "0");
  EXPECT_EQ(whisper->loads, std::vector<std::string>{"base"});
  EXPECT_EQ(whisper->fake->calls, 2u);  // the 1599-sample piece is not sent
  // Each call gets exactly its speech out of the decoded audio.
  EXPECT_EQ(whisper->fake->pieces, (std::vector<std::pair<float, std::size_t>>{{0.0f, 16000}, {0.064f, 32000}}));

  std::vector<unsigned> segment_reports;
  for (const auto& [stage, percent, message] : reports)
    if (stage == "transcribing" && message.starts_with("Transcribing segment")) segment_reports.push_back(percent);
  EXPECT_EQ(segment_reports, (std::vector<unsigned>{25, 43, 61}));
  EXPECT_EQ(std::get<2>(reports.back()), "Retranscription complete");

  auto written = nlohmann::json::parse(*fs::read_file(folder / "transcripts.json"));
  EXPECT_EQ(written["total_segments"], 2);
  auto metadata = nlohmann::json::parse(*fs::read_file(folder / "metadata.json"));
  EXPECT_EQ(metadata["source"], "retranscription");
  EXPECT_EQ(metadata["audio_file"], "audio.mp4");
  EXPECT_EQ(metadata["created_at"], metadata["retranscribed_at"]);

  // A loaded model is not loaded again.
  ASSERT_TRUE(run(request()));
  EXPECT_EQ(whisper->loads.size(), 1u);
}

TEST_F(Retranscription, a_failure_keeps_the_old_transcript) {
  whisper->fake->answer = [](std::size_t call) -> Result<std::string> {
    if (call == 1) return fail("boom");
    return std::string("new");
  };
  auto failed = run(request());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error_text(), "Whisper transcription failed on segment 2: boom");
  EXPECT_EQ(texts(), "old one|old two");
  EXPECT_FALSE(std::filesystem::exists(folder / "transcripts.json"));

  // An insert that fails after the delete rolls the delete back.
  whisper->fake->answer = [](std::size_t) -> Result<std::string> { return std::string("new"); };
  test::exec(pool(), "CREATE TRIGGER refuse BEFORE INSERT ON transcripts WHEN NEW.transcript = 'new' "
                     "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto refused = run(request());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error_text().starts_with("Failed to insert transcript: ")) << refused.error_text();
  EXPECT_NE(refused.error_text().find("disk full"), std::string::npos) << refused.error_text();
  EXPECT_EQ(texts(), "old one|old two");
}

// Speech longer than an engine call is cut at its quiet place, and the pieces are that audio.
TEST_F(Retranscription, long_speech_is_cut_at_a_quiet_place_into_pieces_of_the_audio) {
  decoded = ramp(500000);
  for (auto& v : decoded) v += 0.1f;
  std::fill(decoded.begin() + 390000, decoded.begin() + 392000, 0.0f);
  speech = {piece(0, 480000)};
  auto result = run(request());
  ASSERT_TRUE(result) << result.error_text();
  const auto& pieces = whisper->fake->pieces;
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].first, decoded[0]);
  EXPECT_GT(pieces[0].second, 390000u);
  EXPECT_LT(pieces[0].second, 392000u);
  EXPECT_EQ(pieces[1].first, decoded[pieces[0].second]);
  EXPECT_EQ(pieces[0].second + pieces[1].second, 480000u);
}

TEST_F(Retranscription, a_cancel_at_a_checkpoint_writes_nothing) {
  std::atomic<bool> cancel{false};
  whisper->fake->answer = [&cancel](std::size_t) -> Result<std::string> {
    cancel = true;  // asked while the first segment is transcribed; it still finishes
    return std::string("new");
  };
  auto result = run(request(), [&cancel] { return cancel.load(); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error_text(), "Retranscription cancelled");
  EXPECT_EQ(whisper->fake->calls, 1u);
  EXPECT_EQ(texts(), "old one|old two");
}

TEST_F(Retranscription, chooses_the_engine_and_model) {
  speech = {};
  auto silent = run(request());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error_text(), "No speech detected in audio file");

  speech = {piece(0, 16000)};
  ASSERT_TRUE(run(request(std::nullopt, std::nullopt)));
  EXPECT_EQ(whisper->loads.back(), "large-v3-turbo");  // nothing stored

  test::exec(pool(), "INSERT INTO transcript_settings (id, provider, model) VALUES ('1', 'parakeet', 'pk-model')");
  auto needs_whisper = run(request(std::nullopt, std::nullopt));
  ASSERT_FALSE(needs_whisper);
  EXPECT_EQ(needs_whisper.error_text(),
            "Retranscription requires Whisper. Current provider 'parakeet' does not support retranscription with language "
            "selection.");

  parakeet->fake->answer = [](std::size_t) -> Result<std::string> { return std::string("p"); };
  ASSERT_TRUE(run(request("parakeet", std::nullopt)));
  EXPECT_EQ(parakeet->loads.back(), "pk-model-available");
  ASSERT_TRUE(run(request("parakeet", std::string("given"))));
  EXPECT_EQ(parakeet->loads.back(), "given");

  auto no_endpoint = run(request("customEndpoint"));
  ASSERT_FALSE(no_endpoint);
  EXPECT_EQ(no_endpoint.error_text(), "No custom transcription endpoint configured. Add one in Settings → Transcription.");
}

TEST(RetranscriptionMetadata, keeps_what_it_does_not_own) {
  test::TempDir dir;
  // The keys every metadata.json of the program holds, before `rest`.
  auto own = [](const std::string& rest) {
    return R"({"version": "1.0", "created_at": "2026-01-05T09:00:00+00:00", "transcript_file": "transcripts.json", )" + rest;
  };
  std::ofstream(dir / "metadata.json") << own(R"("duration_seconds": 12.5, "audio_file": "audio.wav", "status": "x"})");
  ASSERT_TRUE(update_metadata_after_retranscription(dir.path(), "m", 99, "audio.mp4"));
  auto kept = nlohmann::json::parse(*fs::read_file(dir / "metadata.json"));
  EXPECT_EQ(kept["duration_seconds"], 12.5);
  EXPECT_EQ(kept["audio_file"], "audio.wav");
  EXPECT_EQ(kept["status"], "completed");
  // The stretches the live transcript lost are transcribed now; the audio's stay.
  std::ofstream(dir / "metadata.json", std::ios::trunc)
      << own(R"("audio_file": "audio.mp4", "status": "completed", "missing": [{"what": "transcript", "start_seconds": 5, "length_seconds": 2},)")
      << R"( {"what": "audio", "start_seconds": 9, "length_seconds": 3, "reason": "disk_full"}]})";
  ASSERT_TRUE(update_metadata_after_retranscription(dir.path(), "m", 99, "audio.mp4"));
  EXPECT_EQ(nlohmann::json::parse(*fs::read_file(dir / "metadata.json"))["missing"],
            nlohmann::json::parse(R"([{"what": "audio", "start_seconds": 9, "length_seconds": 3, "reason": "disk_full"}])"));
  std::ofstream(dir / "metadata.json", std::ios::trunc)
      << own(R"("audio_file": "audio.mp4", "status": "completed", "missing": [{"what": "transcript", "start_seconds": 5, "length_seconds": 2}]})");
  ASSERT_TRUE(update_metadata_after_retranscription(dir.path(), "m", 99, "audio.mp4"));
  EXPECT_FALSE(nlohmann::json::parse(*fs::read_file(dir / "metadata.json")).contains("missing"));
  // A file the program did not write stays byte for byte: another program's, or no object.
  for (const std::string foreign : {R"({"duration_seconds": 12.5, "audio_file": "audio.wav", "status": "x"})", "[1, 2]"}) {
    std::ofstream(dir / "metadata.json", std::ios::trunc) << foreign;
    ASSERT_TRUE(update_metadata_after_retranscription(dir.path(), "m", 99, "audio.mp4"));
    EXPECT_EQ(*fs::read_file(dir / "metadata.json"), foreign);
  }
}

// The runner takes the folder from the stored meeting, runs one job at a time and ends each with
// one event.
TEST_F(Retranscription, runner_uses_the_stored_folder_and_reports_once) {
  shell::App app;
  app.manage(state);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  for (const char* name : {"retranscription-complete", "retranscription-error"})
    app.listen(name, [&, name](const nlohmann::json& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(name, payload);
      changed.notify_all();
    });
  std::atomic<bool> release{false};
  whisper->fake->answer = [&release](std::size_t) -> Result<std::string> {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::string("again");
  };
  std::vector<bool> unloads;
  RetranscriptionRunner runner(RunnerHooks{env(), [&unloads](bool parakeet) { unloads.push_back(parakeet); }});

  EXPECT_EQ(runner.cancel().error_text(), "No retranscription in progress");
  EXPECT_EQ(runner.start(app, StartArgs{"meeting-missing"}).error_text(), "Meeting not found");
  ASSERT_TRUE(runner.start(app, StartArgs{meeting_id, std::nullopt, std::string("base"), std::string("Parakeet")}));
  while (!runner.in_progress()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(runner.start(app, StartArgs{meeting_id}).error_text(), "Retranscription already in progress");
  release = true;
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return !events.empty(); }));
  }
  while (runner.in_progress()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "retranscription-complete");
  EXPECT_EQ(events[0].second["meeting_id"], meeting_id);
  EXPECT_EQ(events[0].second["segments_count"], 2);
  EXPECT_TRUE(events[0].second["language"].is_null());
  EXPECT_EQ(unloads, std::vector<bool>{false});  // "Parakeet" is not "parakeet"
  EXPECT_EQ(texts(), "again|again");
}

// The exit aborts an engine call under way; the job still ends with its event and the old
// transcript stays.
TEST_F(Retranscription, shutdown_aborts_a_running_job) {
  shell::App app;
  app.manage(state);
  std::atomic<bool> errored{false};
  app.listen("retranscription-error", [&errored](const nlohmann::json&) { errored = true; });
  struct Waiting : speech::Recogniser {
    std::atomic<bool> entered{false};
    Result<speech::Recognition> recognise(std::vector<float>, const speech::RecognitionParams& params) override {
      entered = true;
      while (!params.should_abort()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return fail(speech::kRecognitionAborted);
    }
    bool is_model_loaded() const override { return true; }
    std::optional<std::string> get_current_model() const override { return std::nullopt; }
    std::string display_name() const override { return "waiting"; }
  };
  auto waiting = std::make_shared<Waiting>();
  struct WaitingEngine : FakeEngine {
    std::shared_ptr<speech::Recogniser> held;
    std::shared_ptr<speech::Recogniser> recogniser() override { return held; }
  };
  auto held_engine = std::make_shared<WaitingEngine>();
  held_engine->held = waiting;
  RunnerHooks hooks{env(), {}};
  hooks.env.whisper = held_engine;
  RetranscriptionRunner runner(std::move(hooks));
  ASSERT_TRUE(runner.start(app, StartArgs{meeting_id, std::nullopt, std::string("base")}));
  for (int i = 0; i < 500 && !waiting->entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(waiting->entered);
  runner.shutdown();
  EXPECT_TRUE(errored);
  EXPECT_FALSE(runner.in_progress());
  EXPECT_EQ(texts(), "old one|old two");
  EXPECT_FALSE(runner.start(app, StartArgs{meeting_id}));
}

}  // namespace
}  // namespace vl::retranscription
