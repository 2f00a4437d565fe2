// Retranscription of a stored meeting against a real database, with stand-ins for the decoder,
// the speech detection and the engines: the transcript is replaced in one transaction, and every
// failure (a segment, an insert, a cancel) keeps the old one.
#include "retranscription/retranscription.hpp"
#include "retranscription/retranscription_runner.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>

#include "database/repositories/endpoint_config.hpp"
#include "database/repositories/made_folder.hpp"
#include "database/repositories/transcript.hpp"
#include "database/state.hpp"
#include "fakes/provider_wire.hpp"
#include "fakes/transcription_fake.hpp"
#include "shell/app.hpp"
#include "support/fs_util.hpp"
#include "support/onnx.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"
#include "support/text.hpp"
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
    new_meeting("meeting");
    whisper->fake->answer = [](std::size_t call) -> Result<std::string> { return " text " + std::to_string(call) + " "; };
  }

  // A meeting of two stored lines, at 0 s and 1 s, whose folder holds a recording.
  void new_meeting(const std::string& name) {
    folder = dir / name;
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
    ASSERT_TRUE(database::note_made_folder(pool(), folder.string(), database::kMadeByRecorder));
  }

  const database::Pool& pool() { return state->db_manager.pool(); }

  RetranscriptionEnv env() {
    RetranscriptionEnv e;
    e.decode = [this](fs::Fd, const std::filesystem::path&, const std::function<bool()>&) -> Result<audio::Mono16kFile> {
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
    return RetranscriptionRequest{meeting_id, folder, std::nullopt, std::move(model), std::move(provider), /*own_folder=*/true};
  }
  std::string texts() {
    return test::scalar(pool(), "SELECT group_concat(transcript, '|') AS value FROM (SELECT transcript FROM transcripts WHERE meeting_id = '" +
                                    meeting_id + "' ORDER BY audio_start_time IS NULL, audio_start_time, rowid)");
  }
};

// A folder a page named when it saved the transcript: its audio is never read nor sent, its files
// stay as they are, and the stored lines too; the runner answers so at once.
TEST_F(Retranscription, of_a_folder_the_program_did_not_make_reads_and_writes_nothing) {
  new_meeting("named");
  ASSERT_TRUE(database::forget_made_folder(pool(), folder.string()));
  std::filesystem::remove(folder / "metadata.json");
  ASSERT_TRUE(fs::write_file_atomic(folder / "transcripts.json", "mine"));
  std::atomic<int> decoded_calls{0};
  auto counting = env();
  counting.decode = [&](fs::Fd, const std::filesystem::path&, const std::function<bool()>&) -> Result<audio::Mono16kFile> {
    ++decoded_calls;
    return fail("read");
  };
  auto other = request();
  other.own_folder = false;
  auto refused = retranscribe_meeting(counting, state.get(), other, {}, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(), kNotOwnFolder);

  shell::App app;
  app.manage(state);
  RetranscriptionRunner runner(RunnerHooks{counting, {}});
  EXPECT_EQ(runner.start(app, StartArgs{meeting_id}).error_text(), kNotOwnFolder);
  EXPECT_FALSE(runner.in_progress());
  EXPECT_EQ(decoded_calls.load(), 0);
  EXPECT_EQ(whisper->fake->calls.load(), 0u);
  EXPECT_EQ(texts(), "old one|old two");
  EXPECT_EQ(*fs::read_file(folder / "transcripts.json"), "mine");
  EXPECT_FALSE(std::filesystem::exists(folder / "metadata.json"));
}

// Audio at the folder's name that is not the folder's own file: a link or a second name of a file
// elsewhere, or a FIFO. Nothing is decoded or sent, the old lines stay, and once the folder holds
// its own file again the same meeting is transcribed again.
TEST_F(Retranscription, audio_that_is_a_link_a_second_name_or_a_fifo_is_refused_at_once) {
  const auto outside = dir / "outside.mp4";
  std::ofstream(outside) << "someone's";
  const auto audio = folder / "audio.mp4";
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"a link", [&] { std::filesystem::create_symlink(outside, audio); }},
      {"a second name", [&] { std::filesystem::create_hard_link(outside, audio); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(audio.c_str(), 0600), 0); }},
  };
  std::atomic<int> decoded_calls{0};
  auto counting = env();
  const auto decode = counting.decode;
  counting.decode = [&](fs::Fd file, const std::filesystem::path& name, const std::function<bool()>& stop) {
    ++decoded_calls;
    return decode(std::move(file), name, stop);
  };
  for (const auto& [what, plant] : cases) {
    std::filesystem::remove(audio);
    plant();
    auto refused = retranscribe_meeting(counting, state.get(), request(), {}, {}, {});
    ASSERT_FALSE(refused) << what;
    EXPECT_NE(refused.error_text().find("cannot be used"), std::string::npos) << what << ": " << refused.error_text();
    EXPECT_EQ(decoded_calls.load(), 0) << what;
    EXPECT_EQ(whisper->fake->calls.load(), 0u) << what;
    EXPECT_EQ(texts(), "old one|old two") << what;
  }
  EXPECT_EQ(*fs::read_file(outside), "someone's");
  std::filesystem::remove(audio);
  std::ofstream(audio) << "recording";
  auto again = retranscribe_meeting(counting, state.get(), request(), {}, {}, {});
  ASSERT_TRUE(again) << again.error_text();
  EXPECT_EQ(decoded_calls.load(), 1);
}

// The audio's name swapped for a link to an outside file once it was checked: the decoder reads
// the file that was checked, never the one the link reaches.
TEST_F(Retranscription, the_decoder_reads_the_checked_file_whatever_its_name_becomes) {
  const auto outside = dir / "outside.mp4";
  std::ofstream(outside) << "someone's";
  const auto audio = folder / "audio.mp4";
  std::filesystem::remove(audio);
  std::ofstream(audio) << "recording";
  auto swapping = env();
  const auto decode = swapping.decode;
  std::string read;
  swapping.decode = [&](fs::Fd file, const std::filesystem::path& name, const std::function<bool()>& stop) {
    std::filesystem::create_symlink(outside, folder / "swap");
    std::filesystem::rename(folder / "swap", audio);
    auto bytes = fs::read_all(file.get());
    if (bytes) read = *bytes;
    return decode(std::move(file), name, stop);
  };
  auto result = retranscribe_meeting(swapping, state.get(), request(), {}, {}, {});
  ASSERT_TRUE(result) << result.error_text();
  EXPECT_EQ(read, "recording");
  EXPECT_TRUE(std::filesystem::is_symlink(audio));
}

// Second names of an outside file planted at the temporaries of the folder's files: the run
// writes its own files, and the outside file keeps its bytes.
TEST_F(Retranscription, temporaries_planted_as_second_names_of_an_outside_file_are_not_written_through) {
  const auto outside = dir / "outside.json";
  std::ofstream(outside) << "someone's";
  for (const char* name : {".metadata.json.tmp", ".transcripts.json.tmp"})
    std::filesystem::create_hard_link(outside, folder / name);
  auto result = run(request());
  ASSERT_TRUE(result) << result.error_text();
  EXPECT_EQ(texts(), "text 0|text 1");
  EXPECT_EQ(*fs::read_file(outside), "someone's");
  EXPECT_EQ(std::filesystem::hard_link_count(outside), 1u);
  EXPECT_NE(fs::read_file(folder / "transcripts.json")->find("text 0"), std::string::npos);
}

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

// A piece the engine cannot transcribe does not end the run: what came back is kept, the stored
// lines within the failed piece stay, and a failed piece without any is named as missing. When
// nothing came back at all, the stored transcript stays as it is.
TEST_F(Retranscription, a_failed_piece_keeps_what_came_back_and_names_what_is_still_missing) {
  struct Case {
    std::size_t failing;  // the engine call that fails
    std::string lines;
    std::size_t kept;
    std::string failure;
    nlohmann::json missing;
  };
  const auto stretch = [](double start, double length) {
    return nlohmann::json{{"what", "transcript"}, {"start_seconds", start}, {"length_seconds", length}};
  };
  const auto stretch_of = [&](double start, double length) {
    auto out = stretch(start, length);
    out["reason"] = "engine_failed";
    return out;
  };
  for (const Case& c : {Case{1, "text 0", 0, "Whisper transcription failed on segment 2: boom", nlohmann::json::array({stretch_of(4, 2)})},
                        Case{0, "old one|text 1", 1, "Whisper transcription failed on segment 0: boom", nullptr}}) {
    SCOPED_TRACE(c.failing);
    new_meeting("failing-" + std::to_string(c.failing));
    std::ofstream(folder / "metadata.json")
        << R"({"version": "1.0", "created_at": "2026-01-05T09:00:00+00:00", "transcript_file": "transcripts.json", )"
        << R"("audio_file": "audio.mp4", "status": "completed", )"
        << R"("missing": [{"what": "transcript", "start_seconds": 4, "length_seconds": 9}]})";
    whisper->fake->calls = 0;
    whisper->fake->answer = [&c](std::size_t call) -> Result<std::string> {
      if (call == c.failing) return fail("boom");
      return " text " + std::to_string(call) + " ";
    };
    auto result = run(request());
    ASSERT_TRUE(result) << result.error_text();
    EXPECT_EQ(texts(), c.lines);
    EXPECT_EQ(result->segments_count, static_cast<std::size_t>(std::count(c.lines.begin(), c.lines.end(), '|') + 1));
    EXPECT_EQ(result->failed_segments, 1u);
    EXPECT_EQ(result->kept_segments, c.kept);
    EXPECT_EQ(result->failure, c.failure);
    const auto metadata = nlohmann::json::parse(*fs::read_file(folder / "metadata.json"));
    EXPECT_EQ(metadata.contains("missing") ? metadata["missing"] : nlohmann::json(nullptr), c.missing);
  }

  // An engine that fails every piece is given up after the third, not asked for all of them.
  for (const std::size_t pieces : {3u, 6u}) {
    SCOPED_TRACE(pieces);
    new_meeting("all-failing-" + std::to_string(pieces));
    speech.clear();
    for (std::size_t i = 0; i < pieces; ++i) speech.push_back(piece(static_cast<double>(i) * 1000.0, 8000));
    whisper->fake->answer = [](std::size_t) -> Result<std::string> { return fail("boom"); };
    whisper->fake->calls = 0;
    auto failed = run(request());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error_text(), "Whisper transcription failed on segment 0: boom");
    EXPECT_EQ(whisper->fake->calls, kFailuresBeforeGivingUp);
    EXPECT_EQ(texts(), "old one|old two");
    EXPECT_FALSE(std::filesystem::exists(folder / "transcripts.json"));
  }
}

// The file's speech detection may start a piece a little after the live one started its line: a
// stored line that began before a failed piece but runs into it is kept all the same, once.
TEST_F(Retranscription, every_stored_line_that_shares_time_with_a_failed_piece_is_kept) {
  struct Case {
    std::string name;
    std::vector<std::size_t> failing;  // engine calls that fail
    std::string lines;
    std::size_t kept;
  };
  // Six stored lines of 7 s every 9 s from 1.268 s; the pieces begin 32 ms after each.
  const std::vector<double> starts = {1.268, 9.94, 19.572, 27.988, 36.052, 44.5};
  for (const Case& c : {Case{"one refused", {1}, "text 0|live 1|text 2|text 3|text 4|text 5", 1},
                        Case{"killed in the third", {2, 3, 4, 5}, "text 0|text 1|live 2|live 3|live 4|live 5", 4}}) {
    SCOPED_TRACE(c.name);
    folder = dir / c.name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "audio.mp4") << "recording";
    std::vector<database::TranscriptSegment> live(starts.size());
    speech.clear();
    for (std::size_t i = 0; i < starts.size(); ++i) {
      live[i].text = "live " + std::to_string(i);
      live[i].timestamp = "t";
      live[i].audio_start_time = starts[i];
      live[i].audio_end_time = starts[i] + 7;
      live[i].duration = 7;
      speech.push_back(piece(starts[i] * 1000 + 32, 7 * 16000));
    }
    auto id = database::create_meeting_with_transcripts(pool(), c.name, live, folder.string());
    ASSERT_TRUE(id) << id.error_text();
    meeting_id = *id;
    decoded = ramp(52 * 16000);
    whisper->fake->calls = 0;
    whisper->fake->answer = [&c](std::size_t call) -> Result<std::string> {
      if (std::find(c.failing.begin(), c.failing.end(), call) != c.failing.end()) return fail("refused");
      return "text " + std::to_string(call);
    };
    auto result = run(request());
    ASSERT_TRUE(result) << result.error_text();
    EXPECT_EQ(texts(), c.lines);
    EXPECT_EQ(result->failed_segments, c.failing.size());
    EXPECT_EQ(result->kept_segments, c.kept);
    EXPECT_FALSE(nlohmann::json::parse(*fs::read_file(folder / "metadata.json")).contains("missing"));
  }
}

TEST_F(Retranscription, a_failed_insert_keeps_the_old_transcript) {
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


// Six lines from two speakers, 600 to 900 ms apart, about 22 s in all, as 16 kHz mono floats made
// by ffmpeg from the two speech samples.
std::vector<float> two_speaker_conversation(const std::filesystem::path& dir) {
  const auto raw = dir / "conversation.f32";
  const std::string mono = "aresample=16000,aformat=sample_fmts=flt:channel_layouts=mono,asplit=3";
  const auto line = [](const std::string& in, double from, double to, double pause, const std::string& out) {
    return fmt::format("[{}]atrim={}:{},asetpts=PTS-STARTPTS,apad=pad_dur={}[{}];", in, from, to, pause, out);
  };
  const std::string graph = "[0]" + mono + "[j0][j1][j2];[1]" + mono + "[w0][w1][w2];" + line("j0", 0, 3.2, 0.7, "a") +
                            line("w0", 4.3, 7.3, 0.8, "b") + line("j1", 3.2, 6.2, 0.6, "c") + line("w1", 9.1, 12.9, 0.9, "d") +
                            line("j2", 6.5, 10.5, 0.75, "e") + line("w2", 2, 3.6, 0, "f") +
                            "[a][b][c][d][e][f]concat=n=6:v=0:a=1[out]";
  process::Command make{.program = "ffmpeg",
                        .args = {"-nostdin", "-v", "error", "-y", "-i", test::sample("jfk.wav").string(), "-i",
                                 test::sample("en-Wikipedia-Ignore_All_Rules.wav").string(), "-filter_complex", graph,
                                 "-map", "[out]", "-f", "f32le", raw.string()}};
  auto made = process::run(make);
  EXPECT_TRUE(made && made->success()) << (made ? made->err : made.error_text());
  auto bytes = fs::read_file(raw);
  std::vector<float> samples(bytes ? bytes->size() / sizeof(float) : 0);
  if (bytes) std::memcpy(samples.data(), bytes->data(), samples.size() * sizeof(float));
  return samples;
}

// The custom endpoint against a loopback service: the real decoder's output of a recording, the
// real speech detection, the real provider.
struct CloudRetranscription : Retranscription {
  std::shared_ptr<OnnxRuntime> onnx = test::onnx_runtime();
  bool real_speech_detection = false;

  // Stores the service as the custom endpoint.
  void use(const test::TranscriptionFake& service) {
    database::CustomTranscriptConfig config;
    config.endpoint = service.openai_endpoint();
    config.model = "whisper-1";
    ASSERT_TRUE(database::save_custom_transcript_config(pool(), config));
  }
  Result<RetranscriptionResult> run_cloud() {
    auto e = env();
    if (real_speech_detection)
      e.detect_speech = [this](std::span<const float> samples, const audio::VadProgress& progress) {
        return audio::detect_speech_ranges_in_file(onnx, samples, kRedemptionMs, progress);
      };
    return retranscribe_meeting(e, state.get(), request("customEndpoint"), {}, {}, {});
  }
  static std::vector<std::string> formats(const test::TranscriptionFake& service) {
    std::vector<std::string> out;
    for (const auto& r : service.requests())
      if (const auto* part = r.part("response_format")) out.push_back(part->data);
    return out;
  }
  std::vector<database::TranscriptRow> rows() {
    auto all = database::get_transcripts_by_meeting(pool(), meeting_id);
    EXPECT_TRUE(all) << all.error_text();
    return all ? *all : std::vector<database::TranscriptRow>{};
  }
};

// A speech service that hears where each thing said ends: its segments are the stretches of the
// sent audio between pauses of digital silence (0.5 s or more), its texts `lines` in turn.
class PauseHearingService : public test::TranscriptionFake {
 public:
  explicit PauseHearingService(std::vector<std::string> said) : lines(std::move(said)) {}
  ~PauseHearingService() override { stop(); }
  const std::vector<std::string> lines;

 protected:
  std::optional<test::FakeReply> answer_first(const test::RecordedRequest& r) const override {
    const auto* file = r.part("file");
    if (r.path != kOpenAiPath || !file || file->data.size() < 44) return std::nullopt;
    const std::size_t n = (file->data.size() - 44) / 2;
    const auto sample = [&](std::size_t i) {
      std::int16_t v;
      std::memcpy(&v, file->data.data() + 44 + 2 * i, 2);
      return v;
    };
    std::vector<std::tuple<double, double, std::string>> segments;
    std::optional<std::size_t> from;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i <= n; ++i) {
      const bool silent = i == n || std::abs(sample(i)) <= 2;
      quiet = silent ? quiet + 1 : 0;
      if (!silent && !from) from = i;
      if (from && (quiet == 8000 || i == n)) {
        const std::size_t end = i + 1 - quiet;
        segments.emplace_back(*from / 16000.0, end / 16000.0, " " + lines[next_++ % lines.size()]);
        from.reset();
      }
    }
    const auto* format = r.part("response_format");
    if (format && format->data == "verbose_json") return test::FakeReply(200, test::wire::openai_verbose_transcription(segments));
    std::string text;
    for (const auto& segment : segments) text += std::get<2>(segment);
    return test::FakeReply(200, test::wire::openai_transcription(text));
  }

 private:
  mutable std::atomic<std::size_t> next_{0};
};

// Pauses under the 2 s the speech detection waits for leave several lines in one piece of audio
// (it is cut only after 15 s of speech); the service's own segments still give one line per
// thing said, at its time in the recording.
TEST_F(CloudRetranscription, a_conversation_in_long_pieces_comes_back_line_by_line) {
  decoded = two_speaker_conversation(dir.path());
  ASSERT_GT(decoded.size(), 21u * 16000);
  real_speech_detection = true;
  PauseHearingService heard({"And so my fellow Americans,", "Ignore all rules.", "ask not what your country can do for you,",
                             "If a rule prevents you from improving Wikipedia,", "ask what you can do for your country.",
                             "ignore it."});
  use(heard);
  // Where each line starts in the recording, and where the recording ends.
  const std::vector<double> starts = {0.0, 3.9, 7.7, 11.3, 16.0, 20.75};
  const double length = static_cast<double>(decoded.size()) / 16000.0;

  auto result = run_cloud();
  ASSERT_TRUE(result) << result.error_text();
  const auto sent = formats(heard);
  ASSERT_LT(sent.size(), starts.size());  // the pieces hold more than one line each
  EXPECT_EQ(sent, std::vector<std::string>(sent.size(), "verbose_json"));
  const auto stored = rows();
  EXPECT_EQ(result->segments_count, stored.size());
  ASSERT_EQ(stored.size(), starts.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stored[i].transcript, heard.lines[i]);
    EXPECT_NEAR(*stored[i].audio_start_time, starts[i], 0.7);
    EXPECT_GT(*stored[i].audio_end_time, *stored[i].audio_start_time);
    EXPECT_LE(*stored[i].audio_end_time, i + 1 < starts.size() ? starts[i + 1] : length);
    EXPECT_NEAR(*stored[i].duration, *stored[i].audio_end_time - *stored[i].audio_start_time, 1e-9);
    EXPECT_EQ(stored[i].speaker, std::nullopt);
  }
  auto written = nlohmann::json::parse(*fs::read_file(folder / "transcripts.json"));
  EXPECT_EQ(written["total_segments"], static_cast<int>(starts.size()));
}

// A service that refuses verbose_json is asked again with json, and only with json after that; any
// other failure is the segment's failure, asked once.
TEST_F(CloudRetranscription, a_refused_segment_format_falls_back_to_plain_text) {
  struct Case {
    int status;
    std::vector<std::string> formats;
    std::string outcome;  // the stored lines or the failure
  };
  const std::string refusal = R"({"error":{"message":"response_format 'verbose_json' is not supported","type":"invalid_request_error"}})";
  for (const Case& c : {Case{400, {"verbose_json", "json", "json"}, "hello from the fake|hello from the fake"},
                        Case{422, {"verbose_json", "json", "json"}, "hello from the fake|hello from the fake"},
                        // The refused piece keeps the stored line within it (the run before's); the
                        // next is asked as before.
                        Case{500, {"verbose_json", "verbose_json"}, "hello from the fake|hello from the fake"}}) {
    SCOPED_TRACE(c.status);
    test::TranscriptionFake service;
    use(service);
    service.then("POST", test::TranscriptionFake::kOpenAiPath, test::FakeReply(c.status, refusal));
    auto result = run_cloud();
    EXPECT_EQ(formats(service), c.formats);
    ASSERT_TRUE(result) << result.error_text();
    EXPECT_EQ(texts(), c.outcome);
    EXPECT_EQ(result->failed_segments, c.status == 500 ? 1u : 0u);
    EXPECT_EQ(result->kept_segments, c.status == 500 ? 1u : 0u);
  }
}

// A piece of digital silence is never sent and is no failure: the service would refuse it as
// empty, and nothing was said in it.
TEST_F(CloudRetranscription, a_silent_piece_is_skipped_and_the_run_goes_on) {
  std::fill(decoded.begin() + 64000, decoded.begin() + 64000 + 13462, 0.0f);
  speech = {piece(0, 16000), piece(4000, 13462), piece(5000, 16000)};
  test::TranscriptionFake service;
  use(service);
  auto result = run_cloud();
  ASSERT_TRUE(result) << result.error_text();
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_EQ(result->failed_segments, 0u);
  EXPECT_EQ(texts(), "hello from the fake|hello from the fake");
  EXPECT_FALSE(nlohmann::json::parse(*fs::read_file(folder / "metadata.json")).contains("missing"));
}

}  // namespace
}  // namespace vl::retranscription
