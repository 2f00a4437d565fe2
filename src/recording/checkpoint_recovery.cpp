/*
 * Turns the checkpoint files a recording left in its folder into one audio file, or deletes them.
 * Recovery refuses links, tidies half-written files, encodes leftover raw WAV files as the
 * checkpoints they stand for, then sorts, opens and joins the checkpoints with ffmpeg. The order
 * matters: tidying clears old partial files before encoding makes new ones, and the list to be
 * joined is taken after encoding, so that it holds the new checkpoints. All state is on disk,
 * which lets a run that stopped half way be repeated.
 */
#include "recording/checkpoint_recovery.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>
#include <tuple>

#include "recording/encode.hpp"
#include "recording/ffmpeg.hpp"
#include "recording/incremental_saver.hpp"
#include "recording/meeting_folder_id.hpp"
#include "recording/wav_track.hpp"
#include "recording/recording_preferences.hpp"
#include "support/beneath.hpp"
#include "support/fs_util.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace vl::audio {
namespace {

namespace fsys = std::filesystem;

constexpr const char* kTarget = "app_lib::audio::incremental_saver";
// Nominal length of one checkpoint. Reported durations are the count times this, so 3 checkpoints
// give 90 s even when the last one is shorter.
constexpr double kSecondsPerCheckpoint = 30.0;

// Tests only that something is there, not the permission to read it. Links are followed, so a link
// to nothing counts as absent, and so does a path that cannot be examined.
bool readable(const fsys::path& path) {
  std::error_code ec;
  const auto st = fsys::status(path, ec);
  return !ec && fsys::exists(st);
}

// The index in "<prefix><digits><suffix>".
std::optional<std::uint64_t> file_index(const fsys::path& file, std::string_view prefix, std::string_view suffix) {
  const std::string name = file.filename().string();
  // The size test comes first: it demands at least one character between prefix and suffix and
  // keeps the subtraction below from wrapping around. "audio_chunk_.mp4" has 16 characters, 12 +
  // 4, and is refused.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  const std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
  std::uint64_t index = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  // The whole middle part must be digits and fit 64 bits. "007" gives 7; "12a" stops early, "-1"
  // is no unsigned number, and too large a value sets ec, so these give no index.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return index;
}

std::optional<std::uint64_t> checkpoint_index(const fsys::path& file) { return file_index(file, "audio_chunk_", ".mp4"); }
std::optional<std::uint64_t> pending_index(const fsys::path& file) { return file_index(file, "audio_pending_", ".wav"); }

// The entries of a folder (none when it cannot be read).
std::vector<fsys::path> entries(const fsys::path& dir) {
  std::vector<fsys::path> out;
  std::error_code ec;
  // The list is finished before the caller works on it, so encode_pending_checkpoints can make and
  // remove files without disturbing an open iterator. An error half way ends the list with what
  // was read so far.
  for (fsys::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

}  // namespace

// Judges by the name and by the name of the parent folder, without touching the disk, so the path
// passed in must include the folder. "audio_chunk_3.mp4.part" matches inside the checkpoints
// folder but not in the meeting folder itself.
bool is_own_temporary(const fsys::path& file) {
  const std::string name = file.filename().string();
  const std::string folder = file.parent_path().filename().string();
  if (folder == kCheckpointsDirName)
    return file_index(file, "audio_chunk_", ".mp4.part").has_value() || name.starts_with(".concat_list.txt.tmp-");
  return name == ".metadata.json.tmp" || name == ".transcripts.json.tmp" || name == std::string(kFinalAudioName) + ".part";
}

namespace {

// Only what the recorder itself leaves half written, by name through the folder's descriptor: a
// file of anyone else stays, and a link is never followed.
void remove_temporaries(int dir, const fsys::path& shown) {
  auto listed = fs::list_folder(dir);
  if (!listed) return;
  for (const auto& entry : *listed) {
    // `shown` gives the bare name the parent folder that is_own_temporary looks at, and the log a
    // full path; the removal itself goes by descriptor and name.
    if (entry.kind != fs::FolderEntry::Kind::file || !is_own_temporary(shown / entry.name)) continue;
    log::info(kTarget, "Removing the unfinished file {}", (shown / entry.name).string());
    if (auto removed = fs::remove_beneath(dir, entry.name); !removed)
      log::warn(kTarget, "{}", removed.error_text());
  }
}

bool holds_samples(const fsys::path& wav) {
  std::error_code ec;
  // A file of 44 bytes or less, or one whose size cannot be read, counts as holding no samples.
  const auto size = fsys::file_size(wav, ec);
  return !ec && size > 44;
}

// Each raw file of a checkpoint that never got written becomes that checkpoint; one whose
// checkpoint exists (the process died between the two steps) or that holds nothing is removed.
Status encode_pending_checkpoints(int checkpoints, const fsys::path& dir, const fsys::path& ffmpeg) {
  for (const auto& entry : entries(dir)) {
    // Entries that are not named as raw files, finished checkpoints among them, are passed over.
    const auto index = pending_index(entry);
    if (!index) continue;
    const std::string name = checkpoint_file_name(static_cast<std::uint32_t>(*index));
    const fsys::path checkpoint = dir / name;
    // A checkpoint gets its final name only by the rename below, once its encoding succeeded. When
    // that name exists the raw file is a leftover, and removing it loses nothing.
    if (readable(checkpoint) || !holds_samples(entry)) {
      (void)fs::remove_beneath(checkpoints, entry.filename().string());
      continue;
    }
    // Must come before the samples are read, since a process that died may have left sizes in the
    // header that do not match the data. Errors up to the rename return with the raw file still in
    // place, so a later recovery can try it again.
    auto repaired = repair_wav_header(entry, 48000);
    if (!repaired) return repaired.error();
    auto wav = read_wav_samples(entry);
    if (!wav) return wav.error();
    // Made new beneath the folder and handed to ffmpeg as a descriptor: nothing planted at the
    // part's name is written through.
    const std::string part = name + ".part";
    auto made = fs::create_new_beneath(checkpoints, part, 0644);
    if (!made)
      return fail(fmt::format("Failed to encode the last seconds of the recording: Failed to create {}: {}",
                              (dir / part).string(), made.error_text()));
    // The encoder takes bytes; this views the float samples in place, so `wav` has to outlive the
    // call. They are passed on as one channel at the file's own rate.
    const auto bytes = std::as_bytes(std::span<const float>(wav->samples));
    auto encoded = encode_audio_to_mp4(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), wav->rate, 1,
        made->get(), dir / part, ffmpeg);
    // Closed before the part is renamed or removed; ffmpeg has ended by then, because the encoder
    // waits for it.
    made->close();
    if (!encoded) {
      (void)fs::remove_beneath(checkpoints, part);
      return fail(fmt::format("Failed to encode the last seconds of the recording: {}", encoded.error_text()));
    }
    // Rename first, remove the raw file afterwards. If the process dies between the two, both
    // files exist and the next run drops the raw one; the other order could lose the audio.
    if (auto moved = fs::rename_beneath(checkpoints, part, checkpoints, name); !moved) {
      (void)fs::remove_beneath(checkpoints, part);
      return fail(fmt::format("Failed to move {} into place: {}", checkpoint.string(), moved.error_text()));
    }
    // Samples over rate gives seconds, as there is one channel: 144000 samples at 48000 are logged
    // as 3.00s.
    log::info(kTarget, "Recovered {:.2f}s of raw audio as checkpoint {}",
              static_cast<double>(wav->samples.size()) / wav->rate, name);
    (void)fs::remove_beneath(checkpoints, entry.filename().string());
  }
  return ok();
}

// The .mp4 entries of the folder; an entry that cannot be read is skipped.
Result<std::vector<fsys::path>> checkpoint_files(const fsys::path& dir) {
  std::error_code ec;
  fsys::directory_iterator it(dir, ec);
  // Only a folder that cannot be opened is an error. A failure further on ends the loop and
  // returns the files found until then.
  if (ec) return fail("Failed to read checkpoints directory: " + ec.message());
  std::vector<fsys::path> files;
  for (const fsys::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Goes by the extension alone, so an .mp4 without an index is listed too, while
    // "audio_chunk_3.mp4.part" is not.
    if (it->path().extension() == ".mp4") files.push_back(it->path());
  }
  return files;
}

AudioRecoveryResult result(std::string status, std::uint32_t count, std::optional<std::string> path,
                           std::string message) {
  return {std::move(status), count, count * kSecondsPerCheckpoint, std::move(path), std::move(message)};
}

}  // namespace

void sort_checkpoints(std::vector<fsys::path>& files) {
  // Tuples compare from the left: names with an index (false) before those without (true), then
  // the number, then the name. 999 thus precedes 1000, which plain text order would reverse, and
  // "audio_chunk_007.mp4" precedes "audio_chunk_7.mp4", whose index is equal.
  auto key = [](const fsys::path& p) {
    const auto index = checkpoint_index(p);
    return std::make_tuple(!index.has_value(), index.value_or(0), p.filename().string());
  };
  std::sort(files.begin(), files.end(), [&](const fsys::path& a, const fsys::path& b) { return key(a) < key(b); });
}

Result<bool> has_audio_checkpoints(const fsys::path& meeting_folder) {
  // A link is answered with "no checkpoints" here, whereas recovery and cleanup return an error
  // for it.
  if (reached_through_link(meeting_folder)) return false;
  const fsys::path dir = meeting_folder / kCheckpointsDirName;
  if (!readable(dir)) return false;
  auto files = checkpoint_files(dir);
  if (!files) return files.error();
  if (!files->empty()) return true;
  // Without any finished checkpoint, a raw file with samples still counts, because recovery can
  // encode it.
  for (const auto& entry : entries(dir))
    if (pending_index(entry) && holds_samples(entry)) return true;
  return false;
}

// symlink_status looks at the link itself instead of its target, and only at the last component of
// each path. A folder that is missing or cannot be examined counts as no link, so callers test for
// existence separately.
bool reached_through_link(const fsys::path& meeting_folder) {
  std::error_code ec;
  if (fsys::is_symlink(fsys::symlink_status(meeting_folder, ec))) return true;
  ec.clear();
  return fsys::is_symlink(fsys::symlink_status(meeting_folder / kCheckpointsDirName, ec));
}

void tidy_recording_folder(const fsys::path& meeting_folder) {
  auto parent = fs::open_folder(meeting_folder.parent_path());
  if (!parent) return;
  // Opened from the parent's descriptor by its last name. When this fails nothing is tidied, and
  // the system-audio track is not repaired either.
  auto folder = fs::open_folder_beneath(parent->get(), meeting_folder.filename());
  if (!folder) {
    log::warn(kTarget, "The folder {} is not tidied: {}", meeting_folder.string(), folder.error_text());
    return;
  }
  remove_temporaries(folder->get(), meeting_folder);
  // A missing checkpoints folder is normal and passed over without a log line.
  if (auto checkpoints = fs::open_folder_beneath(folder->get(), kCheckpointsDirName))
    remove_temporaries(checkpoints->get(), meeting_folder / kCheckpointsDirName);
  const fsys::path system = meeting_folder / "audio_system.wav";
  if (!readable(system)) return;
  auto repaired = repair_wav_header(system, 16000);
  // Three outcomes: an error, false for a file that is not 16-bit WAV, or true. The first two are
  // only logged, so a bad track does not stop the recovery of the rest.
  if (!repaired) log::warn(kTarget, "The system-audio track {} cannot be repaired: {}", system.string(), repaired.error_text());
  else if (!*repaired) log::warn(kTarget, "The system-audio track {} is no 16-bit WAV file; left as it is", system.string());
}

Status cleanup_checkpoints(const fsys::path& meeting_folder) {
  log::info(kTarget, "Cleaning up checkpoints for folder: {}", meeting_folder.string());
  const fsys::path dir = meeting_folder / kCheckpointsDirName;
  // Asked before the existence test, which follows links and would look at the target instead.
  if (reached_through_link(meeting_folder)) return fail("Access to " + meeting_folder.string() + " is not allowed");
  // Nothing to delete is a success, so cleaning up twice does no harm.
  if (!readable(dir)) {
    log::info(kTarget, "No checkpoints directory to clean up");
    return ok();
  }
  // Through descriptors from the parent down, never by the path checked above: a folder swapped
  // for a link meanwhile is refused or the link itself removed, never what it points to.
  auto parent = fs::open_folder(meeting_folder.parent_path());
  if (!parent) return fail("Failed to remove checkpoints directory: " + parent.error_text());
  auto folder = fs::open_folder_beneath(parent->get(), meeting_folder.filename());
  if (!folder) return fail("Failed to remove checkpoints directory: " + folder.error_text());
  if (auto removed = fs::remove_tree_beneath(folder->get(), kCheckpointsDirName); !removed)
    return fail("Failed to remove checkpoints directory: " + removed.error_text());
  log::info(kTarget, "Successfully cleaned up checkpoints directory");
  return ok();
}

Result<AudioRecoveryResult> recover_audio_from_checkpoints(const fsys::path& meeting_folder,
                                                           const FfmpegLocator& locate_ffmpeg) {
  log::info(kTarget, "Starting audio recovery for folder: {}", meeting_folder.string());
  // A link in the folder's place or its checkpoints' would have the recovery read, join and
  // delete files elsewhere.
  if (reached_through_link(meeting_folder)) return fail("Access to " + meeting_folder.string() + " is not allowed");
  // Has to run before any encoding: a ".part" left by an earlier run would be in the way of the
  // new one of the same name.
  tidy_recording_folder(meeting_folder);
  const fsys::path dir = meeting_folder / kCheckpointsDirName;
  if (!readable(dir)) {
    log::info(kTarget, "No checkpoints directory found at: {}", dir.string());
    return result("none", 0, std::nullopt, "No audio checkpoints found");
  }
  // From here on every file is opened, made and removed beneath the folders' descriptors and
  // ffmpeg gets the descriptors, never a name: a link at a checkpoint's name, or one swapped in
  // meanwhile, is never joined nor written through.
  auto parent = fs::open_folder(meeting_folder.parent_path());
  if (!parent) return parent.error();
  auto folder = fs::open_folder_beneath(parent->get(), meeting_folder.filename());
  if (!folder) return fail("Access to " + meeting_folder.string() + " is not allowed");
  auto checkpoints = fs::open_folder_beneath(folder->get(), kCheckpointsDirName);
  if (!checkpoints) return fail("Access to " + meeting_folder.string() + " is not allowed");
  const auto listed = entries(dir);
  // One raw file by name is enough, even one without samples, so ffmpeg must then be found before
  // going on.
  const bool pending =
      std::any_of(listed.begin(), listed.end(), [](const fsys::path& p) { return pending_index(p).has_value(); });
  // Looked up here only when raw audio has to be encoded, otherwise just before the join. A folder
  // without checkpoints can thus be answered "none" on a system without ffmpeg.
  std::optional<fsys::path> ffmpeg;
  if (pending) {
    ffmpeg = locate_ffmpeg ? locate_ffmpeg() : get_ffmpeg_path();
    if (!ffmpeg) return fail("FFmpeg not found. Please install FFmpeg to recover audio.");
    if (auto encoded = encode_pending_checkpoints(checkpoints->get(), dir, *ffmpeg); !encoded) {
      log::error(kTarget, "{}", encoded.error_text());
      // A failed encoding ends the recovery before the join, so no audio file without its last
      // seconds is made. It is a result with status "failed" and not an error.
      return result("failed", 0, std::nullopt, encoded.error_text());
    }
  }
  // Listed anew, as the encoding above may have added checkpoints that `listed` does not know.
  auto listed_files = fs::list_folder(checkpoints->get());
  if (!listed_files) return fail("Failed to read checkpoints directory: " + listed_files.error_text());
  std::vector<fsys::path> files;
  for (const auto& entry : *listed_files) {
    if (fsys::path(entry.name).extension() != ".mp4") continue;
    if (entry.kind != fs::FolderEntry::Kind::file) {
      log::warn(kTarget, "The checkpoint {} is no file of its own; left out", (dir / entry.name).string());
      continue;
    }
    files.push_back(dir / entry.name);
  }
  if (files.empty()) {
    log::info(kTarget, "No checkpoint files found in: {}", dir.string());
    return result("none", 0, std::nullopt, "No audio checkpoint files found");
  }
  sort_checkpoints(files);
  // The descriptors have to stay open until the join is over. `opened` and `kept` grow together,
  // so both have the same files in the same order.
  std::vector<fs::Fd> opened;
  std::vector<fsys::path> kept;
  for (const auto& file : files) {
    auto fd = fs::open_beneath(checkpoints->get(), file.filename());
    // An entry may have changed since it was listed. One that is now a link or no regular file is
    // left out; any other failure stops the recovery, since skipping it would leave an unnoticed
    // gap in the audio.
    if (!fd && (fd.error().code == fs::kLinked || fd.error().code == fs::kNotRegular || fd.error().code == ELOOP)) {
      log::warn(kTarget, "The checkpoint {} is no file of its own; left out", file.string());
      continue;
    }
    if (!fd) return fail(fmt::format("Failed to open checkpoint {}: {}", file.string(), fd.error_text()));
    opened.push_back(std::move(*fd));
    kept.push_back(file);
  }
  files = std::move(kept);
  // Tested a second time, because the loop above may have left out every file.
  if (files.empty()) {
    log::info(kTarget, "No checkpoint files found in: {}", dir.string());
    return result("none", 0, std::nullopt, "No audio checkpoint files found");
  }
  // Counts the files really opened; 5 of them are logged as an estimated 150.00s.
  const auto count = static_cast<std::uint32_t>(files.size());
  log::info(kTarget, "Found {} checkpoint files, estimated duration: {:.2f}s", count, count * kSecondsPerCheckpoint);
  // The order joined stays beside the checkpoints, as the recorder's own list does; ffmpeg reads
  // its own copy of it, naming the descriptors.
  std::string record;
  for (const auto& file : files) record += concat_list_line(file.string());
  if (auto written = fs::write_file_atomic(fsys::path(fs::fd_path(checkpoints->get())) / kConcatListName, record); !written)
    return fail("Failed to write concat file: " + written.error_text());

  const fsys::path output = meeting_folder / kFinalAudioName;
  const std::string output_text = output.string();
  // The path is returned to the caller as text, so one that is not UTF-8 is refused before ffmpeg
  // does any work.
  if (!text::is_valid_utf8(output_text)) return fail("Invalid output path");

  if (!ffmpeg) ffmpeg = locate_ffmpeg ? locate_ffmpeg() : get_ffmpeg_path();
  if (!ffmpeg) return fail("FFmpeg not found. Please install FFmpeg to recover audio.");
  log::info(kTarget, "Using FFmpeg at: {}", ffmpeg->string());

  // An error here means the join could not be run; a run that ended badly is told by its status
  // below. Both become a "failed" result that keeps the count.
  auto run = join_checkpoints(*ffmpeg, folder->get(), opened, output);
  if (!run) {
    log::error(kTarget, "Failed to run FFmpeg: {}", run.error_text());
    return result("failed", count, std::nullopt, "Failed to run FFmpeg: " + run.error_text());
  }
  if (!run->status.success()) {
    // ffmpeg's output may hold any bytes, and it becomes part of the message returned.
    const std::string err = text::repair_utf8(run->err);
    log::error(kTarget, "FFmpeg recovery failed: {}", err);
    return result("failed", count, std::nullopt, "FFmpeg failed: " + err);
  }
  log::info(kTarget, "Successfully recovered audio: {}", output_text);
  return result("success", count, output_text, fmt::format("Successfully recovered {} audio chunks", count));
}

bool is_recorder_meeting_folder(const fsys::path& folder) {
  if (!folder.is_absolute()) return false;
  auto metadata = read_own_metadata(folder);
  if (!metadata) return false;
  // Both keys must be there, so the look-up after the loop always finds "sample_rate".
  for (const char* key : {"meeting_name", "sample_rate"})
    if (!metadata->contains(key)) return false;
  // Parsed JSON has this type only for whole numbers of zero or more: 48000 passes, while -1,
  // 48000.0 and "48000" do not.
  return (*metadata)["sample_rate"].is_number_unsigned();
}

// The configured folder comes first, the default one second. They are not compared, so the same
// folder can appear twice.
std::vector<fsys::path> recordings_roots(shell::App& app) {
  return {load_recording_preferences_or_defaults(app).save_folder, default_recordings_folder()};
}

}  // namespace vl::audio
