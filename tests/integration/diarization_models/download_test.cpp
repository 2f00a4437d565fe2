// Downloads from a loopback server: the end-to-end model from its ordered servers, the pipelines'
// archive and embedding file, validation, cancelling, and that a failed or cancelled download
// leaves the installed model as it was.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "diarization_models/model_manager.hpp"
#include "integration/diarization_models/model_server.hpp"
#include "support/test_env.hpp"
#include "unit/diarization_models/archive_maker.hpp"

namespace vl::diarization {
namespace {

namespace fs = std::filesystem;
using test::ModelServer;
using namespace std::chrono_literals;

// The id is also the folder name: Fixture::dir joins it to models_dir(), so every installed path
// below hangs on this text.
const std::string kSortformer = "nemotron-3-diarization";
const std::string kPipeline = "pyannote-3.0+campplus-en-voxceleb";
// ModelServer looks files up by exact request path, so this has to match what the manager asks
// for; any other path gets a 404.
const std::string kMirrorPath = "/models/diarization/nemotron3_diar_v3_int8.onnx";
const std::string kArchivePath =
    "/k2-fsa/sherpa-onnx/releases/download/speaker-segmentation-models/sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
// The odd spelling belongs to the path the manager requests. Correcting it here alone would turn
// the embedding download into a 404.
const std::string kEmbeddingPath =
    "/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx";

// With empty bases the source's URL shrinks to its path, the form in which ModelServer stores
// files and records requests. The indexes rely on the catalogue order: first model, second source.
std::string hub_path() {
  return source_url(diarization_catalog()[0].model_sources[1], {"", "", ""});
}

// Gives 0 on an error instead of throwing, so a missing file shows up as a size mismatch in the
// EXPECT_EQ that uses it. A missing file and an empty one look the same.
std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Collects progress from the downloading thread while the test thread reads it, hence the mutex.
// The callback keeps a pointer to this object, so it has to outlive the download.
struct Reports {
  std::mutex mutex;
  std::vector<DiarizationDownloadProgress> seen;
  std::promise<void> first;
  // A promise may be fulfilled once; a second set_value would throw inside the callback.
  bool signalled = false;
  DiarizationProgressCallback callback() {
    return [this](const DiarizationDownloadProgress& p) {
      std::lock_guard lock(mutex);
      seen.push_back(p);
      // Reports of zero bytes don't count, so waiting on `first` means that data has really
      // arrived.
      if (!signalled && p.downloaded_bytes > 0) {
        signalled = true;
        first.set_value();
      }
    };
  }
  // Returns a copy made under the lock, so a test can poll it while the download still appends.
  std::vector<DiarizationDownloadProgress> of(const std::string& stage) {
    std::lock_guard lock(mutex);
    std::vector<DiarizationDownloadProgress> out;
    for (const auto& p : seen)
      if (p.stage == stage) out.push_back(p);
    return out;
  }
};

// Member order matters: the manager is built from the server's address and the temporary folder,
// and members go in reverse order, so the fixture lets go of the manager before either of them.
struct Fixture {
  ModelServer server;
  test::TempDir tmp;
  // All three bases lead to one server, so a fallback shows only as a different path in
  // requests().
  std::shared_ptr<DiarizationModelManager> manager =
      DiarizationModelManager::create(tmp / "models/diarization", {server.base(), server.base(), server.base()}).value();
  fs::path dir(const std::string& id) const { return manager->models_dir() / id; }

  // A segmentation archive as the release ships it, with hostile extras.
  void serve_pipeline(std::uint64_t segmentation_bytes = kSegmentationMinBytes, std::uint64_t embedding_bytes = kEmbeddingMinBytes) {
    const fs::path archive = tmp / "served.tar.bz2";
    // Entry paths are aimed at the extraction folder,
    // models/diarization/<id>/segmentation_extract_tmp: four steps up from there is the temporary
    // root, where escaped.onnx would land. The "up" link points at the same root, so through.onnx
    // would arrive there by following it.
    test::write_archive(archive, {{"sherpa-onnx-pyannote-segmentation-3-0/model.onnx", segmentation_bytes},
                                  {"sherpa-onnx-pyannote-segmentation-3-0/model.int8.onnx", 1000},
                                  {"sherpa-onnx-pyannote-segmentation-3-0/README.md", 10},
                                  {"../../../../escaped.onnx", 10},
                                  {"up", 0, test::Entry::symlink, tmp.path().string()},
                                  {"up/through.onnx", 10}});
    server.put_file(kArchivePath, archive);
    server.put(kEmbeddingPath, {embedding_bytes});
  }
};

TEST(DiarizationDownload, sortformer_falls_back_to_the_next_server_and_installs_by_rename) {
  Fixture f;
  f.server.put(kMirrorPath, {0, {}, ModelServer::Mode::missing});
  // Exactly the minimum size, which shows that the limit itself is accepted.
  f.server.put(hub_path(), {kSortformerMinBytes});
  Reports reports;
  ASSERT_TRUE(f.manager->download_model(kSortformer, reports.callback()));
  // Comparing the whole list checks the order and also that neither path was asked for twice.
  EXPECT_EQ(f.server.requests(), (std::vector<std::string>{kMirrorPath, hub_path()}));
  EXPECT_EQ(size_of(f.dir(kSortformer) / "model.onnx"), kSortformerMinBytes);
  EXPECT_FALSE(fs::exists(f.dir(kSortformer) / "model.onnx.part"));
  EXPECT_EQ(f.manager->model_status(kSortformer).value(), DiarizationModelStatus::available());
  const auto model = reports.of("model");
  // At least three reports, so that the first and last checked below are separate ones with
  // something in between.
  ASSERT_GE(model.size(), 3u);
  EXPECT_EQ(model.front().progress, 0);
  EXPECT_EQ(model.back().progress, 100);
  EXPECT_EQ(model.back().downloaded_bytes, kSortformerMinBytes);
  EXPECT_FALSE(f.manager->is_downloading(kSortformer));
}

TEST(DiarizationDownload, a_short_copy_fails_validation_and_keeps_the_installed_model) {
  Fixture f;
  const fs::path installed = f.dir(kSortformer) / "model.onnx";
  fs::create_directories(installed.parent_path());
  // Made empty and then resized, so no 50 MiB have to be written by hand. The 7 extra bytes tell
  // this file apart from anything the server sends.
  std::ofstream(installed).close();
  fs::resize_file(installed, kSortformerMinBytes + 7);
  f.server.put(kMirrorPath, {0, {}, ModelServer::Mode::missing});
  // Without a length the client can't tell that the copy is short. The transfer ends normally, and
  // validation has to catch the one missing byte.
  f.server.put(hub_path(), {kSortformerMinBytes - 1, {}, ModelServer::Mode::no_length});
  Reports reports;
  auto done = f.manager->download_model(kSortformer, reports.callback());
  ASSERT_FALSE(done);
  const fs::path part = f.dir(kSortformer) / "model.onnx.part";
  // The message names the .part file: validation comes before the rename, which is why the
  // installed model survives.
  EXPECT_EQ(done.error_text(), "Diarization model failed validation: " + part.string() +
                                   " is too small (52428799 bytes, expected at least 52428800 bytes)");
  EXPECT_EQ(size_of(installed), kSortformerMinBytes + 7);
  EXPECT_FALSE(fs::exists(part));
  // Without a length every report but the last carries 0 %.
  const auto model = reports.of("model");
  ASSERT_GE(model.size(), 3u);
  for (std::size_t i = 0; i + 1 < model.size(); ++i) {
    EXPECT_EQ(model[i].total_bytes, 0u);
    EXPECT_EQ(model[i].progress, 0);
  }
  // The last report takes the bytes received as the total, so 100 % means the transfer is over,
  // not that the model passed validation.
  EXPECT_EQ(model.back().total_bytes, kSortformerMinBytes - 1);
  EXPECT_EQ(model.back().progress, 100);
}

TEST(DiarizationDownload, pipeline_installs_both_files_and_nothing_escapes_the_model_folder) {
  Fixture f;
  f.serve_pipeline();
  Reports reports;
  auto done = f.manager->download_model(kPipeline, reports.callback());
  ASSERT_TRUE(done) << done.error_text();
  EXPECT_EQ(size_of(f.dir(kPipeline) / "segmentation/model.onnx"), kSegmentationMinBytes);
  EXPECT_EQ(size_of(f.dir(kPipeline) / "embedding.onnx"), kEmbeddingMinBytes);
  for (const char* gone : {"segmentation.tar.bz2", "segmentation_extract_tmp", "embedding.onnx.part"})
    EXPECT_FALSE(fs::exists(f.dir(kPipeline) / gone)) << gone;
  EXPECT_FALSE(fs::exists(f.tmp / "escaped.onnx"));
  EXPECT_FALSE(fs::exists(f.tmp / "through.onnx"));
  EXPECT_EQ(f.manager->model_status(kPipeline).value(), DiarizationModelStatus::available());
  EXPECT_EQ(reports.of("segmentation").back().progress, 100);
  EXPECT_EQ(reports.of("embedding").back().progress, 100);
}

TEST(DiarizationDownload, a_failed_new_copy_leaves_the_installed_pipeline_loadable) {
  Fixture f;
  f.serve_pipeline();
  ASSERT_TRUE(f.manager->download_model(kPipeline, {}));
  // The archive is still good, so the failure comes in the embedding stage while a complete
  // pipeline is already installed.
  f.server.put(kEmbeddingPath, {0, {}, ModelServer::Mode::missing});
  auto missing = f.manager->download_model(kPipeline, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error_text(), "HTTP 404 Not Found when downloading embedding stage from " + f.server.base() + kEmbeddingPath);
  EXPECT_EQ(f.manager->model_status(kPipeline).value(), DiarizationModelStatus::available());

  // This also puts the good embedding back, leaving the segmentation model, one byte short, as the
  // only reason to fail.
  f.serve_pipeline(kSegmentationMinBytes - 1);
  auto short_segmentation = f.manager->download_model(kPipeline, {});
  ASSERT_FALSE(short_segmentation);
  // rfind at position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(short_segmentation.error_text().rfind("Segmentation model failed validation: ", 0), 0u);
  EXPECT_EQ(size_of(f.dir(kPipeline) / "segmentation/model.onnx"), kSegmentationMinBytes);
  EXPECT_EQ(f.manager->model_status(kPipeline).value(), DiarizationModelStatus::available());
}

TEST(DiarizationDownload, cancel_stops_at_the_next_chunk_and_a_second_download_is_refused_meanwhile) {
  Fixture f;
  f.serve_pipeline();
  ASSERT_TRUE(f.manager->download_model(kPipeline, {}));
  // The 5 extra bytes would show in the size check below if the cancelled copy had replaced the
  // installed file.
  f.server.put(kEmbeddingPath, {kEmbeddingMinBytes + 5, {}, ModelServer::Mode::slow});
  Reports reports;
  auto running = std::async(std::launch::async, [&] { return f.manager->download_model(kPipeline, reports.callback()); });
  ASSERT_EQ(reports.first.get_future().wait_for(20s), std::future_status::ready);
  // Wait for the embedding stage to be under way.
  for (int i = 0; i < 500 && reports.of("embedding").size() < 2; ++i) std::this_thread::sleep_for(10ms);
  auto again = f.manager->download_model(kPipeline, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error_text(), "Download already in progress for diarization model: " + kPipeline);
  EXPECT_EQ(f.manager->list_models()[1].status, DiarizationModelStatus::downloading(0));
  f.manager->request_cancel(kPipeline);
  // get() waits for the download to return, so the checks below see its final state.
  auto cancelled = running.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error_text(), "Download cancelled by user");
  EXPECT_FALSE(fs::exists(f.dir(kPipeline) / "embedding.onnx.part"));
  EXPECT_EQ(size_of(f.dir(kPipeline) / "embedding.onnx"), kEmbeddingMinBytes);
  EXPECT_FALSE(f.manager->cancel_request());
  EXPECT_FALSE(f.manager->is_downloading(kPipeline));
  EXPECT_EQ(f.manager->model_status(kPipeline).value(), DiarizationModelStatus::available());
}

TEST(DiarizationDownload, stop_ends_a_stalled_transfer_and_refuses_new_ones) {
  Fixture f;
  // 52428800 bytes in chunks of 16384 make 3200 chunks, each after a 20 ms pause: over 64 s.
  // Ending within the 10 s allowed below therefore means stopped, not finished.
  f.server.put(kMirrorPath, {kSortformerMinBytes, {}, ModelServer::Mode::slow});
  Reports reports;
  auto running = std::async(std::launch::async, [&] { return f.manager->download_model(kSortformer, reports.callback()); });
  ASSERT_EQ(reports.first.get_future().wait_for(20s), std::future_status::ready);
  f.manager->stop_downloads();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(running.get().error_text(), "Download cancelled by user");
  EXPECT_FALSE(fs::exists(f.dir(kSortformer) / "model.onnx.part"));
  // The stop is lasting: a later download is turned away with the same text as a cancelled one.
  EXPECT_EQ(f.manager->download_model(kSortformer, {}).error_text(), "Download cancelled by user");
}

TEST(DiarizationDownload, unknown_ids_and_stale_cancel_requests) {
  Fixture f;
  f.manager->request_cancel("someone-else");
  // As a folder name this id would climb out of the models folder; the catalogue lookup refuses it
  // before a request goes out.
  auto unknown = f.manager->download_model("../../evil", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error_text(), "Diarization model '../../evil' not in catalog");
  // The refused call leaves the pending request alone; only the download that starts below clears
  // it.
  EXPECT_EQ(f.manager->cancel_request(), "someone-else");
  EXPECT_TRUE(f.server.requests().empty());
  // A download that starts clears a request meant for nobody.
  f.server.put(kMirrorPath, {kSortformerMinBytes});
  ASSERT_TRUE(f.manager->download_model(kSortformer, {}));
  EXPECT_FALSE(f.manager->cancel_request());
}

}  // namespace
}  // namespace vl::diarization
