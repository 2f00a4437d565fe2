/*
 * Runs the downloader executable as a child process and turns its output lines into progress, a
 * title and the path of a finished audio file. For a download, both output streams go through one
 * line handler, and the variables it fills are also read by the cancel check that decides when to
 * stop. Only after a successful exit is the folder searched for the file. The title lookup is a
 * separate, time-limited run that shares the line parser and turns every failure into "no title".
 * The temporary folder object deletes the folder in its destructor, so it must outlive every use
 * of the file found there.
 */
#include "link_import/link_download.hpp"

#include <stdlib.h>

#include <array>
#include <cerrno>

#include "support/errno_text.hpp"
#include "support/fs_util.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace vl::link_import {
namespace {

constexpr const char* kLog = "app_lib::audio::url_import";
constexpr std::array<std::string_view, 10> kAcceptedExtensions = {"mp4", "m4a", "wav", "mp3", "ogg",
                                                                  "aac", "mkv", "wma", "flac", "webm"};
using Clock = std::chrono::steady_clock;

// symlink_status does not follow links, so a link to a regular file is refused. A missing path or
// a failed query gives another type than regular, which is why `ec` needs no look of its own.
bool regular_file_no_link(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::regular;
}

// "audio.MP4" gives "mp4" and "audio" gives an empty text. An extension that is not valid UTF-8
// also becomes empty, so it fails the format check and never reaches an error text.
std::string extension_of(const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return text::is_valid_utf8(ext) ? text::ascii_lower(ext) : std::string();
}

// The signal goes first because a child ended by one has no exit code of its own to show. A
// negative code is printed as its 32-bit pattern: -1 becomes 0xffffffff.
std::string exit_text(const process::ExitStatus& status) {
  if (status.signal != 0) return fmt::format("yt-dlp exited with signal: {}", status.signal);
  if (status.code < 0) return fmt::format("yt-dlp exited with exit code: {:#x}", static_cast<std::uint32_t>(status.code));
  return fmt::format("yt-dlp exited with exit code: {}", status.code);
}

// The text after every leading "ERROR:", trimmed.
std::string error_line_text(std::string_view line) {
  while (line.starts_with("ERROR:")) line = text::trim_start(line.substr(6));
  return std::string(text::trim(line));
}

}  // namespace

Result<TempFolder> TempFolder::create() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp needs six trailing X characters and overwrites them in place, so this must be a
  // writable string; after the call it holds the real folder name.
  std::string pattern = (base / (std::string(kTempFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail(fmt::format("Failed to create a temporary folder: {}", errno_text(errno)));
  return TempFolder(std::filesystem::path(pattern));
}

// The standard does not promise that a moved-from path is empty. Without the clear, both
// destructors could remove the same folder.
TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  // remove_all removes a link itself and never what it points to.
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
  if (ec) log::warn(kLog, "Failed to remove {}: {}", path_.string(), ec.message());
}

Result<std::filesystem::path> find_downloaded_file(const std::filesystem::path& folder,
                                                   const std::optional<std::filesystem::path>& reported) {
  std::optional<std::filesystem::path> found;
  // The folder and the reported file go through the same resolution, so that the comparison below
  // does not fail merely because the two were spelled differently.
  const std::filesystem::path root = fs::resolved(folder);
  if (reported && !reported->empty() && regular_file_no_link(*reported)) {
    const std::filesystem::path real = fs::resolved(*reported);
    // The file must lie directly in the folder: "sub/audio.mp4" below it is refused as well. A
    // refused report is not an error yet, since the scan below still gets its chance.
    if (fs::strictly_inside(real, root) && real.parent_path() == root) found = real;
    else log::warn(kLog, "Ignoring the reported download {}: it is not in the download folder", reported->string());
  }
  if (!found) {
    // A folder that cannot be opened or read on sets `ec` and ends the loop without an exception;
    // the result is then the "no audio file" error.
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
      const auto& path = it->path();
      // The stem drops only the last extension: "audio.webm" matches, while "audio.mp4.part" has
      // the stem "audio.mp4" and is passed over. The test for "part" catches the plain
      // "audio.part".
      if (path.stem() != "audio" || extension_of(path) == "part" || !regular_file_no_link(path)) continue;
      found = path;
      break;
    }
  }
  if (!found) return fail("The download produced no audio file");
  const std::string ext = extension_of(*found);
  bool accepted = false;
  // A file named just "audio" is found by the scan but fails here, because its empty extension
  // matches no entry.
  for (auto known : kAcceptedExtensions) accepted = accepted || ext == known;
  if (!accepted) return fail(fmt::format("The downloaded format (.{}) is not supported", ext));
  return *found;
}

Result<DownloadedAudio> download_link_audio(const DownloadRun& run) {
  process::Command command;
  command.program = run.executable.string();
  command.args = build_download_args(run.link, run.folder, run.ffmpeg);

  const auto started = Clock::now();
  // Starts at the launch time, so silence before the first line counts towards the stall limit
  // too.
  auto last_line = started;
  std::optional<std::string> title;
  std::optional<std::filesystem::path> reported;
  std::string last_error;
  std::optional<std::string> stop_reason;
  bool bad_text = false;

  auto on_line = [&](std::string_view line, bool from_stderr) {
    // A line from either stream restarts the stall clock, even one that means nothing to the
    // parser or is not valid text.
    last_line = Clock::now();
    if (!text::is_valid_utf8(line)) {
      // Only the flag is set here; the cancel check turns it into a stop reason.
      bad_text = true;
      return;
    }
    // A later error line replaces an earlier one, so the failure text carries the last.
    if (from_stderr && line.starts_with("ERROR:")) last_error = error_line_text(line);
    const DownloaderLine parsed = parse_downloader_line(line);
    if (const auto* p = std::get_if<Progress>(&parsed)) {
      // Maps the download onto the first 5 percent of the whole import and cuts the fraction: 50%
      // gives 2.5 and so 2, 100% gives 5.
      const auto share = static_cast<unsigned>(p->percent / 100.0f * 5.0f);
      if (run.progress) run.progress(share, fmt::format("Downloading audio... {:.0f}%", p->percent));
    } else if (const auto* t = std::get_if<Title>(&parsed)) {
      title = t->text;
    } else if (const auto* f = std::get_if<File>(&parsed)) {
      reported = f->path;
    }
  };
  command.on_stdout_line = [&](std::string_view line) { on_line(line, false); };
  command.on_stderr_line = [&](std::string_view line) { on_line(line, true); };
  command.cancelled = [&] {
    // The first reason found is kept, so later polls cannot replace it. Within one poll the user's
    // cancel comes first, then bad text, then the stall limit, then the total limit.
    if (stop_reason) return true;
    const auto now = Clock::now();
    if (run.cancelled && run.cancelled()) stop_reason = "Import cancelled";
    else if (bad_text) stop_reason = "The downloader's output is not valid UTF-8";
    else if (now - last_line > run.limits.stall) stop_reason = "The download stopped making progress";
    else if (now - started > run.limits.total) stop_reason = "The download took too long";
    return stop_reason.has_value();
  };

  auto output = process::run(command);
  if (!output) return fail("Could not start the link downloader: " + output.error_text());
  // Comes before the exit status, so that the user reads "Import cancelled" and not the exit text
  // of a child that was stopped on purpose.
  if (stop_reason) return fail(*stop_reason);
  if (!output->status.success())
    return fail("Download failed: " + (last_error.empty() ? exit_text(output->status) : last_error));
  auto file = find_downloaded_file(run.folder, reported);
  if (!file) return file.error();
  return DownloadedAudio{std::move(*file), std::move(title)};
}

std::optional<std::string> look_up_title(const std::filesystem::path& executable, const ValidatedLink& link,
                                         std::chrono::milliseconds wait, const std::function<bool()>& cancelled) {
  process::Command command;
  command.program = executable.string();
  command.args = build_title_lookup_args(link);
  command.timeout = wait;
  command.cancelled = cancelled;
  auto output = process::run(command);
  // The exit status is not looked at: a title printed before the downloader failed is still used.
  if (!output || output->timed_out || output->cancelled) return std::nullopt;
  // Damaged text is repaired here, whereas the download treats it as a reason to stop.
  const std::string out = text::repair_utf8(output->out);
  std::string_view rest = out;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // When no newline is left, `end` is npos and substr takes all that remains, so a last line
    // without a newline is parsed too.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const DownloaderLine parsed = parse_downloader_line(line);
    if (const auto* title = std::get_if<Title>(&parsed))
      return std::string(text::truncate_chars(title->text, kMaxTitleChars));
  }
  return std::nullopt;
}

}  // namespace vl::link_import
