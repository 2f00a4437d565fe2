/*
 * Downloads a model file into the models folder and lets a running download be cancelled.
 * download_model reserves the name in active_downloads_, checks it against the catalogue, then
 * hands http::download_file callbacks for cancelling, progress and the final check. Progress goes
 * to the log, the shared Download entry, the model's status and the caller's callback.
 * cancel_download only sets a flag on that entry; the running download sees it, stops and settles
 * the status.
 */
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "runtime/clock.hpp"
#include "support/http_download.hpp"
#include "support/log.hpp"
#include "whisper_engine/engine_internal.hpp"
#include "whisper_engine/model_store.hpp"

namespace vl::whisper_engine {
namespace {

namespace fs = std::filesystem;
constexpr double kMB = 1048576.0;
constexpr std::uint64_t kWholeMiB = 1048576;
constexpr const char* kModelHub = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";

// Drops the fraction, so 999 of 1000 bytes is 99 and 100 appears only once everything is in. An
// unknown total gives 0. The clamp keeps the cast to a byte defined when more arrives than
// announced: 3 of 2 gives 150.
std::uint8_t percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  const double p = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  return static_cast<std::uint8_t>(std::clamp(p, 0.0, 255.0));
}

// The download's own file failures, as opposed to transfer failures of the same kind.
bool is_file_error(const std::string& text) {
  for (const char* prefix : {"Failed to write ", "Failed to open ", "Failed to move "})
    if (text.rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace

// An unset or empty variable falls back to the built-in address; testing for empty also keeps
// back() valid. The slash is added only if missing, and the name "base" ends the address with
// "ggml-base.bin".
std::string model_download_url(const std::string& name) {
  const char* base = std::getenv("VANTIRO_WHISPER_MODEL_URL");
  std::string url = base && *base ? base : kModelHub;
  if (url.back() != '/') url += '/';
  return url + "ggml-" + name + ".bin";
}

Status ModelStore::download_model(const std::string& name, DownloadProgressCallback on_progress) {
  log::info(kEngineTarget, "Starting download for model: {}", name);
  auto download = std::make_shared<Download>();
  // Looking up and reserving the name happen under one write lock, so of two simultaneous calls
  // only one gets true.
  const bool inserted = active_downloads_.write([&](auto& set) { return set.emplace(name, download).second; });
  if (!inserted) {
    log::warn(kEngineTarget, "Download already in progress for model: {}", name);
    return fail(fmt::format("Download already in progress for model: {}", name));
  }
  // Every way out releases the name, and only our own entry (a later download may own it).
  struct Release {
    ModelStore& store;
    const std::string& name;
    const std::shared_ptr<Download>& mine;
    ~Release() {
      store.active_downloads_.write([&](auto& set) {
        auto it = set.find(name);
        if (it != set.end() && it->second == mine) set.erase(it);
      });
    }
  } release{*this, name, download};

  // The name becomes part of a path and an address only once the table knows it.
  const CatalogueModel* row = find_catalogue_model(name);
  if (!row) return fail(fmt::format("Unsupported model: {}", name));
  const std::string url = model_download_url(name);
  log::info(kEngineTarget, "Model URL for {}: {}", name, url);
  const fs::path path = models_dir_ / ("ggml-" + name + ".bin");
  log::info(kEngineTarget, "Downloading to file path: {}", path_text(path));
  std::error_code ec;
  if (!fs::exists(models_dir_, ec)) {
    fs::create_directories(models_dir_, ec);
    if (ec) return fail("Failed to create models directory: " + ec.message());
  }
  set_status(name, SpeechModelStatus::downloading(0));

  log::info(kEngineTarget, "Creating HTTP client and starting request...");
  log::info(kEngineTarget, "Sending GET request to: {}", url);
  auto& clock = rt::default_clock();
  bool started = false;
  std::uint8_t last = 0;
  auto last_report = clock.now();
  auto report = [&](std::uint8_t p, std::uint64_t done, std::uint64_t total) {
    log::info(kEngineTarget, "Download progress: {}% ({:.1f} MB / {:.1f} MB)", p, done / kMB, total / kMB);
    download->progress = p;
    set_status(name, SpeechModelStatus::downloading(p));
    if (on_progress) on_progress(p);
    last = p;
    last_report = clock.now();
  };

  http::DownloadOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.stall_timeout = std::chrono::seconds(60);
  options.resume = false;  // a new download always starts from byte 0
  options.cancelled = [&] { return download->cancelled.load(); };
  // A server may end a file early and still call it complete: such a file never takes the
  // model's place.
  options.check = [&](const fs::path& part, std::uint64_t size) -> std::optional<std::string> {
    // The size must be at least 2 MiB and, in whole MiB, reach the row's minimum: 141.9 MiB counts
    // as 141. The cheap size tests come first, so validate_model_file runs only on files that are
    // long enough.
    if (size >= 2 * kWholeMiB && size / kWholeMiB >= row->minimum_mb() && validate_model_file(part)) return std::nullopt;
    log::warn(kEngineTarget, "Downloaded model file {} is incomplete ({} bytes, expected ~{} MB); removed",
              row->file_name, size, row->size_mb);
    return fmt::format("Downloaded model file is incomplete: {} of about {} MB", size / kWholeMiB, row->size_mb);
  };
  // Progress 0 goes out as soon as the answer is in and its file is open, before the body.
  auto begin = [&](std::uint64_t total) {
    started = true;
    log::info(kEngineTarget, "Response successful, content length: {} bytes ({:.1f} MB)", total, total / kMB);
    if (total == 0)
      log::warn(kEngineTarget, "Content length is 0 or unknown - download may not show accurate progress");
    log::info(kEngineTarget, "File created successfully at: {}", path_text(http::part_path(path)));
    log::info(kEngineTarget, "Starting streaming download...");
    log::info(kEngineTarget, "Expected size: {:.1f} MB", total / kMB);
    last_report = clock.now();
    if (on_progress) on_progress(0);
  };
  options.on_response = [&](int status, std::uint64_t total) {
    log::info(kEngineTarget, "Received response with status: {}", http::status_text(status));
    begin(total);
  };
  options.on_progress = [&](std::uint64_t done, std::uint64_t total) {
    // Covers a transfer that reports progress without on_response having run, so the caller still
    // gets 0 before any other value.
    if (!started) begin(total);
    const std::uint8_t p = percent(done, total);
    // Reports a rise in whole percent, any 100, or two seconds without a report. From 41 to 41.9
    // percent nothing goes out until the two seconds pass; with an unknown total p stays 0, so
    // only the timer reports.
    if (p > last || p == 100 || clock.now() - last_report >= std::chrono::seconds(2)) report(p, done, total);
  };

  auto fetched = http::download_file(url, path, options);
  if (!fetched) {
    const auto kind = http::error_kind(fetched.error());
    std::string cause;
    // Cancellation is tested first, and through the flag as well, so that a transfer that broke
    // off with another error after a cancel still reads as cancelled.
    if (kind == http::ErrorKind::cancelled || download->cancelled) {
      log::info(kEngineTarget, "Download cancelled for {}", name);
      cause = "Download cancelled by user";
    } else if (kind == http::ErrorKind::mismatch) {
      cause = fetched.error_text();
    } else if (kind == http::ErrorKind::status) {
      std::string status = fetched.error_text();
      // Cuts the five characters of "HTTP ", so that "HTTP 404" becomes "404" in the message.
      if (status.rfind("HTTP ", 0) == 0) status = status.substr(5);
      log::info(kEngineTarget, "Received response with status: {}", status);
      cause = "Download failed with status: " + status;
    } else if (!started) {
      cause = "Failed to start download: " + fetched.error_text();
    } else if (kind == http::ErrorKind::file_open || kind == http::ErrorKind::file_write ||
               (kind == http::ErrorKind::other && is_file_error(fetched.error_text()))) {
      cause = "Failed to write chunk to file: " + fetched.error_text();
    } else {
      cause = "Failed to read chunk: " + fetched.error_text();
    }
    // The model file itself was never touched: its status is what the disk shows.
    set_status(name, status_on_disk(name, false));
    return fail(std::move(cause));
  }
  // A transfer that finished without calling back still shows the caller 0 before 100.
  if (!started && on_progress) on_progress(0);
  log::info(kEngineTarget, "Streaming download completed: {} bytes", fetched->size);
  set_status(name, SpeechModelStatus::downloading(100));
  if (on_progress) on_progress(100);
  log::info(kEngineTarget, "Download completed for model: {}", name);
  // The path is passed along with the status only here, once the file has passed the check.
  set_status(name, SpeechModelStatus::available(), &path);
  return ok();
}

void ModelStore::cancel_download(const std::string& name) {
  log::info(kEngineTarget, "Cancelling download for model: {}", name);
  // Copies the shared_ptr out of the lock, so the flag stays valid even if the download ends and
  // erases its entry meanwhile. The wait below also runs unlocked, because the release guard needs
  // the write lock to remove the entry.
  auto running = active_downloads_.read([&](const auto& set) -> std::shared_ptr<Download> {
    auto it = set.find(name);
    return it == set.end() ? nullptr : it->second;
  });
  if (running) running->cancelled = true;
  rt::default_clock().sleep_for(std::chrono::milliseconds(100));
  // The download removes its own partial file; a complete model is never removed here.
  if (!running) set_status(name, status_on_disk(name, false));
}

}  // namespace vl::whisper_engine
