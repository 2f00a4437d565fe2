#pragma once
// One run of the link downloader: the audio of a link fetched into a temporary folder of its own,
// with progress, a cancel check, a limit on silence and one on the whole run. Blocking; run it on
// a thread of its own.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "link_import/link.hpp"
#include "support/result.hpp"

namespace vl::link_import {

inline constexpr const char* kTempFolderPrefix = "vantiro-url-import-";

struct DownloadLimits {
  std::chrono::milliseconds stall{120'000};   // longest time without an output line
  std::chrono::milliseconds total{7'200'000};  // longest run
};

// A folder made with mkdtemp ("vantiro-url-import-" and six random characters) in the system's
// temporary folder, removed with its contents when this object goes; links inside are removed,
// never followed.
class TempFolder {
 public:
  static Result<TempFolder> create();
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

struct DownloadedAudio {
  std::filesystem::path file;          // inside the temporary folder
  std::optional<std::string> title;    // the last title the downloader reported
};

struct DownloadRun {
  std::filesystem::path executable;
  ValidatedLink link;
  std::filesystem::path folder;                    // the temporary folder
  std::optional<std::filesystem::path> ffmpeg;
  DownloadLimits limits{};
  std::function<bool()> cancelled;                 // "Import cancelled" when it answers true
  std::function<void(unsigned percent, const std::string& message)> progress;  // 0..5 of the import
};

// Runs the downloader and finds its file. Errors: "Import cancelled", "The download stopped making
// progress", "The download took too long", "Could not start the link downloader: {}", "Download
// failed: {}" (the last "ERROR:" line of standard error, else "yt-dlp exited with exit code: N"),
// "The download produced no audio file", "The downloaded format (.{}) is not supported". A file
// the downloader reports is taken only when it is a regular file inside `folder`.
Result<DownloadedAudio> download_link_audio(const DownloadRun& run);

// The downloaded file of `folder`: `reported` when it is a regular file (not a link) inside the
// folder, else the first regular file named "audio" or "audio.<ext>" with an extension other than
// "part"; then the extension check.
Result<std::filesystem::path> find_downloaded_file(const std::filesystem::path& folder,
                                                   const std::optional<std::filesystem::path>& reported);

// The title lookup: runs the downloader with the lookup's arguments for at most `wait` and gives
// the first reported title (at most 200 characters), or none on any failure.
std::optional<std::string> look_up_title(const std::filesystem::path& executable, const ValidatedLink& link,
                                         std::chrono::milliseconds wait, const std::function<bool()>& cancelled);

}  // namespace vl::link_import
