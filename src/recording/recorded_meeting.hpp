#pragma once
// Every stopped recording is one meeting of the library. The ordered stop stores it right after
// the final save of its folder (title, folder, every segment of transcripts.json), whatever page
// is open or none; a recording that was never stored (a crash between the stop and the store, or
// a recording of an older version that left the store to the page) is found at start-up among
// the recordings folders and can be added. A folder whose meeting the person deleted is never
// offered again.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "database/pool.hpp"
#include "database/repositories/transcript.hpp"
#include "recording/checkpoint_recovery.hpp"
#include "recording/ordered_stop.hpp"
#include "recording/recording_saver.hpp"
#include "recording/startup_cleanup.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::audio {

// The meeting's segment for one of the recording's: its id, text, display time as the time stamp,
// times and speaker, and its word timings (when it has any) as their JSON array text.
database::TranscriptSegment meeting_segment(const TranscriptFileSegment& segment);

// The segments of `folder`'s transcripts.json in file order: the recorder's object with its
// "segments", or a bare array of segments; a segment is read by the keys both forms share, and
// one without text is skipped. No file gives an empty list; a file that is not JSON fails.
Result<std::vector<database::TranscriptSegment>> read_recording_segments(const std::filesystem::path& folder);

// The ordered stop's store: the stopped recording as its folder's one meeting, through the
// registered database (refused while none is open). Answers the meeting's id, which is the
// existing meeting's when one names the folder already.
Result<std::string> store_stopped_recording(shell::App& app, const StoppedRecording& recording);

// The ordered stop's keeping of a recording whose final save failed: handed to the registered
// library, which offers it at once. Fails when there is no library.
Status hold_unsaved_recording(shell::App& app, StoppedRecording recording);

// A recording whose folder no meeting holds, as the meetings page lists it.
struct RecordingNotInLibrary {
  std::string folder_path;
  std::string title;                      // the recorder's meeting name, else the folder's name
  std::optional<std::string> created_at;  // as the recorder wrote it

  // {"folder_path", "title", "created_at" (null when unknown)}.
  nlohmann::ordered_json to_json() const;
};

// An import the program was killed in before its meeting was stored: its folder was removed at
// the start; the source file is named when it is still there to be imported again.
struct UnfinishedImport {
  std::string title;
  std::optional<std::string> source_path;
  std::filesystem::path folder;  // the folder it was cut off in
};

// The recordings that were in the recordings folders when the program started, and this run's
// recordings whose final save failed. Other folders made later are this run's recordings, which
// the stop stores itself; so a recording in progress is never offered. Safe from any thread.
class RecordingLibrary {
 public:
  // Notes the folders directly inside each of `roots` that hold a metadata.json of the recorder,
  // or of an import that is complete; the folders of imports still marked as under way and
  // meeting folders that hold no file (a program killed before it wrote anything) are kept for
  // clean_up_unfinished(). Removes nothing.
  static std::shared_ptr<RecordingLibrary> at_startup(const std::vector<std::filesystem::path>& roots);
  // Once the library is open: removes those of at_startup's unfinished folders that `pool`
  // records as the program's own, unfinished, that lie beneath at_startup's roots and hold only
  // its own file names (remove_own_folder); a removed import is kept for take_unfinished_imports(). Every other such
  // folder is left as it is and kept for take_left_folders(). Without a library nothing is removed.
  void clean_up_unfinished(const database::Pool* pool);
  // The folders clean_up_unfinished() left, each handed out once.
  std::vector<std::filesystem::path> take_left_folders();
  // `retry_every`: how often the library's own thread tries again to write what held recordings
  // could not.
  explicit RecordingLibrary(std::vector<std::filesystem::path> folders,
                            std::chrono::milliseconds retry_every = std::chrono::seconds(5));
  // Ends the retrying thread and waits for it.
  ~RecordingLibrary();

  // The imports found cut off at the start, each handed out once.
  std::vector<UnfinishedImport> take_unfinished_imports();
  RecordingLibrary(const RecordingLibrary&) = delete;
  RecordingLibrary& operator=(const RecordingLibrary&) = delete;

  // Told, on the library's thread, with the `recording-saved` payload of a held recording once
  // its audio and transcript are on the disk.
  using SavedListener = std::function<void(const nlohmann::json& payload)>;

  // Keeps a stopped recording whose final save failed: its transcript, the audio it could not
  // write and what it lacks stay in memory until it is added (a later restart finds what reached
  // the disk). Its transcripts.json is written now, and while that fails (a full disk) again
  // every `retry_every` on the library's thread, and at each not_in_library(); then its audio,
  // then its metadata.json naming every stretch it lacks; `on_saved` hears once everything is
  // written.
  void hold(StoppedRecording recording, SavedListener on_saved = {});

  // What the recording in `folder` lacks while its metadata.json does not name it yet (held, or
  // added while the file could not be written); none once the file names it, or for a folder
  // the library holds nothing of.
  std::optional<std::vector<MissingStretch>> unwritten_missing(const std::filesystem::path& folder) const;

  // The noted folders that still hold audio (the recording, the system track or checkpoints),
  // that no meeting names and whose meeting was not deleted; the newest first.
  Result<std::vector<RecordingNotInLibrary>> not_in_library(const database::Pool& pool) const;

  // Stores one of not_in_library() as its folder's meeting, with every segment of its
  // transcripts.json (none when the file cannot be read). A folder with checkpoints but no
  // audio.mp4 has them joined first (a failed join is logged; the checkpoints then stay). A held
  // recording has its final save tried again and its transcript written first; while either
  // fails it is refused with the reason and stays held. Any other folder is refused. The
  // folder's metadata.json then names the meeting, is marked completed and names what the
  // recording lacks; while that cannot be written it is kept and tried again on the library's
  // thread. Answers the meeting's id.
  Result<std::string> add_to_library(const database::Pool& pool, std::string_view folder_path,
                                     const FfmpegLocator& locate_ffmpeg = {}) const;

 private:
  std::optional<RecordingNotInLibrary> waiting(const std::filesystem::path& folder, const std::vector<std::string>& stored,
                                               const std::vector<std::string>& deleted, bool held) const;
  struct Held {
    StoppedRecording recording;
    bool transcript_on_disk = false;
    SavedListener on_saved;
    bool announced = false;
    bool missing_on_disk = false;  // its metadata.json names what recording.missing holds
    bool on_disk() const { return transcript_on_disk && !recording.unfinished_audio && missing_on_disk; }
  };
  // An added recording whose metadata.json could not be completed yet.
  struct Unwritten {
    std::filesystem::path folder;
    std::string meeting_id;
    std::optional<std::vector<MissingStretch>> missing;  // none: the file's own stay
  };
  Result<std::string> add_held(const database::Pool& pool, StoppedRecording& held) const;
  static void write_held_transcript(Held& held);
  // Completes the metadata.json of an added recording, or keeps it to be tried again. These two
  // run with mutex_ held.
  void complete_added(Unwritten added) const;
  void start_retrying() const;
  // The retrying thread: writes what the held recordings still hold, then tells their listeners.
  void retry_held(std::stop_token stop) const;

  mutable std::mutex mutex_;  // folders_, held_, unwritten_ and unfinished_imports_
  std::vector<std::filesystem::path> folders_;
  std::vector<UnfinishedImport> unfinished_imports_;
  std::vector<UnfinishedFolder> unfinished_;     // found by at_startup, for clean_up_unfinished
  std::vector<UnfinishedImport> found_imports_;  // their imports, told only once removed
  std::vector<std::filesystem::path> left_;
  std::vector<std::filesystem::path> roots_;  // at_startup's, beneath which clean-up removes
  mutable std::vector<Held> held_;
  mutable std::vector<Unwritten> unwritten_;
  std::chrono::milliseconds retry_every_;
  mutable std::condition_variable_any retry_cv_;
  mutable std::jthread retry_;  // started by the first hold() or unwritten metadata
};

}  // namespace vl::audio
