#pragma once
// The checkpoint writer of one recording: buffers the mixed audio, encodes every 30 s of it into
// .checkpoints/audio_chunk_NNN.mp4 and at the end joins the checkpoints into audio.mp4 with
// ffmpeg's concat demuxer (stream copy). Not thread-safe: the owner serialises the calls.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/pipeline/chunk.hpp"
#include "support/process.hpp"
#include "support/result.hpp"

namespace vl::audio {

inline constexpr const char* kCheckpointsDirName = ".checkpoints";
inline constexpr const char* kConcatListName = "concat_list.txt";
inline constexpr const char* kFinalAudioName = "audio.mp4";

// "audio_chunk_{:03}.mp4": at least three digits, more when the index needs them.
std::string checkpoint_file_name(std::uint32_t index);
// One line of the concat list: "file '<path>'\n" with each ' written as '\''.
std::string concat_list_line(const std::string& path);

// Joins the files of the concat list at `list` into `output` (MP4, stream copy) with `ffmpeg`.
// The join is written beside `output` and takes its name only once ffmpeg has succeeded, so a
// join that fails or whose process dies never leaves a short file under that name. Answers
// ffmpeg's output (its status says whether the join worked), or why it could not run or could
// not finish (a full disk, which ffmpeg may report with a zero exit).
Result<process::Output> join_checkpoints(const std::filesystem::path& ffmpeg, const std::filesystem::path& list,
                                         const std::filesystem::path& output);

struct IncrementalSaverOptions {
  // The ffmpeg to run; the process-wide ffmpeg_location() when unset.
  std::optional<std::filesystem::path> ffmpeg{};
  // Consecutive failed encodings of one checkpoint after which its buffered audio is dropped, so
  // that a broken encoder cannot make memory grow for the rest of the recording.
  unsigned max_checkpoint_attempts = 3;
};

class IncrementalAudioSaver {
 public:
  // The meeting folder must already hold its ".checkpoints" subfolder: fails with
  // "Checkpoints directory does not exist: <path>" otherwise.
  static Result<IncrementalAudioSaver> create(const std::filesystem::path& meeting_folder, std::uint32_t sample_rate,
                                              IncrementalSaverOptions options = {});

  // Buffers the chunk's samples; once 30 s or more are buffered, writes a checkpoint. On an
  // encoding failure the samples stay buffered and the next call retries with the same index,
  // until max_checkpoint_attempts is reached and the buffered audio is dropped.
  Status add_chunk(PipelineAudioChunk chunk);
  // Encodes everything buffered as the next checkpoint (nothing when the buffer is empty). The
  // buffer is left as it is; a failed attempt leaves no file behind.
  Status save_checkpoint();
  // Writes the remainder as a last checkpoint, merges all checkpoints into audio.mp4, removes
  // .checkpoints, and answers the path of audio.mp4. On failure the checkpoints stay.
  Result<std::filesystem::path> finalize();
  // Writes concat_list.txt listing checkpoints 0..count-1 (also done after every checkpoint).
  Status write_concat_list() const;
  // Writes concat_list.txt and joins checkpoints 0..count-1 into `output` (overwritten).
  Status merge_checkpoints(const std::filesystem::path& output);

  std::uint32_t checkpoint_count() const { return checkpoint_count_; }
  std::uint64_t buffered_samples() const;
  std::size_t buffered_blocks() const { return buffered_chunks_.size(); }
  const std::filesystem::path& checkpoints_dir() const { return checkpoints_dir_; }
  const std::filesystem::path& meeting_folder() const { return meeting_folder_; }

 private:
  IncrementalAudioSaver() = default;

  std::vector<std::vector<float>> buffered_chunks_;
  std::filesystem::path checkpoints_dir_;
  std::filesystem::path meeting_folder_;
  std::uint64_t samples_per_checkpoint_ = 0;
  std::uint32_t checkpoint_count_ = 0;
  std::uint32_t sample_rate_ = 0;
  unsigned failed_attempts_ = 0;
  IncrementalSaverOptions options_;
};

}  // namespace vl::audio
