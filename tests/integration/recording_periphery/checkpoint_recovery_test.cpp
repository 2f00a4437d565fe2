#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio/devices/system_audio_writer.hpp"
#include "database/manager.hpp"
#include "database/repositories/made_folder.hpp"
#include "recording/checkpoint_recovery.hpp"
#include "recording/recorded_meeting.hpp"
#include "recording/encode.hpp"
#include "recording/ffmpeg.hpp"
#include "recording/incremental_saver.hpp"
#include "recording/wav_track.hpp"
#include "support/beneath.hpp"
#include "support/fs_util.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace vl::audio {
namespace {

namespace fsys = std::filesystem;

// One real checkpoint: a second of 440 Hz at 48 kHz, encoded as the checkpoint writer does.
const fsys::path& checkpoint_sample() {
  static test::TempDir dir;
  static const fsys::path file = [] {
    std::vector<float> samples(48000);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0));
    std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    const fsys::path out = dir / "tone.mp4";
    EXPECT_TRUE(encode_audio_to_mp4(bytes, 48000, 1, out));
    return out;
  }();
  return file;
}

fsys::path meeting_with(const fsys::path& meeting, const std::vector<std::string>& names) {
  fsys::create_directories(meeting / ".checkpoints");
  for (const auto& name : names) fsys::copy_file(checkpoint_sample(), meeting / ".checkpoints" / name);
  return meeting;
}

double duration_seconds(const fsys::path& file) {
  process::Command probe{.program = "ffprobe",
                         .args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()}};
  auto ran = process::run(probe);
  if (!ran || !ran->status.success()) return -1;
  return std::stod(ran->out);
}

std::vector<std::string> listed_names(const fsys::path& meeting) {
  std::ifstream list(meeting / ".checkpoints" / "concat_list.txt");
  std::vector<std::string> names;
  for (std::string line; std::getline(list, line);) {
    const auto slash = line.rfind('/');
    names.push_back(line.substr(slash + 1, line.size() - slash - 2));
  }
  return names;
}

class CheckpointRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!get_ffmpeg_path()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  test::TempDir dir;
};

TEST_F(CheckpointRecovery, joins_the_checkpoints_in_recording_order_past_index_999) {
  const auto meeting = meeting_with(dir / "Long meeting", {"audio_chunk_101.mp4", "audio_chunk_1000.mp4",
                                                           "audio_chunk_099.mp4", "audio_chunk_100.mp4"});
  ASSERT_EQ(*has_audio_checkpoints(meeting), true);
  auto recovered = recover_audio_from_checkpoints(meeting);
  ASSERT_TRUE(recovered) << recovered.error_text();
  EXPECT_EQ(recovered->status, "success") << recovered->message;
  EXPECT_EQ(recovered->chunk_count, 4u);
  EXPECT_EQ(recovered->estimated_duration_seconds, 120.0);
  EXPECT_EQ(recovered->message, "Successfully recovered 4 audio chunks");
  ASSERT_TRUE(recovered->audio_file_path);
  EXPECT_EQ(fsys::path(*recovered->audio_file_path), meeting / "audio.mp4");
  EXPECT_EQ(listed_names(meeting), (std::vector<std::string>{"audio_chunk_099.mp4", "audio_chunk_100.mp4",
                                                             "audio_chunk_101.mp4", "audio_chunk_1000.mp4"}));
  EXPECT_NEAR(duration_seconds(meeting / "audio.mp4"), 4.0, 0.2);
  EXPECT_TRUE(fsys::exists(meeting / ".checkpoints" / "audio_chunk_099.mp4")) << "recovery keeps the checkpoints";

  // Again with one more checkpoint: the list and audio.mp4 are replaced.
  fsys::copy_file(checkpoint_sample(), meeting / ".checkpoints" / "audio_chunk_1001.mp4");
  auto again = recover_audio_from_checkpoints(meeting);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->chunk_count, 5u);
  EXPECT_EQ(listed_names(meeting).size(), 5u);
  EXPECT_NEAR(duration_seconds(meeting / "audio.mp4"), 5.0, 0.2);

  ASSERT_TRUE(cleanup_checkpoints(meeting));
  EXPECT_FALSE(fsys::exists(meeting / ".checkpoints"));
  EXPECT_TRUE(fsys::exists(meeting / "audio.mp4"));
}

TEST_F(CheckpointRecovery, a_folder_name_with_quotes_reaches_ffmpeg_intact) {
  const auto meeting = meeting_with(dir / "Bob's \"weekly\" sync", {"audio_chunk_000.mp4", "audio_chunk_001.mp4"});
  auto recovered = recover_audio_from_checkpoints(meeting);
  ASSERT_TRUE(recovered) << recovered.error_text();
  EXPECT_EQ(recovered->status, "success") << recovered->message;
  EXPECT_NEAR(duration_seconds(meeting / "audio.mp4"), 2.0, 0.2);
  std::ifstream list(meeting / ".checkpoints" / "concat_list.txt");
  std::string first;
  std::getline(list, first);
  EXPECT_NE(first.find("Bob'\\''s \"weekly\" sync"), std::string::npos) << first;
}

TEST_F(CheckpointRecovery, folders_without_checkpoints_answer_none) {
  const fsys::path bare = dir / "bare";
  fsys::create_directories(bare);
  EXPECT_EQ(*has_audio_checkpoints(bare), false);
  EXPECT_TRUE(cleanup_checkpoints(bare));
  auto none = recover_audio_from_checkpoints(bare);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->to_json().dump(),
            R"({"status":"none","chunk_count":0,"estimated_duration_seconds":0.0,"audio_file_path":null,"message":"No audio checkpoints found"})");

  const auto other = meeting_with(dir / "other", {"AUDIO_CHUNK_000.MP4"});
  ASSERT_TRUE(fs::write_file_atomic(other / ".checkpoints" / "concat_list.txt", "file 'x'\n"));
  EXPECT_EQ(*has_audio_checkpoints(other), false);
  auto empty = recover_audio_from_checkpoints(other);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, "none");
  EXPECT_EQ(empty->message, "No audio checkpoint files found");
}

TEST_F(CheckpointRecovery, ffmpeg_failures_are_results_and_a_missing_ffmpeg_an_error) {
  // A first checkpoint that is not audio at all (the writer died while creating it).
  const auto meeting = meeting_with(dir / "broken", {"audio_chunk_001.mp4"});
  ASSERT_TRUE(fs::write_file_atomic(meeting / ".checkpoints" / "audio_chunk_000.mp4", "not audio"));
  auto failed = recover_audio_from_checkpoints(meeting);
  ASSERT_TRUE(failed) << failed.error_text();
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->chunk_count, 2u);
  EXPECT_FALSE(failed->audio_file_path);
  EXPECT_TRUE(failed->message.starts_with("FFmpeg failed: ")) << failed->message;

  auto missing = recover_audio_from_checkpoints(meeting, [] { return std::optional<fsys::path>(); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error_text(), "FFmpeg not found. Please install FFmpeg to recover audio.");

  auto unstartable = recover_audio_from_checkpoints(meeting, [&] { return std::optional(dir / "no-such-ffmpeg"); });
  ASSERT_TRUE(unstartable);
  EXPECT_EQ(unstartable->status, "failed");
  EXPECT_TRUE(unstartable->message.starts_with("Failed to run FFmpeg: ")) << unstartable->message;
}

// Raw audio as a recording's pending file or system track holds it: `seconds` of a tone.
void write_wav(const fsys::path& file, double seconds, std::uint32_t rate, bool zero_header = false) {
  auto w = WavTrackWriter::create(file, rate);
  ASSERT_TRUE(w) << w.error_text();
  std::vector<float> tone(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  ASSERT_TRUE(w->append(tone));
  if (zero_header) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    const char zeros[44] = {};
    f.write(zeros, sizeof zeros);
  }
}

// What a process killed at each moment of a recording leaves in .checkpoints, and what the
// recovery keeps of it: every checkpoint, plus the raw audio of the one being gathered unless a
// checkpoint already holds it; unfinished encodes and stale files are gone afterwards.
TEST_F(CheckpointRecovery, keeps_the_raw_audio_gathered_after_the_last_checkpoint) {
  struct Case {
    const char* name;
    std::vector<std::string> checkpoints;
    std::vector<std::pair<std::string, double>> pending;  // file, seconds
    bool zero_header;
    bool leftover_part;
    double kept;
  };
  const Case cases[] = {
      {"killed during the first encode", {}, {{"audio_pending_000.wav", 3.0}}, false, true, 3.0},
      {"killed while gathering the second", {"audio_chunk_000.mp4"}, {{"audio_pending_001.wav", 2.5}}, false, false, 3.5},
      {"killed before the header was written", {"audio_chunk_000.mp4"}, {{"audio_pending_001.wav", 2.0}}, true, false, 3.0},
      {"killed between a checkpoint and the removal of its raw file",
       {"audio_chunk_000.mp4"}, {{"audio_pending_000.wav", 1.0}}, false, false, 1.0},
      {"killed just after a checkpoint", {"audio_chunk_000.mp4"}, {{"audio_pending_001.wav", 0.0}}, false, false, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto meeting = meeting_with(dir / c.name, c.checkpoints);
    for (const auto& [name, seconds] : c.pending) write_wav(meeting / ".checkpoints" / name, seconds, 48000, c.zero_header);
    if (c.leftover_part) {
      ASSERT_TRUE(fs::write_file_atomic(meeting / ".checkpoints" / "audio_chunk_000.mp4.part", "partial"));
    }
    ASSERT_TRUE(fs::write_file_atomic(meeting / ".metadata.json.tmp", "{"));
    EXPECT_EQ(*has_audio_checkpoints(meeting), true);
    auto recovered = recover_audio_from_checkpoints(meeting);
    ASSERT_TRUE(recovered) << recovered.error_text();
    ASSERT_EQ(recovered->status, "success") << recovered->message;
    EXPECT_NEAR(duration_seconds(meeting / "audio.mp4"), c.kept, 0.1);
    for (const auto& entry : fsys::directory_iterator(meeting / ".checkpoints")) {
      const auto name = entry.path().filename().string();
      EXPECT_TRUE((name.starts_with("audio_chunk_") && name.ends_with(".mp4")) || name == "concat_list.txt") << name;
    }
    EXPECT_FALSE(fsys::exists(meeting / ".metadata.json.tmp"));
  }
}

// The system track of a recording whose process died: its header is made to describe its
// samples, whether it was left short or, by an older writer, as zeros; other files stay as they are.
TEST_F(CheckpointRecovery, the_system_track_gets_a_header_for_its_samples) {
  for (bool zeros : {false, true}) {
    const auto meeting = dir / (zeros ? "zeros" : "short");
    fsys::create_directories(meeting);
    const auto track = meeting / "audio_system.wav";
    write_wav(track, 2.0, 16000, zeros);
    {
      std::ofstream more(track, std::ios::app | std::ios::binary);
      const std::vector<char> second(32000, 0);
      more.write(second.data(), static_cast<std::streamsize>(second.size()));
    }
    tidy_recording_folder(meeting);
    EXPECT_NEAR(duration_seconds(track), 3.0, 0.01) << zeros;
  }
  const auto other = dir / "other";
  fsys::create_directories(other);
  ASSERT_TRUE(fs::write_file_atomic(other / "audio_system.wav", std::string(100, 'x')));
  tidy_recording_folder(other);
  EXPECT_EQ(*fs::read_file(other / "audio_system.wav"), std::string(100, 'x'));
}

}  // namespace
}  // namespace vl::audio

namespace vl::audio {
namespace {

namespace fsys = std::filesystem;

std::string slurp(const fsys::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fsys::path& file, const std::string& bytes) {
  fsys::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// `seconds` of a 440 Hz tone at 16 kHz.
PipelineAudioChunk tone_chunk(double seconds) {
  PipelineAudioChunk chunk;
  chunk.data.resize(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < chunk.data.size(); ++i)
    chunk.data[i] = 0.3f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 440.0 * static_cast<double>(i) / 16000.0));
  return chunk;
}

// A folder of the program's and a file outside it that a link, or a second name, planted in the
// folder reaches.
struct Planted {
  test::TempDir dir;
  fsys::path meeting = dir / "Weekly";
  fsys::path outside = dir / "outside" / "precious.wav";
  // A WAV whose header a repair would rewrite, one byte odd: anything written changes it.
  std::string outside_bytes = [] {
    std::string wav(44 + 3, '\0');
    std::memcpy(wav.data(), "RIFF\0\0\0\0WAVEfmt ", 16);
    const unsigned char fmt[] = {16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3e, 0, 0, 0, 0x7d, 0, 0, 2, 0, 16, 0};
    std::memcpy(wav.data() + 16, fmt, sizeof fmt);
    std::memcpy(wav.data() + 36, "data", 4);
    return wav;
  }();
  Planted() {
    fsys::create_directories(meeting / ".checkpoints");
    put(outside, outside_bytes);
  }
  void plant(const fsys::path& at, bool hard) {
    if (hard) fsys::create_hard_link(outside, at);
    else fsys::create_symlink(outside, at);
  }
};

// What the recorder, recovery and the metadata writes make at a name where a link or a second
// name of an outside file was planted: the outside file is never written, and the program's own
// file stands in the folder afterwards.
TEST(PlantedLinks, writes_at_a_planted_name_never_reach_the_file_it_links_to) {
  struct Case {
    const char* what;
    fsys::path name;  // below the meeting folder
    std::function<bool(const fsys::path& meeting)> write;
  };
  const std::vector<Case> cases = {
      {"a fixed temporary", ".metadata.json.tmp",
       [](const fsys::path& m) { return static_cast<bool>(fs::write_file_atomic(m / "metadata.json", "{}", {.temporary_name = ".metadata.json.tmp"})); }},
      {"the transcripts' temporary", ".transcripts.json.tmp",
       [](const fsys::path& m) { return static_cast<bool>(fs::write_file_atomic(m / "transcripts.json", "[]", {.temporary_name = ".transcripts.json.tmp"})); }},
      {"a target that is a link", "metadata.json",
       [](const fsys::path& m) { return static_cast<bool>(fs::write_file_atomic(m / "metadata.json", "{}")); }},
      {"a raw checkpoint", ".checkpoints/audio_pending_001.wav",
       [](const fsys::path& m) {
         auto w = WavTrackWriter::create(m / ".checkpoints" / "audio_pending_001.wav", 48000);
         const std::vector<float> block(480, 0.5f);
         return w && w->append(block);
       }},
      {"the system track", "audio_system.wav",
       [](const fsys::path& m) {
         auto w = SystemAudioWriter::create(m, 16000);
         const std::vector<float> block(1600, 0.5f);
         return w && w->write(block) && w->finalize();
       }},
      {"a checkpoint's encoding", ".checkpoints/audio_chunk_000.mp4.part",
       [](const fsys::path& m) {
         auto saver = IncrementalAudioSaver::create(m, 16000);
         return saver && saver->add_chunk(tone_chunk(30.0)) && saver->checkpoint_count() == 1;
       }},
      {"the join at Stop", "audio.mp4.part",
       [](const fsys::path& m) {
         auto saver = IncrementalAudioSaver::create(m, 16000);
         return saver && saver->add_chunk(tone_chunk(30.0)) && saver->finalize() &&
                std::abs(duration_seconds(m / "audio.mp4") - 30.0) < 0.2;
       }},
      {"a raw checkpoint's encoding at recovery", ".checkpoints/audio_chunk_000.mp4.part",
       [](const fsys::path& m) {
         {
           auto w = WavTrackWriter::create(m / ".checkpoints" / "audio_pending_000.wav", 16000);
           if (!w || !w->append(tone_chunk(1.0).data)) return false;
         }
         auto recovered = recover_audio_from_checkpoints(m);
         return recovered && recovered->status == "success" && std::abs(duration_seconds(m / "audio.mp4") - 1.0) < 0.2;
       }},
  };
  for (bool hard : {false, true}) {
    for (const auto& c : cases) {
      Planted p;
      p.plant(p.meeting / c.name, hard);
      EXPECT_TRUE(c.write(p.meeting)) << c.what << (hard ? " (hard link)" : " (link)");
      EXPECT_EQ(slurp(p.outside), p.outside_bytes) << c.what << (hard ? " (hard link)" : " (link)");
      EXPECT_FALSE(fsys::is_symlink(fsys::symlink_status(p.meeting / c.name))) << c.what;
      EXPECT_EQ(fsys::hard_link_count(p.outside), 1u) << c.what << ": the planted name is gone";
    }
  }
}

// The repair of a dead recorder's system track, and the recovery that reads raw checkpoints,
// refuse a link or a second name: the outside WAV keeps its bytes.
TEST(PlantedLinks, a_repair_leaves_a_linked_or_second_named_wav_as_it_is) {
  for (bool hard : {false, true}) {
    Planted p;
    p.plant(p.meeting / "audio_system.wav", hard);
    auto repaired = repair_wav_header(p.meeting / "audio_system.wav", 16000);
    ASSERT_TRUE(repaired) << repaired.error_text();
    EXPECT_FALSE(*repaired) << hard;
    tidy_recording_folder(p.meeting);
    EXPECT_EQ(slurp(p.outside), p.outside_bytes) << hard;
    EXPECT_FALSE(read_wav_samples(p.meeting / "audio_system.wav")) << hard;
  }
}

// Recovery joins only the folder's own checkpoints: one that is a link to, or a second name of,
// audio elsewhere is left out of audio.mp4, and a FIFO among them is refused at once.
TEST_F(CheckpointRecovery, joins_no_checkpoint_that_is_a_link_a_second_name_or_a_fifo) {
  Planted p;
  fsys::copy_file(checkpoint_sample(), p.outside, fsys::copy_options::overwrite_existing);
  fsys::copy_file(checkpoint_sample(), p.meeting / ".checkpoints" / "audio_chunk_000.mp4");
  p.plant(p.meeting / ".checkpoints" / "audio_chunk_001.mp4", false);
  p.plant(p.meeting / ".checkpoints" / "audio_chunk_002.mp4", true);
  ASSERT_EQ(::mkfifo((p.meeting / ".checkpoints" / "audio_chunk_003.mp4").c_str(), 0600), 0);
  fsys::create_symlink(p.outside, p.meeting / "audio.mp4.part");
  auto recovered = recover_audio_from_checkpoints(p.meeting);
  ASSERT_TRUE(recovered) << recovered.error_text();
  EXPECT_EQ(recovered->status, "success") << recovered->message;
  EXPECT_EQ(recovered->chunk_count, 1u);
  EXPECT_NEAR(duration_seconds(p.meeting / "audio.mp4"), 1.0, 0.2);
  EXPECT_EQ(slurp(p.outside), slurp(checkpoint_sample())) << "the outside file is unchanged";
}

// Clean-up removes the checkpoints folder entry by entry through descriptors: links in it are
// removed themselves, and with the meeting folder swapped for a link to an outside copy as fast
// as can be meanwhile, nothing outside is removed.
TEST(PlantedLinks, clean_up_removes_nothing_a_link_reaches_even_while_the_folder_is_swapped) {
  Planted p;
  fsys::create_directories(p.dir / "outside" / "folder");
  put(p.dir / "outside" / "folder" / "keep.txt", "keep");
  fsys::create_symlink(p.outside, p.meeting / ".checkpoints" / "linked.wav");
  fsys::create_directory_symlink(p.dir / "outside" / "folder", p.meeting / ".checkpoints" / "linked");
  put(p.meeting / ".checkpoints" / "deeper" / "audio_chunk_000.mp4", "x");
  ASSERT_TRUE(cleanup_checkpoints(p.meeting));
  EXPECT_FALSE(fsys::exists(p.meeting / ".checkpoints"));
  EXPECT_EQ(slurp(p.outside), p.outside_bytes);
  EXPECT_EQ(slurp(p.dir / "outside" / "folder" / "keep.txt"), "keep");

  // The swap: "Weekly" is the real folder, then a link to "decoy" whose checkpoints are outside
  // files, then the folder again, never missing.
  const fsys::path decoy = p.dir / "outside" / "decoy";
  put(decoy / ".checkpoints" / "audio_chunk_000.mp4", "outside");
  const fsys::path link = p.dir / "Weekly.link";
  fsys::create_directory_symlink(decoy, link);
  // The real folder by its descriptor, wherever the swaps have put its name.
  auto real = fs::open_folder(p.meeting);
  ASSERT_TRUE(real) << real.error_text();
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done.load()) ::renameat2(AT_FDCWD, p.meeting.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  int cleaned = 0;
  for (int i = 0; i < 2000; ++i) {
    if (auto own = fs::open_folder_beneath(real->get(), ".checkpoints", true))
      (void)fs::create_new_beneath(own->get(), "audio_chunk_000.mp4");
    if (cleanup_checkpoints(p.meeting)) ++cleaned;
  }
  done = true;
  swapper.join();
  EXPECT_GT(cleaned, 0);
  EXPECT_EQ(slurp(decoy / ".checkpoints" / "audio_chunk_000.mp4"), "outside");
}

// Start-up clean-up of folders the library records as unfinished ones of the program's: only one
// reached from a recordings root through real folders goes. One whose parent is a link (swapped in
// after it was made) or that lies outside the roots stays, with what it holds.
TEST(PlantedLinks, start_up_clean_up_removes_no_folder_reached_through_a_linked_parent_or_outside_the_roots) {
  test::TempDir dir;
  const fsys::path root = dir / "recordings";
  const fsys::path elsewhere = dir / "elsewhere";
  auto manager = database::DatabaseManager::create(dir / "db.sqlite", dir / "legacy.db");
  ASSERT_TRUE(manager) << manager.error_text();
  const database::Pool& pool = manager->pool();
  struct Case {
    const char* what;
    fsys::path recorded;  // as the library names it
    fsys::path real;      // where its files are
    bool removed;
  };
  const std::vector<Case> cases = {
      {"in the root", root / "Killed_2026-01-05_09-00", root / "Killed_2026-01-05_09-00", true},
      {"in a sub-folder of the root", root / "sub" / "Killed_2026-01-05_09-05", root / "sub" / "Killed_2026-01-05_09-05", true},
      {"through a linked parent", root / "linked" / "Killed_2026-01-05_09-10", elsewhere / "Killed_2026-01-05_09-10", false},
      {"outside the roots", elsewhere / "Killed_2026-01-05_09-15", elsewhere / "Killed_2026-01-05_09-15", false},
  };
  fsys::create_directories(elsewhere);
  fsys::create_directories(root / "sub");
  fsys::create_directory_symlink(elsewhere, root / "linked");
  for (const auto& c : cases) {
    put(c.real / ".metadata.json.tmp", "{}");
    put(c.real / ".checkpoints" / "recording_clock", "ran 1 kept 1");
    ASSERT_TRUE(database::note_made_folder(pool, c.recorded.string(), database::kMadeByRecorder)) << c.what;
  }
  auto library = RecordingLibrary::at_startup({root});
  library->clean_up_unfinished(&pool);
  const auto left = library->take_left_folders();
  for (const auto& c : cases) {
    EXPECT_EQ(!fsys::exists(c.real), c.removed) << c.what;
    if (!c.removed) {
      EXPECT_EQ(slurp(c.real / ".metadata.json.tmp"), "{}") << c.what;
      EXPECT_EQ(slurp(c.real / ".checkpoints" / "recording_clock"), "ran 1 kept 1") << c.what;
      EXPECT_NE(std::find(left.begin(), left.end(), c.recorded), left.end()) << c.what << ": told as left";
    }
  }
  EXPECT_TRUE(fsys::is_symlink(root / "linked"));
}

}  // namespace
}  // namespace vl::audio
