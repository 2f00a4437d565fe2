/*
 * Takes a link import from the request to the file import. A start checks the link before it
 * claims the import slot, then answers at once while a job thread prepares the tool, downloads
 * into a temporary folder and passes the file to the import hook. Since the caller already has its
 * answer, failures inside the job travel as "import-error" events. The title lookup runs on the
 * caller's thread and does not touch the slot.
 */
#include "link_import/link_imports.hpp"

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "support/log.hpp"

namespace vl::link_import {
namespace {

constexpr const char* kLog = "app_lib::audio::url_import";

// The stage reads "downloading" even while the tool is still being prepared; only the message
// tells the two apart.
void emit_progress(shell::App& app, unsigned percent, const std::string& message) {
  nlohmann::ordered_json payload;
  payload["stage"] = "downloading";
  payload["progress_percentage"] = percent;
  payload["message"] = message;
  app.emit_ordered("import-progress", payload);
}

// Clears the import slot however the job ends.
struct SlotRelease {
  const std::function<void()>& release;
  ~SlotRelease() {
    if (release) release();
  }
};

}  // namespace

LinkImports::LinkImports(std::shared_ptr<LinkDownloader> downloader, FileImportHooks hooks, LinkImportOptions options)
    : downloader_(std::move(downloader)), hooks_(std::move(hooks)), options_(std::move(options)) {}

LinkImports::~LinkImports() { shutdown(); }

// The steps go from signal to wait: the token ends title lookups, the downloader is stopped, and
// the job group comes last because it waits for the job. The destructor calls this too, so after
// an explicit shutdown the steps run a second time.
void LinkImports::shutdown() {
  closing_.cancel();
  if (downloader_) downloader_->stop();
  jobs_.stop();
}

Status LinkImports::start(shell::App& app, LinkImportArgs args) {
  auto link = validate_link(args.url);
  if (!link) return link.error();
  // Claimed only after the link has passed, so a bad link never occupies the slot. A hook that is
  // not connected reads as a busy slot.
  if (!hooks_.try_claim || !hooks_.try_claim()) return fail("Import already in progress");
  // From here on the job owns the slot and releases it.
  const bool started = jobs_.start([this, &app, link = std::move(*link), args = std::move(args)](std::stop_token stop) {
    run(app, link, args, stop);
  });
  if (!started) {
    // The job never ran, so its own release guard does not exist and the slot must be given back
    // here.
    if (hooks_.release) hooks_.release();
    return fail("The application is closing");
  }
  return ok();
}

void LinkImports::run(shell::App& app, const ValidatedLink& link, const LinkImportArgs& args, std::stop_token stop) {
  // Declared first and so destroyed last: the temporary folder is removed before the slot is free
  // for another import.
  SlotRelease release{hooks_.release};
  // Joins two sources: the stop token of the job group, used at shutdown, and the cancel request
  // kept with the shared slot.
  auto cancelled = [this, &stop] {
    return stop.stop_requested() || (hooks_.cancel_requested && hooks_.cancel_requested());
  };
  auto failed = [&app](const std::string& error) {
    log::error(kLog, "URL import failed: {}", error);
    nlohmann::ordered_json payload;
    payload["error"] = error;
    app.emit_ordered("import-error", payload);
  };

  emit_progress(app, 0, "Preparing the downloader...");
  auto folder = yt_dlp_tool_path();
  if (!folder) return failed(folder.error_text());
  auto executable = downloader_->ensure(*folder);
  if (!executable) return failed(executable.error_text());
  // ensure() is not given the cancel check, so a request made during it is picked up here, before
  // a folder is created.
  if (cancelled()) return failed("Import cancelled");

  // Lives to the end of this method, so the downloaded file still exists while the import hook
  // works on it.
  auto temp = TempFolder::create();
  if (!temp) return failed(temp.error_text());
  emit_progress(app, 0, "Downloading audio...");

  DownloadRun download{
      .executable = *executable,
      .link = link,
      .folder = temp->path(),
      .ffmpeg = options_.ffmpeg ? options_.ffmpeg() : std::nullopt,
      .limits = options_.limits,
      .cancelled = cancelled,
      .progress = [&app](unsigned percent, const std::string& message) { emit_progress(app, percent, message); },
  };
  auto audio = download_link_audio(download);
  if (!audio) return failed(audio.error_text());
  log::info(kLog, "Downloaded {} to {}", link.text, audio->file.string());

  const std::string title = choose_import_title(args.title, audio->title, link);
  if (!hooks_.run_import_job) return failed("The file import is not available in this build");
  // The import job sends its own final event; its failure is only logged here.
  auto imported = hooks_.run_import_job(app, audio->file, title, args.language, args.model, args.provider);
  if (!imported) log::error(kLog, "URL import failed: {}", imported.error_text());
}

Result<std::optional<std::string>> LinkImports::fetch_title(std::string_view url) {
  auto link = validate_link(url);
  // An invalid link means no title here, whereas start() reports it as an error.
  if (!link) return std::optional<std::string>();
  auto folder = yt_dlp_tool_path();
  if (!folder) return folder.error();
  auto executable = downloader_->ensure(*folder);
  if (!executable) {
    log::warn(kLog, "Could not prepare yt-dlp for the title lookup: {}", executable.error_text());
    return std::optional<std::string>();
  }
  // The check holds its own copy of the token and does not capture `this`.
  return look_up_title(*executable, *link, options_.title_wait, [closing = closing_] { return closing.is_cancelled(); });
}

}  // namespace vl::link_import
