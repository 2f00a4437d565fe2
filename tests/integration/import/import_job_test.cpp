/*
 * Runs whole imports and compares three records of each: the events sent to the app, the rows in
 * the database and the folder left under the recordings directory. The fixture's event sink stores
 * every event and also calls two optional hooks in the middle of a running job, through which
 * tests cancel at a chosen point or disturb the files on disk. Because the job has ended when
 * import_file returns, the checks can follow it without waiting. Tests that import several files
 * clear the events before each one, while the database and folders carry over.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <tuple>
#include <mutex>

#include "audio/capture/common.hpp"
#include "database/repositories/endpoint_config.hpp"
#include "database/repositories/meeting.hpp"
#include "database/repositories/transcript.hpp"
#include "database/state.hpp"
#include "fakes/transcription_fake.hpp"
#include "import/import_service.hpp"
#include "import/media_library.hpp"
#include "media_files.hpp"
#include "recording/recorded_meeting.hpp"
#include "shell/app.hpp"
#include "support/onnx.hpp"
#include "support/store_file.hpp"
#include "support/test_env.hpp"
#include "transcription/transcription_service.hpp"
#include "unit/database/db_test_support.hpp"

namespace vl::import {
namespace {

// A real database, recordings folder and Silero model behind an App, the cloud transcription
// fake as the custom endpoint, and the import service running its jobs on the calling thread.
class ImportJob : public ::testing::Test {
 protected:
  void SetUp() override {
    database::PoolOptions options;
    // The key store lies in the test's own folder, so the database keys do not come from the
    // user's real ones.
    options.keys = test::test_key_store(dir_);
    auto manager =
        database::DatabaseManager::create(dir_ / "meeting_minutes.sqlite", dir_ / "meeting_minutes.db", options);
    ASSERT_TRUE(manager.ok()) << manager.error_text();
    // pool() looks the database up through this state, so it has to be registered before the
    // endpoint configuration is saved below.
    app_.manage(std::make_shared<database::AppState>(database::AppState{*manager}));
    app_.manage(std::make_shared<StoreFiles>());
    app_.manage(std::make_shared<transcription::TranscriptionService>());
    app_.manage(std::make_shared<audio::BatchModels>());
    database::CustomTranscriptConfig config;
    config.endpoint = cloud_.openai_endpoint();
    config.api_key = "test-key";
    config.model = "whisper-1";
    ASSERT_TRUE(database::save_custom_transcript_config(pool(), config).ok());
    cloud_.openai_answers("ask not what your country can do for you");
    // Events are sent while the import is running, so a hook called from here acts between two
    // steps of the job.
    app_.set_event_sink([this](std::string_view, std::string_view event, const nlohmann::json& payload,
                               std::string_view) {
      {
        // The lock ends before the hooks run: the mutex is not recursive, and a hook that called
        // named() would otherwise block on it forever.
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload);
      }
      if (event == "import-progress" && at_progress_) at_progress_(payload);
      // The cancel is requested from inside the progress event, so the job can first notice it
      // when it goes on after that event.
      if (event == "import-progress" && cancel_at_ && cancel_at_(payload)) service_.cancel();
    });
  }

  const database::Pool& pool() { return app_.try_state<database::AppState>()->db_manager.pool(); }
  // Follows the Music directory that music_ sets for the test; both have to change together.
  std::filesystem::path recordings() const { return dir_.path() / "Music" / "vantiro-log-recordings"; }

  // Runs one import to its end through the file import job.
  void import_file(const std::filesystem::path& file, const std::string& title, const char* provider = "customEndpoint") {
    // A null provider leaves the field empty in the request instead of passing an empty name.
    ImportRequest request{file.string(), title, std::nullopt, std::nullopt, provider ? std::optional<std::string>(provider) : std::nullopt};
    ASSERT_TRUE(service_.start_file_import(app_, request));
    EXPECT_FALSE(service_.in_progress());
  }

  // Returns copies in the order the events were sent, so the result stays valid after
  // clear_events().
  std::vector<nlohmann::json> named(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& [event, payload] : events_)
      if (event == name) out.push_back(payload);
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::size_t meeting_count() {
    auto folders = database::meeting_folders(pool());
    // A fatal assertion cannot be used in a function that returns a value, so a failed query is
    // recorded here and counted as 0.
    EXPECT_TRUE(folders.ok());
    return folders ? folders->size() : 0;
  }
  std::size_t folders_in_recordings() {
    std::size_t n = 0;
    std::error_code ec;
    // If the recordings directory does not exist yet, ec is set and the count stays 0, so a job
    // that failed before creating it passes the same check as one that cleaned up.
    for (auto it = std::filesystem::directory_iterator(recordings(), ec); !ec && it != std::filesystem::directory_iterator();
         ++it)
      ++n;
    return n;
  }

  // Declared first because the members below build their paths from it, and destroyed last, after
  // the service and the app.
  test::TempDir dir_;
  // The three directories are redirected before the app and the service are constructed, so that
  // neither works in the user's own folders.
  test::ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  test::ScopedEnv music_{"XDG_MUSIC_DIR", (dir_.path() / "Music").string()};
  test::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  shell::App app_;
  test::TranscriptionFake cloud_;
  // Runs the job before returning true, so start_file_import returns with the import finished and
  // in_progress() already false.
  ImportService service_{[](std::function<void()> job) {
                           job();
                           return true;
                         },
                         ImportEnvironment{test::onnx_runtime(), test::third_party() / "silero-vad" / "silero_vad_v5.onnx",
                                           std::make_shared<MediaLibrary>()}};
  // Guards events_ only. The hooks are set and cleared by the tests between imports.
  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  // Returning true asks for a cancel at that progress event; an empty function never cancels.
  std::function<bool(const nlohmann::json& progress)> cancel_at_;
  std::function<void(const nlohmann::json& progress)> at_progress_;
};

TEST_F(ImportJob, real_speech_in_every_format_becomes_a_meeting_with_its_transcript) {
  const std::vector<std::string> stages = {"copying", "decoding", "resampling", "vad", "transcribing", "saving", "complete"};
  // Numbers the files so that two formats with the same extension would not overwrite each other's
  // input.
  int n = 0;
  for (const auto& format : test::import_formats()) {
    SCOPED_TRACE(format.name);
    clear_events();
    const auto file = dir_ / ("talk_" + std::to_string(n++) + "." + format.extension);
    ASSERT_TRUE(test::make_with_ffmpeg(test::sample("jfk.wav"), format.codec, file));
    import_file(file, "Talk " + format.name);

    auto completed = named("import-complete");
    // The error event is printed only if there is one, so the message does not index an empty
    // list.
    ASSERT_EQ(completed.size(), 1u) << (named("import-error").empty() ? "" : named("import-error")[0].dump());
    EXPECT_TRUE(named("import-error").empty());
    const auto& result = completed[0];
    EXPECT_EQ(result["title"], "Talk " + format.name);
    EXPECT_NEAR(result["duration_seconds"].get<double>(), 11.0, 0.15);
    ASSERT_GE(result["segments_count"].get<int>(), 1);

    // Progress runs through the stages in order, never backwards, from 5 to 100.
    auto progress = named("import-progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front()["progress_percentage"], 5);
    EXPECT_EQ(progress.back()["stage"], "complete");
    EXPECT_EQ(progress.back()["progress_percentage"], 100);
    // The index only moves forward. Repeated or skipped stages pass, but a stage that comes back
    // does not: "decoding" after "vad" searches on from index 3, reaches 7 and fails the assertion
    // below.
    std::size_t stage = 0;
    int last = 0;
    for (const auto& p : progress) {
      while (stage < stages.size() && stages[stage] != p["stage"]) ++stage;
      ASSERT_LT(stage, stages.size()) << p.dump();
      EXPECT_GE(p["progress_percentage"].get<int>(), last) << p.dump();
      last = p["progress_percentage"];
    }

    auto meeting = database::get_meeting_with_transcripts(pool(), result["meeting_id"].get<std::string>());
    ASSERT_TRUE(meeting.ok()) << meeting.error_text();
    auto rows = database::get_transcripts_by_meeting(pool(), result["meeting_id"].get<std::string>());
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), result["segments_count"].get<std::size_t>());
    // The fake gives the same answer for every piece, so the first row's text is known however the
    // speech was split.
    EXPECT_EQ((*rows)[0].transcript, "ask not what your country can do for you");
    ASSERT_TRUE((*rows)[0].audio_start_time.has_value());

    // The folder holds the unchanged copy and both files.
    auto folders = database::meeting_folders(pool());
    ASSERT_TRUE(folders.ok());
    // Meetings of the earlier formats are still stored, so this relies on the newest folder coming
    // last.
    const std::filesystem::path folder = folders->back();
    EXPECT_EQ(std::filesystem::file_size(folder / ("audio." + format.extension)), std::filesystem::file_size(file));
    std::ifstream metadata_file(folder / "metadata.json");
    auto metadata = nlohmann::json::parse(metadata_file);
    EXPECT_EQ(metadata["meeting_id"], result["meeting_id"]);
    EXPECT_EQ(metadata["source"], "import");
    EXPECT_EQ(metadata["created_at"], metadata["completed_at"]);
    std::ifstream transcripts_file(folder / "transcripts.json");
    EXPECT_FALSE(nlohmann::json::parse(transcripts_file).empty());
    EXPECT_FALSE(std::filesystem::exists(folder / ".metadata.json.tmp"));
  }
  // The cloud service received 16 kHz WAV pieces.
  EXPECT_EQ(cloud_.last().part("file")->data.substr(0, 4), "RIFF");
}

TEST_F(ImportJob, silence_warns_and_stores_a_meeting_without_transcripts_without_asking_any_engine) {
  ASSERT_TRUE(test::make_silence(dir_ / "quiet.wav", 6.0));
  // No Parakeet engine is connected: any use of it would fail the import.
  import_file(dir_ / "quiet.wav", "Quiet", "parakeet");
  auto warnings = named("import-warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["warning"], "No speech detected in audio file");
  EXPECT_EQ(warnings[0]["details"],
            "The file was imported successfully, but VAD did not detect any speech. The meeting was created but "
            "contains no transcripts.");
  auto completed = named("import-complete");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["segments_count"], 0);
  EXPECT_EQ(meeting_count(), 1u);
  // With no speech found there is nothing to transcribe, so the cloud fake must not have been
  // called either.
  EXPECT_EQ(cloud_.requests().size(), 0u);
}

TEST_F(ImportJob, a_side_file_that_cannot_be_written_keeps_the_meeting_and_is_named) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(test::make_with_ffmpeg(test::sample("jfk.wav"), {"-ar", "48000", "-ac", "2"}, dir_ / "talk.flac"));
  struct Case {
    // The names to block, followed by the exact warning and the words that differ between one
    // missing file and two.
    std::vector<std::string> blocked;
    std::string warning, reason;
  };
  const std::vector<Case> cases = {
      {{"transcripts.json"}, "Could not write transcripts.json in the meeting's folder", "that file is"},
      {{"metadata.json"}, "Could not write metadata.json in the meeting's folder", "that file is"},
      {{"transcripts.json", "metadata.json"}, "Could not write transcripts.json and metadata.json in the meeting's folder",
       "those files are"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    clear_events();
    // A folder in a file's place when the files are written: the rename onto it fails.
    at_progress_ = [&](const nlohmann::json& p) {
      // The event at 90 percent comes before the side files get their final content, while
      // metadata.json still marks the import as running.
      if (p["progress_percentage"] != 90) return;
      for (const auto& entry : fs::directory_iterator(recordings())) {
        // Folders of earlier cases may have a directory in this place, which cannot be read as a
        // marker.
        if (!fs::is_regular_file(entry.path() / "metadata.json")) continue;
        std::ifstream marker(entry.path() / "metadata.json");
        // With exceptions turned off, unreadable JSON gives a discarded value, which the
        // is_object() test below turns away.
        const auto status = nlohmann::json::parse(marker, nullptr, false);
        // Only the running import's folder has this status; finished ones from earlier cases must
        // stay as they are.
        if (!status.is_object() || status.value("status", "") != "importing") continue;
        marker.close();
        for (const auto& name : c.blocked) {
          // The existing file has to go first, since a directory cannot be created over it.
          // Removing a name that is not there does nothing.
          fs::remove(entry.path() / name);
          fs::create_directory(entry.path() / name);
        }
      }
    };
    import_file(dir_ / "talk.flac", "Side files");
    // The hook holds c by reference, so it must not outlive this round of the loop.
    at_progress_ = nullptr;

    auto completed = named("import-complete");
    ASSERT_EQ(completed.size(), 1u) << (named("import-error").empty() ? "" : named("import-error")[0].dump());
    const std::string id = completed[0]["meeting_id"];
    auto rows = database::get_transcripts_by_meeting(pool(), id);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), completed[0]["segments_count"].get<std::size_t>());
    ASSERT_FALSE(rows->empty());
    EXPECT_EQ((*rows)[0].transcript, "ask not what your country can do for you");

    auto warnings = named("import-warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["warning"], c.warning);
    const std::string details = warnings[0]["details"];
    EXPECT_EQ(details.rfind("The meeting and its transcript were saved; only " + c.reason + " missing. Failed to write ", 0), 0u)
        << details;
    for (const auto& name : c.blocked) EXPECT_NE(details.find(name + ": Is a directory"), std::string::npos) << details;

    // The folder stays with the audio, and the next start does not take it for an import cut off.
    auto folders = database::meeting_folders(pool());
    ASSERT_TRUE(folders.ok());
    const fs::path folder = folders->back();
    EXPECT_TRUE(fs::exists(folder / "audio.flac"));
    audio::RecordingLibrary::at_startup({recordings()});
    EXPECT_TRUE(fs::exists(folder / "audio.flac")) << "the start-up removed a stored meeting's folder";
    // Where metadata.json itself was blocked, a directory stands in its place and there is no
    // status to read.
    if (std::find(c.blocked.begin(), c.blocked.end(), "metadata.json") == c.blocked.end()) {
      std::ifstream metadata(folder / "metadata.json");
      EXPECT_EQ(nlohmann::json::parse(metadata)["status"], "completed");
    }
  }
}

TEST_F(ImportJob, a_cancel_at_any_stage_leaves_no_meeting_and_no_folder) {
  ASSERT_TRUE(test::make_with_ffmpeg(test::sample("jfk.wav"), {"-ar", "48000", "-ac", "2"}, dir_ / "talk.flac"));
  // (stage, percentage, start of the message)
  const std::vector<std::tuple<std::string, int, std::string>> points = {
      {"copying", 5, ""},     {"copying", 10, ""},    {"decoding", 15, ""},
      {"decoding", 20, ""},   {"resampling", 20, ""}, {"vad", 25, ""},
      {"transcribing", 30, "Loading"}, {"transcribing", -1, "Transcribing segment 1 of"}};
  // A percentage of -1 matches any, and an empty message matches every text. Stage and percentage
  // are needed together: "decoding" at 20 and "resampling" at 20 are two different points.
  for (const auto& [stage, percent, message] : points) {
    SCOPED_TRACE(stage + " " + std::to_string(percent) + " " + message);
    clear_events();
    // Copies the three values, so the stored hook does not depend on the loop's variables.
    cancel_at_ = [stage = stage, percent = percent, message = message](const nlohmann::json& p) {
      return p["stage"] == stage && (percent < 0 || p["progress_percentage"] == percent) &&
             p["message"].get<std::string>().rfind(message, 0) == 0;
    };
    import_file(dir_ / "talk.flac", "Cancelled");
    auto errors = named("import-error");
    // Also proves that the chosen event was really sent: had the cancel never matched, the import
    // would have completed without an error.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].dump(), R"({"error":"Import cancelled"})");
    EXPECT_TRUE(named("import-complete").empty());
    // Nothing is cleaned up between the rounds, so a meeting left by any earlier cancel would show
    // here too.
    EXPECT_EQ(meeting_count(), 0u);
    EXPECT_EQ(folders_in_recordings(), 0u);
  }
  // A stale cancel does not touch the next import.
  cancel_at_ = nullptr;
  clear_events();
  import_file(dir_ / "talk.flac", "After");
  EXPECT_EQ(named("import-complete").size(), 1u);
}

TEST_F(ImportJob, damaged_files_and_failing_engines_give_one_clear_error_and_leave_nothing) {
  std::ofstream(dir_ / "noise.mp3") << std::string(30000, '\x33');
  std::ofstream(dir_ / "empty.m4a").close();
  ASSERT_EQ(::mkfifo((dir_ / "pipe.wav").c_str(), 0600), 0);  // refused at once, never waited on
  struct Case {
    std::filesystem::path file;
    // Only the start is compared, as the rest of some messages is detail from the decoder or the
    // path.
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {dir_ / "noise.mp3", "Failed to probe audio format: "},
      {dir_ / "empty.m4a", "Failed to probe audio format: "},
      {dir_ / "missing.wav", "Source file not found: "},
      {dir_ / "pipe.wav", "Failed to copy audio file: " + (dir_ / "pipe.wav").string() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    clear_events();
    import_file(c.file, "Broken");
    auto errors = named("import-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["error"].get<std::string>().rfind(c.error_start, 0), 0u) << errors[0].dump();
  }
  // The service fails on the first piece: nothing already transcribed is stored.
  clear_events();
  // Replaces the fixture's successful answer until a new one is set further down. The error counts
  // segments from 0, while the progress message counts them from 1.
  cloud_.reply("POST", test::TranscriptionFake::kOpenAiPath, test::FakeReply(500, R"({"error":"down"})"));
  import_file(test::sample("jfk.wav"), "Down");
  auto errors = named("import-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"].get<std::string>().rfind("Cloud transcription failed on segment 0: Transcription engine failed: HTTP 500", 0), 0u)
      << errors[0].dump();
  // These totals cover the files of the loop above as well as the failed transcription.
  EXPECT_EQ(meeting_count(), 0u);
  EXPECT_EQ(folders_in_recordings(), 0u);

  // A truncated file imports what it holds.
  std::ifstream in(test::sample("en-Wikipedia-Ignore_All_Rules.wav"), std::ios::binary);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(dir_ / "cut.wav", std::ios::binary) << bytes.substr(0, bytes.size() / 3);
  cloud_.reply("POST", test::TranscriptionFake::kOpenAiPath, test::FakeReply(200, R"({"text":"rules"})"));
  clear_events();
  import_file(dir_ / "cut.wav", "Cut");
  auto completed = named("import-complete");
  ASSERT_EQ(completed.size(), 1u) << (named("import-error").empty() ? "" : named("import-error")[0].dump());
  // A third of the 53 s recording is about 17.7 s, with 2 s allowed either way.
  EXPECT_NEAR(completed[0]["duration_seconds"].get<double>(), 53.0 / 3, 2.0);
}

TEST_F(ImportJob, a_local_engine_that_is_not_there_is_named) {
  // The fixture registers no Parakeet engine. The saved cloud endpoint would work, but it must not
  // step in for the provider the request names.
  import_file(test::sample("jfk.wav"), "Local", "parakeet");
  auto errors = named("import-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"], "Parakeet engine not initialized");
  // Whatever the job had set up in the recordings directory before it missed the engine has to be
  // gone again.
  EXPECT_EQ(folders_in_recordings(), 0u);
}

}  // namespace
}  // namespace vl::import
