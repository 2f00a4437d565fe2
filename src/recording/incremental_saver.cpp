#include "recording/incremental_saver.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <bit>
#include <span>
#include <thread>
#include <system_error>

#include "recording/encode.hpp"
#include "recording/ffmpeg.hpp"
#include "support/beneath.hpp"
#include "support/fs_util.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace vl::audio {
namespace {

constexpr const char* kTarget = "app_lib::audio::incremental_saver";
// The clock's one line, padded: rewritten in place, it never grows.
constexpr std::size_t kClockBytes = 64;

static_assert(std::endian::native == std::endian::little, "checkpoint samples are handed to ffmpeg as f32le");

// Whether the file-system entry can be read (a dangling link is an entry too).
bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

void remove_quietly(const fs::Fd& dir, const std::string& name) { (void)fs::remove_beneath(dir.get(), name); }

}  // namespace

struct IncrementalAudioSaver::Encoding {
  std::vector<float> samples;
  std::uint32_t index = 0;
  std::uint32_t first_raw = 0, last_raw = 0;
  bool silent = false;  // silence standing for audio given up, which the buffer still counts
  std::uint64_t leading_silence = 0;  // samples of silence before the audio
  std::atomic<bool> done{false};
  Status result;
  std::thread worker;
  ~Encoding() {
    if (worker.joinable()) worker.join();
  }
};

IncrementalAudioSaver::IncrementalAudioSaver(IncrementalAudioSaver&&) noexcept = default;
IncrementalAudioSaver& IncrementalAudioSaver::operator=(IncrementalAudioSaver&&) noexcept = default;
IncrementalAudioSaver::~IncrementalAudioSaver() = default;

std::string checkpoint_file_name(std::uint32_t index) { return fmt::format("audio_chunk_{:03}.mp4", index); }
std::string pending_file_name(std::uint32_t index) { return fmt::format("audio_pending_{:03}.wav", index); }

std::string concat_list_line(const std::string& path) {
  std::string line = "file '";
  for (char c : path) {
    if (c == '\'') line += "'\\''";
    else line += c;
  }
  line += "'\n";
  return line;
}

Result<process::Output> join_checkpoints(const std::filesystem::path& ffmpeg, int folder, const std::vector<fs::Fd>& checkpoints,
                                         const std::filesystem::path& output) {
  const std::string part = output.filename().string() + ".part";
  fs::Fd list(::memfd_create("concat-list", MFD_CLOEXEC));
  if (!list.valid()) return fail("Failed to write concat file: " + std::generic_category().message(errno));
  process::Command command;
  command.inherit_fds.push_back(list.get());
  std::string lines;
  for (const auto& checkpoint : checkpoints) {
    lines += concat_list_line(fs::fd_path(3 + static_cast<int>(command.inherit_fds.size())));
    command.inherit_fds.push_back(checkpoint.get());
  }
  if (auto written = fs::write_all(list.get(), lines); !written)
    return fail("Failed to write concat file: " + written.error_text());
  auto made = fs::create_new_beneath(folder, part, 0644);
  if (!made) return fail(fmt::format("Failed to create {}: {}", (output.parent_path() / part).string(), made.error_text()));
  const std::string out_name = fs::fd_path(3 + static_cast<int>(command.inherit_fds.size()));
  command.inherit_fds.push_back(made->get());
  command.program = ffmpeg.string();
  command.args = {"-f", "concat", "-safe", "0", "-i", fs::fd_path(3), "-c", "copy", "-f", "mp4", "-y", out_name};
  auto run = process::run(command);
  made->close();
  if (!run || !run->status.success()) {
    (void)fs::remove_beneath(folder, part);
    return run;
  }
  // ffmpeg exits 0 when only its trailer could not be written.
  if (run->err.find("No space left on device") != std::string::npos) {
    (void)fs::remove_beneath(folder, part);
    return fail(fmt::format("The disk is full: FFmpeg could not finish {}", output.string()));
  }
  if (auto moved = fs::rename_beneath(folder, part, folder, output.filename().string()); !moved) {
    (void)fs::remove_beneath(folder, part);
    return fail(fmt::format("Failed to move {} into place: {}", output.string(), moved.error_text()));
  }
  return run;
}

Result<IncrementalAudioSaver> IncrementalAudioSaver::create(const std::filesystem::path& meeting_folder,
                                                            std::uint32_t sample_rate, IncrementalSaverOptions options) {
  IncrementalAudioSaver saver;
  saver.checkpoints_dir_ = meeting_folder / kCheckpointsDirName;
  auto folder = fs::open_folder(meeting_folder);
  auto checkpoints = folder ? fs::open_folder_beneath(folder->get(), kCheckpointsDirName) : Result<fs::Fd>(folder.error());
  if (!checkpoints) return fail(fmt::format("Checkpoints directory does not exist: {}", saver.checkpoints_dir_.string()));
  saver.folder_fd_ = std::make_shared<const fs::Fd>(std::move(*folder));
  saver.checkpoints_fd_ = std::make_shared<const fs::Fd>(std::move(*checkpoints));
  saver.meeting_folder_ = meeting_folder;
  saver.sample_rate_ = sample_rate;
  saver.samples_per_checkpoint_ = static_cast<std::uint64_t>(sample_rate) * 30;
  saver.options_ = std::move(options);
  // Never less than one checkpoint's worth, so that a checkpoint can always be gathered.
  saver.options_.max_held_seconds = std::max(saver.options_.max_held_seconds, 30.0);
  // Its room is taken now, while there is some.
  const auto clock = saver.checkpoints_dir_ / kRecordingClockName;
  auto made = fs::create_new_beneath(saver.checkpoints_fd_->get(), kRecordingClockName, 0600);
  if (!made) {
    log::warn(kTarget, "The recording's clock {} cannot be made: {}", clock.string(), made.error_text());
  } else {
    saver.clock_ = std::move(*made);
    const int fd = saver.clock_.get();
    if (int taken = ::posix_fallocate(fd, 0, kClockBytes); taken != 0)
      log::warn(kTarget, "The recording's clock {} has no room of its own: {}", clock.string(), std::strerror(taken));
    saver.tick_clock(true);
  }
  return saver;
}

void IncrementalAudioSaver::tick_clock(bool now) {
  if (!clock_.valid() || sample_rate_ == 0) return;
  const std::uint64_t kept = std::max(raw_kept_, saved_samples_);
  if (!now && received_ - clock_received_ < sample_rate_ / 2 && kept == clock_kept_) return;
  std::string text = fmt::format("ran {:.3f} kept {:.3f}\n", static_cast<double>(received_) / sample_rate_,
                                 static_cast<double>(kept) / sample_rate_);
  text.resize(kClockBytes, ' ');
  if (::pwrite(clock_.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
    clock_received_ = received_;
    clock_kept_ = kept;
  }
}

std::optional<RecordingClock> read_recording_clock(const std::filesystem::path& meeting_folder) {
  auto text = fs::read_file(meeting_folder / kCheckpointsDirName / kRecordingClockName);
  if (!text) return std::nullopt;
  RecordingClock clock;
  if (std::sscanf(text->c_str(), "ran %lf kept %lf", &clock.ran_seconds, &clock.kept_seconds) != 2) return std::nullopt;
  if (!std::isfinite(clock.ran_seconds) || !std::isfinite(clock.kept_seconds) || clock.ran_seconds < 0 ||
      clock.kept_seconds < 0)
    return std::nullopt;
  return clock;
}

std::uint64_t IncrementalAudioSaver::held_samples() const {
  std::uint64_t total = encoding_ ? encoding_->samples.size() : 0;
  for (const auto& block : buffered_chunks_) total += block.size();
  return total;
}

std::uint64_t IncrementalAudioSaver::buffered_samples() const { return silence_samples_ + held_samples(); }

void IncrementalAudioSaver::append_pending(std::span<const float> samples) {
  if (!pending_) {
    auto created = WavTrackWriter::create(checkpoints_dir_ / pending_file_name(raw_index_), sample_rate_);
    if (!created) {
      if (!pending_failing_)
        log::warn(kTarget, "The raw audio after checkpoint {} is not kept on disk: {}", checkpoint_count_, created.error_text());
      pending_failing_ = true;
      return;
    }
    pending_.emplace(std::move(created).value());
    // Audio given up before this file began still has its place in it.
    if (silence_samples_ > 0) (void)pending_->append_silence(silence_samples_);
    // A file made only once there is room again starts with everything held, so that it has
    // the whole stretch since the last checkpoint; older raw files of that stretch are partial.
    if (pending_failing_ && !encoding_) {
      refilled_ = true;
      for (const auto& block : buffered_chunks_) (void)pending_->append(block);
      for (std::uint32_t raw = oldest_raw_; raw < raw_index_; ++raw) remove_quietly(*checkpoints_fd_, pending_file_name(raw));
      oldest_raw_ = raw_index_;
    }
  }
  auto appended = pending_->append(samples);
  if (!appended && !pending_failing_)
    log::warn(kTarget, "The raw audio after checkpoint {} cannot be written: {}", checkpoint_count_, appended.error_text());
  pending_failing_ = !appended;
}

void IncrementalAudioSaver::give_up_oldest_beyond_bound() {
  const auto bound = static_cast<std::uint64_t>(options_.max_held_seconds * sample_rate_);
  std::uint64_t held = held_samples();
  std::size_t dropped = 0;
  std::uint64_t quiet = 0;
  while (held > bound && dropped + 1 < buffered_chunks_.size()) {
    held -= buffered_chunks_[dropped].size();
    quiet += buffered_chunks_[dropped].size();
    ++dropped;
  }
  if (dropped == 0) return;
  buffered_chunks_.erase(buffered_chunks_.begin(), buffered_chunks_.begin() + static_cast<std::ptrdiff_t>(dropped));
  // In the recording, the given-up audio follows the checkpoints, the one encoding and the
  // silence before the held blocks.
  note_silenced(saved_samples_ + (encoding_ ? encoding_->samples.size() : 0) + silence_samples_, quiet);
  silence_samples_ += quiet;
  log::error(kTarget, "Checkpoints cannot be written: {:.2f}s of the oldest held audio become silence of their length",
             static_cast<double>(quiet) / sample_rate_);
}

void IncrementalAudioSaver::note_silenced(std::uint64_t at, std::uint64_t count) {
  if (count == 0) return;
  silenced_total_ += count;
  // A failed encoding's audio given up lies before what was given up meanwhile: join in place.
  std::uint64_t from = at, to = at + count;
  std::erase_if(silenced_, [&](const std::pair<std::uint64_t, std::uint64_t>& s) {
    if (s.first > to || s.first + s.second < from) return false;
    from = std::min(from, s.first);
    to = std::max(to, s.first + s.second);
    return true;
  });
  const std::pair<std::uint64_t, std::uint64_t> joined{from, to - from};
  silenced_.insert(std::upper_bound(silenced_.begin(), silenced_.end(), joined), joined);
}

std::vector<MissingStretch> IncrementalAudioSaver::silenced_stretches() const {
  std::vector<MissingStretch> out;
  const double rate = sample_rate_;
  for (const auto& [at, count] : silenced_)
    add_missing_stretch(out, {kMissingAudio, static_cast<double>(at) / rate, static_cast<double>(count) / rate,
                              std::string(kDiskFullReason)});
  return out;
}

Status IncrementalAudioSaver::add_chunk(PipelineAudioChunk chunk) {
  auto collected = collect(false);
  const std::uint64_t at = received_;
  received_ += chunk.data.size();
  refilled_ = false;
  append_pending(chunk.data);
  if (!pending_failing_ && (raw_kept_ >= at || refilled_)) raw_kept_ = received_;
  tick_clock();
  since_failure_ += chunk.data.size();
  buffered_chunks_.push_back(std::move(chunk.data));
  give_up_oldest_beyond_bound();
  if (!collected) return collected;
  const std::uint64_t gathered = silence_samples_ + held_samples() - (encoding_ ? encoding_->samples.size() : 0);
  if (gathered < samples_per_checkpoint_) return ok();
  // The encoder is a whole checkpoint behind: wait for it, so that checkpoints keep their length.
  VL_TRY(collect(true));
  if (failing_ && since_failure_ < static_cast<std::uint64_t>(options_.retry_after_seconds * sample_rate_)) return ok();
  VL_TRY(encode_buffer());
  return options_.background_encoding ? ok() : collect(true);
}


void IncrementalAudioSaver::start_encoding(std::vector<float> samples, std::uint32_t first_raw, std::uint32_t last_raw) {
  auto job = std::make_unique<Encoding>();
  job->samples = std::move(samples);
  job->index = checkpoint_count_;
  job->first_raw = first_raw;
  job->last_raw = last_raw;
  // The thread touches only the job and copies of what it needs: the saver may move meanwhile.
  job->worker = std::thread([job = job.get(), shown = checkpoints_dir_, dir = checkpoints_fd_, rate = sample_rate_,
                             ffmpeg = options_.ffmpeg] {
    const std::string name = checkpoint_file_name(job->index);
    // The encoder writes beside the checkpoint and the file takes its name only once complete, so
    // a process that dies mid-encoding never leaves a short checkpoint for recovery to join. The
    // part is made new (whatever stood at its name removed, never followed) and ffmpeg gets it as
    // a descriptor.
    const std::string part = name + ".part";
    remove_quietly(*dir, name);
    const auto bytes = std::as_bytes(std::span<const float>(job->samples));
    auto made = fs::create_new_beneath(dir->get(), part, 0644);
    if (!made) {
      job->result = fail(fmt::format("Failed to create {}: {}", (shown / part).string(), made.error_text()));
    } else {
      job->result = encode_audio_to_mp4(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), rate, 1,
          made->get(), shown / part, ffmpeg);
      made->close();
    }
    if (!job->result) {
      remove_quietly(*dir, part);
    } else if (auto moved = fs::rename_beneath(dir->get(), part, dir->get(), name); !moved) {
      remove_quietly(*dir, part);
      job->result = fail(fmt::format("Failed to move checkpoint {} into place: {}", (shown / name).string(), moved.error_text()));
    } else {
      // The raw audio of these files is in the checkpoint now.
      for (std::uint32_t raw = job->first_raw; raw <= job->last_raw; ++raw) remove_quietly(*dir, pending_file_name(raw));
    }
    job->done.store(true);
  });
  encoding_ = std::move(job);
}

Status IncrementalAudioSaver::collect(bool wait) {
  if (!encoding_) return ok();
  if (!wait && !encoding_->done.load()) return ok();
  encoding_->worker.join();
  std::unique_ptr<Encoding> job = std::move(encoding_);
  if (!job->result) {
    failing_ = true;
    since_failure_ = 0;
    if (job->silent) return job->result;
    // Back in front of what came in meanwhile, with its raw files: the next attempt takes all.
    // Audio given up meanwhile came after it, so it is given up too rather than put after that.
    oldest_raw_ = job->first_raw;
    if (silence_samples_ > 0) {
      note_silenced(saved_samples_ + job->leading_silence, job->samples.size() - job->leading_silence);
      silence_samples_ += job->samples.size();
    } else {
      silence_samples_ = job->leading_silence;
      // In pieces of a second, so that the bound gives up no more than it must.
      std::vector<std::vector<float>> pieces;
      for (std::uint64_t at = job->leading_silence; at < job->samples.size(); at += sample_rate_) {
        const auto end = std::min<std::uint64_t>(job->samples.size(), at + sample_rate_);
        pieces.emplace_back(job->samples.begin() + static_cast<std::ptrdiff_t>(at),
                            job->samples.begin() + static_cast<std::ptrdiff_t>(end));
      }
      buffered_chunks_.insert(buffered_chunks_.begin(), std::make_move_iterator(pieces.begin()),
                              std::make_move_iterator(pieces.end()));
      give_up_oldest_beyond_bound();
    }
    return job->result;
  }
  ++checkpoint_count_;
  saved_samples_ += job->samples.size();
  failing_ = false;
  const float duration = static_cast<float>(job->samples.size()) / static_cast<float>(sample_rate_);
  log::info(kTarget, "Saved checkpoint {}: {:.2f}s of audio ({} samples)", checkpoint_count_, duration, job->samples.size());
  // Kept current so that a recording whose process dies can be joined from its checkpoints.
  if (auto listed = write_concat_list(); !listed)
    log::warn(kTarget, "Failed to update {}: {}", kConcatListName, listed.error_text());
  return ok();
}

Status IncrementalAudioSaver::encode_buffer() {
  // Silence beyond the held length is written as checkpoints of its own first, so that memory
  // stays bounded however long the disk was full.
  const auto bound = static_cast<std::uint64_t>(options_.max_held_seconds * sample_rate_);
  if (silence_samples_ > bound) {
    while (silence_samples_ > bound) {
      start_encoding(std::vector<float>(bound, 0.0f), 1, 0);
      encoding_->silent = true;
      VL_TRY(collect(true));
      silence_samples_ -= bound;
    }
    // The raw files hold what the silence stands for: what is still to come is gathered again.
    pending_.reset();
    for (std::uint32_t raw = oldest_raw_; raw <= raw_index_; ++raw) remove_quietly(*checkpoints_fd_, pending_file_name(raw));
    oldest_raw_ = ++raw_index_;
    append_pending({});
    for (const auto& block : buffered_chunks_) append_pending(block);
  }
  std::vector<float> samples(silence_samples_, 0.0f);
  samples.reserve(buffered_samples());
  for (const auto& block : buffered_chunks_) samples.insert(samples.end(), block.begin(), block.end());
  buffered_chunks_.clear();
  const auto leading_silence = std::exchange(silence_samples_, 0);
  // Later audio gathers in the next raw file.
  pending_.reset();
  pending_failing_ = false;
  start_encoding(std::move(samples), oldest_raw_, raw_index_);
  encoding_->leading_silence = leading_silence;
  oldest_raw_ = ++raw_index_;
  return ok();
}

Status IncrementalAudioSaver::save_checkpoint() {
  VL_TRY(collect(true));
  if (buffered_samples() == 0) {
    log::warn(kTarget, "Attempted to save empty checkpoint, skipping.");
    return ok();
  }
  VL_TRY(encode_buffer());
  return collect(true);
}

Result<std::filesystem::path> IncrementalAudioSaver::finalize() {
  log::info(kTarget, "Finalizing incremental recording...");
  if (buffered_samples() > 0) {
    log::info(kTarget, "Saving final checkpoint with remaining {} chunks", buffered_chunks_.size());
    VL_TRY(save_checkpoint());
  }
  if (checkpoint_count_ == 0) return fail("No audio checkpoints to merge - recording may have failed");
  const std::filesystem::path output = meeting_folder_ / kFinalAudioName;
  VL_TRY(merge_checkpoints());
  log::info(kTarget, "Cleaning up {} checkpoint files", checkpoint_count_);
  // Out of the way in one step first: a removal cut short must not leave some of the checkpoints
  // for a later recovery to join over the complete audio.mp4. Both beneath the folder's
  // descriptor, entry by entry: a link is removed itself, never followed.
  const std::string removing = std::string(kCheckpointsDirName) + ".removed";
  const int folder = folder_fd_->get();
  Status removed = fs::remove_tree_beneath(folder, removing);
  if (removed) removed = fs::rename_beneath(folder, kCheckpointsDirName, folder, removing);
  removed = fs::remove_tree_beneath(folder, removed ? removing : std::string(kCheckpointsDirName));
  if (!removed) log::warn(kTarget, "Failed to clean up checkpoints directory: {}", removed.error_text());
  log::info(kTarget, "Finalized recording: {}", output.string());
  return output;
}

Status IncrementalAudioSaver::write_concat_list() const {
  std::string list;
  for (std::uint32_t i = 0; i < checkpoint_count_; ++i) {
    const std::filesystem::path path = checkpoints_dir_ / checkpoint_file_name(i);
    if (!entry_exists(path)) return fail(fmt::format("Checkpoint file missing: {}", path.string()));
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return fail(ec.message());
    list += concat_list_line(canonical.string());
  }
  return fs::write_file_atomic(checkpoints_dir_ / kConcatListName, list);
}

Status IncrementalAudioSaver::merge_checkpoints() {
  const std::filesystem::path output = meeting_folder_ / kFinalAudioName;
  log::info(kTarget, "Merging {} checkpoints into final audio file...", checkpoint_count_);
  std::vector<fs::Fd> opened;
  for (std::uint32_t i = 0; i < checkpoint_count_; ++i) {
    auto fd = fs::open_beneath(checkpoints_fd_->get(), checkpoint_file_name(i));
    if (!fd) return fail(fmt::format("Checkpoint file missing: {}", (checkpoints_dir_ / checkpoint_file_name(i)).string()));
    opened.push_back(std::move(*fd));
  }

  const std::optional<std::filesystem::path> program = options_.ffmpeg ? options_.ffmpeg : ffmpeg_location();
  if (!program) return fail("FFmpeg not found. Please install FFmpeg to finalize recordings.");
  log::info(kTarget, "Using FFmpeg at: {:?}", program->string());

  auto run = join_checkpoints(*program, folder_fd_->get(), opened, output);
  if (!run) return run.error();
  if (!run->status.success()) {
    const std::string err = text::repair_utf8(run->err);
    log::error(kTarget, "FFmpeg merge failed: {}", err);
    return fail(fmt::format("FFmpeg concat failed: {}", err));
  }
  log::info(kTarget, "Successfully merged {} checkpoints → {}", checkpoint_count_, output.string());
  return ok();
}

}  // namespace vl::audio
