// The download of one built-in model: into "<file>.part" beside the model, continued only with
// the validator of the same server, from each source in turn, renamed into place once it holds
// the server's full length and starts like a model file.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>

#include "builtin_models/model_file.hpp"
#include "builtin_models/model_manager.hpp"
#include "support/errno_text.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"

namespace vl::builtin_models {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kTarget = "app_lib::summary::summary_engine::model_manager";
constexpr std::size_t kWriteBuffer = 8'388'608;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A missing file and one whose size cannot be read both give nothing; callers that use value_or(0)
// then treat it as empty.
std::optional<std::uint64_t> length_of(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

// Errors are dropped, and a file that is already gone is not an error.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Rounds down: 199 of 200 bytes is 99, not 100. An unknown total (0) gives 0. Without the cap the
// limit is 255, which keeps the cast to eight bits in range while still showing an overrun, such
// as 300 of 200 bytes as 150.
std::uint8_t percent_of(std::uint64_t done, std::uint64_t total, bool cap) {
  if (total == 0) return 0;
  double pct = static_cast<double>(done) * 100.0 / static_cast<double>(total);
  pct = std::clamp(pct, 0.0, cap ? 100.0 : 255.0);
  return static_cast<std::uint8_t>(pct);
}

DownloadProgress report_of(std::uint64_t done, std::uint64_t total, double speed, std::uint8_t percent) {
  DownloadProgress p;
  p.downloaded_bytes = done;
  p.total_bytes = total;
  p.downloaded_mb = static_cast<double>(done) / static_cast<double>(kMiB);
  p.total_mb = total == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(kMiB);
  p.speed_mbps = speed;
  p.progress = percent;
  return p;
}

// A strong ETag, else Last-Modified: what makes a later ranged request safe with If-Range.
std::string validator_of(const http::ResponseHead& head) {
  // Weak tags ("W/") are passed over because If-Range needs a strong comparison. An empty result
  // means that no record is written, so the bytes cannot be continued later.
  if (auto etag = head.header("etag"); etag && !etag->empty() && etag->rfind("W/", 0) != 0) return std::string(*etag);
  if (auto modified = head.header("last-modified"); modified && !modified->empty()) return std::string(*modified);
  return {};
}

// "bytes 100-199/200" or "bytes */200".
struct ContentRange {
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> total;
};

// Accepts digits only, so the "*" that stands for an unknown length gives nothing instead of zero.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

ContentRange content_range(const http::ResponseHead& head) {
  ContentRange out;
  auto value = head.header("content-range");
  if (!value || value->rfind("bytes ", 0) != 0) return out;
  std::string_view v = value->substr(6);
  const auto slash = v.find('/');
  if (slash == std::string_view::npos) return out;
  out.total = number(v.substr(slash + 1));
  const auto range = v.substr(0, slash);
  if (auto dash = range.find('-'); dash != std::string_view::npos) out.start = number(range.substr(0, dash));
  return out;
}

// How one source ended: failed moves on to the next source, while the other three end the loop.
// Fatal returns at once, since it stands for a local write problem that another server would not
// cure.
enum class Outcome { failed, completed, cancelled, fatal };

}  // namespace

// The state of one download, owned by download_model's stack frame and used by reference until
// run_download returns. The token here is the one that is polled; a copy of it sits in
// active_downloads_ under the model's name.
struct ModelManager::Transfer {
  std::string name;
  BuiltinModelDef def;
  fs::path target;
  fs::path part;
  rt::CancelToken cancel;
  DownloadProgressCallback progress;

  void report(const DownloadProgress& p) const {
    if (progress) progress(p);
  }
};

void ModelManager::end_download(const std::string& name) {
  active_downloads_.write([&](auto& running) { running.erase(name); });
}

Status ModelManager::download_model(const std::string& name, DownloadProgressCallback progress) {
  log::info(kTarget, "Starting download for model: {}", name);
  auto def = find_builtin_model(name, options_.servers);
  Transfer transfer;
  // The test and the entry are one step, so two calls for one model never both run.
  const bool accepted = active_downloads_.write([&](std::map<std::string, rt::CancelToken>& running) {
    if (running.count(name) != 0) return false;
    // An unknown name is never registered, so the early return for it below has no entry to clean
    // up.
    if (def) running.emplace(name, transfer.cancel);
    return true;
  });
  if (!accepted) {
    log::warn(kTarget, "Download already in progress for model: {}", name);
    return fail("Download already in progress");
  }
  if (!def) return fail("Unknown model: " + name);
  transfer.name = name;
  transfer.def = std::move(*def);
  transfer.target = models_dir_ / transfer.def.gguf_file;
  transfer.part = partial_path(transfer.target);
  transfer.progress = std::move(progress);
  // Set after the entry is registered, so a refused second call cannot reset the status of the
  // running download.
  set_status(name, BuiltinModelStatus::downloading(0));
  auto result = run_download(transfer);
  // The returns for success, for a file already present, through give_up and through reject leave
  // the entry in place; it is removed here.
  end_download(name);
  return result;
}

// Accepts a good file already on disk, or else tries each source in turn, then checks the partial
// file and renames it over the target. Until that rename the bytes go to the ".part" file, so a
// failure midway leaves an existing target as it was, unless it was oversized and deleted at the
// start.
Status ModelManager::run_download(Transfer& t) {
  const std::string& name = t.name;
  const auto band = size_band(t.def.size_mb);
  if (auto length = length_of(t.target)) {
    // Whole units, rounded down, and both ends of the band are accepted.
    const std::uint64_t mb = *length / kMiB;
    const bool sized = mb >= band.min_mb && mb <= band.max_mb;
    // The scan checks the header too: a right-sized file it would refuse is fetched again.
    const Status header = sized ? validate_model_file(t.target) : ok();
    if (sized && header) {
      log::info(kTarget, "Model '{}' already exists and is valid ({} MB), skipping download", name, mb);
      set_status(name, BuiltinModelStatus::available(), t.target);
      t.report(report_of(*length, *length, 0.0, *length == 0 ? 0 : 100));
      return ok();
    }
    if (sized) {
      // The finished download replaces it.
      log::warn(kTarget, "Model '{}' exists but is not a model file ({}), downloading it again", name,
                header.error_text());
    } else if (mb > band.max_mb) {
      log::warn(kTarget, "Model '{}' exists but is too large ({} MB, expected max {} MB), deleting and re-downloading",
                name, mb, band.max_mb);
      std::error_code ec;
      fs::remove(t.target, ec);
      // Not fatal: the rename at the end replaces whatever still lies at the target.
      if (ec) log::warn(kTarget, "Failed to delete oversized model file: {}", ec.message());
    } else {
      // Its origin is unknown, so its bytes are not continued; the finished download replaces it.
      log::info(kTarget, "Model '{}' exists but is incomplete ({} MB, expected min {} MB), downloading it again", name,
                mb, band.min_mb);
    }
  }
  log::info(kTarget, "Downloading model '{}' to: {}", name, t.target.string());
  // Puts the same text in the status and in the returned error. It leaves the partial file and its
  // record alone, so a later call can continue from them.
  auto give_up = [&](std::string text) -> Status {
    set_status(name, BuiltinModelStatus::download_failed(text));
    return fail(std::move(text));
  };
  std::error_code ec;
  if (!fs::exists(models_dir_, ec)) {
    fs::create_directories(models_dir_, ec);
    if (ec) return give_up(ec.message());
  }

  std::vector<std::string> sources{t.def.download_url};
  sources.insert(sources.end(), t.def.fallback_urls.begin(), t.def.fallback_urls.end());
  const auto loop_start = Clock::now();
  std::string last_error;
  bool completed = false;
  std::uint64_t completed_total = 0;

  for (std::size_t i = 0; i < sources.size() && !completed; ++i) {
    const std::string& address = sources[i];
    if (i == 0) log::info(kTarget, "Downloading from: {}", address);
    else log::warn(kTarget, "URL failed ({}), trying fallback {}/{}: {}", last_error, i, sources.size() - 1, address);
    // Catches a cancellation that came between two sources. The loop ends with completed still
    // false, which leads to the cancellation branch below.
    if (t.cancel.is_cancelled()) break;

    // The partial bytes are continued only for the server that sent them and vouches for them.
    const auto origin = origin_of(address).value_or("");
    std::uint64_t offset = length_of(t.part).value_or(0);
    auto record = read_partial_record(t.target);
    // A part longer than the recorded total, such as 300 bytes against 200, cannot be a beginning
    // of that file. A recorded total of 0 means unknown and skips this test.
    if (offset > 0 && (!record || record->origin != origin || (record->total_bytes > 0 && offset > record->total_bytes))) {
      log::info(kTarget, "Partial download of '{}' came from another server or cannot be checked; starting over", name);
      // Only the request changes here; the old bytes stay on disk until a server answers and the
      // file is opened with "wb". A source that cannot be reached therefore does not cost the next
      // one its partial file.
      offset = 0;
      record.reset();
    }

    http::Request req;
    req.url = address;
    req.connect_timeout = options_.connect_timeout;
    req.timeout = options_.request_timeout;
    req.stall_timeout = options_.stall_timeout;
    req.max_redirects = 10;
    if (offset > 0) {
      log::info(kTarget, "Resuming from byte {} ({:.1f} MB)", offset, static_cast<double>(offset) / kMiB);
      req.headers.push_back({"Range", fmt::format("bytes={}-", offset)});
      // With If-Range the server sends the missing rest only if its file still matches the
      // validator, and otherwise the whole file with status 200, which on_head writes from the
      // start. A record exists here, because the check above sets the offset to zero without one.
      req.headers.push_back({"If-Range", record->validator});
    }

    // These belong to one source. The callbacks below fill them during the request, and the code
    // after it reads them to decide the outcome.
    File out;
    std::string write_error;
    std::string refusal;
    bool already_whole = false;
    bool chunk_cancel = false;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::uint64_t start_count = 0;
    std::uint64_t since_report = 0;
    std::uint8_t last_percent = 0;
    auto last_report = Clock::now();

    // Decides from the status and headers whether the body is wanted, and opens the file for it.
    // Returning true means that the file is open, which on_chunk relies on; each false return
    // first leaves its reason in refusal, write_error or already_whole.
    req.on_head = [&](const http::ResponseHead& head) {
      const int status = head.status;
      if (status == 416 && offset > 0) {
        // Asked past the end: the partial file may already be the whole file.
        if (content_range(head).total == offset && record && record->total_bytes == offset) {
          already_whole = true;
          total = done = offset;
        } else {
          refusal = "HTTP " + http::status_text(status);
        }
        return false;
      }
      if (status < 200 || status > 299) {
        refusal = "HTTP " + http::status_text(status);
        return false;
      }
      bool resumed = false;
      if (status == 206) {
        const auto range = content_range(head);
        // Appending a range that starts elsewhere would corrupt the file. The part and its record
        // are deleted, so the next source begins at zero.
        if (!range.start || *range.start != offset) {
          refusal = "Server resumed at an unexpected offset";
          remove_quietly(t.part);
          remove_quietly(partial_record_path(t.target));
          return false;
        }
        const std::uint64_t remaining = head.content_length.value_or(0);
        log::info(kTarget, "Server supports resume, {} MB remaining", remaining / kMiB);
        // If the range names no total, it is the rest plus what is on disk: 100 bytes still to
        // come after offset 100 make 200.
        total = range.total.value_or(remaining + offset);
        // A server may answer 206 to a request without a range. With offset 0 that is a fresh
        // file, opened with "wb" and recorded like any other.
        resumed = offset > 0;
      } else {
        if (offset > 0) log::warn(kTarget, "Server doesn't support resume, starting fresh download");
        total = head.content_length.value_or(0);
      }
      if (i > 0) log::info(kTarget, "Fallback URL connected: {}", address);
      log::info(kTarget, "Total size: {} MB", total / kMiB);
      if (!resumed) {
        // A fresh file: remember who sent it, so that only that server's same file continues it.
        remove_quietly(partial_record_path(t.target));
        const std::string validator = validator_of(head);
        if (!validator.empty() && !origin.empty()) {
          if (auto kept = write_partial_record(t.target, PartialRecord{origin, validator, total}); !kept)
            log::warn(kTarget, "Cannot record where the download of '{}' comes from, so it cannot be resumed: {}",
                      name, kept.error_text());
        }
      }
      out.reset(std::fopen(t.part.c_str(), resumed ? "ab" : "wb"));
      if (!out) {
        // The outcome code below recognises the resume case by the beginning of this text, so the
        // two must be changed together.
        write_error = resumed ? "Failed to open file for resume: " + errno_text(errno)
                              : "Failed to create file: " + errno_text(errno);
        return false;
      }
      // Must come before any other operation on the stream. As chunks collect in the buffer, a
      // full disk may show up only at the flush or close after the request.
      std::setvbuf(out.get(), nullptr, _IOFBF, kWriteBuffer);
      done = start_count = resumed ? offset : 0;
      last_percent = percent_of(done, total, true);
      t.report(report_of(done, total, 0.0, last_percent));
      last_report = Clock::now();
      since_report = 0;
      return true;
    };
    req.on_chunk = [&](std::string_view chunk) {
      if (t.cancel.is_cancelled()) {
        chunk_cancel = true;
        return false;
      }
      // A short write stops the request and, through write_error, the whole download.
      if (std::fwrite(chunk.data(), 1, chunk.size(), out.get()) != chunk.size()) {
        write_error = "Error writing to file: " + errno_text(errno);
        return false;
      }
      done += chunk.size();
      since_report += chunk.size();
      const std::uint8_t percent = percent_of(done, total, true);
      const bool reached = done >= total;
      const auto now = Clock::now();
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_report);
      // Limits the reports: one goes out when the whole percentage rises, when 500 ms have passed
      // since the last, or when the total is reached. At 41.2 percent after a report at 41, a
      // chunk 100 ms later stays silent.
      if (!reached && percent <= last_percent && waited.count() < 500) return true;
      const double elapsed = std::chrono::duration<double>(now - last_report).count();
      double speed = 0.0;
      if (elapsed > 0) {
        // The speed covers the bytes since the last report, in MiB per second: 3 MiB in half a
        // second is 6. If the clock has not moved, the average since the loop began avoids a
        // division by zero.
        speed = static_cast<double>(since_report) / kMiB / elapsed;
      } else {
        const double overall = std::chrono::duration<double>(now - loop_start).count();
        if (overall > 0) speed = static_cast<double>(done - start_count) / kMiB / overall;
      }
      set_status(name, BuiltinModelStatus::downloading(reached ? 100 : percent));
      // The callback gets the uncapped percentage, so a body longer than announced shows above 100
      // there, while the status stays at 100.
      t.report(report_of(done, total, speed, percent_of(done, total, false)));
      last_percent = percent;
      last_report = now;
      since_report = 0;
      return true;
    };
    req.cancelled = [&t] { return t.cancel.is_cancelled(); };

    auto sent = http::send(req);
    bool flushed = true;
    if (out) {
      flushed = std::fflush(out.get()) == 0;
      // release() hands the stream over, so the deleter does not close it a second time. The close
      // comes first in the expression, so it also runs when the flush failed; either failure
      // counts.
      flushed = std::fclose(out.release()) == 0 && flushed;
    }
    Outcome outcome = Outcome::failed;
    // The reasons left by the callbacks are read before the request's own result, since a callback
    // that stopped the request knows better why it ended.
    if (!write_error.empty()) {
      // Failing to append is not fatal; the next source is tried. Other write errors end the
      // download.
      if (write_error.rfind("Failed to open file for resume", 0) == 0) last_error = write_error;
      else outcome = Outcome::fatal;
    } else if (already_whole) {
      outcome = Outcome::completed;
    } else if (!refusal.empty()) {
      // Drops the "HTTP " prefix for the log line; last_error keeps the full text.
      log::warn(kTarget, "URL {} returned status: {}", address, refusal.substr(refusal.rfind("HTTP ", 0) == 0 ? 5 : 0));
      last_error = refusal;
    } else if (!sent) {
      switch (http::error_kind(sent.error())) {
        case http::ErrorKind::cancelled: outcome = Outcome::cancelled; break;
        case http::ErrorKind::stalled:
          log::warn(kTarget, "Stream timeout on {}, will try next URL", address);
          last_error = fmt::format("Stream stalled - no data for {} seconds",
                                   std::chrono::duration_cast<std::chrono::seconds>(options_.stall_timeout).count());
          break;
        case http::ErrorKind::connect_failed:
        case http::ErrorKind::connect_timed_out:
        case http::ErrorKind::tls:
          // Counts as a failed connection only if no head was accepted; once a file is open, the
          // same error is reported as a broken stream.
          if (!out && done == 0 && total == 0) {
            log::warn(kTarget, "Connection to {} failed: {}", address, sent.error_text());
            last_error = "Connection failed: " + sent.error_text();
            break;
          }
          [[fallthrough]];
        default:
          log::warn(kTarget, "Stream error on {}: {}", address, sent.error_text());
          last_error = "Stream error: " + sent.error_text();
          break;
      }
    } else if (!flushed) {
      outcome = Outcome::fatal;
      write_error = "Error writing to file: " + errno_text(errno);
    } else if (total > 0 && done != total) {
      // The body ended early: the partial file stays for the next source or the next attempt.
      log::warn(kTarget, "Stream error on {}: the body ended after {} of {} bytes", address, done, total);
      last_error = fmt::format("Stream error: the body ended after {} of {} bytes", done, total);
    } else {
      outcome = Outcome::completed;
    }
    // Overrides what was decided above, because stopping from on_chunk can look like an ordinary
    // stream error.
    if (chunk_cancel) outcome = Outcome::cancelled;

    if (outcome == Outcome::fatal) return give_up(write_error);
    if (outcome == Outcome::cancelled) break;
    if (outcome == Outcome::completed) {
      completed = true;
      completed_total = total;
    }
  }

  if (!completed && t.cancel.is_cancelled()) {
    log::info(kTarget, "Download cancelled for model: {}", name);
    // Entry and status change under one lock. Otherwise a new call for this model could register
    // in between and have its fresh status overwritten.
    active_downloads_.write([&](auto& running) {
      running.erase(name);
      set_status(name, BuiltinModelStatus::not_downloaded());
    });
    return fail(kCancelledText);
  }
  if (!completed) {
    active_downloads_.write([&](auto& running) {
      running.erase(name);
      set_status(name, BuiltinModelStatus::download_failed(last_error));
    });
    return fail(fmt::format(
        "Download failed - all download servers failed (tried {} servers). Last error: {}. This may be a server "
        "issue; please try again later.",
        sources.size(), last_error));
  }

  log::info(kTarget, "Download completed for model: {}", name);
  const std::uint64_t length = length_of(t.part).value_or(0);
  set_status(name, BuiltinModelStatus::downloading(100));
  t.report(report_of(length, length, 0.0, length == 0 ? 0 : 100));
  // Deletes the part and its record, so the next attempt does not continue bytes that were already
  // refused.
  auto reject = [&](const std::string& why) -> Status {
    log::error(kTarget, "Downloaded file failed validation: {}", why);
    remove_quietly(t.part);
    remove_quietly(partial_record_path(t.target));
    set_status(name, BuiltinModelStatus::download_failed("Validation failed: " + why));
    return fail("File validation failed: " + why);
  };
  // Only a file of the announced length is whole; a shorter one is never put in place.
  if (completed_total > 0 && length != completed_total)
    return reject(fmt::format("the file has {} bytes, the server announced {}", length, completed_total));
  // Checked before the rename, so a file with a wrong header never takes the place of the target.
  if (auto valid = validate_model_file(t.part); !valid) return reject(valid.error_text());
  // Both paths lie in the same directory, so this moves no data and replaces an old target. If it
  // fails, the part and its record remain and a later call can find the file whole.
  fs::rename(t.part, t.target, ec);
  if (ec) return give_up(fmt::format("Failed to move the downloaded file into place: {}", ec.message()));
  remove_quietly(partial_record_path(t.target));
  set_status(name, BuiltinModelStatus::available(), t.target);
  return ok();
}

}  // namespace vl::builtin_models
