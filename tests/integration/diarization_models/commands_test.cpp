// The work behind the model commands and the start-up tasks, with the events the interface
// follows: switch and selection in "vantiro.json", loading through the engine slot, cancel and
// delete, downloads with events, the start-up restore and the one-time move to the default.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "diarization_models/model_operations.hpp"
#include "integration/diarization_models/model_server.hpp"
#include "support/app_events.hpp"
#include "support/store_file.hpp"
#include "support/test_env.hpp"

namespace vl::diarization {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ModelServer;

const std::string kSortformer = "nemotron-3-diarization";
const std::string kPipeline = "pyannote-3.0+3dspeaker-eres2net";
const std::string kMirrorPath = "/models/diarization/nemotron3_diar_v3_int8.onnx";

// Loads what the manager reports as available, as the engine does; records what it built.
class FakeEngine final : public DiarizationModelEngine {
 public:
  explicit FakeEngine(std::shared_ptr<DiarizationModelManager> manager) : manager_(std::move(manager)) {}
  // The status is checked before any member changes, so a refused load leaves the earlier model
  // current. The load test relies on this when it asks for a model without files.
  Status load_model(const std::string& id) override {
    std::lock_guard lock(mutex_);
    // A repeated request for the loaded model succeeds without raising the build count.
    if (current_ == id && loaded_) return ok();
    auto status = manager_->model_status(id);
    if (!status) return status.error();
    if (status->kind != DiarizationModelStatus::Kind::Available)
      return fail("Diarization model '" + id + "' is not available (status: " + status_text(*status) + ")");
    ++builds;
    current_ = id;
    loaded_ = true;
    return ok();
  }
  void unload_model() override {
    std::lock_guard lock(mutex_);
    loaded_ = false;
    current_.reset();
  }
  std::optional<std::string> current_model_id() const override {
    std::lock_guard lock(mutex_);
    return current_;
  }
  int builds = 0;

 private:
  std::shared_ptr<DiarizationModelManager> manager_;
  // Mutable so that the const current_model_id() can take the lock too.
  mutable std::mutex mutex_;
  std::optional<std::string> current_;
  bool loaded_ = false;
};

// Creates the file empty, then grows it to the wanted size, so a large model stands in without its
// bytes being written one by one. An existing file is truncated first.
void make_file(const fs::path& path, std::uint64_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, bytes);
}

// Members are built in the order they are declared, and that order matters: the data folder
// variable needs tmp, and make_service() reads stores and server and hands out a lambda that
// writes to engine. Moving service above any of these would use a member before it exists.
// Likewise events needs app.
struct Fixture {
  test::TempDir tmp;
  // Points the application's data folder into the temporary folder for as long as the fixture
  // lives, so the tests work on their own store file and models.
  test::ScopedEnv data{"VANTIRO_DATA_DIR", (tmp / "appdata").string()};
  ModelServer server;
  std::shared_ptr<StoreFiles> stores = std::make_shared<StoreFiles>();
  std::shared_ptr<FakeEngine> engine;
  std::unique_ptr<DiarizationService> service = make_service();
  shell::App app;
  test::Events events{app};

  // The factory keeps a second reference to the fake in engine, so tests can ask it directly;
  // engine stays null until the service runs the factory. The lambda captures this, so the fixture
  // has to stay where it was built. All three download addresses lead to the one test server.
  std::unique_ptr<DiarizationService> make_service() {
    auto s = std::make_unique<DiarizationService>(
        stores,
        [this](std::shared_ptr<DiarizationModelManager> manager) -> Result<std::shared_ptr<DiarizationModelEngine>> {
          engine = std::make_shared<FakeEngine>(std::move(manager));
          return std::shared_ptr<DiarizationModelEngine>(engine);
        },
        DiarizationDownloadServers{server.base(), server.base(), server.base()});
    return s;
  }
  fs::path models() const { return tmp / "appdata/models/diarization"; }
  // A file of just the minimum size is enough for the manager to report the model as available,
  // whatever it contains.
  void install_sortformer() { make_file(sortformer_model_path(models(), kSortformer), kSortformerMinBytes); }
  void install_pipeline() {
    make_file(segmentation_model_path(models(), kPipeline), kSegmentationMinBytes);
    make_file(embedding_model_path(models(), kPipeline), kEmbeddingMinBytes);
  }
  // Reads the file on disk rather than asking the service, so a check shows what would survive a
  // restart. Without a file it returns an empty object, so contains() can still be asked.
  json stored() {
    std::ifstream in(tmp / "appdata/vantiro.json");
    if (!in) return json::object();
    return json::parse(in);
  }
  // Replaces the whole file, dropping keys that are not in values. The tests call it before
  // start() or follow it with restart(), so that the service reads the new content.
  void store(const json& values) {
    fs::create_directories(tmp / "appdata");
    std::ofstream(tmp / "appdata/vantiro.json") << values.dump();
  }
  // Imitates a new process on the same disk. The new StoreFiles must come first, because
  // make_service() passes on whatever stores holds at that moment. Recorded events and server
  // requests are not cleared, so later checks count across restarts.
  void restart() {
    stores = std::make_shared<StoreFiles>();
    service = make_service();
    engine.reset();
  }
  // Runs the background task at once on the calling thread, so any download or load is over when
  // start() returns and tests need not wait. A failed ASSERT_TRUE leaves only this helper, not the
  // test that called it.
  void start() {
    ASSERT_TRUE(service->init_models_dir());
    restore_diarization_on_startup(app, *service, [](std::function<void()> task) {
      task();
      return true;
    });
  }
};

TEST(DiarizationService, engine_needs_the_models_folder_and_is_made_once) {
  Fixture f;
  // The folder has to be set up before the engine; in the wrong order the call fails and leaves no
  // engine behind.
  EXPECT_EQ(f.service->initialize_engine().error_text(), "Models directory not initialized");
  EXPECT_FALSE(f.service->current_engine());
  EXPECT_EQ(engine_or_error(*f.service).error_text(), "Diarization engine not initialized");
  EXPECT_FALSE(load_diarization_model_with_events(f.app, *f.service, kSortformer));
  EXPECT_EQ(f.events.size(), 0u) << "no loading-started before the engine exists";
  ASSERT_TRUE(f.service->init_models_dir());
  EXPECT_EQ(f.service->base_models_dir(), f.tmp / "appdata/models");
  ASSERT_TRUE(f.service->initialize_engine());
  auto first = f.service->current_engine();
  ASSERT_TRUE(f.service->initialize_engine());
  // Comparing the pointers shows that the second call kept the engine instead of building another,
  // which would have lost the loaded model.
  EXPECT_EQ(f.service->current_engine(), first);
  EXPECT_TRUE(fs::is_directory(f.models()));
  EXPECT_EQ(first->model_manager->models_dir(), f.models());
}

TEST(DiarizationService, switch_and_selection_live_in_the_store_file) {
  Fixture f;
  EXPECT_FALSE(f.service->enabled());
  ASSERT_TRUE(f.service->set_enabled(true));
  EXPECT_TRUE(f.service->enabled());
  EXPECT_EQ(f.stored()["diarization_enabled"], true);
  f.service->persist_selected_model(kPipeline);
  EXPECT_EQ(f.service->load_selected_model(), kPipeline);
  // A number where a text belongs must read as no selection rather than as an error.
  f.store({{"diarization_selected_model", 7}});
  f.restart();
  EXPECT_FALSE(f.service->load_selected_model());
  // A folder in place of the store is set aside, and the flag is stored in a new one.
  fs::remove(f.tmp / "appdata/vantiro.json");
  fs::create_directories(f.tmp / "appdata/vantiro.json");
  f.restart();
  ASSERT_TRUE(f.service->set_enabled(true));
  EXPECT_TRUE(f.service->enabled());
  EXPECT_TRUE(fs::is_regular_file(f.tmp / "appdata/vantiro.json"));
  EXPECT_EQ(f.stored()["diarization_enabled"], true);
}

TEST(DiarizationModelCommands, load_emits_its_events_and_stores_the_choice_only_on_success) {
  Fixture f;
  ASSERT_TRUE(f.service->init_models_dir());
  ASSERT_TRUE(f.service->initialize_engine());
  f.install_pipeline();
  ASSERT_TRUE(load_diarization_model_with_events(f.app, *f.service, kPipeline));
  EXPECT_EQ(f.events.names(), (std::vector<std::string>{"diarization-model-loading-started", "diarization-model-loading-completed"}));
  EXPECT_EQ(f.events.named("diarization-model-loading-completed")[0], json({{"modelId", kPipeline}}));
  EXPECT_EQ(f.stored()["diarization_selected_model"], kPipeline);

  // This model is in the catalogue but has no files, so the load fails after the started event.
  // The checks below show that the engine and the stored choice both stay on the pipeline.
  auto missing = load_diarization_model_with_events(f.app, *f.service, kSortformer);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error_text(),
            "Failed to load diarization model: Diarization model 'nemotron-3-diarization' is not available (status: Missing)");
  EXPECT_EQ(f.events.named("diarization-model-loading-failed")[0],
            json({{"modelId", kSortformer}, {"error", missing.error_text()}}));
  EXPECT_EQ(f.engine->current_model_id(), kPipeline);
  EXPECT_EQ(f.stored()["diarization_selected_model"], kPipeline);
  EXPECT_EQ(load_diarization_model_with_events(f.app, *f.service, "nope").error_text(),
            "Failed to load diarization model: Diarization model 'nope' not in catalog");
}

TEST(DiarizationModelCommands, cancel_checks_the_id_before_it_touches_a_path) {
  Fixture f;
  ASSERT_TRUE(f.service->init_models_dir());
  ASSERT_TRUE(f.service->initialize_engine());
  auto& manager = *f.service->current_engine()->model_manager;
  // Files the unchecked ids would reach: "<models>/../victim/..." and the same folder by its
  // absolute path. An id outside the catalogue answers success and touches nothing.
  const fs::path victim = f.models().parent_path() / "victim";
  make_file(victim / "model.onnx.part", 3);
  make_file(victim / "segmentation_extract_tmp/x", 3);
  // Joining a path with an absolute one drops the left side, so the second id would leave the
  // models folder without any dots in it.
  for (const std::string& id : {std::string("../victim"), victim.string(), std::string("nope")}) {
    EXPECT_TRUE(cancel_diarization_download(manager, id)) << id;
    // A refused id must not leave a cancel request behind either.
    EXPECT_FALSE(manager.cancel_request()) << id;
  }
  EXPECT_TRUE(fs::exists(victim / "model.onnx.part"));
  EXPECT_TRUE(fs::exists(victim / "segmentation_extract_tmp/x"));

  // Three leftovers of an unfinished download beside one finished file; cancelling has to remove
  // the former and keep embedding.onnx.
  const fs::path dir = f.models() / kPipeline;
  make_file(dir / "segmentation.tar.bz2", 3);
  make_file(dir / "segmentation_extract_tmp/x/model.onnx", 3);
  make_file(dir / "model.onnx.part", 3);
  make_file(dir / "embedding.onnx", 3);
  ASSERT_TRUE(cancel_diarization_download(manager, kPipeline));
  // The request outlasts the call that made it.
  EXPECT_EQ(manager.cancel_request(), kPipeline);
  EXPECT_FALSE(fs::exists(dir / "segmentation.tar.bz2"));
  EXPECT_FALSE(fs::exists(dir / "segmentation_extract_tmp"));
  EXPECT_FALSE(fs::exists(dir / "model.onnx.part"));
  EXPECT_TRUE(fs::exists(dir / "embedding.onnx"));
  EXPECT_TRUE(cancel_diarization_download(manager, kSortformer)) << "no folder: nothing to remove";
}

TEST(DiarizationModelCommands, delete_removes_the_folder_and_keeps_the_loaded_model) {
  Fixture f;
  ASSERT_TRUE(f.service->init_models_dir());
  ASSERT_TRUE(f.service->initialize_engine());
  auto& manager = *f.service->current_engine()->model_manager;
  EXPECT_EQ(delete_diarization_model(manager, "x").error_text(),
            "Failed to delete diarization model: Diarization model 'x' not in catalog");
  EXPECT_TRUE(delete_diarization_model(manager, kSortformer)) << "absent folder";
  f.install_pipeline();
  // Loads straight through the fake, without events or a stored choice. Deleting is then given
  // only the manager, and the engine goes on naming the model whose files are gone.
  ASSERT_TRUE(f.engine->load_model(kPipeline));
  ASSERT_TRUE(delete_diarization_model(manager, kPipeline));
  EXPECT_FALSE(fs::exists(f.models() / kPipeline));
  EXPECT_EQ(f.engine->current_model_id(), kPipeline);
  // A link in a model's place goes; the folder it points to stays.
  make_file(f.tmp / "elsewhere/keep.onnx", 3);
  fs::create_directory_symlink(f.tmp / "elsewhere", f.models() / kSortformer);
  ASSERT_TRUE(delete_diarization_model(manager, kSortformer));
  // symlink_status looks at the link itself. A plain exists() follows it, and would also answer
  // false for a link left behind with its target gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.models() / kSortformer)));
  EXPECT_TRUE(fs::exists(f.tmp / "elsewhere/keep.onnx"));
}

TEST(DiarizationModelCommands, download_reports_progress_then_completion_or_the_plain_error) {
  Fixture f;
  ASSERT_TRUE(f.service->init_models_dir());
  ASSERT_TRUE(f.service->initialize_engine());
  // The server offers a body of exactly the minimum size, which is also the total_bytes expected
  // in the last progress event.
  f.server.put(kMirrorPath, {kSortformerMinBytes});
  ASSERT_TRUE(download_diarization_model_with_events(f.app, *f.service, kSortformer));
  const auto progress = f.events.named("diarization-model-download-progress");
  // The number of reports in between is left open; only the first and the last are fixed.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front()["status"], "downloading");
  EXPECT_EQ(progress.back()["status"], "completed");
  EXPECT_EQ(progress.back()["progress"], 100);
  EXPECT_EQ(progress.back()["stage"], "model");
  EXPECT_EQ(progress.back()["modelId"], kSortformer);
  EXPECT_EQ(progress.back()["total_bytes"], kSortformerMinBytes);
  EXPECT_EQ(f.events.named("diarization-model-download-complete"), (std::vector<json>{{{"modelId", kSortformer}}}));

  auto unknown = download_diarization_model_with_events(f.app, *f.service, "nope");
  // The caller gets the error with a prefix, while the event carries the same error without it.
  EXPECT_EQ(unknown.error_text(), "Failed to download diarization model: Diarization model 'nope' not in catalog");
  EXPECT_EQ(f.events.named("diarization-model-download-error"),
            (std::vector<json>{{{"modelId", "nope"}, {"error", "Diarization model 'nope' not in catalog"}}}));
}

TEST(DiarizationStartup, first_start_leaves_everything_off) {
  Fixture f;
  f.start();
  EXPECT_TRUE(f.service->current_engine());
  EXPECT_FALSE(f.service->enabled());
  EXPECT_FALSE(f.engine->current_model_id());
  // With the switch off and no model chosen, the move to the default is neither made nor recorded,
  // so it can still happen at a later start.
  EXPECT_FALSE(f.stored().contains("diarization_default_migrated_to"));
  EXPECT_TRUE(f.server.requests().empty());
}

TEST(DiarizationStartup, restores_the_switch_and_the_model_and_records_a_default_already_chosen) {
  Fixture f;
  f.install_sortformer();
  f.store({{"diarization_enabled", "true"}, {"diarization_selected_model", kSortformer}});
  f.start();
  EXPECT_FALSE(f.service->enabled()) << "a text is not a switch";
  EXPECT_EQ(f.engine->current_model_id(), kSortformer) << "restored whatever the switch says";
  // The marker is written although the switch reads as off, because the stored choice already is
  // the default and nothing needs downloading.
  EXPECT_EQ(f.stored()["diarization_default_migrated_to"], kSortformer);
  // Restoring a model at start-up is silent, unlike a load through the command.
  EXPECT_EQ(f.events.size(), 0u);
}

TEST(DiarizationStartup, an_enabled_user_moves_once_to_the_default) {
  Fixture f;
  f.install_pipeline();
  f.store({{"diarization_enabled", true}, {"diarization_selected_model", kPipeline}});
  // Makes the download fail at the first start. The pipeline's files are in place, so there is a
  // working model to fall back on.
  f.server.put(kMirrorPath, {0, {}, ModelServer::Mode::missing});
  f.start();
  // Both servers fail: the previous model stays and nothing is recorded.
  EXPECT_TRUE(f.service->enabled());
  EXPECT_EQ(f.engine->current_model_id(), kPipeline);
  EXPECT_FALSE(f.stored().contains("diarization_default_migrated_to"));
  // One error event for the whole attempt, not one for each server tried.
  EXPECT_EQ(f.events.named("diarization-model-download-error").size(), 1u);

  // Replaces the failing answer on the same path. As no marker was stored, the next start tries
  // the move again.
  f.server.put(kMirrorPath, {kSortformerMinBytes});
  f.restart();
  f.start();
  EXPECT_EQ(f.engine->current_model_id(), kSortformer);
  EXPECT_EQ(f.stored()["diarization_selected_model"], kSortformer);
  EXPECT_EQ(f.stored()["diarization_default_migrated_to"], kSortformer);
  EXPECT_EQ(f.events.named("diarization-model-download-complete").size(), 1u);
  // The last such event is checked, since the recorder still holds those of the earlier start.
  EXPECT_EQ(f.events.named("diarization-model-loading-completed").back(), json({{"modelId", kSortformer}}));

  // Later the user picks the pipeline again: the marker keeps them there.
  f.service->persist_selected_model(kPipeline);
  // Counted before the restart because the server keeps its requests; an equal number afterwards
  // shows that the third start did not even try to download.
  const auto requests = f.server.requests().size();
  f.restart();
  f.start();
  EXPECT_EQ(f.engine->current_model_id(), kPipeline);
  EXPECT_EQ(f.server.requests().size(), requests);
}

TEST(DiarizationStartup, a_selection_whose_files_are_gone_is_kept_but_not_loaded) {
  Fixture f;
  // No model files are installed here, so the restore finds the selection but cannot load it.
  // Keeping the stored choice lets it work again once the files are back.
  f.store({{"diarization_enabled", false}, {"diarization_selected_model", kPipeline}});
  f.start();
  EXPECT_FALSE(f.engine->current_model_id());
  EXPECT_EQ(f.stored()["diarization_selected_model"], kPipeline);
  EXPECT_FALSE(f.stored().contains("diarization_default_migrated_to")) << "the switch is off";
}

}  // namespace
}  // namespace vl::diarization
