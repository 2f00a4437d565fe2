// Parallel workers on generated models: chunks transcribed, failures retried then given up, a
// model that does not load leaving the chunks pending, and decodes ended by the time limit, the
// stop and the processor's end without the commands waiting for them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/handlers/whisper_parallel_commands.hpp"
#include "integration/whisper_engine/generated_model.hpp"
#include "runtime/clock.hpp"
#include "shell/app.hpp"
#include "unit/whisper_engine/log_capture.hpp"
#include "whisper_engine/parallel_processor.hpp"
#include "whisper_engine/whisper_service.hpp"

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
    auto created = ParallelProcessor::create(ProcessingConfig{2, 512, 10000, 1, dir_.path(), {}},
                                             std::make_shared<SystemMonitor>(std::make_unique<PlentyOfRoom>()));
    processor_ = std::move(created.value().first);
  }
  void wait_for_workers() {
    for (int i = 0; i < 600 && processor_->running_workers() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Bounded only to catch a stall: on a loaded machine the two decodes alone can take a minute.
  void wait_until_settled() {
    for (int i = 0; i < 3000; ++i) {
      auto s = processor_->get_status();
      if (s.pending_chunks == 0 && s.processing_chunks == 0 && s.retry_queue_size == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the chunks did not settle within 300 s";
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
  wait_for_workers();
  EXPECT_EQ(processor_->running_workers(), 0u);
  processor_->stop();
  EXPECT_EQ(processor_->get_status().pending_chunks, 1u);
  EXPECT_TRUE(logs.contains("Worker 0 started"));
  EXPECT_FALSE(logs.contains("Worker 0 stopped"));
}

// Random weights that never favour the end token: every decode runs to the token limit through
// every fallback pass, so a long chunk keeps a worker busy far beyond any test's run.
const std::filesystem::path& endless_model() {
  static test::TempDir dir;
  static const std::filesystem::path model = [] {
    const auto out = dir / "ggml-endless.bin";
    const auto script = test::source_dir() / "tests" / "fixtures" / "models" / "whisper-random-model.py";
    const std::string command = "V=51865 E=0 python3 '" + script.string() + "' '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }();
  return model;
}

constexpr std::size_t kLongChunk = 16000 * 60 * 10;  // ten minutes
// Only against a hang: every wait below ends in milliseconds when the processor works.
constexpr auto kHangGuard = std::chrono::seconds(60);

template <typename Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Collects log lines and holds the thread that writes the first line containing `text` until
// release(), so a worker can be kept at a known point without relying on timing.
class LogGate {
 public:
  explicit LogGate(std::string text) : text_(std::move(text)) {
    log::set_filter("debug");
    log::set_sink([this](log::Level, std::string_view, std::string_view message) {
      std::unique_lock lock(mutex_);
      lines_.emplace_back(message);
      if (held_ || message.find(text_) == std::string_view::npos) return;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    });
  }
  ~LogGate() {
    release();
    log::set_sink(nullptr);
  }
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::size_t count(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool contains(const std::string& text) { return count(text) > 0; }

 private:
  const std::string text_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool held_ = false, released_ = false;
};

class ParallelLongDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(endless_model(), dir_ / "ggml-endless.bin");
  }

  static std::shared_ptr<SystemMonitor> room() { return std::make_shared<SystemMonitor>(std::make_unique<PlentyOfRoom>()); }
  static AudioChunk long_chunk(std::uint32_t id) {
    return AudioChunk{id, std::vector<float>(kLongChunk, 0.01f), 16000, 0, kLongChunk / 16.0};
  }

  test::TempDir dir_;
};

TEST_F(ParallelLongDecode, the_time_limit_aborts_a_decode_that_would_run_on) {
  rt::VirtualClock clock;
  auto processor = ParallelProcessor::create(ProcessingConfig{1, 512, 10000, 0, dir_.path(), {}}, room(), clock).value().first;
  ASSERT_TRUE(processor->start_processing({long_chunk(0)}, "endless"));
  // Time passes only here; stepping past the limit again and again reaches whichever deadline the
  // worker took, and the decode ends only if the limit can abort it.
  ASSERT_TRUE(eventually([&] {
    clock.advance(std::chrono::seconds(121));
    const auto s = processor->get_status();
    return s.completed_chunks + s.failed_chunks == 1;
  }));
  EXPECT_TRUE(processor->completed().empty());
  const auto failed = processor->failed();
  ASSERT_EQ(failed.count(0), 1u);
  EXPECT_EQ(failed.at(0).error, "Transcription timeout for chunk 0");
}

TEST_F(ParallelLongDecode, destroying_the_processor_aborts_the_decodes_and_joins_every_thread) {
  test::LogCapture logs;
  // An hour between resource checks: the watcher must be woken, not waited for.
  auto processor = ParallelProcessor::create(ProcessingConfig{2, 512, 3600000, 0, dir_.path(), {}}, room()).value().first;
  ASSERT_TRUE(processor->start_processing({long_chunk(0), long_chunk(1)}, "endless"));
  ASSERT_TRUE(eventually([&] { return processor->get_status().processing_chunks == 2; }));
  auto destroyed = std::async(std::launch::async, [&] { processor.reset(); });
  ASSERT_EQ(destroyed.wait_for(kHangGuard), std::future_status::ready) << "the end of the processor hung";
  // Joined: both workers have finished their loops before the processor was gone.
  EXPECT_TRUE(logs.contains("Worker 0 stopped"));
  EXPECT_TRUE(logs.contains("Worker 1 stopped"));
  EXPECT_FALSE(logs.contains("completed chunk"));
}

// The commands over a registered state, as the interface calls them; the workers load their
// model from the registered Whisper service's folder.
class ParallelCommands : public ParallelLongDecode {
 protected:
  void SetUp() override {
    ParallelLongDecode::SetUp();
    app_.manage(state_);
    auto whisper = std::make_shared<WhisperService>();
    whisper->set_models_directory(dir_.path());
    app_.manage(whisper);
  }
  CommandResult call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    for (const auto& [command, fn] : parallel_commands())
      if (command == name) {
        CommandContext context(app_, std::string(name), std::move(args), "main");
        return fn(context);
      }
    return fail("no command " + std::string(name));
  }
  static nlohmann::json short_chunk() { return to_json(AudioChunk{0, std::vector<float>(16000, 0.01f), 16000, 0, 1000}); }

  shell::App app_;
  std::shared_ptr<ParallelProcessorState> state_ = std::make_shared<ParallelProcessorState>(room());
};

TEST_F(ParallelCommands, stop_answers_at_once_and_status_answers_while_the_worker_is_still_busy) {
  auto& state = state_;
  ASSERT_TRUE(call("initialize_parallel_processor", {{"maxWorkers", 1}}));
  LogGate gate("processing chunk 0");
  auto started = call("start_parallel_processing", {{"audioChunks", {short_chunk()}}, {"modelName", "endless"}});
  ASSERT_TRUE(started) << started.error_text();
  // The worker has its model and has taken the chunk; it cannot end while held here.
  ASSERT_TRUE(gate.wait_held());

  auto stopping = std::async(std::launch::async, [&] { return call("stop_parallel_processing"); });
  if (stopping.wait_for(kHangGuard) != std::future_status::ready) {
    gate.release();  // lets the stop finish, so the test can end
    FAIL() << "the stop waited for the busy worker";
  }
  EXPECT_EQ(*stopping.get(), "Processing stopped");
  auto status = call("get_parallel_processing_status");
  ASSERT_TRUE(status) << status.error_text();
  EXPECT_EQ((*status)["processing_chunks"], 1);
  EXPECT_EQ((*status)["is_stopped"], true);
  EXPECT_EQ(state->processor->running_workers(), 1u);
  gate.release();

  // The stop reaches the decode through its abort check: the chunk goes back untranscribed.
  ASSERT_TRUE(eventually([&] { return state->processor->running_workers() == 0; }));
  EXPECT_TRUE(gate.contains("Worker 0 stopped"));
  status = call("get_parallel_processing_status");
  EXPECT_EQ((*status)["pending_chunks"], 1);
  EXPECT_EQ((*status)["completed_chunks"], 0);
  EXPECT_EQ((*status)["failed_chunks"], 0);
}

TEST_F(ParallelLongDecode, a_worker_still_ending_after_a_stop_leaves_the_next_run_alone) {
  auto processor = ParallelProcessor::create(ProcessingConfig{1, 512, 10000, 0, dir_.path(), {}}, room()).value().first;
  LogGate gate("processing chunk 0");
  ASSERT_TRUE(processor->start_processing({long_chunk(0)}, "endless"));
  ASSERT_TRUE(gate.wait_held());
  processor->stop();
  ASSERT_TRUE(processor->start_processing({long_chunk(5)}, "endless"));
  gate.release();
  // The new worker gets the only permit once the stopped one has ended.
  ASSERT_TRUE(eventually([&] { return gate.count("Worker 0 started") == 2; }));
  const auto status = processor->get_status();
  EXPECT_EQ(status.total_chunks, 1u);
  EXPECT_EQ(status.retry_queue_size, 0u);
  EXPECT_TRUE(processor->completed().empty());
  EXPECT_TRUE(processor->failed().empty());
}

TEST_F(ParallelCommands, initializing_again_neither_stops_nor_waits_for_the_earlier_run) {
  ASSERT_TRUE(call("initialize_parallel_processor", {{"maxWorkers", 1}}));
  LogGate gate("processing chunk 0");
  ASSERT_TRUE(call("start_parallel_processing", {{"audioChunks", {short_chunk()}}, {"modelName", "endless"}}));
  ASSERT_TRUE(gate.wait_held());

  auto again = std::async(std::launch::async, [&] { return call("initialize_parallel_processor"); });
  if (again.wait_for(kHangGuard) != std::future_status::ready) {
    gate.release();
    FAIL() << "replacing the processor waited for its busy worker";
  }
  ASSERT_TRUE(again.get());
  ASSERT_EQ(state_->retired.size(), 1u);
  EXPECT_EQ(state_->retired[0]->running_workers(), 1u);
  EXPECT_FALSE(state_->retired[0]->get_status().is_stopped);
  auto status = call("get_parallel_processing_status");
  ASSERT_TRUE(status) << status.error_text();
  EXPECT_EQ((*status)["total_chunks"], 0);
  gate.release();
}

}  // namespace
}  // namespace vl::whisper_engine
