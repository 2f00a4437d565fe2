#pragma once
// The checkpoint writer of one recording: buffers the mixed audio, encodes every 30 s of it into
// .checkpoints/audio_chunk_NNN.mp4 and at the end joins the checkpoints into audio.mp4 with
// ffmpeg's concat demuxer (stream copy). The audio of the checkpoint being gathered also goes to
// .checkpoints/audio_pending_NNN.wav as it comes, so that a process that dies loses only what had
// not reached the saver; the file is removed once its checkpoint is written. Not thread-safe: the
// owner serialises the calls.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/pipeline/chunk.hpp"
#include "recording/missing_stretches.hpp"
#include "recording/wav_track.hpp"
#include "support/beneath.hpp"
#include "support/process.hpp"
#include "support/result.hpp"

namespace vl::audio {

inline constexpr const char* kCheckpointsDirName = ".checkpoints";
inline constexpr const char* kConcatListName = "concat_list.txt";
inline constexpr const char* kFinalAudioName = "audio.mp4";
// In .checkpoints: how long the recording has run and how much of it is on the disk, rewritten in
// place of a fixed size so that it needs no room once made (a full disk still takes it).
inline constexpr const char* kRecordingClockName = "recording_clock";

// What the clock of a recording in `meeting_folder` says: the seconds it ran, and the seconds from
// its start that are on the disk whole. None without a clock.
struct RecordingClock {
  double ran_seconds = 0.0;
  double kept_seconds = 0.0;
};
std::optional<RecordingClock> read_recording_clock(const std::filesystem::path& meeting_folder);

// "audio_chunk_{:03}.mp4": at least three digits, more when the index needs them.
std::string checkpoint_file_name(std::uint32_t index);
// "audio_pending_{:03}.wav": the raw audio of checkpoint `index` while it is gathered.
std::string pending_file_name(std::uint32_t index);
// One line of the concat list: "file '<path>'\n" with each ' written as '\''.
std::string concat_list_line(const std::string& path);

// Joins `checkpoints` (open for reading, in their order) into `output` (MP4, stream copy) with
// `ffmpeg`, which gets every file as a descriptor: the concat list from memory, each checkpoint,
// and the output, made new as "<output's name>.part" beneath `folder` (the descriptor of the
// output's folder) and given the output's name only once ffmpeg has succeeded, so a join that
// fails or whose process dies never leaves a short file under that name, and no link at either
// name is followed. Answers ffmpeg's output (its status says whether the join worked), or why it
// could not run or could not finish (a full disk, which ffmpeg may report with a zero exit).
Result<process::Output> join_checkpoints(const std::filesystem::path& ffmpeg, int folder, const std::vector<fs::Fd>& checkpoints,
                                         const std::filesystem::path& output);

struct IncrementalSaverOptions {
  // The ffmpeg to run; the process-wide ffmpeg_location() when unset.
  std::optional<std::filesystem::path> ffmpeg{};
  // While checkpoints cannot be written (a full disk), the audio is held in memory up to this
  // length; older audio beyond it is given up and becomes silence of its length, so the
  // recording's timeline never gets shorter.
  double max_held_seconds = 300.0;
  // After a failed checkpoint, the next attempt waits for this much more audio.
  double retry_after_seconds = 5.0;
  // add_chunk starts a checkpoint's encoding on a thread of its own and returns, so that the
  // audio coming in meanwhile reaches the raw file of the next checkpoint at once; its outcome
  // is taken in by the next call. Off: add_chunk waits for the encoding.
  bool background_encoding = false;
};

class IncrementalAudioSaver {
 public:
  // The meeting folder must already hold its ".checkpoints" subfolder (a folder, not a link to
  // one): fails with "Checkpoints directory does not exist: <path>" otherwise.
  static Result<IncrementalAudioSaver> create(const std::filesystem::path& meeting_folder, std::uint32_t sample_rate,
                                              IncrementalSaverOptions options = {});
  IncrementalAudioSaver(IncrementalAudioSaver&&) noexcept;
  IncrementalAudioSaver& operator=(IncrementalAudioSaver&&) noexcept;
  // Waits for an encoding under way.
  ~IncrementalAudioSaver();

  // Buffers the chunk's samples (and appends them to the raw file); once 30 s or more are
  // buffered, writes a checkpoint (see background_encoding). On an encoding failure the samples
  // stay buffered (bounded by max_held_seconds) and a later call retries with the same index.
  Status add_chunk(PipelineAudioChunk chunk);
  // Waits for an encoding under way, then encodes everything buffered (silence first for audio
  // given up) as the next checkpoint (nothing when the buffer is empty) and empties the buffer.
  // A failed attempt leaves the buffer and no checkpoint file behind.
  Status save_checkpoint();
  // Writes the remainder as a last checkpoint, merges all checkpoints into audio.mp4, removes
  // .checkpoints, and answers the path of audio.mp4. On failure the checkpoints stay.
  Result<std::filesystem::path> finalize();
  // Writes concat_list.txt listing checkpoints 0..count-1 (also done after every checkpoint).
  Status write_concat_list() const;
  // Joins checkpoints 0..count-1 into the folder's audio.mp4 (replaced), each opened beneath the
  // checkpoints folder (concat_list.txt was written with the last one).
  Status merge_checkpoints();

  std::uint32_t checkpoint_count() const { return checkpoint_count_; }
  // Samples not yet in a checkpoint: those held (also while being encoded) and the silence
  // standing for audio given up.
  std::uint64_t buffered_samples() const;
  // Samples held in memory.
  std::uint64_t held_samples() const;
  // Samples already in checkpoints.
  std::uint64_t saved_samples() const { return saved_samples_; }
  // Seconds of audio given up while checkpoints could not be written, over the recording.
  double silenced_seconds() const { return static_cast<double>(silenced_total_) / sample_rate_; }
  // Where that audio was in the recording: one stretch per run of silence, the disk full as reason.
  std::vector<MissingStretch> silenced_stretches() const;
  std::size_t buffered_blocks() const { return buffered_chunks_.size(); }
  const std::filesystem::path& checkpoints_dir() const { return checkpoints_dir_; }
  const std::filesystem::path& meeting_folder() const { return meeting_folder_; }

 private:
  IncrementalAudioSaver() = default;
  struct Encoding;
  // Appends to the raw file being gathered, creating it first.
  void append_pending(std::span<const float> samples);
  // Starts encoding `samples` as the next checkpoint; once it is in place the raw files
  // first_raw..last_raw are removed.
  void start_encoding(std::vector<float> samples, std::uint32_t first_raw, std::uint32_t last_raw);
  // Takes in the outcome of the encoding under way (waiting for it when `wait`): a success
  // counts the checkpoint, a failure puts its samples back in front of the buffer.
  Status collect(bool wait);
  // Starts encoding the buffer (after writing silence beyond the held length on its own).
  Status encode_buffer();
  void give_up_oldest_beyond_bound();
  // Counts `count` samples from `at` in the recording as given up.
  void note_silenced(std::uint64_t at, std::uint64_t count);
  // Rewrites the clock when it is half a second or more behind.
  void tick_clock(bool now = false);

  std::vector<std::vector<float>> buffered_chunks_;
  std::uint64_t silence_samples_ = 0;  // given up, before the held blocks
  std::uint64_t silenced_total_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> silenced_;  // (first sample, count), joined
  std::uint64_t saved_samples_ = 0;
  std::uint64_t since_failure_ = 0;    // samples added since the last failed attempt
  bool failing_ = false;
  std::optional<WavTrackWriter> pending_;
  bool pending_failing_ = false;
  std::uint32_t raw_index_ = 0;   // the raw file being gathered
  std::uint32_t oldest_raw_ = 0;  // the oldest raw file whose audio is not in a checkpoint
  std::unique_ptr<Encoding> encoding_;
  std::filesystem::path checkpoints_dir_;
  std::filesystem::path meeting_folder_;
  // The two folders as opened at the start: every file is made, renamed and removed beneath
  // them, never by a path that a link swapped in could redirect. Shared with an encoding's thread.
  std::shared_ptr<const fs::Fd> folder_fd_;
  std::shared_ptr<const fs::Fd> checkpoints_fd_;
  std::uint64_t samples_per_checkpoint_ = 0;
  std::uint32_t checkpoint_count_ = 0;
  std::uint32_t sample_rate_ = 0;
  IncrementalSaverOptions options_;
  fs::Fd clock_;
  std::uint64_t received_ = 0;       // samples the recording has run
  std::uint64_t raw_kept_ = 0;       // samples from the start in checkpoints or raw files, whole
  std::uint64_t clock_received_ = 0;  // as the clock last said
  std::uint64_t clock_kept_ = 0;
  bool refilled_ = false;  // the raw file just made holds everything since the last checkpoint
};

}  // namespace vl::audio
