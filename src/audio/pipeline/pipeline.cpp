/*
 * One thread drains a channel of captured chunks, gathers microphone and system audio in ring
 * buffers and takes them out as paired windows. Each window is labelled and mixed: the label goes
 * on a timeline, the mix to the speech detector and the saver, and the system half to a track of
 * its own. Detected speech is cut where the timeline changes speaker and sent for transcription.
 * Flush markers push out speech the detector still holds, while closing the input handles the last
 * part window, flushes and closes the outputs. The manager holds the input's sender and the
 * thread, and stops a pipeline by closing the one and joining the other.
 */
#include "audio/pipeline/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/log.hpp"

namespace vl::audio {

namespace {
constexpr const char* kTarget = "app_lib::audio::pipeline";
// Least distance of a cut from the previous cut and from both ends of the segment, so a segment
// shorter than 1600 ms is never split.
constexpr double kMinSplitGapMs = 800.0;
// 50 ms at the 16 samples per millisecond that speech segments carry.
constexpr std::size_t kMinPieceSamples = 800;
// Compared with the system window's plain level, not with the ducked excess the labeller uses.
constexpr float kSystemActivityRms = 0.008f;
constexpr auto kReceiveWait = std::chrono::milliseconds(50);

// Text for the start-up log only; nothing is sized from it. The match is exact, and any other kind
// gets the last pair.
std::string buffer_durations(const std::string& kind) {
  if (kind == "Wired") return "20ms/50ms";
  if (kind == "Bluetooth") return "80ms/200ms";
  return "80ms/180ms";
}

}  // namespace

AudioPipeline::AudioPipeline(std::shared_ptr<ChunkChannel> input, const PipelineConfig& config, VadProcessor vad)
    : vad_(std::move(vad)),
      ring_(config.sample_rate),
      timeline_(config.sample_rate),
      input_(std::move(input)),
      transcription_sender_(config.transcription),
      recording_(config.recording),
      sample_rate_(config.sample_rate),
      transcribe_microphone_(config.transcribe_microphone),
      transcribe_system_audio_(config.transcribe_system_audio) {
  system_track_saving_ = config.system_track_saving;
  log::info(kTarget, "VAD-driven pipeline: segments dispatched per speech burst (redemption_time={}ms)",
            kPipelineRedemptionMs);
  log::info(kTarget, "🔊 Ring buffer initialized: window={}ms ({} samples), max={}ms ({} samples)", 600,
            ring_.window_samples(), 4800, ring_.max_samples());
  metrics_ = std::make_unique<BatchProcessor>();
}

// The speech detector is the only part whose failure stops creation, so it is built first and its
// error is returned before a pipeline exists.
Result<AudioPipeline> AudioPipeline::create(std::shared_ptr<ChunkChannel> input, const PipelineConfig& config) {
  log::info(kTarget, "🎛️ AudioPipeline initializing with device characteristics:");
  log::info(kTarget, "   Mic: '{}' ({}) - Buffer: {}", config.microphone_name, config.microphone_kind,
            buffer_durations(config.microphone_kind));
  log::info(kTarget, "   System: '{}' ({}) - Buffer: {}", config.system_name, config.system_kind,
            buffer_durations(config.system_kind));
  log::info(kTarget, "   Transcription gating: mic={}, system={}", config.transcribe_microphone,
            config.transcribe_system_audio);
  auto vad = VadProcessor::create(config.onnx, config.sample_rate, kPipelineRedemptionMs, config.vad_model);
  if (!vad.ok()) return vad.error();
  return AudioPipeline(std::move(input), config, std::move(vad).value());
}

// Takes a finished detector and so skips the one step that can fail, which is why it returns a
// pipeline and not a Result.
AudioPipeline AudioPipeline::with_vad(std::shared_ptr<ChunkChannel> input, const PipelineConfig& config,
                                      VadProcessor vad) {
  return AudioPipeline(std::move(input), config, std::move(vad));
}

// Blocks its thread until the input is closed, then runs end() once. A timed-out wait just starts
// another.
void AudioPipeline::run(rt::Clock& clock) {
  log::info(kTarget, "VAD-driven audio pipeline started - segments sent in real-time based on speech detection");
  for (;;) {
    auto got = input_->receive_for(kReceiveWait, clock);
    if (got.timed_out()) continue;
    if (got.closed()) break;
    PipelineAudioChunk chunk = std::move(*got.value);
    // Markers are caught before process_chunk, so they reach neither the rings nor the metrics.
    // The loop goes on afterwards, because more markers or audio may follow.
    if (chunk.is_flush()) {
      log::info(kTarget, "📥 Received FLUSH signal #{} - flushing VAD processor",
                std::numeric_limits<std::uint64_t>::max() - chunk.chunk_id);
      flush_pipeline();
      continue;
    }
    process_chunk(std::move(chunk));
  }
  end();
}

void AudioPipeline::process_chunk(PipelineAudioChunk chunk) {
  ++chunks_processed_;
  ChunkMetrics m;
  m.received_at = rt::default_clock().now();
  m.chunk_id = chunk.chunk_id;
  m.sample_count = chunk.data.size();
  // 960 samples at 48000 Hz give 20 ms; a rate of 0 gives 0 instead of a division by zero.
  m.duration_ms = chunk.sample_rate ? static_cast<double>(chunk.data.size()) / chunk.sample_rate * 1000.0 : 0.0;
  if (!chunk.data.empty()) {
    float sum = 0.0f;
    for (float v : chunk.data) sum += std::abs(v);
    m.mean_abs_amplitude = sum / static_cast<float>(chunk.data.size());
  }
  if (metrics_) metrics_->send(m);

  // The recording's active time when the chunk was captured: the rings follow it.
  if (chunk.active_seconds && *chunk.active_seconds > 0.0 && chunk.sample_rate == sample_rate_)
    ring_.set_recorded_samples(static_cast<std::uint64_t>(*chunk.active_seconds * sample_rate_));
  ring_.push(chunk.device_type, chunk.data);
  // Kept for end(), where the last part window has no chunk to take its time from.
  last_timestamp_ = chunk.timestamp;
  while (ring_.take_window(mic_window_, sys_window_)) process_window(mic_window_, sys_window_, chunk.timestamp);
}

// A new speaker must be seen in two windows before current_source_ changes. Silence neither counts
// nor resets: with "You" current, Remote, Silence, Remote switches on the third window. Remote,
// You, Remote does not, because the "You" between them clears the count.
void AudioPipeline::confirm_source(const LabelledFrame& frame) {
  if (frame.label == "Silence") return;
  if (frame.label == current_source_) {
    pending_source_.reset();
    pending_count_ = 0;
  } else if (pending_source_ == frame.label) {
    if (++pending_count_ >= 2) {
      log::info(kTarget, "🔀 Speaker switch {} → {} (raw_mic_rms={:.5f}, mic_excess={:.4f}, sys_excess={:.4f}, crosstalk={:.2f})",
                current_source_, frame.label, frame.raw_mic_rms, frame.mic_excess, frame.sys_excess, frame.crosstalk);
      current_source_ = frame.label;
      pending_source_.reset();
      pending_count_ = 0;
    }
  } else {
    pending_source_ = frame.label;
    pending_count_ = 1;
  }
}

// The order matters: the label is on the timeline before the detector runs, so a segment that ends
// in this window can be matched with it. The mixed samples are moved to the saver last, after the
// detector has read them.
void AudioPipeline::process_window(std::span<const float> mic, std::span<const float> sys, double timestamp) {
  LabelledFrame& frame = frame_;
  // Without a recording the level is 0, which is below the labeller's microphone gate, so such a
  // window can be "Remote" or "Silence" but not "You".
  label_and_mix_frame(mic, sys, recording_ ? recording_->mic_rms_level() : 0.0f, frame);
  confirm_source(frame);

  const std::uint64_t n = frame.mixed.size();
  // Once someone has spoken, silence is recorded under the confirmed speaker, so a pause between
  // that speaker's words adds no change of source. Before that, only the position moves on.
  if (frame.label == "Silence") {
    if (speaker_seen_)
      timeline_.record(n, current_source_);
    else
      timeline_.advance(n);
  } else {
    speaker_seen_ = true;
    // The window's own label is recorded, even while confirm_source still waits for a second
    // window.
    timeline_.record(n, frame.label);
  }

  // Loud system audio and finished speech segments count separately, so one window can add up to
  // two.
  if (!sys.empty() && frame.sys_rms > kSystemActivityRms) activity_->fetch_add(1);

  // Silent windows are passed too: the detector's times are compared with the timeline's, so both
  // must be given the same number of samples.
  auto segments = vad_.process(frame.mixed);
  if (!segments.ok()) {
    // An error costs only the segments of this call; the system track and the saver still get the
    // window.
    log::warn(kTarget, "⚠️ VAD error: {}", segments.error_text());
  } else {
    if (!segments->empty()) activity_->fetch_add(1);
    for (SpeechSegment& s : *segments) dispatch_speech_segments(std::move(s), "");
  }

  if (system_writer_) {
    auto written = system_writer_->write(sys);
    if (!written.ok()) log::warn(kTarget, "⚠️ Failed to write system audio: {}", written.error_text());
    tell_system_track(false);
  }

  if (saver_sender_) {
    PipelineAudioChunk mixed;
    mixed.data = std::move(frame.mixed);
    mixed.timestamp = timestamp;
    // Read without being advanced: only send_transcription_chunk counts this number up, so
    // consecutive saver chunks can carry the same id.
    mixed.chunk_id = next_chunk_id_;
    mixed.sample_rate = sample_rate_;
    mixed.device_type = DeviceType::Microphone;
    saver_sender_->send(std::move(mixed));  // a closed saver is ignored
  }
}

// Prefers the source that dominates the range, then the nearest recorded one, then the confirmed
// speaker, so there is a label even when the timeline has nothing to offer.
std::string AudioPipeline::label_for(double start_ms, double end_ms) const {
  if (auto l = timeline_.dominant_source(start_ms, end_ms)) return *l;
  if (auto l = timeline_.nearest_source(start_ms, end_ms)) return *l;
  return current_source_;
}

// Cuts a segment at source spans that start strictly inside it. For 1000 to 5000 ms with spans
// starting at 1500, 2400, 2900 and 4600, only 2400 is kept: 1500 is too near the start, 2900 too
// near the cut at 2400, and 4600 too near the end. A refused point does not move `prev`.
void AudioPipeline::dispatch_speech_segments(SpeechSegment segment, const std::string& prefix) {
  const double k = segment.start_ms, l = segment.end_ms;
  std::vector<double> points;
  if (l > k) {
    std::vector<double> candidates;
    for (const SourceSpan& span : timeline_.consolidated())
      if (span.start_ms > k && span.start_ms < l) candidates.push_back(span.start_ms);
    std::sort(candidates.begin(), candidates.end());
    double prev = k;
    for (double t : candidates) {
      if (t - prev >= kMinSplitGapMs && l - t >= kMinSplitGapMs) {
        points.push_back(t);
        prev = t;
      }
    }
  }
  // An unsplit segment is sent whole, and the minimum piece length below does not apply to it.
  if (points.empty()) {
    const std::string label = label_for(k, l);
    send_transcription_chunk(std::move(segment), label, prefix);
    return;
  }

  std::vector<SpeechSegment> pieces;
  std::vector<float> rest = std::move(segment.samples);
  std::size_t offset = 0;  // samples of `rest` already cut off
  double start = k;
  for (double t : points) {
    // Milliseconds to samples at 16 per millisecond: a cut 1400 ms after `start` takes 22400
    // samples.
    const double raw = std::round((t - start) * 16.0);
    // The bounds are checked first because converting a negative or too large double to an
    // unsigned integer is undefined behaviour.
    const std::size_t c = raw <= 0.0 ? 0 : raw >= 1.8e19 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(raw);
    if (c == 0) continue;
    // The times can span more than the samples present. Cutting stops then, and what remains
    // becomes the last piece, ending at the segment's own end.
    if (c >= rest.size() - offset) break;
    pieces.push_back({std::vector<float>(rest.begin() + static_cast<std::ptrdiff_t>(offset),
                                         rest.begin() + static_cast<std::ptrdiff_t>(offset + c)),
                      start, t, segment.confidence});
    offset += c;
    start = t;
  }
  if (offset < rest.size())
    pieces.push_back({std::vector<float>(rest.begin() + static_cast<std::ptrdiff_t>(offset), rest.end()), start, l,
                      segment.confidence});

  for (SpeechSegment& piece : pieces) {
    // Pieces made by a cut hold at least 12800 samples, since cuts lie 800 ms apart, so only the
    // last piece can be this short.
    if (piece.samples.size() < kMinPieceSamples) {
      log::debug(kTarget, "⏭️ Dropping short split segment: {:.1f}ms ({} samples < 800)", piece.end_ms - piece.start_ms,
                 piece.samples.size());
      continue;
    }
    // Each piece is labelled from its own range, not from the span whose start caused the cut.
    const std::string label = label_for(piece.start_ms, piece.end_ms);
    send_transcription_chunk(std::move(piece), label, prefix);
  }
}

// The id is taken before the speaker's setting is checked, so a segment skipped there still uses
// up a number.
void AudioPipeline::send_transcription_chunk(SpeechSegment piece, const std::string& label, const std::string& prefix) {
  log::info(kTarget, "📤 Sending {}VAD segment: {:.1f}ms, {} samples, speaker={}", prefix, piece.end_ms - piece.start_ms,
            piece.samples.size(), label);
  PipelineAudioChunk chunk;
  chunk.data = std::move(piece.samples);
  chunk.speaker = label;
  chunk.timestamp = piece.start_ms / 1000.0;
  chunk.chunk_id = next_chunk_id_++;
  // The samples come from the detector, so they carry its rate and not the pipeline's.
  chunk.sample_rate = kVadRate;
  chunk.device_type = DeviceType::Microphone;
  if ((label == "You" && !transcribe_microphone_) || (label == "Remote" && !transcribe_system_audio_)) {
    log::debug(kTarget, "Skipping transcription for {} audio (disabled in settings)", label);
    return;
  }
  if (!transcription_sender_ || !transcription_sender_->send(std::move(chunk)))
    log::warn(kTarget, "Failed to send {}VAD segment: {}", prefix, "channel closed");
}

// Can run several times for one recording: force_flush_and_stop sends up to four markers, and
// end() flushes once more. The clamp prefers the timeline's position, which counts the audio that
// went through the windows; the recording's duration, turned from seconds into milliseconds,
// serves only while that is 0.
void AudioPipeline::flush_pipeline() {
  log::info(kTarget, "Flushing remaining audio from pipeline (processed {} chunks)", chunks_processed_);
  std::optional<double> duration;
  if (timeline_.position_ms() > 0.0)
    duration = timeline_.position_ms();
  else if (recording_)
    if (auto d = recording_->recording_duration()) duration = *d * 1000.0;
  if (duration) log::info(kTarget, "Recording duration for final segment clamping: {:.1f}ms", *duration);
  auto segments = vad_.flush(duration);
  if (!segments.ok()) {
    log::warn(kTarget, "Failed to flush VAD processor: {}", segments.error_text());
    return;
  }
  for (SpeechSegment& s : *segments) dispatch_speech_segments(std::move(s), "final ");
}

// Needs a live system_writer_. Tells the listener only when writing starts or stops failing, or at
// the end if the silenced stretches have grown since the last report. This lets process_window
// call it after each write without repeating itself.
void AudioPipeline::tell_system_track(bool ended) {
  const bool failing = system_writer_->failing();
  const auto silenced = system_writer_->silenced();
  double seconds = 0.0;
  for (const auto& stretch : silenced) seconds += stretch.length_seconds;
  // A stretch still silenced at the end grew since it was told: its length is told then.
  const bool more = silenced.size() != system_silenced_told_ || seconds != system_silenced_seconds_told_;
  if (failing == system_failing_ && !(ended && more)) return;
  // The state is stored before the listener is checked, so changes are tracked even when nobody
  // listens.
  system_failing_ = failing;
  system_silenced_told_ = silenced.size();
  system_silenced_seconds_told_ = seconds;
  if (!system_track_saving_) return;
  // A stop is told from where its stretch began; a resume, or the end, from where the track is.
  const double at = failing && !silenced.empty() ? silenced.back().start_seconds : system_writer_->seconds();
  system_track_saving_(!failing, at, silenced, ended);
}

// The last part window goes first because it can still feed the detector, and the flush must come
// before the transcription sender is closed or its final segments could not be sent.
void AudioPipeline::end() {
  log::info(kTarget, "Audio pipeline: sender closed after processing {} chunks", chunks_processed_);
  // The last part window is the recording's last moments: kept, not dropped.
  if (ring_.take_rest(mic_window_, sys_window_)) process_window(mic_window_, sys_window_, last_timestamp_);
  flush_pipeline();
  if (system_writer_) {
    auto path = system_writer_->finalize();
    if (path.ok())
      log::info(kTarget, "System-audio track written: {}", path->string());
    else
      log::warn(kTarget, "⚠️ Failed to finalize system audio file: {}", path.error_text());
    // Reads the writer's state after finalising, so the writer may be released only afterwards.
    tell_system_track(true);
    system_writer_.reset();
  }
  log::info(kTarget, "VAD-driven audio pipeline ended");
  // This task is the only sender on its outputs: ending it ends them.
  if (transcription_sender_) transcription_sender_->close();
  if (saver_sender_) saver_sender_->close();
  metrics_.reset();
}

// Closing must come before the join: run() returns only once its input is closed, so joining first
// would wait forever.
AudioPipelineManager::~AudioPipelineManager() {
  if (sender_) sender_->close();
  if (thread_.joinable()) thread_.join();
}

Status AudioPipelineManager::start_audio_pipeline(const PipelineConfig& config, rt::Clock& clock) {
  log::info(kTarget, "🎙️ Starting pipeline with device info:");
  log::info(kTarget, "   Microphone: '{}' ({})", config.microphone_name, config.microphone_kind);
  log::info(kTarget, "   System Audio: '{}' ({})", config.system_name, config.system_kind);
  auto channel = std::make_shared<ChunkChannel>();
  auto pipeline = AudioPipeline::create(channel, config);
  if (!pipeline.ok()) return pipeline.error();
  // Only the address is kept and the thread uses it, so the clock must outlive the pipeline.
  clock_ = &clock;
  return launch(std::move(pipeline).value(), config, std::move(channel));
}

Status AudioPipelineManager::start_with_vad(const PipelineConfig& config, VadProcessor vad, rt::Clock& clock) {
  auto channel = std::make_shared<ChunkChannel>();
  clock_ = &clock;
  return launch(AudioPipeline::with_vad(channel, config, std::move(vad)), config, std::move(channel));
}

// The recording is pointed at the new channel before the old pipeline is stopped, so chunks
// captured during that join go to the new one. A system track that cannot be created is logged and
// the launch continues.
Status AudioPipelineManager::launch(AudioPipeline pipeline, const PipelineConfig& config,
                                    std::shared_ptr<ChunkChannel> channel) {
  if (config.recording) config.recording->set_pipeline_sender(channel);
  pipeline.set_saver(config.saver);
  if (config.meeting_folder && config.system_track) {
    auto writer = config.system_track(*config.meeting_folder, config.sample_rate);
    if (writer.ok())
      pipeline.set_system_writer(std::move(writer).value());
    else
      log::warn(kTarget, "⚠️ System-audio track disabled: {}", writer.error_text());
  }
  // A pipeline started before ends once its input, this manager's sender, is closed and drained.
  if (sender_) sender_->close();
  if (thread_.joinable()) thread_.join();
  // Must be read before the next line moves the pipeline into its thread.
  activity_ = pipeline.activity_counter();
  thread_ = std::jthread([p = std::move(pipeline), clock = clock_]() mutable { p.run(*clock); });
  sender_ = std::move(channel);
  log::info(kTarget, "Audio pipeline manager started with mixed audio recording");
  return ok();
}

// The markers get speech out early; the close and the join are what guarantee that queued chunks
// are handled and end() has finished on return. If the first marker cannot be sent, the waits are
// skipped. A second call finds neither sender nor thread and returns ok at once.
Status AudioPipelineManager::force_flush_and_stop() {
  log::info(kTarget, "🚀 Force flushing pipeline - processing ALL accumulated audio immediately");
  if (sender_) {
    if (!sender_->send(PipelineAudioChunk::flush_marker(kFlushIdPrimary))) {
      log::warn(kTarget, "Failed to send flush signal: {}", "channel closed");
    } else {
      log::info(kTarget, "📤 Sent flush signal to pipeline");
      clock_->sleep_for(std::chrono::milliseconds(20));
      for (std::uint64_t id : {kFlushIdPrimary, kFlushIdSecondary, kFlushIdTertiary})
        sender_->send(PipelineAudioChunk::flush_marker(id));
      log::info(kTarget, "📤 Sent additional flush signals for reliability");
      clock_->sleep_for(std::chrono::milliseconds(10));
    }
    sender_->close();
    sender_.reset();
  }
  if (thread_.joinable()) thread_.join();
  return ok();
}

}  // namespace vl::audio
