// Model downloads: each file into "<name>.part" from its ordered servers with resume, renamed only
// once received whole; the folder is validated before the model is listed as available.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "parakeet_engine/parakeet_engine.hpp"
#include "support/http_download.hpp"
#include "support/log.hpp"

namespace vl::parakeet {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The system's reason in a download's file error ("Failed to open <part>: <reason>").
std::string reason_after(const std::string& why, const fs::path& part) {
  // Skips the path and the two characters ": " after it. With part "a.part", "Failed to open
  // a.part: No space" becomes "No space"; a text that does not hold the path comes back whole.
  const auto at = why.find(part.string() + ": ");
  return at == std::string::npos ? why : why.substr(at + part.string().size() + 2);
}
constexpr const char* kTarget = "app_lib::parakeet_engine::parakeet_engine";
constexpr double kMiB = 1'048'576.0;

// A file that is missing, unreadable or empty reads as 0 alike; callers that must tell an empty
// file from a missing one ask fs::exists as well.
std::uint64_t size_on_disk(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Built on the steady clock, so a change of the system time cannot bend speeds or report
// intervals.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

// The state of one download_model call. It lives on that call's stack, and run_transfer and its
// HTTP callbacks work on it by reference, so it must outlive both.
struct ParakeetEngine::Transfer {
  std::string id;
  // Drawn from next_serial_ at registration; finish_download uses it to recognise this download's
  // own entry.
  std::uint64_t serial = 0;
  rt::CancelToken cancel;
  // A copy of the table entry, so the folder and quantization stay fixed even if the table changes
  // during the transfer.
  ParakeetModelInfo entry;
  DownloadProgressCallback progress;
  DownloadConfig config;

  // Sum of the listed file sizes, not of the lengths the servers report.
  std::uint64_t total = 0;     // T
  // Bytes found on disk at the start, each file counted up to its listed size at most.
  std::uint64_t already = 0;   // A
  // Starts at `already` and grows with each progress call. It can pass `total`, because some
  // listed sizes are estimates.
  std::uint64_t obtained = 0;  // D
  // Bytes since last_report; the two are reset together, as the current speed is one divided by
  // the time since the other.
  std::uint64_t since_report = 0;
  std::uint8_t last_percent = 0;
  Clock::time_point start;
  Clock::time_point last_report;

  // The final report gives the total as downloaded and 100 percent, so estimated sizes cannot
  // leave a finished model short. Otherwise the percent is cut to a whole number: 50 of 120 MiB
  // gives 41. An unknown total of 0 leaves it at 0.
  DownloadProgress record(double speed, bool final_report = false) const {
    DownloadProgress p;
    p.downloaded_bytes = final_report ? total : obtained;
    p.total_bytes = total;
    p.downloaded_mb = static_cast<double>(p.downloaded_bytes) / kMiB;
    p.total_mb = static_cast<double>(total) / kMiB;
    p.speed_mbps = speed;
    if (final_report) p.progress = 100;
    else if (total > 0) p.progress = static_cast<std::uint8_t>(std::min(static_cast<double>(obtained) * 100.0 / static_cast<double>(total), 100.0));
    return p;
  }

  // Counts only what this run fetched: 300 MiB obtained, 100 of them already there, in 20 s gives
  // 10. The inner min keeps the unsigned subtraction from wrapping.
  double average_speed() const {
    const double e0 = seconds_since(start);
    return e0 > 0 ? static_cast<double>(obtained - std::min(obtained, already)) / kMiB / e0 : 0.0;
  }
};

// Erases the entry only when the serial matches. If the id has been registered anew meanwhile, a
// late finish of the older download must not remove the newer one's entry.
void ParakeetEngine::finish_download(const std::string& id, std::uint64_t serial) {
  active_downloads_->write([&](std::map<std::string, ActiveDownload>& downloads) {
    auto it = downloads.find(id);
    if (it != downloads.end() && it->second.serial == serial) downloads.erase(it);
  });
}

// Empties a folder that fails validation. A missing or valid folder is left as it is and counts as
// success. Regular files are removed whatever their name; subfolders stay.
Status ParakeetEngine::cleanup_incomplete_files(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(fs::status(folder, ec)) || ec) return ok();
  auto valid = validate_model_files(folder);
  if (valid) {
    log::info(kTarget, "Model directory is valid, no cleanup needed");
    return ok();
  }
  log::warn(kTarget, "Model directory exists but is invalid: {}. Cleaning up...", valid.error_text());
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("Failed to read model directory: " + ec.message());
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("Failed to read directory entry: " + ec.message());
    std::error_code type_ec;
    // A type that cannot be read counts as not regular, so such an entry is kept.
    if (!it->is_regular_file(type_ec)) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm)) {
      log::info(kTarget, "Removed incomplete file: {}", it->path().string());
      ++removed;
    } else {
      // One file that cannot be removed does not stop the others from being cleaned, nor does it
      // make the call fail.
      log::warn(kTarget, "Failed to remove file {}: {}", it->path().string(), rm.message());
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // check sees the error. This check reports it.
  if (ec) return fail("Failed to read directory entry: " + ec.message());
  log::info(kTarget, "Cleaned {} incomplete files from model directory", removed);
  return ok();
}

// Registers the id, copies settings and table entry, then waits for the model's file lock and runs
// the transfer. Once registered, each return must go through finish_download, or later downloads
// of the id would be refused as already in progress.
Status ParakeetEngine::download_model(const std::string& id, DownloadProgressCallback progress) {
  log::info(kTarget, "Starting download for Parakeet model: {}", id);
  Transfer transfer;
  transfer.id = id;
  transfer.progress = std::move(progress);
  // Looking up and inserting happen under one write lock, so two simultaneous calls for the same
  // id cannot both register.
  const bool registered = active_downloads_->write([&](std::map<std::string, ActiveDownload>& downloads) {
    if (downloads.count(id) != 0) return false;
    transfer.serial = next_serial_++;
    downloads.emplace(id, ActiveDownload{transfer.cancel, transfer.serial});
    return true;
  });
  if (!registered) {
    log::warn(kTarget, "Download already in progress for Parakeet model: {}", id);
    return fail(fmt::format("Download already in progress for model: {}", id));
  }
  {
    // The settings are copied under the lock and then used without it; a change made later applies
    // to the next download.
    std::lock_guard lock(config_mutex_);
    transfer.config = download_config_;
  }
  // Copies the entry out, so the table is not locked while files are fetched.
  std::optional<ParakeetModelInfo> entry =
      available_models_->read([&](const std::map<std::string, ParakeetModelInfo>& table) -> std::optional<ParakeetModelInfo> {
        auto it = table.find(id);
        if (it == table.end()) return std::nullopt;
        return it->second;
      });
  if (!entry) {
    finish_download(id, transfer.serial);
    return fail(fmt::format("Model {} not found", id));
  }
  transfer.entry = std::move(*entry);
  // Set before the wait below, so the model already shows as downloading while an older transfer
  // winds down.
  set_status(id, SpeechModelStatus::downloading(0));

  // A transfer cancelled by a retry may still be closing its files; wait for it.
  std::shared_ptr<std::mutex> files;
  {
    // This mutex guards only the map of locks. It is released before the model's own lock is
    // taken, so a long transfer of one model does not hold up another.
    std::lock_guard lock(transfer_locks_mutex_);
    auto& slot = transfer_locks_[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    files = slot;
  }
  // Declared after `files`, so it unlocks before the shared pointer lets go of the mutex. It is
  // held until return, past finish_download.
  std::lock_guard writing(*files);
  auto result = run_transfer(transfer);
  finish_download(id, transfer.serial);
  return result;
}

// Expects a registered transfer and the model's file lock held by the caller. It prepares the
// folder, measures what is there, fetches each file from its servers in order, validates the
// folder and sets the closing status. A cancelled return leaves the status as it is.
Status ParakeetEngine::run_transfer(Transfer& transfer) {
  const std::string& id = transfer.id;
  const fs::path folder = transfer.entry.path;
  // The wait for the file lock can be long; a cancel that came in during it ends here, before the
  // disk is touched.
  if (transfer.cancel.is_cancelled()) return fail("Download cancelled by user");
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return fail("Failed to create model directory: " + ec.message());
  }
  // Must come before the sizes are measured below, or removed files would be counted as already
  // downloaded. A failure here is only logged and the download goes on.
  log::info(kTarget, "Checking for incomplete model files to clean up...");
  if (auto cleaned = cleanup_incomplete_files(folder); !cleaned)
    log::warn(kTarget, "Failed to clean incomplete model directory: {}", cleaned.error_text());

  const auto files = download_files(id, transfer.entry.quantization);
  for (const auto& f : files) {
    transfer.total += f.bytes;
    const fs::path path = folder / f.name;
    std::uint64_t present = 0;
    // The final name is looked at first, the .part only when there is none, so a file is not
    // counted twice. The cap below keeps an oversized file to its share: 120 bytes on disk for a
    // listed 100 count as 100.
    if (fs::exists(path, ec)) present = size_on_disk(path);
    else if (fs::exists(http::part_path(path), ec)) present = size_on_disk(http::part_path(path));
    transfer.already += std::min(present, f.bytes);
  }
  transfer.obtained = transfer.already;
  transfer.start = transfer.last_report = Clock::now();
  log::info(kTarget, "Starting weighted download for {} files, total size: {:.2f} MB (already downloaded: {:.2f} MB)",
            files.size(), static_cast<double>(transfer.total) / kMiB, static_cast<double>(transfer.already) / kMiB);

  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [name, expected] = files[i];
    const fs::path path = folder / name;
    const fs::path part = http::part_path(path);
    const std::uint64_t on_disk = size_on_disk(path);
    // The limit comes from completeness_threshold, not straight from the listed size. A file with
    // no listed size (0) is never skipped.
    const std::uint64_t threshold = completeness_threshold(id, expected);
    if (expected > 0 && on_disk >= threshold) {
      log::info(kTarget, "Skipping complete file: {} ({:.2f} MB, expected: {:.2f} MB)", name,
                static_cast<double>(on_disk) / kMiB, static_cast<double>(expected) / kMiB);
      continue;
    }
    // A short file under its final name is continued as the partial download it is.
    if (on_disk > 0) {
      // fs::rename replaces an existing .part, so the file from the final name is the one that is
      // continued.
      fs::rename(path, part, ec);
      if (ec) return fail(fmt::format("Failed to create file {}: {}", name, ec.message()));
    } else if (fs::exists(path, ec)) {
      // Reached for an empty file under the final name, which size_on_disk reports as 0 just like
      // a missing one.
      fs::remove(path, ec);
    }
    log::info(kTarget, "Downloading file {}/{}: {} (resuming from {} bytes)", i + 1, files.size(), name, size_on_disk(part));
    const auto sources = file_sources(id, name, transfer.config.servers);
    std::string last_error;
    bool complete = false;
    // Each server gets one attempt. last_error keeps the latest failure for the next warning and
    // for the closing error text.
    for (std::size_t j = 0; j < sources.size() && !complete; ++j) {
      const std::string& url = sources[j];
      // Fallbacks are numbered without the first server: with three sources the second attempt
      // logs 1/2. The extra report with speed 0 tells the listener that nothing is arriving at the
      // moment.
      if (j > 0) {
        log::warn(kTarget, "URL failed for {} ({}), trying fallback {}/{}: {}", name, last_error, j, sources.size() - 1, url);
        if (transfer.progress) transfer.progress(transfer.record(0.0));
      }
      if (transfer.cancel.is_cancelled()) {
        log::info(kTarget, "Download cancelled for {}", id);
        return fail("Download cancelled by user");
      }
      // Read anew for each server, so the next one continues with what the previous one left in
      // the .part file.
      const std::uint64_t offset = size_on_disk(part);
      if (offset > 0) log::info(kTarget, "Resuming download of {} from byte {}", name, offset);

      http::DownloadOptions options;
      options.connect_timeout = transfer.config.connect_timeout;
      options.timeout = transfer.config.request_timeout;
      options.stall_timeout = transfer.config.stall_timeout;
      options.max_redirects = 10;
      options.resume = true;
      // Only the daduz-irarav sizes are exact; the others are estimates.
      if (model_kind(id) == ModelKind::DaduzIrarav) options.expected_size = expected;
      // This and the callbacks below refer to locals of this iteration; they must not be kept
      // beyond the download_file call.
      options.cancelled = [&transfer] { return transfer.cancel.is_cancelled(); };
      // After a refused range the file is fetched afresh within the same attempt.
      bool fresh_retry = false;
      options.on_range_answer = [&file = files[i], &fresh_retry](http::RangeAnswer answer, std::uint64_t from,
                                                                  std::uint64_t remaining) {
        const std::string& name = file.name;
        switch (answer) {
          case http::RangeAnswer::resumed:
            log::info(kTarget, "Server supports resume, remaining: {} bytes", remaining);
            break;
          case http::RangeAnswer::ignored:
            log::warn(kTarget, "Server doesn't support resume for {}, starting fresh download", name);
            break;
          case http::RangeAnswer::whole:
            log::info(kTarget, "File {} already complete ({} bytes). Skipping.", name, from);
            break;
          case http::RangeAnswer::restart:
            // Makes a later failure of this attempt read as a failed fresh retry in the error
            // handling below.
            fresh_retry = true;
            log::warn(kTarget, "File {} incomplete ({}/{} bytes), deleting for fresh download", name, from, file.bytes);
            break;
        }
      };
      // `done` is the position in the file, resumed bytes included, so counting starts at the
      // offset; from 0 the resumed part would be added to `obtained` a second time.
      std::uint64_t last_done = offset;
      options.on_progress = [&](std::uint64_t done, std::uint64_t length) {
        // A position behind the last one means the file began again, so all of it is new: 500 to
        // 700 adds 200, while 500 to 50 adds 50.
        const std::uint64_t delta = done >= last_done ? done - last_done : done;
        last_done = done;
        transfer.obtained += delta;
        transfer.since_report += delta;
        // The percent for the model's status stops at 99, because validation still follows the
        // last byte: 995 of 1000 gives 99.5 and is held to 99.
        const double pct = transfer.total > 0 ? std::min(static_cast<double>(transfer.obtained) * 100.0 /
                                                             static_cast<double>(transfer.total), 99.0)
                                              : 0.0;
        const auto percent = static_cast<std::uint8_t>(std::clamp(pct, 0.0, 255.0));
        const double e = seconds_since(transfer.last_report);
        // Reports are held back until half a second has passed, the whole percent has risen or the
        // file has ended. At 0.2 s and still 41 percent nothing is sent, but since_report keeps
        // adding up for the next speed.
        if (e < 0.5 && percent <= transfer.last_percent && done < length) return;
        double speed = 0.0;
        // The speed since the last report: 5 MiB in 0.5 s gives 10. Below 0.1 s the division would
        // give wild values, so the average since the start is used.
        if (e >= 0.1) {
          speed = static_cast<double>(transfer.since_report) / kMiB / e;
        } else {
          const double e0 = seconds_since(transfer.start);
          if (e0 > 0) speed = static_cast<double>(transfer.obtained - std::min(transfer.obtained, transfer.already)) / kMiB / e0;
        }
        transfer.last_percent = percent;
        transfer.last_report = Clock::now();
        transfer.since_report = 0;
        if (transfer.progress) transfer.progress(transfer.record(speed));
        set_status(id, SpeechModelStatus::downloading(percent));
      };

      auto fetched = http::download_file(url, path, options);
      if (fetched) {
        if (j > 0) log::info(kTarget, "Fallback URL connected for {}: {}", name, url);
        complete = true;
        break;
      }
      const std::string& why = fetched.error_text();
      // The breaks in this switch leave only the switch: they store last_error and the loop goes
      // to the next server. The returns end the whole download.
      switch (http::error_kind(fetched.error())) {
        case http::ErrorKind::cancelled:
          log::info(kTarget, "Download cancelled for {}", id);
          return fail("Download cancelled by user");
        case http::ErrorKind::stalled:
          log::warn(kTarget, "Stream timeout for {} on {}, will try next URL", name, url);
          // Names the configured limit, not a measured time.
          last_error = fmt::format("Stream stalled - no data for {} seconds",
                                   std::chrono::duration_cast<std::chrono::seconds>(transfer.config.stall_timeout).count());
          break;
        case http::ErrorKind::status: {
          // The status as the server gave it ("404 Not Found"); the error text names it "HTTP …".
          const std::string status = why.starts_with("HTTP ") ? why.substr(5) : why;
          // The stripped status gets its "HTTP " back in this text, while the ordinary case below
          // stores the error text unchanged.
          if (fresh_retry) {
            last_error = fmt::format("HTTP {} on fresh retry", status);
            break;
          }
          log::warn(kTarget, "URL {} returned {} for {}", url, status, name);
          last_error = why;
          break;
        }
        case http::ErrorKind::connect_failed:
        case http::ErrorKind::connect_timed_out:
        case http::ErrorKind::tls:
          if (fresh_retry) {
            last_error = "Fresh retry failed: " + why;
            break;
          }
          log::warn(kTarget, "URL {} connection failed for {}: {}", url, name, why);
          last_error = "Connection failed: " + why;
          break;
        // The file's own failures: a write or a fresh file ends the download, a resume tries the next server.
        case http::ErrorKind::file_write:
          return fail(fmt::format("Failed to write to file {}: {}", name, reason_after(why, part)));
        case http::ErrorKind::file_open:
          // The offset was read before the request, so 0 means the .part file had nothing to
          // resume from.
          if (offset == 0) return fail(fmt::format("Failed to create file {}: {}", name, reason_after(why, part)));
          last_error = "Failed to open file for resume: " + reason_after(why, part);
          break;
        default:
          log::warn(kTarget, "Stream error for {} on {}: {}", name, url, why);
          last_error = "Stream error: " + why;
          break;
      }
    }
    // Also reached when a file has no sources at all; the text then says 0 servers and has an
    // empty last error.
    if (!complete) {
      set_status(id, SpeechModelStatus::missing());
      return fail(fmt::format(
          "Download failed for {} - all download servers failed (tried {} servers). Last error: {}. This may be a "
          "server issue; please try again later.",
          name, sources.size(), last_error));
    }
    log::info(kTarget, "Completed download: {} (overall progress: {:.1f}%)", name,
              transfer.total > 0 ? static_cast<double>(transfer.obtained) * 100.0 / static_cast<double>(transfer.total) : 0.0);
  }

  // Files that arrived whole can still be too small for a usable model.
  if (auto valid = validate_model_files(folder); !valid) {
    // The corrupted status carries the bytes really on disk beside the listed size. The files
    // stay; the next download's cleanup fails the same validation and removes them.
    std::uint64_t sum = 0;
    for (const auto& f : files) sum += size_on_disk(folder / f.name);
    // Widened to 64 bits before multiplying: 5,000 MiB is 5,242,880,000 bytes, more than 32 bits
    // hold.
    set_status(id, SpeechModelStatus::corrupted(sum, std::uint64_t{transfer.entry.size_mb} * 1'048'576));
    return fail("Downloaded model files failed validation: " + valid.error_text());
  }
  // The final report and the available status are given only after validation has passed.
  if (transfer.progress) transfer.progress(transfer.record(transfer.average_speed(), true));
  set_status(id, SpeechModelStatus::available(), &folder);
  log::info(kTarget, "Download completed for Parakeet model: {}", id);
  return ok();
}

}  // namespace vl::parakeet
