// Model downloads from a loopback file server: progress, refusals, broken transfers and cancels,
// and that a complete model already on disk survives every failure.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "support/fs_util.hpp"
#include "support/test_env.hpp"
#include "integration/whisper_engine/model_server.hpp"
#include "unit/whisper_engine/log_capture.hpp"
#include "whisper_engine/whisper_engine.hpp"

namespace vl::whisper_engine {
namespace {

namespace fs = std::filesystem;
// Gives each test a loopback model server, an empty temporary folder and an engine whose downloads
// are pointed at that server. A test may first place an old model file, then runs a download and
// compares the error text, the files left behind and the status the engine keeps for the model.
// Members are destroyed in reverse order, so the engine goes first and the server last; url_ needs
// server_ to exist before it.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = *WhisperEngine::new_with_models_dir(dir_ / "models");
    (void)engine_->discover_models();
  }
  std::vector<int> progress_;
  std::mutex mutex_;
  // The callback may run on the download's thread while the test reads progress_, hence the lock.
  // It holds a pointer to the fixture, so a download must end before the test does.
  DownloadProgressCallback record() {
    return [this](std::uint8_t p) {
      std::lock_guard lock(mutex_);
      progress_.push_back(p);
    };
  }
  // Writes the file behind the engine's back, after SetUp has looked through the folder. The
  // folder is created here because neither the engine's construction nor its discovery makes it.
  // The content is only a marker to recognise later.
  void put_complete_model(const std::string& name, const std::string& content) {
    fs::create_directories(dir_ / "models");
    std::ofstream(dir_ / "models" / ("ggml-" + name + ".bin"), std::ios::binary) << content;
  }
  std::string model_content(const std::string& name) {
    // A missing file reads as "<absent>", so a comparison fails with a clear text.
    return vl::fs::read_file(dir_ / "models" / ("ggml-" + name + ".bin")).value_or("<absent>");
  }

  test::ModelServer server_;
  test::ScopedEnv url_{"VANTIRO_WHISPER_MODEL_URL", server_.base()};
  test::TempDir dir_;
  std::shared_ptr<WhisperEngine> engine_;
};

TEST_F(Download, fetches_a_model_with_progress_and_makes_it_available) {
  ASSERT_TRUE(engine_->download_model("tiny-q5_1", record()));
  EXPECT_EQ(model_content("tiny-q5_1"), server_.body());
  EXPECT_FALSE(fs::exists(dir_ / "models" / "ggml-tiny-q5_1.bin.part"));
  ASSERT_GE(progress_.size(), 3u);
  EXPECT_EQ(progress_.front(), 0);
  // Repeated values are allowed, but progress must not go back. The last two reports are both 100.
  EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
  EXPECT_EQ(progress_[progress_.size() - 1], 100);
  EXPECT_EQ(progress_[progress_.size() - 2], 100);
  // No new discovery is run: the download itself updates the entry.
  EXPECT_EQ(engine_->model_entry("tiny-q5_1")->status, SpeechModelStatus::available());
}

TEST_F(Download, reports_progress_zero_once_the_answer_is_in_before_any_body_byte) {
  test::LogCapture logs;
  auto running = std::async(std::launch::async, [&] { return engine_->download_model("large-v3", record()); });
  // The server holds the body back until the first report has come.
  bool reported = false;
  // Waits at most 3000 times 10 ms, about 30 seconds. The lock is dropped before each sleep, or
  // the callback could not add its report.
  for (int i = 0; i < 3000 && !reported; ++i) {
    {
      std::lock_guard lock(mutex_);
      reported = !progress_.empty();
    }
    if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Released even when no report came; otherwise the download would keep waiting for the body and
  // the get() below with it.
  server_.release_body();
  EXPECT_TRUE(reported) << "no progress before the body";
  {
    // The download is running again by now, so the list is still shared and needs the lock.
    std::lock_guard lock(mutex_);
    if (!progress_.empty()) {
      EXPECT_EQ(progress_.front(), 0);
    }
  }
  EXPECT_TRUE(logs.contains("Received response with status: 200 OK"));
  (void)running.get();  // the short body is refused as incomplete; only the order matters here
}

TEST_F(Download, a_file_the_server_ends_early_is_refused_and_keeps_the_model_on_disk) {
  // 28 MiB served as the whole of a 74 MB model.
  auto failed = engine_->download_model("tiny", record());
  EXPECT_EQ(failed.error_text(), "Downloaded model file is incomplete: 28 of about 74 MB");
  EXPECT_FALSE(fs::exists(dir_ / "models" / "ggml-tiny.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "models" / "ggml-tiny.bin.part"));
  EXPECT_EQ(engine_->model_entry("tiny")->status, SpeechModelStatus::missing());
  // A model already there is not replaced by the short file.
  put_complete_model("tiny", "complete old model");
  // The old file was added without a discovery, so the entry still says missing. What protects the
  // file is that the short download never takes its place.
  EXPECT_FALSE(engine_->download_model("tiny", nullptr));
  EXPECT_EQ(model_content("tiny"), "complete old model");
}

TEST_F(Download, refuses_names_outside_the_catalogue_before_touching_disk_or_network) {
  // Names must match exactly: a well-formed name that is not offered, a capital letter, a trailing
  // space and a path leading out of the folder are all refused, and the message repeats the name
  // unchanged.
  for (const char* name : {"large-v2", "Tiny", "tiny ", "../tiny"}) {
    EXPECT_EQ(engine_->download_model(name, record()).error_text(), std::string("Unsupported model: ") + name);
  }
  EXPECT_FALSE(fs::exists(dir_ / "models"));
  EXPECT_EQ(server_.requests(), 0);
  // Also shows that a download works without a progress callback.
  EXPECT_TRUE(engine_->download_model("tiny-q5_1", nullptr));  // nothing stayed reserved
}

TEST_F(Download, refusing_server_leaves_no_file_and_no_downloading_status) {
  auto failed = engine_->download_model("base", record());
  EXPECT_EQ(failed.error_text(), "Download failed with status: 404 Not Found");
  EXPECT_FALSE(fs::exists(dir_ / "models" / "ggml-base.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "models" / "ggml-base.bin.part"));
  EXPECT_EQ(engine_->model_entry("base")->status, SpeechModelStatus::missing());
}

TEST_F(Download, broken_transfer_keeps_the_complete_model_already_on_disk) {
  put_complete_model("medium", "complete old model");
  auto failed = engine_->download_model("medium", record());
  ASSERT_FALSE(failed);
  // Only the start of the message is fixed; the rest depends on how the connection broke.
  EXPECT_EQ(failed.error_text().rfind("Failed to read chunk: ", 0), 0u) << failed.error_text();
  EXPECT_EQ(model_content("medium"), "complete old model");
  EXPECT_FALSE(fs::exists(dir_ / "models" / "ggml-medium.bin.part"));
  // The entry was made before the old file was put there, so the test asks only that it is not
  // stuck at downloading.
  EXPECT_NE(engine_->model_entry("medium")->status.kind, SpeechModelStatus::Kind::Downloading);
}

TEST_F(Download, cancel_stops_the_running_download_and_keeps_the_old_model) {
  put_complete_model("small", "complete old model");
  auto running = std::async(std::launch::async, [&] { return engine_->download_model("small", record()); });
  // Gives the download up to 200 times 10 ms, about 2 seconds, to send its first report, so that
  // the requests below meet it running.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mutex_);
      if (!progress_.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A second request for the same model is refused while the first runs.
  EXPECT_EQ(engine_->download_model("small", nullptr).error_text(), "Download already in progress for model: small");
  engine_->cancel_download("small");
  // The file checks must come after this wait, since the download may still be clearing up when
  // cancel_download returns.
  auto result = running.get();
  EXPECT_EQ(result.error_text(), "Download cancelled by user");
  EXPECT_EQ(model_content("small"), "complete old model");
  EXPECT_FALSE(fs::exists(dir_ / "models" / "ggml-small.bin.part"));
  EXPECT_NE(engine_->model_entry("small")->status.kind, SpeechModelStatus::Kind::Downloading);
}

TEST_F(Download, cancel_without_a_running_download_removes_nothing) {
  put_complete_model("tiny", "complete old model");
  // With nothing to stop, the cancel must not take the finished file for a leftover.
  engine_->cancel_download("tiny");
  EXPECT_EQ(model_content("tiny"), "complete old model");
}

}  // namespace
}  // namespace vl::whisper_engine
