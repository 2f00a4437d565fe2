// Downloads of diarization models. Every file is fetched whole from its first byte into a name of
// its own and checked before it replaces the installed one, so a model that is installed stays
// loadable until a complete new copy has arrived.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <algorithm>
#include <vector>

#include "diarization_models/archive.hpp"
#include "diarization_models/model_manager.hpp"
#include "support/http_client.hpp"
#include "support/log.hpp"

namespace vl::diarization {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
constexpr const char* kTarget = "app_lib::diarization_engine::model_manager";
constexpr double kMiB = 1'048'576.0;
// Large enough that many fwrite() calls only copy memory. A full disk may therefore show up as
// late as the flush or close at the end of download_file().
constexpr std::size_t kWriteBuffer = 8 * 1024 * 1024;
constexpr const char* kCancelled = "Download cancelled by user";
constexpr const char* kEmbeddingPart = "embedding.onnx.part";

// For cleanup where a failure must not hide the real result; a path that does not exist is no
// error either.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Present without following a final link, so a link is removed rather than what it points to.
bool present(const fs::path& path) {
  // A link whose target is gone still counts as present, because symlink_status() looks at the
  // link itself.
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

double seconds_between(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Drops the result of fclose(), which suits the early returns only; the success path of
// download_file() releases the file and checks the close itself.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// Claims the id for the whole run: a second call for the same model fails at once, while different
// models can download side by side. The catalogue lookup comes first, so an unknown id never
// becomes a folder name.
Status DiarizationModelManager::download_model(const std::string& id, DiarizationProgressCallback progress) {
  auto entry = find_catalog_model(id);
  if (!entry) return entry.error();
  if (stopping_) return fail(kCancelled);
  // insert() reports whether the id was new, so testing and claiming are one step and two callers
  // cannot both win.
  const bool registered = active_downloads_.write([&](std::set<std::string>& ids) { return ids.insert(id).second; });
  if (!registered) return fail("Download already in progress for diarization model: " + id);
  cancel_request_.set(std::nullopt);
  Status result = run_download(**entry, progress);
  active_downloads_.write([&](std::set<std::string>& ids) { ids.erase(id); });
  cancel_request_.write([&](std::optional<std::string>& request) {
    // Only a request that names this model is dropped; one aimed at another download stays.
    if (request && *request == id) request.reset();
  });
  return result;
}

Status DiarizationModelManager::run_download(const DiarizationCatalogEntry& entry,
                                             const DiarizationProgressCallback& progress) {
  const fs::path dir = model_dir(models_dir_, entry.id);
  std::error_code ec;
  // An existing folder is not an error, so repeated downloads pass here.
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("Failed to create model directory {}: {}", dir.string(), ec.message()));
  if (entry.kind == DiarizationModelKind::Sortformer) return download_sortformer(entry, progress);
  return download_pyannote(entry, progress);
}

// Tries the sources in order until one delivers a file that passes the check. Each attempt starts
// over in the same part file, and the installed model is touched only by the final rename.
Status DiarizationModelManager::download_sortformer(const DiarizationCatalogEntry& entry,
                                                    const DiarizationProgressCallback& progress) {
  const fs::path final_path = sortformer_model_path(entry.id);
  const fs::path part = model_dir(models_dir_, entry.id) / kModelPartFile;
  // Returned as it stands when the entry lists no sources; otherwise the last failed attempt
  // replaces it.
  Status last = fail(fmt::format("No download URL for diarization model '{}'", entry.id));
  for (const auto& source : entry.model_sources) {
    const std::string url = source_url(source, servers_);
    Status attempt = download_file(entry.id, "model", url, part, progress);
    // A complete transfer can still hold the wrong content. Turning a failed check into a failed
    // attempt sends it down the same path as a network error, on to the next source.
    if (attempt) {
      if (auto reason = check_model_file(part, kSortformerMinBytes))
        attempt = fail("Diarization model failed validation: " + *reason);
    }
    if (!attempt) {
      // Without this return, cancelling the first source would merely start the download from the
      // next one.
      if (cancelled_for(entry.id)) return attempt;
      log::warn(kTarget, "Diarization model download from {} failed: {}", url, attempt.error_text());
      remove_quietly(part);
      last = std::move(attempt);
      continue;
    }
    std::error_code ec;
    // Part file and model share one folder, so this is a plain rename that replaces the old model
    // in a single step.
    fs::rename(part, final_path, ec);
    if (ec) return fail(fmt::format("Failed to move downloaded model to {}: {}", final_path.string(), ec.message()));
    log::info(kTarget, "Diarization model '{}' downloaded and validated successfully", entry.id);
    return ok();
  }
  return last;
}

// Fetches the archive, unpacks it into a temporary folder, fetches the embedding, checks both
// files and only then installs them. An early return may leave the archive, the temporary folder
// or the embedding part behind; the next run removes each of them before using its name.
Status DiarizationModelManager::download_pyannote(const DiarizationCatalogEntry& entry,
                                                  const DiarizationProgressCallback& progress) {
  const fs::path dir = model_dir(models_dir_, entry.id);
  const fs::path archive = dir / kSegmentationArchive;
  VL_TRY(download_file(entry.id, "segmentation", source_url(entry.segmentation_source, servers_), archive, progress));

  const fs::path temp = dir / kExtractTempDir;
  // Files left from an earlier run could otherwise be picked by find_onnx_model(), for instance
  // because they are larger than the new one.
  if (present(temp)) remove_tree_quietly(temp);
  std::error_code ec;
  fs::create_directories(temp, ec);
  if (ec) return fail(fmt::format("Failed to create extract temp dir {}: {}", temp.string(), ec.message()));
  Result<fs::path> found = fail("");
  // An exception is turned into an ordinary error here. If it passed on, download_model() would
  // not reach the line that erases the id, and later downloads of this model would be refused as
  // already in progress.
  try {
    found = extract_segmentation_archive(*unpacker_, archive, temp);
  } catch (const std::exception& e) {
    return fail(std::string("Extraction task panicked: ") + e.what());
  }
  if (!found) return found.error();

  // The new embedding file arrives under a name of its own; the installed one stays until the end.
  const fs::path embedding_part = dir / kEmbeddingPart;
  VL_TRY(download_file(entry.id, "embedding", source_url(entry.embedding_source, servers_), embedding_part, progress));
  // Both checks come before the first change to installed files, so a bad embedding also keeps the
  // old segmentation model in place.
  if (auto reason = check_model_file(*found, kSegmentationMinBytes))
    return fail("Segmentation model failed validation: " + *reason);
  if (auto reason = check_model_file(embedding_part, kEmbeddingMinBytes))
    return fail("Embedding model failed validation: " + *reason);

  // Both new files are complete: each replaces its installed copy by one rename.
  const fs::path segmentation = segmentation_model_path(entry.id);
  const fs::path segmentation_dir = segmentation.parent_path();
  // symlink_status() does not follow links, so even a link to a folder is replaced by a real
  // folder and the model is not written to wherever the link points.
  if (present(segmentation_dir) && !fs::is_directory(fs::symlink_status(segmentation_dir, ec)))
    remove_quietly(segmentation_dir);  // a file or link in the folder's place
  fs::create_directories(segmentation_dir, ec);
  if (ec) return fail(fmt::format("Failed to create segmentation directory {}: {}", segmentation_dir.string(), ec.message()));
  fs::rename(*found, segmentation, ec);
  if (ec) {
    // Another volume: copy beside the target, then rename over it.
    const fs::path staged = segmentation_dir / "model.onnx.part";
    // copy_file() without options fails when its target exists, so a leftover from an earlier run
    // has to go first.
    remove_quietly(staged);
    std::error_code copy_ec;
    fs::copy_file(*found, staged, copy_ec);
    // The slow copy goes to the staged name, and only this rename touches the final one; an
    // interrupted copy thus never appears as the installed model.
    if (!copy_ec) fs::rename(staged, segmentation, copy_ec);
    if (copy_ec) {
      remove_quietly(staged);
      return fail(fmt::format("Failed to move extracted segmentation model to {}: {}", segmentation.string(),
                              copy_ec.message()));
    }
    remove_quietly(*found);
  }
  const fs::path embedding = embedding_model_path(entry.id);
  fs::rename(embedding_part, embedding, ec);
  if (ec) return fail(fmt::format("Failed to move downloaded model to {}: {}", embedding.string(), ec.message()));
  // Cleanup waits until both files are in place, and its failures are ignored because the model is
  // already usable.
  remove_tree_quietly(temp);
  remove_quietly(archive);
  log::info(kTarget, "Diarization model '{}' downloaded and validated successfully", entry.id);
  return ok();
}

// Fetches one URL into dest. http::send() drives the work through callbacks: on_head checks the
// status and opens the file, on_chunk writes and reports. A callback can only answer false to
// stop, so it leaves its reason in failure, which is read after send() returns. Callers pass
// temporary names, never an installed file, because dest is deleted first.
Status DiarizationModelManager::download_file(const std::string& id, const std::string& stage, const std::string& url,
                                              const fs::path& dest, const DiarizationProgressCallback& progress) {
  log::info(kTarget, "Downloading diarization model '{}' stage '{}' from {} -> {}", id, stage, url, dest.string());
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  // Removing a link here keeps fopen() from writing through it into another file.
  if (present(dest)) remove_quietly(dest);

  // The buffer outlives the file, which flushes into it when it closes.
  std::vector<char> buffer(kWriteBuffer);
  std::unique_ptr<std::FILE, FileCloser> file;
  std::optional<Error> failure;
  bool head_seen = false;
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  std::uint64_t since_report = 0;
  const auto start = SteadyClock::now();
  auto last_report = start;
  auto report = [&](std::uint64_t bytes, std::uint64_t of, double speed) {
    if (progress) progress(DiarizationDownloadProgress::make(id, stage, bytes, of, speed));
  };

  http::Request request;
  request.url = url;
  request.connect_timeout = std::chrono::seconds(30);
  request.timeout = std::chrono::seconds(3600);
  request.max_redirects = 10;
  // Only the exit stops a transfer between chunks; a user's cancel is seen at the next chunk.
  request.cancelled = [this] { return stopping_.load(); };
  request.on_head = [&](const http::ResponseHead& head) {
    head_seen = true;
    // Checked before the file is opened, so the body of an error page never lands in dest.
    if (head.status < 200 || head.status > 299) {
      failure = Error(fmt::format("HTTP {} when downloading {} stage from {}", http::status_text(head.status), stage, url));
      return false;
    }
    // A total of 0 stands for an unknown length and is passed on to the progress callback as such.
    total = head.content_length.value_or(0);
    std::FILE* f = std::fopen(dest.c_str(), "wb");
    if (f == nullptr) {
      failure = Error(fmt::format("Failed to create file {} for stage {}: {}", dest.string(), stage,
                                  std::error_code(errno, std::generic_category()).message()));
      return false;
    }
    file.reset(f);
    // setvbuf() has to come before any other operation on the stream.
    std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
    report(0, total, 0.0);
    return true;
  };
  request.on_chunk = [&](std::string_view chunk) {
    // Tested before the write, so a cancelled download adds nothing more to the file.
    if (cancelled_for(id)) {
      failure = Error(kCancelled);
      return false;
    }
    if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
      failure = Error(fmt::format("Failed to write {} chunk: {}", stage,
                                  std::error_code(errno, std::generic_category()).message()));
      return false;
    }
    received += chunk.size();
    since_report += chunk.size();
    const auto now = SteadyClock::now();
    // Reports after 250 ms or after 1 MiB, whichever comes first. With chunks of 16 KiB on a fast
    // line that is every 64th chunk.
    if (now - last_report >= std::chrono::milliseconds(250) || since_report >= 1'048'576) {
      const double interval = seconds_between(last_report, now);
      const double elapsed = seconds_between(start, now);
      double speed = 0.0;
      // Speed in MiB/s since the last report: 1,048,576 bytes in 0.1 s give 10. Below 0.05 s the
      // interval is too short for a steady figure, so the average since the start is used.
      if (interval >= 0.05) speed = static_cast<double>(since_report) / kMiB / interval;
      else if (elapsed > 0) speed = static_cast<double>(received) / kMiB / elapsed;
      last_report = now;
      since_report = 0;
      report(received, total, speed);
    }
    return true;
  };

  auto sent = http::send(request);
  // Covers both ways to cancel: on_chunk saw the user's request, or send() failed while the
  // program was shutting down. Both give the same message, whatever error send() returned.
  const bool cancelled = (failure && failure->message == kCancelled) || (!sent && stopping_);
  if (cancelled || (!failure && !sent)) {
    if (cancelled) {
      // Closed before the removal, so the buffered rest is flushed while the file still has its
      // name.
      file.reset();
      remove_quietly(dest);
      return fail(kCancelled);
    }
    // Without a response head the server was never properly reached; with one, the transfer broke
    // off midway.
    if (!head_seen) return fail(fmt::format("Connection failed for {}: {}", url, sent.error_text()));
    return fail(fmt::format("Stream error during {} download: {}", stage, sent.error_text()));
  }
  // Placed after the cancel test, and not tied to what send() returned: a reason noted by a
  // callback counts on its own.
  if (failure) return *failure;
  if (!file) {
    // An empty body with no head callback cannot happen; an empty file is still a file.
    std::FILE* f = std::fopen(dest.c_str(), "wb");
    if (f == nullptr)
      return fail(fmt::format("Failed to create file {} for stage {}: {}", dest.string(), stage,
                              std::error_code(errno, std::generic_category()).message()));
    file.reset(f);
  }
  // Pushes out the up to 8 MiB still buffered, so a late write error fails the download instead of
  // leaving a short file.
  if (std::fflush(file.get()) != 0)
    return fail(fmt::format("Failed to flush {} writer: {}", stage, std::error_code(errno, std::generic_category()).message()));
  // release() hands over ownership, so FileCloser does not close the file a second time.
  const int closed = std::fclose(file.release());
  if (closed != 0)
    return fail(fmt::format("Failed to flush {} writer: {}", stage, std::error_code(errno, std::generic_category()).message()));
  const double elapsed = seconds_between(start, SteadyClock::now());
  // Makes the last report a full one even when the length was unknown: with total 0 and 5,000,000
  // bytes received it says 5,000,000 of 5,000,000. It marks the end of this stage only; the checks
  // and renames still follow in the caller.
  report(std::max(received, total), total == 0 ? received : total,
         elapsed > 0 ? static_cast<double>(received) / kMiB / elapsed : 0.0);
  return ok();
}

}  // namespace vl::diarization
