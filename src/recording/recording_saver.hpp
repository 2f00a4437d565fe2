#pragma once
// The saving side of one recording: the meeting folder with metadata.json and transcripts.json
// (both replaced through a temporary file and a rename, so a crash leaves the old or the new
// file), the accumulation task that feeds mixed audio to the checkpoint writer, the reader of the
// transcript channel, and the final save.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/pipeline/chunk.hpp"
#include "audio/pipeline/conversion.hpp"
#include "recording/incremental_saver.hpp"
#include "recording/missing_stretches.hpp"
#include "runtime/clock.hpp"
#include "support/result.hpp"
#include "transcription/transcript_channel.hpp"

namespace vl::shell {
class App;
}

namespace vl::audio {

inline constexpr const char* kMetadataFileName = "metadata.json";
// A folder's metadata.json is a few KiB; one past this is not read at all.
inline constexpr std::uintmax_t kMetadataMaxBytes = 4u << 20;
inline constexpr const char* kTranscriptsFileName = "transcripts.json";
inline constexpr std::uint32_t kRecordingSampleRate = 48000;

// The current UTC time as "2025-01-02T03:04:05.123+00:00" (0, 3, 6 or 9 fraction digits).
std::string utc_now_rfc3339();

struct TranscriptFileSegment {
  std::string id;  // "seg_<sequence_id>"
  std::string text;
  double audio_start_time = 0.0;
  double audio_end_time = 0.0;
  double duration = 0.0;
  std::string display_time;
  float confidence = 0.0f;
  std::uint64_t sequence_id = 0;
  std::optional<std::string> speaker;
  // The update's word timings; kept for the meeting the stop stores, written to neither form.
  std::vector<transcription::WordTiming> words;

  // The get_transcript_history form: keys in field order, confidence in its shortest float form.
  nlohmann::ordered_json to_json() const;
  // The transcripts.json form: keys sorted, confidence widened to double.
  nlohmann::json to_file_json() const;
};

// A segment from a transcript of the live transcription: the update's fields, its `timestamp` as
// display_time.
TranscriptFileSegment segment_from_update(transcription::TranscriptUpdate update);

struct RecordingDevices {
  std::optional<std::string> microphone;
  std::optional<std::string> system_audio;
};

// The content of metadata.json, keys in field order.
struct RecordingMetadata {
  std::string version = "1.0";
  std::optional<std::string> meeting_id;
  std::optional<std::string> meeting_name;
  std::string created_at;
  std::optional<std::string> completed_at;
  std::optional<double> duration_seconds;  // a non-finite value is written as null
  RecordingDevices devices;
  std::string audio_file;
  std::string transcript_file = kTranscriptsFileName;
  std::uint32_t sample_rate = kRecordingSampleRate;
  std::string status = "recording";
  // What the recording lacks; written as "missing" only when there is something.
  std::vector<MissingStretch> missing;

  nlohmann::ordered_json to_json() const;
};

struct RecordingSaverOptions {
  IncrementalSaverOptions checkpoints{};
  // transcripts.json is rewritten at most this often while recording (and fully at the stop), so
  // a crash loses at most this much of the transcript file.
  rt::Clock::Duration transcript_write_interval = std::chrono::seconds(2);
  rt::Clock* clock = &rt::default_clock();
};

class RecordingSaver {
 public:
  // Empty saver: the default recordings folder, no meeting folder, no name.
  explicit RecordingSaver(RecordingSaverOptions options = {});
  // Ends the accumulation task and the transcript reader (their channels are closed) and the
  // transcript writer (writing what it still holds) and waits for them.
  ~RecordingSaver();
  RecordingSaver(const RecordingSaver&) = delete;
  RecordingSaver& operator=(const RecordingSaver&) = delete;

  void set_recordings_folder(std::filesystem::path folder);
  void set_meeting_name(std::optional<std::string> name);
  // Told of the meeting folder's name before start() makes it (see create_meeting_folder).
  void set_folder_claim(FolderClaim claim) { folder_claim_ = std::move(claim); }
  // Whether the checkpoint writer wrote or still holds any audio (false without one).
  bool holds_audio() const;
  // Told, on the accumulation task's thread, when a checkpoint cannot be written (once until one
  // is written again), with the text a person reads.
  void set_checkpoint_error_callback(std::function<void(const std::string&)> callback);
  // Told, on the accumulation task's thread, when saving stops (saving false) and when it
  // resumes (true), with the recording's time in seconds where the unsaved audio begins or where
  // saving caught up, and the text a person reads; `track` is "recording", or "system_audio" for
  // the system track (told on the pipeline's thread).
  using SavingCallback =
      std::function<void(bool saving, double at_seconds, const std::string& text, const char* track)>;
  void set_saving_callback(SavingCallback callback);
  // The system track stopped (saving false) or resumed being written at `at_seconds`, or it
  // ended (`ended`): its silenced stretches go to the metadata as "system_audio" (kept in memory
  // when the file cannot be written), and the change is told.
  void note_system_track(bool saving, double at_seconds, const std::vector<MissingStretch>& silenced, bool ended);

  // Checks the recordings folder, creates the meeting folder (with .checkpoints and a checkpoint
  // writer when auto_save), writes metadata.json, starts the accumulation task and the transcript
  // reader and answers the sending end of the mixed-audio channel. A meeting folder made before a
  // later failure stays.
  Result<ChunkSender> start(bool auto_save);
  // The transcript channel of the started recording: each transcript sent on it is added like
  // add_transcript_segment. It is closed by the final save (later sends are refused) and by the
  // destructor. Null before start().
  std::shared_ptr<transcription::TranscriptChannel> transcript_channel() const;

  // Fills the devices of the metadata and rewrites metadata.json (a failure is only logged).
  void update_device_info(std::optional<std::string> microphone, std::optional<std::string> system_audio);

  // Adds the segment, or replaces the one with the same sequence_id in place, and asks the
  // transcript writer to rewrite transcripts.json (at most once per transcript_write_interval, on
  // its own thread; a failure is only logged). Does no file work itself, so it is cheap to call
  // under the recording's lock.
  void add_transcript_segment(TranscriptFileSegment segment);
  // Writes transcripts.json now when segments arrived since the last write.
  void flush_transcripts();
  // Writes transcripts.json in `folder` from a copy of the segment list.
  Status write_transcripts(const std::filesystem::path& folder);
  std::vector<TranscriptFileSegment> get_transcript_segments() const;
  // The segments of the recording as its final save wrote them to transcripts.json (the final
  // save empties the list above); before a successful final save, the list as it stands.
  std::vector<TranscriptFileSegment> saved_transcript_segments() const;
  // After a failed final save, the checkpoint writer with what it could not write (null after a
  // successful one or without auto-save). The saver keeps no audio afterwards.
  std::shared_ptr<IncrementalAudioSaver> take_unfinished_audio();

  // Writes metadata.json in `folder` through .metadata.json.tmp.
  static Status write_metadata(const std::filesystem::path& folder, const RecordingMetadata& metadata);

  // The final save: closes the mixed-audio channel and waits until the accumulation task has
  // handed over every queued chunk, closes the transcript channel and takes in what it holds,
  // writes the last checkpoint, joins audio.mp4, writes
  // the final transcripts.json, marks metadata.json completed (duration: `active_duration`, else
  // the last segment's end) and emits `recording-saved`. Answers the path of audio.mp4, or none
  // without auto-save. On a finalization failure the checkpoints and the "recording" status stay.
  Result<std::optional<std::string>> stop_and_save(shell::App& app, std::optional<double> active_duration);

  std::optional<std::filesystem::path> meeting_folder() const;
  std::optional<std::string> meeting_name() const;
  std::optional<RecordingMetadata> metadata() const;
  const std::filesystem::path& recordings_folder() const { return recordings_folder_; }

 private:
  struct Shared;
  static void accumulate(std::shared_ptr<Shared> shared, std::shared_ptr<ChunkChannel> receiver, bool save_audio);
  void write_transcripts_when_asked(std::filesystem::path folder);
  // Replaces the stretches of kind `what` in the metadata and rewrites metadata.json (a failure
  // is only logged; the stop writes them again).
  void note_missing(const std::string& what, const std::vector<MissingStretch>& stretches);
  // Adds stretches the live transcript lost (each with its reason when it is known) in one write.
  void note_lost_transcripts(std::vector<MissingStretch> stretches);
  void stop_transcript_reader();
  void stop_transcript_writer();

  RecordingSaverOptions options_;
  std::filesystem::path recordings_folder_;
  std::optional<std::string> meeting_name_;
  FolderClaim folder_claim_;
  mutable std::mutex state_mutex_;  // metadata_ and meeting_folder_
  std::optional<RecordingMetadata> metadata_;
  std::optional<std::filesystem::path> meeting_folder_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ChunkChannel> audio_channel_;
  std::thread accumulation_;
  std::shared_ptr<transcription::TranscriptChannel> transcripts_;
  std::thread transcript_reader_;
  std::thread transcript_writer_;
};

}  // namespace vl::audio
