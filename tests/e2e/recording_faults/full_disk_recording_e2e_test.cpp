// Recordings into a folder on a small disk that fills up. After its first checkpoint: the next
// checkpoint's failure reaches the interface as a clear recording error, the program goes on
// answering, the stop says why it could not finish, and the checkpoint saved before the disk
// filled is recovered once there is room. Before its first checkpoint, room given back during
// the recording: nothing leaves the timeline, so the audio has the recording's length and each
// transcript line falls on its own speech; the page hears when saving stopped and resumed. A
// stop while the disk is still full: the recording is offered at once with its transcript and
// added, whole, once there is room, its system track's silence named.
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>

#include "e2e/faults/fault_rig.hpp"
#include "e2e/recording/meeting_rig.hpp"

namespace vl::test::faults {
namespace {

using meeting::answer;
using meeting::body;
using meeting::call;
using meeting::media_seconds;

class FullDiskRecording : public ::testing::Test, public meeting::MeetingRig {};

TEST_F(FullDiskRecording, a_recording_on_a_full_disk_says_so_and_keeps_its_saved_checkpoints) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server";
  SmallDisk disk(work_ / "disk");
  if (!disk.skipped().empty()) GTEST_SKIP() << disk.skipped();
  launch();
  ASSERT_TRUE(body(call(*app_, "set_recordings_folder", {{"folder", disk.path().string()}})).is_object());
  EventStream events(*app_);
  start(events, "Full disk");
  const std::filesystem::path folder = body(app_->call("get_meeting_folder_path")).get<std::string>();
  ASSERT_EQ(folder.parent_path(), disk.path());
  ASSERT_TRUE(app_->wait_for_log("Saved checkpoint 1: ", 300s)) << app_->log();

  disk.fill();
  // The next checkpoint cannot be written: the interface hears why while the recording goes on.
  auto seen = events.until("recording-error", "recording-error", 120s);
  ASSERT_FALSE(seen.empty() || seen.back().first != "recording-error") << app_->log();
  const std::string error = seen.back().second.get<std::string>();
  EXPECT_NE(error.find("disk is full"), std::string::npos) << error << app_->log();
  std::printf("[full disk] recording: recording-error \"%s\"\n", error.c_str());
  EXPECT_EQ(answer(app_->call("is_recording")), "200 true");

  auto stopped = call(*app_, "stop_recording", {{"args", {{"save_path", (work_ / "unused").string()}}}});
  ASSERT_TRUE(stopped);
  std::printf("[full disk] recording stop: %d %s\n", stopped->status, stopped->body.c_str());
  EXPECT_EQ(stopped->status, 422) << "a stop that could not save the audio is no success";
  EXPECT_NE(stopped->body.find("disk is full"), std::string::npos) << stopped->body;
  EXPECT_EQ(answer(app_->call("is_recording")), "200 false");

  // The checkpoint written before the disk filled is there to recover once there is room.
  disk.empty();
  EXPECT_EQ(answer(call(*app_, "has_audio_checkpoints", {{"meetingFolder", folder.string()}})), "200 true");
  auto recovered = body(call(*app_, "recover_audio_from_checkpoints", {{"meetingFolder", folder.string()}, {"sampleRate", 48000}}));
  ASSERT_EQ(recovered["status"], "success") << recovered.dump();
  EXPECT_GE(media_seconds(folder / "audio.mp4"), 29.5);
}

// The mono 16 kHz samples of a media file, decoded by ffmpeg.
std::vector<float> decoded(const std::filesystem::path& file) {
  process::Command c;
  c.program = "ffmpeg";
  c.args = {"-v", "error", "-i", file.string(), "-ac", "1", "-ar", "16000", "-f", "s16le", "-"};
  c.timeout = 120s;
  auto r = process::run(c);
  EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error_text());
  std::vector<float> out;
  if (!r) return out;
  out.resize(r->out.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t v;
    std::memcpy(&v, r->out.data() + 2 * i, 2);
    out[i] = static_cast<float>(v) / 32768.0f;
  }
  return out;
}

double rms(const std::vector<float>& samples, double from, double to) {
  const auto a = static_cast<std::size_t>(std::max(0.0, from) * 16000);
  const auto b = std::min(samples.size(), static_cast<std::size_t>(std::max(0.0, to) * 16000));
  if (b <= a) return 0.0;
  double sum = 0;
  for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(b - a));
}

class SmallDiskRecording : public ::testing::Test, public meeting::MeetingRig {
 protected:
  // The program with its recordings folder on a fresh 30 MB disk, phrases playing into the
  // microphone.
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test sound server";
    if (!disk_.skipped().empty()) GTEST_SKIP() << disk_.skipped();
    launch();
    ASSERT_TRUE(body(call(*app_, "set_recordings_folder", {{"folder", disk_.path().string()}})).is_object());
    speaking_ = meeting::play("mic_feed", meeting::phrases_file(work_, 12));
  }
  void begin(EventStream& events, const std::string& name) {
    start(events, name);
    started_ = Clock::now();
    folder_ = body(app_->call("get_meeting_folder_path")).get<std::string>();
    ASSERT_EQ(folder_.parent_path(), disk_.path());
  }
  double active_seconds() {
    auto state = body(app_->call("get_recording_state"));
    return state.is_object() && state["active_duration"].is_number() ? state["active_duration"].get<double>() : -1;
  }
  httplib::Result stop() { return call(*app_, "stop_recording", {{"args", {{"save_path", (work_ / "unused").string()}}}}); }
  // The meeting's lines against its audio: each within the audio, and on speech, not silence.
  void check_lines_play_their_moment(const std::string& meeting_id, double audio_seconds) {
    const auto audio = decoded(folder_ / "audio.mp4");
    const auto lines = rows(database(),
                            "SELECT audio_start_time, audio_end_time, transcript FROM transcripts WHERE meeting_id = ?1",
                            {meeting_id});
    ASSERT_FALSE(lines.empty());
    ASSERT_NE(lines[0].size(), 1u) << lines[0][0];
    // The phrases pause for 3 s between sayings: the quietest second is the silence to compare with.
    double quiet = 1.0;
    for (double t = 0; t + 1.0 <= audio_seconds; t += 0.25) quiet = std::min(quiet, rms(audio, t, t + 1.0));
    for (const auto& line : lines) {
      const double from = std::strtod(line[0].c_str(), nullptr), to = std::strtod(line[1].c_str(), nullptr);
      EXPECT_LE(to, audio_seconds + 0.5) << line[2];
      EXPECT_GT(rms(audio, from, to), std::max(0.01, 3 * quiet)) << "the line at " << from << "-" << to << " s plays no speech";
    }
    std::printf("[full disk] %zu transcript lines, each on speech within %.2f s of audio\n", lines.size(), audio_seconds);
  }
  std::string meeting_of_folder() {
    const auto found = rows(database(), "SELECT id FROM meetings WHERE folder_path = ?1", {folder_.string()});
    return found.size() == 1 ? found[0][0] : "";
  }

  void TearDown() override {
    app_.reset();
    killed_.reset();
  }

  TempDir disk_root_;
  SmallDisk disk_{disk_root_ / "disk", "30m"};
  std::unique_ptr<RunningApp> killed_;
  std::unique_ptr<process::Child> speaking_;
  Clock::time_point started_;
  std::filesystem::path folder_;
};

// The "recording-saving" events of the recording's own audio seen within `limit`, once one came
// (the system track beside it tells its own).
std::vector<EventStream::Event> saving_of_the_recording(EventStream& events, std::chrono::seconds limit) {
  std::vector<EventStream::Event> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.empty() && std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    for (auto& event : events.until("recording-saving", "recording-saving", left))
      if (event.second.value("track", "recording") == "recording") out.push_back(std::move(event));
  }
  return out;
}

TEST_F(SmallDiskRecording, room_given_back_during_the_recording_keeps_the_whole_timeline) {
  EventStream events(*app_);
  begin(events, "Disk fills and empties");
  disk_.fill(2 * 1024 * 1024);
  auto stopped_saving = saving_of_the_recording(events, 120s);
  ASSERT_FALSE(stopped_saving.empty()) << app_->log();
  EXPECT_EQ(stopped_saving[0].second["saving"], false);
  std::printf("[full disk] at %.1f s: %s\n", stopped_saving[0].second["at_seconds"].get<double>(),
              stopped_saving[0].second["message"].get<std::string>().c_str());
  std::this_thread::sleep_until(started_ + 45s);
  disk_.empty();
  auto resumed = saving_of_the_recording(events, 60s);
  ASSERT_FALSE(resumed.empty()) << app_->log();
  EXPECT_EQ(resumed.back().second["saving"], true);
  EXPECT_EQ(resumed.back().second["message"], "Saving resumed. Nothing was lost.");
  std::printf("[full disk] at %.1f s: %s\n", resumed.back().second["at_seconds"].get<double>(),
              resumed.back().second["message"].get<std::string>().c_str());
  std::this_thread::sleep_until(started_ + 75s);
  const double recorded = active_seconds();
  auto stopped = stop();
  ASSERT_EQ(stopped ? stopped->status : 0, 200) << meeting::answer(stopped);

  const double audio = media_seconds(folder_ / "audio.mp4"), system = media_seconds(folder_ / "audio_system.wav");
  std::printf("[full disk] recorded %.2f s; audio.mp4 %.2f s, audio_system.wav %.2f s\n", recorded, audio, system);
  EXPECT_NEAR(audio, recorded, 1.5);
  EXPECT_NEAR(system, recorded, 1.5);
  // The recording's audio waited in memory, so the meeting names no stretch without it; the system
  // track could not wait, and its silence while the disk was full is named.
  auto metadata = nlohmann::json::parse(std::ifstream(folder_ / "metadata.json"), nullptr, false);
  ASSERT_TRUE(metadata.is_object());
  int system_stretches = 0;
  for (const auto& stretch : metadata.value("missing", nlohmann::json::array())) {
    EXPECT_NE(stretch.value("what", ""), "audio") << stretch.dump();
    if (stretch.value("what", "") == "system_audio" && stretch.value("reason", "") == "disk_full") ++system_stretches;
  }
  EXPECT_GE(system_stretches, 1) << metadata.dump();
  const std::string id = meeting_of_folder();
  ASSERT_FALSE(id.empty());
  check_lines_play_their_moment(id, audio);
}

// Killed while the disk is full: the audio held in memory is gone, and the restart's "Add to
// library" names what never reached the disk, by the recording's own clock, for the recording
// and for its system track.
TEST_F(SmallDiskRecording, a_kill_while_the_disk_is_full_names_what_never_reached_it) {
  EventStream events(*app_);
  begin(events, "Killed on a full disk");
  disk_.fill(0);
  std::this_thread::sleep_until(started_ + 40s);
  const double recorded = active_seconds();
  kill_program(*app_);
  killed_ = std::move(app_);
  disk_.empty();
  app_ = restart(*killed_);
  ASSERT_TRUE(app_->ready()) << app_->log();
  auto added = body(call(*app_, "add_recording_to_library", {{"folderPath", folder_.string()}}));
  ASSERT_TRUE(added.is_object()) << app_->log();
  const std::string id = added["meeting_id"];
  std::error_code ec;
  const double audio = std::filesystem::exists(folder_ / "audio.mp4", ec) ? media_seconds(folder_ / "audio.mp4") : 0.0;
  const double system = std::filesystem::exists(folder_ / "audio_system.wav", ec) ? media_seconds(folder_ / "audio_system.wav") : 0.0;
  double audio_named = 0, system_named = 0, transcript_named = 0;
  for (const auto& stretch : body(call(*app_, "get_meeting_missing_stretches", {{"meetingId", id}}))) {
    if (stretch.value("reason", "") != "disk_full") continue;
    if (stretch["what"] == "audio") audio_named += stretch["length_seconds"].get<double>();
    if (stretch["what"] == "system_audio") system_named += stretch["length_seconds"].get<double>();
    if (stretch["what"] == "transcript") transcript_named += stretch["length_seconds"].get<double>();
  }
  const auto kept_lines = rows(database(), "SELECT COUNT(*) FROM transcripts WHERE meeting_id = ?1", {id});
  std::printf("[full disk] killed after %.1f s: %.1f s of audio kept, %.1f s named lost; %.1f s of system audio kept, "
              "%.1f s named lost; %s lines kept, %.1f s of transcript named lost\n",
              recorded, audio, audio_named, system, system_named, kept_lines[0][0].c_str(), transcript_named);
  EXPECT_GT(transcript_named, 0.0);
  EXPECT_GT(audio_named, 0.0) << app_->log();
  EXPECT_NEAR(audio + audio_named, recorded, 1.5) << "what the disk has and what is named make the whole recording";
  EXPECT_NEAR(system + system_named, recorded, 1.5);
  auto metadata = nlohmann::json::parse(std::ifstream(folder_ / "metadata.json"), nullptr, false);
  ASSERT_TRUE(metadata.is_object());
  EXPECT_EQ(metadata["meeting_id"], id);
  EXPECT_TRUE(metadata["missing"].is_array()) << metadata.dump();
}

// Once there is room, the held audio and transcript are written on their own, before the page
// lists or adds anything; added in the same run, or after a kill and a restart, the recording is
// whole.
class SmallDiskStop : public SmallDiskRecording, public ::testing::WithParamInterface<bool> {};

TEST_P(SmallDiskStop, a_stop_on_a_full_disk_offers_the_recording_at_once_with_its_transcript) {
  const bool killed = GetParam();
  EventStream events(*app_);
  begin(events, "Stopped on a full disk");
  disk_.fill(0);
  std::this_thread::sleep_until(started_ + 40s);
  const double recorded = active_seconds();
  auto stopped = stop();
  ASSERT_TRUE(stopped);
  std::printf("[full disk] stop: %d %s\n", stopped->status, stopped->body.c_str());
  EXPECT_EQ(stopped->status, 422);
  EXPECT_NE(stopped->body.find("Recordings not in your library"), std::string::npos) << stopped->body;
  EXPECT_EQ(stopped->body.find("checkpoints"), std::string::npos) << "no promise of checkpoints: " << stopped->body;
  std::size_t lines = 0;
  std::set<std::uint64_t> said;
  std::string system_notice;  // the live notice's last word on the system track
  for (const auto& [name, update] : events.until("recording-stopped", "", 10s)) {
    if (name == "transcript-update") said.insert(update["sequence_id"].get<std::uint64_t>());
    if (name == "recording-saving" && update.value("track", "") == "system_audio") system_notice = update["message"];
  }
  lines = said.size();
  // The system track stayed silent to the end: the notice says how much of it is lost.
  std::printf("[full disk] system track at the stop: \"%s\"\n", system_notice.c_str());
  EXPECT_NE(system_notice.find("The recording ended before its system audio could be written again"), std::string::npos)
      << system_notice;

  auto offered_now = [&] {
    auto listed = body(call(*app_, "list_recordings_not_in_library", nlohmann::json::object()));
    for (const auto& r : listed)
      if (r["folder_path"] == folder_.string()) return true;
    return false;
  };
  EXPECT_TRUE(offered_now()) << "offered at once, without a restart";
  auto refused = call(*app_, "add_recording_to_library", {{"folderPath", folder_.string()}});
  EXPECT_EQ(refused ? refused->status : 0, 422) << meeting::answer(refused);
  std::printf("[full disk] added while full: %s\n", meeting::answer(refused).c_str());
  EXPECT_TRUE(offered_now()) << "still offered after a refused add";

  disk_.empty();
  // Without any listing, the held audio and transcript reach the disk once there is room, and the
  // page hears it.
  auto saved = events.until("recording-saved", "recording-saved", 60s);
  ASSERT_FALSE(saved.empty()) << app_->log();
  EXPECT_EQ(saved.back().second["meeting_folder"], folder_.string());
  EXPECT_NEAR(media_seconds(folder_ / "audio.mp4"), recorded, 1.5) << "written before it is added";
  if (killed) {
    EXPECT_TRUE(offered_now());
    kill_program(*app_);
    // The killed program's object keeps the folders the restart reuses.
    killed_ = std::move(app_);
    app_ = restart(*killed_);
    ASSERT_TRUE(app_->ready()) << app_->log();
    EXPECT_TRUE(offered_now()) << "offered after the restart";
  }
  auto added = body(call(*app_, "add_recording_to_library", {{"folderPath", folder_.string()}}));
  ASSERT_TRUE(added.is_object());
  const std::string id = added["meeting_id"];
  EXPECT_FALSE(offered_now());
  const double audio = media_seconds(folder_ / "audio.mp4");
  const auto stored = rows(database(), "SELECT COUNT(*) FROM transcripts WHERE meeting_id = ?1", {id});
  std::printf("[full disk] recorded %.2f s, added with %.2f s of audio and %s of %zu transcript lines\n", recorded, audio,
              stored[0][0].c_str(), lines);
  EXPECT_NEAR(audio, recorded, 1.5) << app_->log();
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(stored[0][0], std::to_string(lines));
  auto file = nlohmann::json::parse(std::ifstream(folder_ / "transcripts.json"), nullptr, false);
  EXPECT_EQ(file.is_object() ? file["segments"].size() : 0u, lines);
  check_lines_play_their_moment(id, audio);

  // The system track's silence from the fill to the end is named for the meeting page, and the
  // folder names its meeting, completed, and what it lacks.
  double system_lost = 0;
  for (const auto& stretch : body(call(*app_, "get_meeting_missing_stretches", {{"meetingId", id}})))
    if (stretch["what"] == "system_audio" && stretch.value("reason", "") == "disk_full")
      system_lost += stretch["length_seconds"].get<double>();
  std::printf("[full disk] the meeting names %.1f s of system audio lost of %.1f s recorded\n", system_lost, recorded);
  EXPECT_GT(system_lost, recorded / 2);
  EXPECT_LE(system_lost, recorded + 1.5);
  auto metadata = nlohmann::json::parse(std::ifstream(folder_ / "metadata.json"), nullptr, false);
  ASSERT_TRUE(metadata.is_object());
  EXPECT_EQ(metadata["meeting_id"], id) << metadata.dump();
  EXPECT_EQ(metadata["status"], "completed") << metadata.dump();
  double named = 0;
  for (const auto& stretch : metadata.value("missing", nlohmann::json::array()))
    if (stretch.value("what", "") == "system_audio") named += stretch["length_seconds"].get<double>();
  EXPECT_NEAR(named, system_lost, 0.01) << metadata.dump();
}

INSTANTIATE_TEST_SUITE_P(AddedInTheSameRun, SmallDiskStop, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(AddedAfterAKill, SmallDiskStop, ::testing::Values(true));

}  // namespace
}  // namespace vl::test::faults
