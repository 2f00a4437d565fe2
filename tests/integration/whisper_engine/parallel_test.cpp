// Parallel workers on a generated model: chunks transcribed, failures retried then given up, and
// a model that does not load leaving the chunks pending.
#include <gtest/gtest.h>

#include <thread>

#include "integration/whisper_engine/generated_model.hpp"
#include "unit/whisper_engine/log_capture.hpp"
#include "whisper_engine/parallel_processor.hpp"

namespace vl::whisper_engine {
namespace {

class PlentyOfRoom final : public SystemInfoSource {
 public:
  void refresh_all(SystemReading& r) override {
    r.total_memory = 64ull << 30;
    r.available_memory = 32ull << 30;
    r.cpu_usage = {5.0f, 5.0f, 5.0f, 5.0f};
  }
  void refresh_cpu(SystemReading& r) override { r.cpu_usage = {5.0f, 5.0f, 5.0f, 5.0f}; }
};

class Parallel : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(test::generated_model(), dir_ / "ggml-random.bin");
    set_whisper_models_directory_for(dir_.path());
    auto created = ParallelProcessor::create(ProcessingConfig{2, 512, 10000, 1},
                                             std::make_shared<SystemMonitor>(std::make_unique<PlentyOfRoom>()));
    processor_ = std::move(created.value().first);
  }
  void TearDown() override { set_whisper_models_directory_for(std::nullopt); }

  void wait_until_settled() {
    for (int i = 0; i < 600; ++i) {
      auto s = processor_->get_status();
      if (s.pending_chunks == 0 && s.processing_chunks == 0 && s.retry_queue_size == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  static AudioChunk chunk(std::uint32_t id, std::size_t samples) {
    return AudioChunk{id, std::vector<float>(samples, 0.01f), 16000, id * 1000.0, samples / 16.0};
  }

  test::TempDir dir_;
  std::unique_ptr<ParallelProcessor> processor_;
};

TEST_F(Parallel, transcribes_every_chunk_and_gives_up_on_one_that_always_fails) {
  test::LogCapture logs;
  ASSERT_TRUE(processor_->start_processing({chunk(0, 16000), chunk(1, 0), chunk(2, 16000)}, "random"));
  wait_until_settled();
  processor_->stop();
  const auto status = processor_->get_status();
  EXPECT_EQ(status.completed_chunks, 2u);
  EXPECT_EQ(status.failed_chunks, 1u);
  EXPECT_TRUE(status.is_stopped);
  const auto failed = processor_->failed();
  ASSERT_EQ(failed.count(1), 1u);
  EXPECT_EQ(failed.at(1).error, "Transcription failed for chunk 1: Input sample buffer was empty.");
  EXPECT_EQ(failed.at(1).retry_count, 1u);
  EXPECT_EQ(processor_->completed().at(2).model_name, "random");
  EXPECT_TRUE(logs.contains("queued for retry 1/1"));
  EXPECT_TRUE(logs.contains("permanently failed chunk 1 after 1 retries"));
}

TEST_F(Parallel, a_model_that_does_not_load_leaves_the_chunks_pending) {
  test::LogCapture logs;
  ASSERT_TRUE(processor_->start_processing({chunk(0, 16000)}, "nope"));
  processor_->stop();
  EXPECT_EQ(processor_->get_status().pending_chunks, 1u);
  EXPECT_TRUE(logs.contains("Worker 0 started"));
  EXPECT_FALSE(logs.contains("Worker 0 stopped"));
}

}  // namespace
}  // namespace vl::whisper_engine
