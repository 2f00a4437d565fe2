/*
 * Finds or installs the yt-dlp executable and answers with the path to run. Without a release
 * server the search path decides. Otherwise one caller at a time hashes the installed copy against
 * its state record, and when that copy is missing or due for a check, compares the server's list
 * with the configured checksum and downloads if needed. Failures to reach the server or to match
 * its list fall back to an installed copy that still has its recorded hash.
 */
#include "link_import/downloader_tool.hpp"

#include "link_import/link.hpp"
#include "support/crypto.hpp"
#include "support/errno_text.hpp"
#include "support/fs_util.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace vl::link_import {
namespace {

constexpr const char* kLog = "app_lib::audio::url_import";

// Whether the installed copy may run: it exists and still has the hash recorded when it was
// installed (a copy changed on disk since then is never run).
bool installed_copy_usable(const std::filesystem::path& exe, const ToolState& state) {
  std::error_code ec;
  // A missing or unreadable state record reads as an empty hash, so an executable without a record
  // counts as not installed.
  if (state.sha256.empty() || !std::filesystem::is_regular_file(exe, ec)) return false;
  auto hash = crypto::sha256_file_hex(exe);
  if (!hash) return false;
  if (*hash != state.sha256) {
    log::warn(kLog, "The installed yt-dlp at {} does not match its recorded checksum; it will not be run", exe.string());
    return false;
  }
  return true;
}

}  // namespace

LinkDownloader::LinkDownloader(DownloaderOptions options, rt::Clock& clock)
    : options_(std::move(options)), clock_(clock) {}

// Takes no lock, because ensure holds the mutex for the whole download that this is meant to end.
void LinkDownloader::stop() { stopping_.cancel(); }

Result<std::filesystem::path> LinkDownloader::ensure(const std::filesystem::path& tool_folder) {
  if (options_.release_base.empty()) {
    auto found = process::find_program(kDownloaderName);
    if (!found) return fail("The link downloader yt-dlp is not installed. Install the yt-dlp package and try again.");
    return found;
  }
  std::lock_guard lock(provisioning_);
  // Checked after the lock, so that a caller who waited while stop was called does not start a
  // download.
  if (stopping_.is_cancelled()) return fail("Could not download the link downloader: the application is closing");
  return provision(tool_folder);
}

Result<std::filesystem::path> LinkDownloader::provision(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(fmt::format("Failed to create {}: {}", folder.string(), ec.message()));
  const std::filesystem::path exe = folder / kDownloaderName;
  ToolState state = read_tool_state(folder);
  const bool installed = installed_copy_usable(exe, state);

  const std::uint64_t now = unix_time_seconds(clock_.system_now());
  if (installed) {
    // A recorded time later than now counts as age 0, since the unsigned subtraction would wrap. A
    // copy checked 86,399 seconds ago is used at once; one second later its check is due.
    const std::uint64_t age = now > state.checked_at ? now - state.checked_at : 0;
    if (now == 0 || age < kRecheckSeconds) return exe;
  }

  // Lower case is needed for the plain comparisons below: the listed checksum arrives lowered.
  const std::string trusted = text::ascii_lower(text::trim(options_.trusted_sha256));
  if (trusted.empty()) return fail("No trusted checksum is configured for the link downloader, so none is downloaded");
  const std::string base(text::trim(options_.release_base));
  auto list = download_bytes(url::append_path(base, kChecksumListName));
  if (!list) {
    if (installed) {
      log::warn(kLog, "yt-dlp update check failed, using the installed copy: {}", list.error_text());
      // The record keeps its old time, so the next call tries the check again.
      return exe;
    }
    return fail("Could not download the link downloader: " + list.error_text());
  }
  const auto listed = find_checksum_in_list(text::repair_utf8(*list), kDownloaderName);
  if (!listed) return fail(std::string("The yt-dlp release lists no checksum for ") + kDownloaderName);

  if (*listed != trusted) {
    const std::string why = fmt::format("the release lists {}, which is not the trusted checksum {}", *listed, trusted);
    if (installed) {
      log::warn(kLog, "yt-dlp update check failed, using the installed copy: {}", why);
      return exe;
    }
    return fail("Could not download the link downloader: " + why);
  }

  // The installed copy already is the trusted one; only the time of the check is renewed.
  if (installed && state.sha256 == trusted) {
    write_tool_state(folder, ToolState{state.sha256, unix_time_seconds(clock_.system_now())});
    return exe;
  }

  log::info(kLog, "Downloading yt-dlp ({})", kDownloaderName);
  auto bytes = download_bytes(url::append_path(base, kDownloaderName));
  if (!bytes) {
    if (installed) {
      log::warn(kLog, "yt-dlp update download failed, using the installed copy: {}", bytes.error_text());
      return exe;
    }
    return fail("Could not download the link downloader: " + bytes.error_text());
  }
  // The bytes are hashed in memory before anything is written, so a mismatch leaves the folder's
  // executable as it was.
  const std::string computed = crypto::sha256_hex(*bytes);
  if (computed != trusted)
    return fail(fmt::format("The downloaded yt-dlp failed its checksum check (expected {}, got {})", trusted, computed));

  // A temporary file of its own in the folder, renamed over the executable: a concurrent reader
  // sees the old copy or the new one, never a part.
  fs::AtomicWrite how;
  using P = std::filesystem::perms;
  how.permissions = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
  VL_TRY(fs::write_file_atomic(exe, *bytes, how));
  // Written after the executable. If the program ends in between, the new file does not match the
  // old record, and the next call downloads again instead of running it.
  write_tool_state(folder, ToolState{trusted, unix_time_seconds(clock_.system_now())});
  log::info(kLog, "yt-dlp ready at {}", exe.string());
  return exe;
}

Result<std::string> LinkDownloader::download_bytes(const std::string& address) const {
  http::Request request;
  request.url = address;
  request.timeout = options_.download_timeout;
  // Through this callback stop reaches a request that is already under way.
  request.cancelled = [stopping = stopping_] { return stopping.is_cancelled(); };
  auto response = http::send(request);
  if (!response) return response.error();
  // Error pages must not pass for a checksum list or an executable.
  if (response->status >= 400 && response->status <= 599) return fail("HTTP " + http::status_text(response->status));
  return std::move(response->body);
}

}  // namespace vl::link_import
