// Worker sizing and limits on fixed figures, the set-up report, chunk cutting and reading.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "unit/whisper_engine/log_capture.hpp"
#include "whisper_engine/parallel_preparation.hpp"

namespace vl::whisper_engine {
namespace {

constexpr std::uint64_t kMiB = 1048576;

// Feeds the monitor constant figures, given in MB and handed on in bytes, so results do not depend
// on the machine. refresh_cpu leaves the memory fields as they were, and no temperature is ever
// set.
class FixedFigures final : public SystemInfoSource {
 public:
  FixedFigures(std::uint64_t total_mb, std::uint64_t available_mb, std::vector<float> cpu)
      : total_(total_mb * kMiB), available_(available_mb * kMiB), cpu_(std::move(cpu)) {}
  void refresh_all(SystemReading& r) override {
    r.total_memory = total_;
    r.available_memory = available_;
    r.cpu_usage = cpu_;
  }
  void refresh_cpu(SystemReading& r) override { r.cpu_usage = cpu_; }

 private:
  std::uint64_t total_, available_;
  std::vector<float> cpu_;
};

// Each float is the load of one processor, so the length of the vector is also the processor
// count.
std::shared_ptr<SystemMonitor> monitor(std::uint64_t total_mb, std::uint64_t available_mb, std::vector<float> cpu) {
  return std::make_shared<SystemMonitor>(std::make_unique<FixedFigures>(total_mb, available_mb, std::move(cpu)));
}

TEST(WorkerSizing, follows_available_memory_and_processors_between_one_and_four) {
  // The memory steps agree with 512 MB per worker out of 70 % of what is available: 1463 x 0.7 =
  // 1024.1 gives two and 2926 x 0.7 = 2048.2 gives four. Two processors hold 16000 MB to two
  // workers, 100000 MB stops at four, and no memory still gives one.
  const struct {
    std::uint64_t available_mb;
    std::size_t cpus;
    std::uint64_t workers;
  } cases[] = {{0, 8, 1}, {731, 8, 1}, {732, 8, 1}, {1463, 8, 2}, {16000, 2, 2}, {100000, 16, 4}, {2926, 8, 4}};
  for (const auto& c : cases) {
    auto m = monitor(200000, c.available_mb, std::vector<float>(c.cpus, 10.0f));
    EXPECT_EQ(*m->calculate_optimal_workers(), c.workers) << c.available_mb << " MB, " << c.cpus << " cpus";
  }
}

TEST(ResourceLimits, report_memory_before_processor_and_ignore_unknown_figures) {
  auto both = monitor(10000, 2000, {95.0f, 95.0f});  // 80 % memory, 95 % processor
  auto s = *both->check_resource_constraints();
  EXPECT_FALSE(s.can_proceed);
  ASSERT_EQ(s.warnings.size(), 2u);
  EXPECT_EQ(s.warnings[0], "Memory usage too high: 80.0% > 70.0%");
  EXPECT_EQ(s.warnings[1], "CPU usage too high: 95.0% > 80.0%");
  // The reason is the first warning without its figures, so memory wins when both limits are
  // exceeded.
  EXPECT_EQ(s.violation_reason(), "Memory usage too high");
  EXPECT_TRUE(s.temperature_ok);

  // (10000 - 3000) / 10000 is exactly 70 %, and the load is exactly 80 %. Only values above a
  // limit block the work.
  auto edge = *monitor(10000, 3000, {80.0f})->check_resource_constraints();  // exactly at the limits
  EXPECT_TRUE(edge.can_proceed);

  // With a total of zero the share is not a number. NaN compares false with every limit, so it
  // raises no warning, and JSON writes it as null.
  auto empty = monitor(0, 0, {});
  auto r = *empty->get_current_resources();
  EXPECT_TRUE(std::isnan(r.memory_used_percent));
  EXPECT_TRUE(to_json(r)["memory_used_percent"].is_null());
  EXPECT_TRUE(to_json(r)["cpu_temperature_celsius"].is_null());
  EXPECT_TRUE(empty->check_resource_constraints()->can_proceed);
}

TEST(SetupReport, reads_as_four_lines) {
  // 43.1 % of 8000 MB used, 12.5 % processor load on 8 processors.
  auto m = monitor(8000, 4552, std::vector<float>(8, 12.5f));
  EXPECT_EQ(parallel_setup_report(m),
            "✅ System Resources: 12.5% CPU, 43.1% Memory, 8 cores\n"
            "✅ Resource constraints: All clear\n"
            "✅ Safe worker count: 4\n"
            "✅ Parallel processor: Can be initialized\n");
  // 7000 of 8000 MB in use is 87.5 %, above the 70 % limit.
  auto busy = monitor(8000, 1000, std::vector<float>(8, 12.5f));
  EXPECT_NE(parallel_setup_report(busy).find("⚠️ Resource constraints: Memory usage too high\n"), std::string::npos);
}

TEST(ChunkCutting, cuts_from_the_start_and_refuses_empty_chunks) {
  // Without a length the chunks last 30 s, or 480000 samples at 16000 Hz. Two of them leave 40000
  // samples, which is 2.5 s.
  auto chunks = *prepare_chunks(std::vector<float>(1000000, 0.1f), 16000, std::nullopt);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].data.size(), 480000u);
  EXPECT_EQ(chunks[1].start_time_ms, 30000.0);
  EXPECT_EQ(chunks[2].data.size(), 40000u);
  EXPECT_EQ(chunks[2].duration_ms, 2500.0);
  EXPECT_EQ(chunks[2].id, 2u);

  // 33.3 ms is 532.8 samples, cut to 532. The duration follows the real samples, 532 / 16 = 33.25
  // ms, but the start times advance by the requested 33.3 ms.
  auto odd = *prepare_chunks(std::vector<float>(2000, 0.0f), 16000, 33.3);
  EXPECT_EQ(odd[0].data.size(), 532u);
  EXPECT_DOUBLE_EQ(odd[1].start_time_ms, 33.3);
  EXPECT_DOUBLE_EQ(odd[0].duration_ms, 33.25);

  // A length far beyond the audio gives one chunk with all of it.
  EXPECT_EQ(prepare_chunks(std::vector<float>(10, 0.0f), 16000, 1e12)->size(), 1u);
  EXPECT_TRUE(prepare_chunks({}, 16000, std::nullopt)->empty());
  // 0.01 ms is 0.16 samples, which rounds down to none; such a chunk would never advance through
  // the audio, so it is refused like zero and negative lengths.
  for (auto bad : {0.0, -5.0, 0.01}) EXPECT_FALSE(prepare_chunks(std::vector<float>(10, 0.0f), 16000, bad)) << bad;
  EXPECT_FALSE(prepare_chunks(std::vector<float>(10, 0.0f), 0, std::nullopt));
}

TEST(AudioChunkReading, takes_the_object_or_the_array_form) {
  // The object form ignores unknown keys such as x and takes whole numbers for the times. The
  // array form is positional: id, data, sample rate, start, duration. A missing element or key
  // fails, and so does a negative id.
  auto object = AudioChunk::from_json(
      nlohmann::json::parse(R"({"id":7,"data":[0.5],"sample_rate":16000,"start_time_ms":1,"duration_ms":2,"x":0})"));
  ASSERT_TRUE(object) << object.error_text();
  EXPECT_EQ(object->id, 7u);
  auto array = AudioChunk::from_json(nlohmann::json::parse(R"([1,[0.25,0.5],16000,0,10])"));
  ASSERT_TRUE(array) << array.error_text();
  EXPECT_EQ(array->data.size(), 2u);
  EXPECT_FALSE(AudioChunk::from_json(nlohmann::json::parse(R"([1,[0.25],16000,0])")));
  EXPECT_FALSE(AudioChunk::from_json(nlohmann::json::parse(R"({"id":1,"data":[]})")));
  EXPECT_FALSE(AudioChunk::from_json(nlohmann::json::parse(R"({"id":-1,"data":[],"sample_rate":1,"start_time_ms":0,"duration_ms":0})")));
}

TEST(Processor, caps_workers_at_four_and_starts_empty) {
  test::LogCapture logs;
  // The monitor reports a single processor, yet seven workers become four, so creation applies the
  // fixed cap and does not go down to the processor count.
  auto created = ParallelProcessor::create(ProcessingConfig{7, 512, 10000, 3, {}, {}}, monitor(8000, 4000, {10.0f}));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->first->max_workers(), 4u);
  EXPECT_TRUE(logs.contains("Limiting workers from 7 to 4 for system safety"));
  const auto status = to_json(created->first->get_status()).dump();
  EXPECT_EQ(status,
            R"({"total_chunks":0,"pending_chunks":0,"processing_chunks":0,"completed_chunks":0,"failed_chunks":0,"retry_queue_size":0,"is_paused":false,"is_stopped":false})");
}

TEST(Processor, refuses_to_start_when_limits_are_exceeded_and_keeps_its_state) {
  // 9000 of 10000 MB in use and 95 % load exceed both limits. The error names memory, the first
  // reason, and the refused chunk is not left pending.
  auto created = ParallelProcessor::create(ProcessingConfig{}, monitor(10000, 1000, {95.0f})).value();
  auto started = created.first->start_processing({AudioChunk{}}, "tiny");
  EXPECT_EQ(started.error_text(), "Cannot start processing: Memory usage too high");
  EXPECT_EQ(created.first->get_status().pending_chunks, 0u);
}

}  // namespace
}  // namespace vl::whisper_engine
