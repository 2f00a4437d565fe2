/*
 * Runs three threads for a recording: one feeds mixed audio to the checkpoint writer, one turns
 * received transcripts into segments, and one rewrites transcripts.json from those segments.
 * start() makes the meeting folder, writes the first metadata.json, starts the threads and hands
 * out the sending end of the audio channel; stop_and_save() drains them in the order audio,
 * reader, writer, then finalizes the audio and completes the files. What the threads have in
 * common sits in Shared, and state_mutex_ guards the metadata and the folder. The JSON files are
 * written from copies, so neither the segment lock nor the metadata lock is held during disk work.
 * Locks nest one way: saver_mutex may be held while state_mutex_ or files_mutex is taken, not the
 * reverse.
 */
#include "recording/recording_saver.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <string_view>
#include <system_error>

#include "audio/pipeline/conversion.hpp"
#include "recording/recording_preferences.hpp"
#include "transcription/transcript_update.hpp"
#include "database/datetime.hpp"
#include "shell/app.hpp"
#include "support/fs_util.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::audio {
namespace {

constexpr const char* kTarget = "app_lib::audio::recording_saver";

// Looks at the entry itself without following a link, so a dangling symbolic link counts as
// existing. A status that cannot be read counts as absent, because the error code is dropped and
// the unknown type fails exists().
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Keeps the key in the output with a null value, unlike `speaker`, whose key is left out when
// there is none.
nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// A path may hold bytes that are not UTF-8, and nlohmann::json by default throws when it dumps
// such a string, so paths are repaired before they go into a payload.
std::string path_text(const std::filesystem::path& path) { return text::repair_utf8(path.string()); }

}  // namespace

// Held by shared_ptr so that the accumulation task, a static function, owns a reference to it
// rather than to the saver. Each mutex guards the fields listed after it.
struct RecordingSaver::Shared {
  std::mutex segments_mutex;
  std::vector<TranscriptFileSegment> segments;
  // What the final save wrote, once it has emptied `segments`.
  std::optional<std::vector<TranscriptFileSegment>> saved_segments;

  std::mutex accumulating_mutex;
  bool accumulating = false;

  // The checkpoint writer; held for a whole add_chunk or finalize so that they never overlap.
  std::mutex saver_mutex;
  // Empty without auto-save and again after take_unfinished_audio(), so users must test it under
  // the lock.
  std::optional<IncrementalAudioSaver> saver;
  // Set once finalize() has succeeded; from then on the accumulation task takes no more chunks and
  // take_unfinished_audio() answers null.
  bool finalized = false;
  // The accumulation task calls this and the next callback with saver_mutex held, so they must not
  // call back into methods that lock it, such as holds_audio() or the callback setters: the mutex
  // is not recursive.
  std::function<void(const std::string&)> on_checkpoint_error;
  SavingCallback on_saving;
  // Told, under saver_mutex, the stretches given up whenever there are more.
  std::function<void(const std::vector<MissingStretch>&)> on_silenced;
  // Remembers that an outage has been reported, so that a run of failing chunks is told once and
  // the next written checkpoint is told as a resumption.
  bool checkpoint_failing = false;

  // Serialises writers of the same temporary file names.
  std::mutex files_mutex;

  // The transcript writer's signals.
  std::mutex writer_mutex;
  // One condition variable serves three conditions: segments to write, a write that ended, and the
  // stop. Waiters differ, hence notify_all at each change and a predicate at each wait.
  std::condition_variable writer_cv;
  bool transcripts_dirty = false;
  bool transcripts_writing = false;  // a write is under way outside the lock
  bool writer_stopping = false;
};

// Rounding down to the second, rather than toward zero, keeps the remainder between 0 and
// 999999999 even for a time before the epoch: 12.345 s gives 12 and 345000000, and -0.25 s gives
// -1 and 750000000.
std::string utc_now_rfc3339() {
  const auto at = rt::default_clock().system_now();
  const auto secs = std::chrono::floor<std::chrono::seconds>(at);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at - secs).count();
  return database::DateTimeUtc{std::chrono::sys_seconds(secs.time_since_epoch()), static_cast<std::uint32_t>(nanos)}
      .to_rfc3339();
}

nlohmann::ordered_json TranscriptFileSegment::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["text"] = text;
  j["audio_start_time"] = audio_start_time;
  j["audio_end_time"] = audio_end_time;
  j["duration"] = duration;
  j["display_time"] = display_time;
  // Goes through text so that the number is the short float form: 0.9f stays 0.9, where a plain
  // widening to double would print 0.8999999761581421.
  j["confidence"] = nlohmann::ordered_json::parse(json::dump_compact(json::f32(confidence)));
  j["sequence_id"] = sequence_id;
  if (speaker) j["speaker"] = *speaker;
  return j;
}

// nlohmann::json stores object keys in a sorted map, so the order of these assignments does not
// shape the file; the ordered_json form above does depend on it.
nlohmann::json TranscriptFileSegment::to_file_json() const {
  nlohmann::json j;
  j["audio_end_time"] = audio_end_time;
  j["audio_start_time"] = audio_start_time;
  j["confidence"] = static_cast<double>(confidence);
  j["display_time"] = display_time;
  j["duration"] = duration;
  j["id"] = id;
  j["sequence_id"] = sequence_id;
  if (speaker) j["speaker"] = *speaker;
  j["text"] = text;
  return j;
}

// Takes the update by value so that its strings and word timings can be moved out. The id follows
// from the sequence number (7 gives "seg_7"), so a later update with the same number keeps the id
// of the segment it replaces.
TranscriptFileSegment segment_from_update(transcription::TranscriptUpdate update) {
  TranscriptFileSegment s;
  s.id = fmt::format("seg_{}", update.sequence_id);
  s.text = std::move(update.text);
  s.audio_start_time = update.audio_start_time;
  s.audio_end_time = update.audio_end_time;
  s.duration = update.duration;
  s.display_time = std::move(update.timestamp);
  s.confidence = update.confidence;
  s.sequence_id = update.sequence_id;
  s.speaker = std::move(update.speaker);
  s.words = std::move(update.words);
  return s;
}

nlohmann::ordered_json RecordingMetadata::to_json() const {
  nlohmann::ordered_json j;
  j["version"] = version;
  j["meeting_id"] = optional_text(meeting_id);
  j["meeting_name"] = optional_text(meeting_name);
  j["created_at"] = created_at;
  j["completed_at"] = optional_text(completed_at);
  j["duration_seconds"] =
      duration_seconds && std::isfinite(*duration_seconds) ? nlohmann::ordered_json(*duration_seconds) : nullptr;
  // Each inner brace list is a pair starting with a string, which nlohmann reads as an object
  // member; the result is an object with two keys, not an array.
  j["devices"] = {{"microphone", optional_text(devices.microphone)}, {"system_audio", optional_text(devices.system_audio)}};
  j["audio_file"] = audio_file;
  j["transcript_file"] = transcript_file;
  j["sample_rate"] = sample_rate;
  j["status"] = status;
  if (!missing.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& stretch : missing) list.push_back(stretch.to_json());
    j["missing"] = std::move(list);
  }
  return j;
}

// The accumulation task: hands each mixed-audio chunk to the checkpoint writer while
// `accumulating` is set; ends at the first chunk after it is cleared, or when the channel closes.
void RecordingSaver::accumulate(std::shared_ptr<Shared> shared, std::shared_ptr<ChunkChannel> receiver,
                                bool save_audio) {
  log::info(kTarget, "Recording saver accumulation task started (save_audio: {})", save_audio);
  while (auto chunk = receiver->receive()) {
    {
      std::lock_guard lock(shared->accumulating_mutex);
      if (!shared->accumulating) break;
    }
    // Without auto-save the chunks are still received and dropped, so that they do not stay queued
    // in the channel for the whole recording.
    if (!save_audio) continue;
    std::lock_guard lock(shared->saver_mutex);
    if (shared->finalized) break;
    if (!shared->saver) {
      log::error(kTarget, "Incremental saver not available while accumulating");
      continue;
    }
    auto& saver = *shared->saver;
    // The checkpoint count and the silenced time are read before the chunk goes in, because the
    // comparisons below tell from their change what add_chunk did.
    const auto written = saver.checkpoint_count();
    const double rate = kRecordingSampleRate;
    const double silenced = saver.silenced_seconds();
    auto added = saver.add_chunk(std::move(*chunk));
    // Comes before the error check: a failing add can also give up audio, and the metadata has to
    // learn of that too.
    if (saver.silenced_seconds() != silenced && shared->on_silenced) shared->on_silenced(saver.silenced_stretches());
    if (!added) {
      log::error(kTarget, "Failed to add chunk to incremental saver: {}", added.error_text());
      // Only the first failure of an outage is told. Three failing chunks in a row give three log
      // lines but one message, and the next message is the resumption.
      if (!shared->checkpoint_failing) {
        if (shared->on_checkpoint_error)
          shared->on_checkpoint_error("The recording's audio could not be saved: " + added.error_text() +
                                      ". The recording goes on; its audio is held in memory until it can be written.");
        // The time told is the audio already saved, not the time now: 480000 saved samples at
        // 48000 per second give 10 s.
        if (shared->on_saving)
          shared->on_saving(false, static_cast<double>(saver.saved_samples()) / rate,
                            "Saving stopped: " + added.error_text(), "recording");
      }
      shared->checkpoint_failing = true;
    } else if (saver.checkpoint_count() != written) {
      // The metadata written while the disk was full may lack what became silence meanwhile.
      if (shared->checkpoint_failing && saver.silenced_seconds() > 0 && shared->on_silenced)
        shared->on_silenced(saver.silenced_stretches());
      if (shared->checkpoint_failing && shared->on_saving) {
        const double lost = saver.silenced_seconds() - silenced;
        shared->on_saving(true, static_cast<double>(saver.saved_samples()) / rate,
                          lost > 0 ? fmt::format("Saving resumed. {:.0f} s of audio could not be held meanwhile and "
                                                 "are silence in the recording.", lost)
                                   : std::string("Saving resumed. Nothing was lost."),
                          "recording");
      }
      shared->checkpoint_failing = false;
    }
  }
  log::info(kTarget, "Recording saver accumulation task ended");
}

// Shared is made here and not in start(), so the callback setters, holds_audio() and
// add_transcript_segment() work on a saver that was never started.
RecordingSaver::RecordingSaver(RecordingSaverOptions options)
    : options_(std::move(options)), recordings_folder_(default_recordings_folder()), shared_(std::make_shared<Shared>()) {}

// The threads use this object and must be joined before its members go; destroying a joinable
// std::thread would end the program. The reader stops before the writer because draining the
// channel can still add segments, which the writer's last flush then puts in the file. The null
// and joinable checks make this work for a saver that was never started or already stopped.
RecordingSaver::~RecordingSaver() {
  if (audio_channel_) audio_channel_->close();
  if (accumulation_.joinable()) accumulation_.join();
  stop_transcript_reader();
  stop_transcript_writer();
}

// Rewrites transcripts.json whenever segments arrived, but not sooner than the interval after the
// previous write: a burst of segments costs one write, and the file lags by at most the interval.
void RecordingSaver::write_transcripts_when_asked(std::filesystem::path folder) {
  rt::Clock& clock = *options_.clock;
  std::optional<rt::Clock::TimePoint> last_write;
  std::unique_lock lock(shared_->writer_mutex);
  for (;;) {
    // Sleeps until a segment is marked or the stop is asked, so an idle recording causes no
    // writes.
    shared_->writer_cv.wait(lock, [this] { return shared_->transcripts_dirty || shared_->writer_stopping; });
    // Leaves without writing even if segments are marked; stop_transcript_writer() flushes them
    // after joining this thread.
    if (shared_->writer_stopping) return;
    // Only the stop cuts this wait short, not further segments. With a 2 s interval and a write
    // that ended at 10.0 s, segments at 10.3 s and 11.5 s share one write at 12.0 s. The first
    // write has no predecessor and happens at once.
    if (last_write &&
        clock.wait_until(lock, shared_->writer_cv, *last_write + options_.transcript_write_interval,
                         [this] { return shared_->writer_stopping; }))
      return;
    // A flush may have written meanwhile, or still be writing: one write at a time, newest last.
    shared_->writer_cv.wait(lock, [this] { return !shared_->transcripts_writing || shared_->writer_stopping; });
    if (shared_->writer_stopping) return;
    // A flush during the waits above may already have written everything, in which case there is
    // nothing to do until the next segment.
    if (!shared_->transcripts_dirty) continue;
    // Cleared before the list is copied: a segment that arrives during the write sets the mark
    // again and gets a write of its own. Clearing it afterwards would lose that request.
    shared_->transcripts_dirty = false;
    shared_->transcripts_writing = true;
    // The file is written without writer_mutex, so add_transcript_segment() does not wait for the
    // disk; transcripts_writing keeps a flush from starting a second write meanwhile.
    lock.unlock();
    if (auto written = write_transcripts(folder); !written)
      log::warn(kTarget, "Failed to write incremental transcript update: {}", written.error_text());
    // Taken after the write, so the interval runs from its end and a slow disk still gets a pause
    // between writes.
    last_write = clock.now();
    lock.lock();
    shared_->transcripts_writing = false;
    shared_->writer_cv.notify_all();
  }
}

// Closing lets the reader take in what is still queued and then end, so after the join no more
// segments come from the channel. Calling it again does nothing more.
void RecordingSaver::stop_transcript_reader() {
  if (transcripts_) transcripts_->close();
  if (transcript_reader_.joinable()) transcript_reader_.join();
}

void RecordingSaver::stop_transcript_writer() {
  {
    std::lock_guard lock(shared_->writer_mutex);
    // Set under the mutex so that the writer cannot test its predicate, miss the change and then
    // sleep through the notification.
    shared_->writer_stopping = true;
  }
  shared_->writer_cv.notify_all();
  if (transcript_writer_.joinable()) transcript_writer_.join();
  // Runs after the join, so the writer cannot be writing at the same time, and picks up segments
  // it left marked when it returned.
  flush_transcripts();
}

void RecordingSaver::flush_transcripts() {
  std::unique_lock lock(shared_->writer_mutex);
  // A write the writer has under way holds segments that are no longer marked: wait for it.
  shared_->writer_cv.wait(lock, [this] { return !shared_->transcripts_writing; });
  // A flush with nothing new leaves the file untouched, so repeated stops do not rewrite it.
  if (!shared_->transcripts_dirty) return;
  shared_->transcripts_dirty = false;
  shared_->transcripts_writing = true;
  lock.unlock();
  if (auto folder = meeting_folder()) {
    if (auto written = write_transcripts(*folder); !written)
      log::warn(kTarget, "Failed to write incremental transcript update: {}", written.error_text());
  }
  lock.lock();
  shared_->transcripts_writing = false;
  shared_->writer_cv.notify_all();
}

// Takes effect at the next start(). Neither this field nor the meeting name has a mutex, so they
// must not be set while another thread reads them.
void RecordingSaver::set_recordings_folder(std::filesystem::path folder) { recordings_folder_ = std::move(folder); }

// Counts audio still in the buffer as well, since a short recording may have no checkpoint yet. It
// can wait for an add_chunk or the finalize under way, which hold the same lock.
bool RecordingSaver::holds_audio() const {
  std::lock_guard lock(shared_->saver_mutex);
  return shared_->saver && (shared_->saver->checkpoint_count() > 0 || shared_->saver->buffered_samples() > 0);
}

void RecordingSaver::set_checkpoint_error_callback(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(shared_->saver_mutex);
  shared_->on_checkpoint_error = std::move(callback);
}
void RecordingSaver::set_saving_callback(SavingCallback callback) {
  std::lock_guard lock(shared_->saver_mutex);
  shared_->on_saving = std::move(callback);
}

// start() copies the name into the metadata, so a name set later shows up in the recording-saved
// event but not in metadata.json.
void RecordingSaver::set_meeting_name(std::optional<std::string> name) { meeting_name_ = std::move(name); }

Result<ChunkSender> RecordingSaver::start(bool auto_save) {
  if (auto_save)
    log::info(kTarget, "Initializing incremental audio saver for recording (auto-save ENABLED)");
  else
    log::info(kTarget, "Starting recording without audio saving (auto-save DISABLED - transcripts only)");
  auto channel = std::make_shared<ChunkChannel>();
  const std::string name = meeting_name_.value_or("Meeting");
  // A second start: what the first recording's reader and writer still hold goes to its own folder.
  stop_transcript_reader();
  stop_transcript_writer();

  // Only save_folder matters to the check; the other fields keep their defaults and are not stored
  // anywhere.
  RecordingPreferences folder_check;
  folder_check.save_folder = recordings_folder_;
  VL_TRY(resolve_recordings_folder(folder_check));
  auto folder = create_meeting_folder(recordings_folder_, name, auto_save, folder_claim_);
  if (!folder) return folder.error();

  if (!auto_save) {
    log::info(kTarget, "⚠️  Skipped incremental audio saver (auto-save disabled)");
  } else {
    // The recording's audio keeps reaching the disk while a checkpoint encodes.
    auto checkpoints = options_.checkpoints;
    // Set on a copy, so options_ stays as the caller gave it.
    checkpoints.background_encoding = true;
    auto saver = IncrementalAudioSaver::create(*folder, kRecordingSampleRate, checkpoints);
    if (!saver) return saver.error();
    std::lock_guard lock(shared_->saver_mutex);
    shared_->saver.emplace(std::move(saver).value());
    shared_->finalized = false;
    // Runs on the accumulation thread with saver_mutex held, and note_missing() then takes
    // state_mutex_ and files_mutex. Code that holds either of those must therefore not take
    // saver_mutex, or the two threads could block each other.
    shared_->on_silenced = [this](const std::vector<MissingStretch>& stretches) { note_missing(kMissingAudio, stretches); };
    log::info(kTarget, "✅ Incremental audio saver initialized for meeting: {}", name);
  }

  RecordingMetadata metadata;
  metadata.meeting_name = name;
  metadata.created_at = utc_now_rfc3339();
  metadata.audio_file = auto_save ? kFinalAudioName : "";
  // The file is written before the members below are set, so when it fails, meeting_folder() and
  // metadata() do not name a recording that never started.
  VL_TRY(write_metadata(*folder, metadata));
  {
    std::lock_guard lock(state_mutex_);
    meeting_folder_ = *folder;
    metadata_ = std::move(metadata);
  }

  // A saver is started once per recording; a second start replaces the channel and its task.
  if (audio_channel_) audio_channel_->close();
  if (accumulation_.joinable()) accumulation_.join();
  audio_channel_ = channel;
  accumulation_ = std::thread(accumulate, shared_, channel, auto_save);
  {
    // stop_transcript_writer() above left the flag set; unless it is cleared before the thread
    // starts, the new writer would return at once.
    std::lock_guard lock(shared_->writer_mutex);
    shared_->writer_stopping = false;
  }
  // The folder is captured by value, so this writer keeps to its own recording's folder whatever
  // meeting_folder_ becomes.
  transcript_writer_ = std::thread([this, folder = *folder] { write_transcripts_when_asked(folder); });
  transcripts_ = std::make_shared<transcription::TranscriptChannel>();
  // The thread holds its own reference to the channel it reads, independent of the transcripts_
  // member.
  transcript_reader_ = std::thread([this, transcripts = transcripts_] {
    auto update = transcripts->receive();
    while (update) {
      if (update->source != transcription::kLostTranscriptSource) {
        add_transcript_segment(segment_from_update(std::move(*update)));
        update = transcripts->receive();
        continue;
      }
      // Stretches lost together (the stop handing several over at once) reach metadata.json in
      // one write.
      std::vector<MissingStretch> lost;
      // Takes only what is already queued, without waiting. With two lost stretches and then a
      // transcript in the queue, both stretches are collected, the loop stops with the transcript
      // in `update`, and the outer loop adds it after the single metadata write.
      for (; update && update->source == transcription::kLostTranscriptSource; update = transcripts->try_receive())
        lost.push_back({kMissingTranscript, update->audio_start_time, update->duration,
                        update->text.empty() ? std::nullopt : std::optional<std::string>(update->text)});
      note_lost_transcripts(std::move(lost));
      // Waits only when the queue ran empty; otherwise `update` already holds a transcript that
      // must not be overwritten.
      if (!update) update = transcripts->receive();
    }
  });
  {
    // The task already runs and would end at a chunk that finds this flag clear. None can arrive
    // so early, because the sending end leaves this function only after the flag is set.
    std::lock_guard lock(shared_->accumulating_mutex);
    shared_->accumulating = true;
  }
  return ChunkSender(channel);
}

// Changes the metadata under state_mutex_ and writes a copy after releasing it, so metadata() and
// meeting_folder() do not wait for the disk. Before start() there is no metadata and the names are
// dropped.
void RecordingSaver::update_device_info(std::optional<std::string> microphone, std::optional<std::string> system_audio) {
  std::optional<RecordingMetadata> copy;
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard lock(state_mutex_);
    if (!metadata_) return;
    metadata_->devices = {std::move(microphone), std::move(system_audio)};
    if (!meeting_folder_) return;
    copy = metadata_;
    folder = meeting_folder_;
  }
  std::lock_guard files(shared_->files_mutex);
  if (auto written = write_metadata(*folder, *copy); !written)
    log::warn(kTarget, "Failed to update metadata with device info: {}", written.error_text());
}

// Expects the full list of one kind, not just what is new: the old stretches of that kind are
// erased first, so an empty list clears them. Other kinds stay, and entries in `stretches` of a
// different kind are skipped.
void RecordingSaver::note_missing(const std::string& what, const std::vector<MissingStretch>& stretches) {
  std::optional<RecordingMetadata> copy;
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard lock(state_mutex_);
    if (!metadata_) return;
    std::erase_if(metadata_->missing, [&](const MissingStretch& s) { return s.what == what; });
    for (const auto& stretch : stretches)
      if (stretch.what == what) add_missing_stretch(metadata_->missing, stretch);
    if (!meeting_folder_) return;
    copy = metadata_;
    folder = meeting_folder_;
  }
  std::lock_guard files(shared_->files_mutex);
  if (auto written = write_metadata(*folder, *copy); !written)
    log::warn(kTarget, "The missing stretches were not written to metadata.json: {}", written.error_text());
}

void RecordingSaver::note_system_track(bool saving, double at_seconds, const std::vector<MissingStretch>& silenced,
                                       bool ended) {
  note_missing(kMissingSystemAudio, silenced);
  // Sums the whole list given, not just the latest outage: stretches of 3.0 s and 4.5 s are
  // reported as 7.5 s.
  double lost = 0.0;
  for (const auto& stretch : silenced) lost += stretch.length_seconds;
  log::warn(kTarget, "The system-audio track {} at {:.1f}s; {:.1f}s of it are silence so far",
            saving ? "is written again" : "could not be written", at_seconds, lost);
  // The callback is copied and called after the lock is released, so here, unlike on the
  // accumulation task, it may use methods that lock saver_mutex.
  SavingCallback told;
  {
    std::lock_guard lock(shared_->saver_mutex);
    told = shared_->on_saving;
  }
  if (!told) return;
  // An end during an outage gets its own text, since the usual one would promise that writing may
  // still resume.
  if (ended && !saving) {
    told(false, at_seconds,
         fmt::format("The recording ended before its system audio could be written again: {:.0f} s of it are silence "
                     "in its track.",
                     lost),
         kMissingSystemAudio);
    return;
  }
  told(saving, at_seconds,
       saving ? fmt::format("Saving the system audio resumed. {:.0f} s of it could not be written and are silence "
                            "in its track.",
                            lost)
              : std::string("Saving the system audio stopped. Its track is silent from here until it can be "
                            "written to the disk again."),
       kMissingSystemAudio);
}

// note_missing() replaces a whole kind, so the known transcript stretches are gathered first and
// the new ones merged into them. Reading and replacing are two separate steps; that holds together
// because only the reader thread calls this and nothing else changes that kind.
void RecordingSaver::note_lost_transcripts(std::vector<MissingStretch> stretches) {
  std::vector<MissingStretch> lost;
  {
    std::lock_guard lock(state_mutex_);
    if (!metadata_) return;
    for (const auto& s : metadata_->missing)
      if (s.what == kMissingTranscript) lost.push_back(s);
  }
  for (auto& stretch : stretches) {
    log::warn(kTarget, "The live transcript has no text for {:.1f}s from {:.1f}s{}", stretch.length_seconds,
              stretch.start_seconds, stretch.reason ? " (" + *stretch.reason + ")" : std::string());
    add_missing_stretch(lost, std::move(stretch));
  }
  note_missing(kMissingTranscript, lost);
}

void RecordingSaver::add_transcript_segment(TranscriptFileSegment segment) {
  {
    std::lock_guard lock(shared_->segments_mutex);
    auto& list = shared_->segments;
    // A replaced segment keeps its place: after 1, 2, 3 a new version of 2 stays second. The list
    // is therefore in order of first arrival, which decides what stop_and_save() takes as the last
    // segment.
    auto same = std::find_if(list.begin(), list.end(),
                             [&](const TranscriptFileSegment& s) { return s.sequence_id == segment.sequence_id; });
    if (same != list.end()) {
      *same = std::move(segment);
      log::info(kTarget, "Updated transcript segment {} (seq: {}) - total segments: {}", same->id, same->sequence_id,
                list.size());
    } else {
      list.push_back(std::move(segment));
      log::info(kTarget, "Added new transcript segment {} (seq: {}) - total segments: {}", list.back().id,
                list.back().sequence_id, list.size());
    }
  }
  {
    // Marked only after the list has changed. The other way round, the writer could clear the mark
    // and copy the list before the segment was in it, and the segment would wait for the next one
    // to be written.
    std::lock_guard lock(shared_->writer_mutex);
    shared_->transcripts_dirty = true;
  }
  shared_->writer_cv.notify_all();
}

Status RecordingSaver::write_transcripts(const std::filesystem::path& folder) {
  // Works on a copy, so building and writing the document does not hold up the thread that adds
  // segments.
  const std::vector<TranscriptFileSegment> segments = get_transcript_segments();
  log::info(kTarget, "Writing {} transcript segments to JSON", segments.size());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : segments) list.push_back(s.to_file_json());
  nlohmann::json document;
  document["last_updated"] = utc_now_rfc3339();
  document["segments"] = std::move(list);
  document["total_segments"] = segments.size();
  document["version"] = "1.0";
  const std::string text = json::dump_pretty(document);

  // The temporary file has a fixed name, so two writers at once would overwrite each other's
  // half-written text.
  std::lock_guard files(shared_->files_mutex);
  if (auto written = fs::write_file_atomic(folder / kTranscriptsFileName, text, {.temporary_name = ".transcripts.json.tmp"});
      !written) {
    log::error(kTarget, "{}", written.error_text());
    return written;
  }
  log::info(kTarget, "✅ Successfully wrote transcripts.json with {} segments", segments.size());
  return ok();
}

std::vector<TranscriptFileSegment> RecordingSaver::get_transcript_segments() const {
  std::lock_guard lock(shared_->segments_mutex);
  return shared_->segments;
}

// Takes no lock itself. A caller must hold files_mutex whenever another thread may write metadata,
// because the temporary name is fixed.
Status RecordingSaver::write_metadata(const std::filesystem::path& folder, const RecordingMetadata& metadata) {
  const std::string text = json::dump_pretty(metadata.to_json());
  return fs::write_file_atomic(folder / kMetadataFileName, text, {.temporary_name = ".metadata.json.tmp"});
}

Result<std::optional<std::string>> RecordingSaver::stop_and_save(shell::App& app, std::optional<double> active_duration) {
  log::info(kTarget, "Stopping recording saver");
  // The pipeline has ended by now, so everything it sent is queued: closing the channel and
  // letting the task drain it keeps the last seconds that a plain stop flag would drop.
  if (audio_channel_) audio_channel_->close();
  if (accumulation_.joinable()) accumulation_.join();
  {
    std::lock_guard lock(shared_->accumulating_mutex);
    shared_->accumulating = false;
  }
  // Every segment reaches the file before anything else is finalised.
  stop_transcript_reader();
  stop_transcript_writer();

  std::unique_lock saver_lock(shared_->saver_mutex);
  // Without a checkpoint writer nothing below runs: the status in metadata.json is not changed, no
  // event is emitted and the segments stay in the list.
  if (!shared_->saver) {
    saver_lock.unlock();
    log::info(kTarget, "⚠️  No audio saver initialized (auto-save was disabled) - skipping audio finalization");
    log::info(kTarget, "✅ Transcripts and metadata already saved incrementally");
    return std::optional<std::string>();
  }
  auto finalized = shared_->saver->finalize();
  // The writer stays in Shared with `finalized` still false, which is what lets
  // take_unfinished_audio() hand over its audio after this error.
  if (!finalized) {
    log::error(kTarget, "❌ Failed to finalize incremental saver: {}", finalized.error_text());
    return fail(fmt::format("Failed to finalize audio: {}", finalized.error_text()));
  }
  shared_->finalized = true;
  const std::vector<MissingStretch> silenced = shared_->saver->silenced_stretches();
  const std::filesystem::path audio_path = *finalized;
  log::info(kTarget, "✅ Successfully finalized audio: {}", audio_path.string());
  // Nothing below needs the checkpoint writer, so holds_audio() and the callback setters need not
  // wait for the remaining file writes.
  saver_lock.unlock();

  const auto folder = meeting_folder();
  const auto meta = metadata();
  if (folder) {
    // Writes again although the flush has just run: a flush only logs a failure, while here it
    // must fail the save.
    if (auto written = write_transcripts(*folder); !written) {
      log::error(kTarget, "❌ Failed to write final transcripts: {}", written.error_text());
      return fail(fmt::format("Failed to save transcripts: {}", written.error_text()));
    }
    const auto transcript = *folder / kTranscriptsFileName;
    if (!entry_exists(transcript)) {
      log::error(kTarget, "❌ Transcript file was not created at: {}", transcript.string());
      return fail("Transcript file verification failed");
    }
    log::info(kTarget, "✅ Transcripts saved and verified at: {}", transcript.string());
  }
  if (folder && meta) {
    // A copy is completed, so the record in memory keeps the values it had while recording.
    RecordingMetadata completed = *meta;
    // The list read after finalize() covers the whole recording, so it replaces the stretches
    // noted along the way instead of being added to them.
    std::erase_if(completed.missing, [](const MissingStretch& s) { return s.what == kMissingAudio; });
    for (const auto& stretch : silenced) add_missing_stretch(completed.missing, stretch);
    completed.status = "completed";
    completed.completed_at = utc_now_rfc3339();
    const auto segments = get_transcript_segments();
    // The caller's duration wins: 60.5 s is kept even if the last segment ends at 58.2 s. Without
    // it 58.2 s is used, and with no segments either the duration is null.
    if (active_duration) {
      completed.duration_seconds = active_duration;
    } else {
      completed.duration_seconds =
          segments.empty() ? std::nullopt : std::optional<double>(segments.back().audio_end_time);
    }
    // The spans that do have text are handed over together with the duration, so this has to come
    // after the duration is settled.
    std::vector<TextSpan> lines;
    for (const auto& segment : segments) lines.push_back({segment.audio_start_time, segment.audio_end_time});
    widen_lost_transcript(completed.missing, lines, completed.duration_seconds);
    Status written;
    {
      std::lock_guard files(shared_->files_mutex);
      written = write_metadata(*folder, completed);
    }
    if (!written) {
      log::error(kTarget, "❌ Failed to update metadata to completed: {}", written.error_text());
      return fail(fmt::format("Failed to update metadata: {}", written.error_text()));
    }
    log::info(kTarget, "✅ Metadata updated with duration: {}s",
              completed.duration_seconds ? fmt::format("Some({})", *completed.duration_seconds) : "None");
  }

  nlohmann::json payload;
  payload["audio_file"] = path_text(audio_path);
  payload["meeting_folder"] = folder ? nlohmann::json(path_text(*folder)) : nlohmann::json(nullptr);
  // Null when no name was set, although metadata.json then says "Meeting".
  payload["meeting_name"] = meeting_name_ ? nlohmann::json(*meeting_name_) : nlohmann::json(nullptr);
  payload["transcript_file"] =
      folder ? nlohmann::json(path_text(*folder / kTranscriptsFileName)) : nlohmann::json(nullptr);
  // Emitted after the audio, transcripts and metadata have been written, so a listener can open
  // them at once; a failure in any of those steps returns before this.
  app.emit("recording-saved", payload);

  {
    // The list moves to saved_segments under one lock, so a reader of saved_transcript_segments()
    // finds it in one place or the other. The clear() is needed because a moved-from vector has no
    // specified content.
    std::lock_guard lock(shared_->segments_mutex);
    shared_->saved_segments = std::move(shared_->segments);
    shared_->segments.clear();
  }
  return std::optional<std::string>(path_text(audio_path));
}

std::shared_ptr<IncrementalAudioSaver> RecordingSaver::take_unfinished_audio() {
  std::lock_guard lock(shared_->saver_mutex);
  if (!shared_->saver || shared_->finalized) return nullptr;
  auto taken = std::make_shared<IncrementalAudioSaver>(std::move(*shared_->saver));
  // Moving the writer out leaves the optional engaged, so it is reset explicitly; holds_audio()
  // then answers false and a second call answers null.
  shared_->saver.reset();
  return taken;
}

std::vector<TranscriptFileSegment> RecordingSaver::saved_transcript_segments() const {
  std::lock_guard lock(shared_->segments_mutex);
  // Tests whether a final save happened, not whether the list is empty: a saved recording without
  // any speech correctly answers an empty list.
  return shared_->saved_segments ? *shared_->saved_segments : shared_->segments;
}

// A caller may keep the channel beyond the life of this saver, since it shares ownership; it is
// closed by then.
std::shared_ptr<transcription::TranscriptChannel> RecordingSaver::transcript_channel() const { return transcripts_; }

std::optional<std::filesystem::path> RecordingSaver::meeting_folder() const {
  std::lock_guard lock(state_mutex_);
  return meeting_folder_;
}

std::optional<std::string> RecordingSaver::meeting_name() const { return meeting_name_; }

std::optional<RecordingMetadata> RecordingSaver::metadata() const {
  std::lock_guard lock(state_mutex_);
  return metadata_;
}

}  // namespace vl::audio
