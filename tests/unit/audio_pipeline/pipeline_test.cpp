// The pipeline task's rings, source confirmation, timeline, segment splitting, gating, flush
// requests and metrics batches.
#include <gtest/gtest.h>

#include <limits>

#include "audio/pipeline/batch_processor.hpp"
#include "audio/pipeline/device_processor.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "unit/audio_pipeline/scripted_scorer.hpp"
#include "unit/recording/log_lines.hpp"

namespace vl::audio {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(FlushIds, the_reserved_range_starts_eleven_below_the_top) {
  PipelineAudioChunk c;
  c.chunk_id = kMax - 10;
  EXPECT_TRUE(c.is_flush());
  c.chunk_id = kMax - 11;
  EXPECT_FALSE(c.is_flush());
  const auto marker = PipelineAudioChunk::flush_marker(kFlushIdTertiary);
  EXPECT_TRUE(marker.is_flush());
  EXPECT_TRUE(marker.data.empty());
  EXPECT_FALSE(marker.speaker.has_value());
  EXPECT_EQ(marker.sample_rate, 16000u);
  EXPECT_EQ(marker.timestamp, 0.0);
  EXPECT_EQ(marker.device_type, DeviceType::Microphone);
}

TEST(RingBuffer, cuts_a_window_when_either_side_is_full_and_pads_the_other) {
  AudioRingBuffer ring(48000);
  EXPECT_EQ(ring.window_samples(), 28800u);
  EXPECT_EQ(ring.max_samples(), 230400u);
  ring.push(DeviceType::Microphone, std::vector<float>(28799, 0.1f));
  EXPECT_FALSE(ring.take_window());
  ring.push(DeviceType::Microphone, std::vector<float>(1, 0.1f));
  ring.push(DeviceType::System, std::vector<float>(10000, 0.2f));
  auto w = ring.take_window();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->second.size(), 28800u);
  EXPECT_EQ(w->second[9999], 0.2f);
  EXPECT_EQ(w->second[10000], 0.0f);
  EXPECT_EQ(ring.system_len(), 0u);
  EXPECT_FALSE(ring.take_window());
}

TEST(RingBuffer, overflow_keeps_the_newest_samples) {
  AudioRingBuffer ring(48000);
  std::vector<float> x(240000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i);
  ring.push(DeviceType::System, x);
  EXPECT_EQ(ring.system_len(), 230400u);
  auto w = ring.take_window();
  EXPECT_EQ(w->second.front(), 9600.0f);
}

TEST(RingBuffer, windows_cut_into_reused_buffers_carry_only_their_own_samples) {
  AudioRingBuffer ring(48000);
  std::vector<float> mic, sys;
  float next = 0.0f;
  // Many small pushes, so that the rings move their held samples down several times.
  for (int window = 0; window < 5; ++window) {
    for (int block = 0; block < 60; ++block) {
      std::vector<float> b(480);
      for (float& v : b) v = next++;
      ring.push(DeviceType::Microphone, b);
      if (window < 4) ring.push(DeviceType::System, std::vector<float>(480, 0.5f));
    }
    ASSERT_TRUE(ring.take_window(mic, sys));
    ASSERT_EQ(mic.size(), 28800u);
    for (std::size_t i = 0; i < mic.size(); ++i) ASSERT_EQ(mic[i], static_cast<float>(window * 28800 + i)) << i;
    ASSERT_EQ(sys.size(), 28800u);
    EXPECT_EQ(sys.back(), window < 4 ? 0.5f : 0.0f);  // the last window's system side is all padding
    EXPECT_FALSE(ring.take_window(mic, sys));
  }
}

// With the recording's time known, a side that fell behind is waited for and its late audio is
// kept in place; one stalled past the wait is padded, and what it then brings for the padded
// stretch is dropped: the sides never get longer than the time recorded.
TEST(RingBuffer, follows_the_recorded_time_and_never_counts_late_audio_twice) {
  constexpr std::uint64_t kRate = 1000, kWindow = 600;
  struct Case {
    const char* name;
    std::uint64_t system_late_ms;  // the system side arrives this late, all at once
    std::uint64_t kept_system;     // system samples in the windows cut
  };
  const Case cases[] = {{"late within the wait", 2400, 3600}, {"stalled past the wait", 4800, 3600 - 600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioRingBuffer ring(kRate);
    std::vector<float> mic, sys;
    std::uint64_t windows = 0, system_kept = 0;
    ring.push(DeviceType::System, std::vector<float>(1, 0.5f));  // the side has delivered before
    std::uint64_t system_sent = 1;
    for (std::uint64_t now = 100; now <= 6000; now += 100) {
      ring.set_recorded_samples(now);
      ring.push(DeviceType::Microphone, std::vector<float>(100, 0.1f));
      if (now >= c.system_late_ms) {
        const std::uint64_t due = now - system_sent;
        ring.push(DeviceType::System, std::vector<float>(due, 0.5f));
        system_sent = now;
      }
      while (ring.take_window(mic, sys)) {
        ++windows;
        for (float v : sys) system_kept += v == 0.5f ? 1 : 0;
      }
    }
    EXPECT_LE(windows * kWindow, 6000u + 500u) << "never past the recorded time";
    EXPECT_GE(windows * kWindow, 6000u - 4000u - kWindow) << "never far behind it";
    EXPECT_GE(system_kept + ring.system_len(), c.kept_system);
  }
  // A side that never delivered is waited for only a second; its first samples then start where
  // the recording's time is, never past it.
  AudioRingBuffer ring(kRate);
  std::vector<float> mic, sys;
  ring.set_recorded_samples(1599);
  ring.push(DeviceType::Microphone, std::vector<float>(1599, 0.1f));
  EXPECT_FALSE(ring.take_window(mic, sys)) << "waited for within the second";
  ring.set_recorded_samples(1600);
  ring.push(DeviceType::Microphone, std::vector<float>(1, 0.1f));
  EXPECT_TRUE(ring.take_window(mic, sys)) << "the first window waits no longer than a second";
  EXPECT_FALSE(ring.take_window(mic, sys));
  ring.set_recorded_samples(1600);
  ring.push(DeviceType::System, std::vector<float>(1600, 0.5f));
  EXPECT_EQ(ring.system_len(), 1000u) << "the padded stretch is not given twice";
}

TEST(Timeline, consolidates_short_spans_and_finds_dominant_and_nearest_sources) {
  SourceTimeline t(48000);
  t.record(48000 * 2, "You");       // 0-2000
  t.record(48000 / 2, "Remote");    // 2000-2500, short: absorbed
  t.record(48000 * 3, "You");       // 2500-5500
  t.record(48000 * 2, "Remote");    // 5500-7500
  const auto c = t.consolidated();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].label, "You");
  EXPECT_DOUBLE_EQ(c[0].end_ms, 5500.0);
  EXPECT_EQ(t.dominant_source(4000.0, 7500.0), "Remote");
  EXPECT_EQ(t.dominant_source(4000.0, 7000.0), "You");  // a tie goes to the label seen first
  EXPECT_EQ(t.dominant_source(5000.0, 5000.0), std::nullopt);
  EXPECT_EQ(t.nearest_source(8000.0, 9000.0), "Remote");
  SourceTimeline empty(48000);
  EXPECT_EQ(empty.nearest_source(0.0, 1.0), std::nullopt);
}

// A running recording that only carries the microphone level the labeller reads.
class LevelLink final : public RecordingLink {
 public:
  bool is_recording() const override { return true; }
  std::optional<double> recording_duration() const override { return std::nullopt; }
  Status send_audio_chunk(PipelineAudioChunk) override { return ok(); }
  void set_pipeline_sender(ChunkSender) override {}
  void report_audio_error(StreamErrorKind) override {}
};

// A pipeline around the loudness scorer with its outputs kept.
struct Harness {
  std::shared_ptr<LevelLink> link = std::make_shared<LevelLink>();
  std::shared_ptr<ChunkChannel> input = std::make_shared<ChunkChannel>();
  ChunkSender transcription = std::make_shared<ChunkChannel>();
  PipelineConfig config;
  std::optional<AudioPipeline> pipeline;

  explicit Harness(bool mic = true, bool system = true) {
    config.recording = link;
    config.transcription = transcription;
    config.transcribe_microphone = mic;
    config.transcribe_system_audio = system;
    pipeline.emplace(AudioPipeline::with_vad(input, config, test::loudness_vad(48000, 400)));
  }
  void window(DeviceType side, float amplitude) {
    PipelineAudioChunk c;
    c.data = test::loud(0.6, 48000.0);
    for (auto& v : c.data) v *= amplitude / 0.3f;
    c.device_type = side;
    c.sample_rate = 48000;
    pipeline->process_chunk(std::move(c));  // the other side is padded with silence
  }
  void mic_level(float rms) { link->set_mic_rms_level(rms); }
  std::vector<PipelineAudioChunk> sent() {
    std::vector<PipelineAudioChunk> out;
    while (auto c = transcription->try_receive()) out.push_back(std::move(*c));
    return out;
  }
};

TEST(SourceConfirmation, needs_two_windows_of_the_new_label) {
  Harness h;
  h.mic_level(0.05f);
  for (auto side : {DeviceType::System, DeviceType::Microphone, DeviceType::Microphone}) h.window(side, 0.1f);
  EXPECT_EQ(h.pipeline->current_source(), "You");  // You, Remote, You, You
  Harness g;
  g.window(DeviceType::System, 0.1f);
  g.window(DeviceType::System, 0.0f);  // Silence does not break the count
  EXPECT_EQ(g.pipeline->current_source(), "You");
  g.window(DeviceType::System, 0.1f);
  EXPECT_EQ(g.pipeline->current_source(), "Remote");
}

TEST(Activity, counts_the_windows_of_its_own_pipeline_only) {
  Harness quiet, busy;
  busy.window(DeviceType::System, 0.1f);  // system sound
  busy.window(DeviceType::Microphone, 0.0f);
  EXPECT_GE(busy.pipeline->activity_count(), 1u);
  quiet.window(DeviceType::Microphone, 0.0f);
  EXPECT_EQ(quiet.pipeline->activity_count(), 0u) << "another pipeline's sound counts here";
  Harness later;
  EXPECT_EQ(later.pipeline->activity_count(), 0u) << "a new pipeline starts from the last one's count";
}

TEST(RingBuffer, each_ring_logs_its_sizes_every_two_hundred_pushes) {
  vl::test::LogLines logs;
  AudioRingBuffer first(1000), second(1000);
  const std::vector<float> block(10, 0.0f);
  for (int i = 0; i < 150; ++i) first.push(DeviceType::Microphone, block);
  for (int i = 0; i < 199; ++i) second.push(DeviceType::Microphone, block);
  EXPECT_TRUE(logs.matching("Ring buffer status").empty()) << "the rings share one push count";
  second.push(DeviceType::Microphone, block);
  EXPECT_EQ(logs.matching("Ring buffer status").size(), 1u);
}

TEST(Timeline, silent_windows_before_any_speaker_only_advance_the_clock) {
  Harness h;
  h.window(DeviceType::System, 0.0f);
  h.window(DeviceType::System, 0.0f);
  EXPECT_TRUE(h.pipeline->timeline().spans().empty());
  EXPECT_DOUBLE_EQ(h.pipeline->timeline().position_ms(), 1200.0);
}

// Speaker spans You 0-2400 ms and Remote 2400-6000 ms.
void you_then_remote(Harness& h) {
  h.mic_level(0.05f);
  for (int i = 0; i < 4; ++i) h.window(DeviceType::Microphone, 0.1f);
  h.mic_level(0.0f);
  for (int i = 0; i < 6; ++i) h.window(DeviceType::System, 0.1f);
}

SpeechSegment segment(double start_ms, double end_ms) {
  return {std::vector<float>(static_cast<std::size_t>((end_ms - start_ms) * 16), 0.1f), start_ms, end_ms, 0.9f};
}

TEST(Dispatch, splits_a_segment_at_a_speaker_change) {
  Harness h;
  you_then_remote(h);
  (void)h.sent();
  const std::uint64_t first_id = h.pipeline->next_chunk_id();
  h.pipeline->dispatch_speech_segments(segment(0.0, 6000.0), "");
  const auto out = h.sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].data.size(), 38400u);
  EXPECT_EQ(out[0].speaker, "You");
  EXPECT_EQ(out[0].timestamp, 0.0);
  EXPECT_EQ(out[1].data.size(), 57600u);
  EXPECT_EQ(out[1].speaker, "Remote");
  EXPECT_EQ(out[1].timestamp, 2.4);
  EXPECT_EQ(out[0].chunk_id, first_id);
  EXPECT_EQ(out[1].chunk_id, first_id + 1);
  for (const auto& c : out) {
    EXPECT_EQ(c.sample_rate, 16000u);
    EXPECT_EQ(c.device_type, DeviceType::Microphone);
  }
}

TEST(Dispatch, changes_within_800ms_of_either_end_do_not_split) {
  Harness h;
  you_then_remote(h);
  (void)h.sent();
  h.pipeline->dispatch_speech_segments(segment(1900.0, 5000.0), "");  // change 500 ms after start
  h.pipeline->dispatch_speech_segments(segment(0.0, 2900.0), "");     // change 500 ms before end
  const auto out = h.sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].speaker, "Remote");
  EXPECT_EQ(out[1].speaker, "You");
}

TEST(Dispatch, drops_short_split_pieces_but_sends_short_whole_segments) {
  Harness h;
  you_then_remote(h);
  (void)h.sent();
  auto seg = segment(1400.0, 6000.0);
  seg.samples.resize(16000 + 799);  // the second piece is only 799 samples
  h.pipeline->dispatch_speech_segments(seg, "");
  auto out = h.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data.size(), 16000u);
  h.pipeline->dispatch_speech_segments({std::vector<float>(799, 0.1f), 100.0, 149.9, 0.9f}, "");
  EXPECT_EQ(h.sent().size(), 1u);
}

TEST(Dispatch, gated_out_segments_still_use_a_chunk_id) {
  Harness h(/*mic=*/true, /*system=*/false);
  you_then_remote(h);
  (void)h.sent();
  const std::uint64_t id = h.pipeline->next_chunk_id();
  h.pipeline->dispatch_speech_segments(segment(3000.0, 6000.0), "");  // Remote: not transcribed
  h.pipeline->dispatch_speech_segments(segment(0.0, 2000.0), "");     // You
  const auto out = h.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].speaker, "You");
  EXPECT_EQ(out[0].chunk_id, id + 1);
}

TEST(PipelineTask, flush_requests_deliver_open_speech_and_the_task_goes_on) {
  Harness h;
  ChunkSender saver = std::make_shared<ChunkChannel>();
  h.pipeline->set_saver(saver);
  auto send_window = [&](DeviceType side, float amplitude, std::uint64_t id) {
    PipelineAudioChunk c;
    c.data = test::loud(0.6, 48000.0);
    for (auto& v : c.data) v *= amplitude / 0.3f;
    c.device_type = side;
    c.sample_rate = 48000;
    c.chunk_id = id;
    c.timestamp = 0.6 * static_cast<double>(id);
    h.input->send(std::move(c));
  };
  std::jthread task([&] { h.pipeline->run(); });
  for (std::uint64_t i = 0; i < 3; ++i) send_window(DeviceType::System, 0.1f, i);
  h.input->send(PipelineAudioChunk::flush_marker(kMax - 10));
  for (std::uint64_t i = 3; i < 5; ++i) send_window(DeviceType::System, 0.1f, i);
  send_window(DeviceType::System, 0.1f, kMax - 11);  // audio, not a flush
  for (std::uint64_t i = 6; i < 8; ++i) send_window(DeviceType::System, 0.0f, i);
  h.input->close();
  task.join();

  // The open speech at the flush, then only the speech after it when the pause ends it.
  const auto out = h.sent();
  ASSERT_EQ(out.size(), 2u);
  for (const auto& c : out) EXPECT_EQ(c.speaker, "Remote");
  EXPECT_NEAR(out[1].timestamp, 1.8, 0.05);
  EXPECT_LT(out[1].data.size(), static_cast<std::size_t>(16000 * 2.6));
  EXPECT_EQ(h.pipeline->chunks_processed(), 8u);
  EXPECT_TRUE(h.transcription->is_closed());
  std::size_t mixed = 0;
  while (auto c = saver->try_receive()) {
    EXPECT_EQ(c->data.size(), 28800u);
    EXPECT_FALSE(c->speaker.has_value());
    ++mixed;
  }
  EXPECT_EQ(mixed, 8u);
  EXPECT_TRUE(saver->is_closed());
}

ChunkMetrics metric(rt::Clock::TimePoint at, std::uint64_t id) { return {at, id, 480, 10.0, 0.5f}; }

TEST(Batcher, processes_full_batches_and_the_rest_at_close) {
  auto batcher = std::make_unique<BatchProcessor>();
  const auto now = rt::Clock::TimePoint{} + std::chrono::hours(1);
  for (std::uint64_t i = 0; i < 120; ++i) batcher->send(metric(now, i));
  batcher->close();
  const auto r = batcher->results();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].chunk_count, 50u);
  EXPECT_EQ(r[1].chunk_count, 50u);
  EXPECT_EQ(r[2].chunk_count, 20u);
  EXPECT_EQ(r[0].total_samples, 50u * 480u);
  EXPECT_DOUBLE_EQ(r[0].total_duration_ms, 500.0);
  EXPECT_EQ(r[0].elapsed, rt::Clock::Duration::zero());  // all at the same instant
  EXPECT_EQ(r[0].chunks_per_second, 0.0);
  EXPECT_FLOAT_EQ(r[0].average_mean_abs, 0.5f);
}

TEST(Batcher, the_timer_processes_a_partial_batch_after_a_quiet_interval) {
  rt::VirtualClock clock;
  BatchProcessor batcher(50, std::chrono::seconds(5), clock);
  batcher.send(metric(clock.now(), 1));
  batcher.send(metric(clock.now() + std::chrono::seconds(2), 2));
  int advanced = 0;
  while (batcher.results().empty() && advanced < 20) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(std::chrono::seconds(1));
    ++advanced;
    for (int i = 0; i < 20 && batcher.results().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GE(advanced, 5);  // never before a quiet interval
  const auto r = batcher.results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].chunk_count, 2u);
  EXPECT_DOUBLE_EQ(r[0].chunks_per_second, 1.0);
}

}  // namespace
}  // namespace vl::audio
