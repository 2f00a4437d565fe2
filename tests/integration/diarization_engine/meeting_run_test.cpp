/*
 * Runs diarization for whole meetings against a fresh database, from the recording in the
 * meeting's folder to the speaker labels stored on its transcript rows. The fixture supplies the
 * environment of a run: a real engine and pool, a decoder that reads WAV files through sox, and a
 * recorder of the emitted events. A typical test installs models, creates a meeting, runs it and
 * compares the answer, labels, events or log. A run without options loads a model into the engine
 * and leaves it there, so the order of runs within one test matters.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "database/repositories/transcript.hpp"
#include "diarization_engine/engine/diarization_engine.hpp"
#include "diarization_engine/run/meeting_run.hpp"
#include "installed_models.hpp"
#include "unit/database/db_test_support.hpp"

namespace vl::diarization {
namespace {

using nlohmann::json;
using test::exec;
using test::scalar;

// Installs no models itself: each test chooses which ones exist, and with them which model a run
// can pick.
class MeetingRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(test::open_fresh(dir_));
    auto manager = DiarizationModelManager::create(dir_.path() / "diarization");
    ASSERT_TRUE(manager.ok()) << manager.error_text();
    engine_ = std::make_shared<DiarizationEngine>(*manager, test::onnx_runtime());
    env_.enabled = true;
    env_.engine = engine_;
    env_.pool = &db_->pool();
    // Given the file opened under its name.
    env_.decode = [](fs::Fd file, const std::filesystem::path& name, const std::function<bool()>&) -> Result<audio::Mono16kFile> {
      struct stat opened {}, named {};
      // Equal inode numbers show that the descriptor and the name mean the same file. lstat does
      // not follow a link, so a descriptor opened through one would not match. These are EXPECT
      // checks because a fatal ASSERT returns void, which this lambda cannot.
      EXPECT_EQ(::fstat(file.get(), &opened), 0);
      EXPECT_EQ(::lstat(name.c_str(), &named), 0);
      EXPECT_EQ(opened.st_ino, named.st_ino) << name;
      // Lets a test reach the decode failure just by naming its recording audio.mp4.
      if (name.extension() != ".wav") return fail("unreadable");
      return audio::Mono16kFile{test::read_samples(name)};
    };
    // Stored as the event name, a space and the JSON text. The json type sorts its keys, so whole
    // strings can be compared.
    env_.emit = [this](std::string_view event, const json& payload) { events_.push_back(std::string(event) + " " + payload.dump()); };
  }

  // A meeting whose folder holds the two-speaker recording, with segments along it.
  std::string meeting(std::optional<std::string> participants = std::nullopt) {
    // The counter gives each meeting of a test its own folder, so that no recording is shared.
    const auto folder = dir_.path() / ("meeting" + std::to_string(meetings_++));
    test::make_two_speaker_recording(folder);
    using Seg = database::TranscriptSegment;
    // The times follow the recording: the first two rows lie in A's first stretch, the next two in
    // B's, and the row at 35 s in A's second. The "You" row lies within B's stretch and the last
    // row has no times; both must keep their labels.
    const std::vector<Seg> segments{
        {"", "And so, my fellow Americans", "00:00", 0.3, 5.0, 4.7, "Remote", {}},
        {"", "ask not what your country", "00:05", 5.0, 10.5, 5.5, "Remote", {}},
        {"", "ignore all rules", "00:13", 13.0, 22.0, 9.0, "Remote", {}},
        {"", "if a rule prevents you", "00:22", 22.0, 32.0, 10.0, "Remote", {}},
        {"", "my own microphone", "00:25", 25.0, 30.0, 5.0, "You", {}},
        {"", "ask what you can do", "00:35", 35.0, 44.0, 9.0, "Remote", {}},
        {"", "no times", "", std::nullopt, std::nullopt, std::nullopt, "Remote", {}},
    };
    auto id = database::create_meeting_with_transcripts(db_->pool(), "Two voices", segments, folder.string());
    EXPECT_TRUE(id.ok()) << id.error_text();
    // The JSON text goes straight into a quoted SQL string, so it must hold no single quote.
    if (participants) exec(db_->pool(), "UPDATE meetings SET participants = '" + *participants + "' WHERE id = '" + *id + "'");
    return *id;
  }

  std::vector<std::string> labels(const std::string& id) {
    std::vector<std::string> out;
    auto rows = database::get_transcripts_by_meeting(db_->pool(), id);
    EXPECT_TRUE(rows.ok());
    // A row without a speaker shows as "NULL", so that it differs from an empty label.
    for (const auto& r : *rows) out.push_back(r.speaker.value_or("NULL"));
    return out;
  }

  // Declared first and so destroyed last, after the database and the engine that work inside it.
  test::TempDir dir_;
  std::optional<database::DatabaseManager> db_;
  std::shared_ptr<DiarizationEngine> engine_;
  MeetingRunEnv env_;
  std::vector<std::string> events_;
  int meetings_ = 0;
};

TEST_F(MeetingRunTest, LabelsTheTwoSpeakersWithTheDefaultModelLoadedOnTheWay) {
  test::GeneratedModels::install(dir_.path() / "diarization", true, true);
  test::LogCapture log;
  const std::string id = meeting();
  auto updated = run_diarization_for_meeting({id, std::nullopt, std::nullopt}, env_);
  ASSERT_TRUE(updated.ok()) << updated.error_text();
  // Five of the seven rows change: the "Remote" ones with times. "You" and the row without times
  // are not counted.
  EXPECT_EQ(*updated, 5u);
  EXPECT_EQ(labels(id), (std::vector<std::string>{"Speaker A", "Speaker A", "Speaker B", "Speaker B", "You", "Speaker A", "Remote"}));
  ASSERT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[0], R"(diarization-progress {"meetingId":")" + id + R"(","stage":"decoding"})");
  EXPECT_EQ(events_[1], R"(diarization-progress {"meetingId":")" + id + R"(","stage":"diarizing"})");
  EXPECT_EQ(events_[2], R"(diarization-progress {"meetingId":")" + id + R"(","stage":"aligning"})");
  EXPECT_NE(events_[3].find(R"("transcriptsUpdated":5)"), std::string::npos) << events_[3];
  // Finding the text at position 0 is a test for the prefix, which leaves the rest of the payload
  // open.
  EXPECT_EQ(events_[3].rfind("diarization-complete ", 0), 0u);
  EXPECT_TRUE(log.contains("Auto-loading default diarization model 'nemotron-3-diarization' for meeting " + id));
  EXPECT_EQ(engine_->current_model_id(), test::kSortformerId) << "the model stays loaded";
}

// Only the pipeline is installed, so the run falls back from the catalogue default to it. The one
// participant could name a single speaker, but with two voices found it would be a guess which is
// Anna, so the letters stay.
TEST_F(MeetingRunTest, APipelineRunsWithASpeakerCountAndTheOnlyParticipantIsNotNamedForTwoSpeakers) {
  test::GeneratedModels::install(dir_.path() / "diarization", false, true);
  const std::string id = meeting(R"(["Anna"])");
  test::LogCapture log;
  auto updated = run_diarization_for_meeting({id, 2u, std::nullopt}, env_);
  ASSERT_TRUE(updated.ok()) << updated.error_text();
  EXPECT_EQ(labels(id), (std::vector<std::string>{"Speaker A", "Speaker A", "Speaker B", "Speaker B", "You", "Speaker A", "Remote"}));
  EXPECT_EQ(engine_->current_model_id(), std::nullopt) << "a run with options loads nothing";
  EXPECT_TRUE(log.contains("Catalog default not downloaded; using installed diarization model 'pyannote-3.0+campplus-en-voxceleb'"));
  // 45 s at 16000 samples a second are the 720000 samples in the log line.
  EXPECT_TRUE(log.contains(
      "Running diarization on 720000 samples (45.0s) with model 'pyannote-3.0+campplus-en-voxceleb', num_speakers=Some(2), threshold=None"));
}

// The event counts show where a failure falls. Up to the search for the audio file nothing is
// emitted, and a decode failure leaves only its "decoding" event. A failure in the diarizing stage
// adds "diarization-failed" after the two stage events.
TEST_F(MeetingRunTest, FailuresAnswerTheirTextsWithTheEventsOfTheStagesReached) {
  struct Case {
    std::string name;
    std::function<std::string()> prepare;  // gives the meeting id
    // The meeting id is left empty here and filled in from prepare just before the run.
    MeetingRunRequest request;
    std::string error;
    std::vector<std::string> stages;
  };
  test::GeneratedModels::install(dir_.path() / "diarization", true, false);
  const auto empty_folder = dir_.path() / "empty";
  std::filesystem::create_directories(empty_folder);
  std::vector<Case> cases{
      {"no meeting", [] { return std::string("meeting-none"); }, {}, "Meeting meeting-none has no folder_path", {}},
      {"no folder",
       [&] {
         auto id = meeting();
         exec(db_->pool(), "UPDATE meetings SET folder_path = '" + (dir_.path() / "gone").string() + "' WHERE id = '" + id + "'");
         return id;
       },
       {}, "Recording folder not found: " + (dir_.path() / "gone").string(), {}},
      {"no audio",
       [&] {
         auto id = meeting();
         exec(db_->pool(), "UPDATE meetings SET folder_path = '" + empty_folder.string() + "' WHERE id = '" + id + "'");
         return id;
       },
       {}, "No audio file found in meeting folder", {}},
      {"undecodable",
       [&] {
         auto id = meeting();
         const auto folder = dir_.path() / "mp4only";
         std::filesystem::create_directories(folder);
         std::ofstream(folder / "audio.mp4") << "not audio";
         exec(db_->pool(), "UPDATE meetings SET folder_path = '" + folder.string() + "' WHERE id = '" + id + "'");
         return id;
       },
       {}, "Failed to decode meeting audio: unreadable", {"decoding"}},
      {"pipeline missing",
       [&] { return meeting(); }, {"", 12u, std::nullopt},
       "Diarization failed: Diarization model 'nemotron-3-diarization' is not available (status: Missing)", {}},
  };
  for (auto& c : cases) {
    events_.clear();
    c.request.meeting_id = c.prepare();
    // Removed only now, because the earlier cases need the model to load. It is still loaded in
    // the engine, but a run with a speaker count asks for the model by id and so meets the missing
    // files.
    if (c.name == "pipeline missing") std::filesystem::remove_all(dir_.path() / "diarization" / test::kSortformerId);
    auto updated = run_diarization_for_meeting(c.request, env_);
    ASSERT_FALSE(updated.ok()) << c.name;
    EXPECT_EQ(updated.error_text(), c.error) << c.name;
    if (c.name == "pipeline missing") {
      ASSERT_EQ(events_.size(), 3u);
      EXPECT_EQ(events_[2].rfind("diarization-failed ", 0), 0u) << events_[2];
      continue;
    }
    ASSERT_EQ(events_.size(), c.stages.size()) << c.name;
  }
  // A recording that is a link, or a FIFO, is refused at its open: never decoded nor waited on.
  const auto elsewhere = test::make_two_speaker_recording(dir_.path() / "elsewhere");
  // The model files are gone by now, but these runs have no options and use the model the earlier
  // cases left loaded, so they get as far as the open. The link leads to a good recording, so only
  // its being a link can make it fail. A plain open of a FIFO for reading would wait for a writer
  // and hang the test.
  for (bool fifo : {false, true}) {
    events_.clear();
    auto id = meeting();
    const auto folder = dir_.path() / (fifo ? "fifo" : "linked");
    std::filesystem::create_directories(folder);
    const auto audio = folder / "audio.wav";
    if (fifo) ASSERT_EQ(::mkfifo(audio.c_str(), 0600), 0);
    else std::filesystem::create_symlink(elsewhere, audio);
    exec(db_->pool(), "UPDATE meetings SET folder_path = '" + folder.string() + "' WHERE id = '" + id + "'");
    auto updated = run_diarization_for_meeting({id, std::nullopt, std::nullopt}, env_);
    ASSERT_FALSE(updated.ok()) << fifo;
    // Only the start is compared, since the reason after the path differs between a link and a
    // FIFO.
    EXPECT_EQ(updated.error_text().rfind("Failed to open meeting audio: " + audio.string() + ": ", 0), 0u) << updated.error_text();
    EXPECT_TRUE(events_.empty()) << fifo;
  }
}

// With the switch off, a known meeting answers zero and an unknown one is still an error. With it
// on, the engine and then the model are checked before the meeting, so the unknown id gives the
// engine's or the model's error instead.
TEST_F(MeetingRunTest, TheSwitchOffAnswersZeroForAMeetingAndNoEngineIsAnError) {
  env_.enabled = false;
  auto off = run_diarization_for_meeting({meeting(), std::nullopt, std::nullopt}, env_);
  ASSERT_TRUE(off.ok()) << off.error_text();
  EXPECT_EQ(*off, 0u);
  EXPECT_EQ(run_diarization_for_meeting({"anything", std::nullopt, std::nullopt}, env_).error_text(),
            "No meeting with id anything");
  EXPECT_TRUE(events_.empty());
  env_.enabled = true;
  env_.engine = nullptr;
  EXPECT_EQ(run_diarization_for_meeting({"anything", std::nullopt, std::nullopt}, env_).error_text(), "Diarization engine not initialized");
  env_.engine = engine_;
  auto nothing = run_diarization_for_meeting({"anything", std::nullopt, std::nullopt}, env_);
  EXPECT_EQ(nothing.error_text(),
            "Failed to auto-load diarization model: Diarization model 'nemotron-3-diarization' is not available (status: Missing)");
}

TEST_F(MeetingRunTest, TheExitEndsARunningDiarization) {
  test::GeneratedModels::install(dir_.path() / "diarization", true, false);
  const std::string id = meeting();
  // Cancelled from the start, yet the run passes the decoding stage, because the fixture's decoder
  // ignores its callback. The stop comes while diarizing, before any label is written, so the
  // first row is still "Remote".
  env_.cancelled = [] { return true; };
  auto updated = run_diarization_for_meeting({id, std::nullopt, std::nullopt}, env_);
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error_text(), "Diarization failed: Diarization was cancelled");
  EXPECT_EQ(labels(id)[0], "Remote");
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[2].rfind("diarization-failed ", 0), 0u);
}

// Both models are installed, so without the stored selection the run would take the catalogue
// default; the pipeline's id in the engine proves the choice.
TEST_F(MeetingRunTest, AStoredSelectionThatIsInstalledIsUsed) {
  test::GeneratedModels::install(dir_.path() / "diarization", true, true);
  env_.selected_model = [] { return std::optional<std::string>(test::kPipelineId); };
  test::LogCapture log;
  const std::string id = meeting();
  auto updated = run_diarization_for_meeting({id, std::nullopt, std::nullopt}, env_);
  ASSERT_TRUE(updated.ok()) << updated.error_text();
  EXPECT_TRUE(log.contains("Using persisted diarization model selection 'pyannote-3.0+campplus-en-voxceleb'"));
  EXPECT_EQ(engine_->current_model_id(), test::kPipelineId);
  // Row 2 runs from 13 s to 22 s, inside B's stretch.
  EXPECT_EQ(labels(id)[2], "Speaker B");
}

}  // namespace
}  // namespace vl::diarization
