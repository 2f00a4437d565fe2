/*
 * Drives external programs to prepare and play audio, and reduces captured samples to figures a
 * test can compare. Commands that finish at once are run with a timeout, while players are spawned
 * and left running for the caller to wait on. Tool failures are recorded as non-fatal
 * expectations, so callers must still check what they get back. Captured audio arrives through
 * processors that write into their recorder under its mutex, and its samples can be turned into
 * 100 ms loudness frames and then into the span that is loud.
 */
#pragma once
// Helpers for tests against the headless test sound server: pactl, playing a file into a sink,
// a speech file with known silence around it, and loudness envelopes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture/stream.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace vl::test {

// Trailing newlines and spaces are stripped, so "23\n" comes back as "23" and can be passed on as
// an argument. If the command cannot be run the result is empty. The list must hold at least one
// argument, since the failure message quotes the first.
inline std::string pactl(const std::vector<std::string>& args) {
  process::Command c;
  c.program = "pactl";
  c.args = args;
  c.timeout = std::chrono::seconds(10);
  auto out = process::run(c);
  EXPECT_TRUE(out.ok() && out->success()) << "pactl " << args.front() << ": " << (out.ok() ? out->err : out.error_text());
  std::string text = out.ok() ? out->out : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// lead s of silence, the first `speech` s of the JFK sample, then tail s of silence (16 kHz mono).
inline std::filesystem::path speech_file(const TempDir& dir, double lead, double speech, double tail) {
  // The name is fixed, so a second call with the same directory replaces the earlier file.
  auto out = dir / "speech.wav";
  process::Command c;
  c.program = "sox";
  // sox applies effects in order: trimming first and padding second keeps the added silence out of
  // the speech length. Lead 1, speech 2 and tail 3 give a file of 6 s.
  c.args = {sample("jfk.wav").string(), "-r", "16000", "-c", "1", "-b", "16", out.string(), "trim", "0",
            std::to_string(speech), "pad", std::to_string(lead), std::to_string(tail)};
  c.timeout = std::chrono::seconds(20);
  auto r = process::run(c);
  EXPECT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error_text());
  return out;
}

// The samples of a 16-bit mono WAV file as floats.
inline std::vector<float> read_wav16(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<float> out;
  // Skips a plain 44-byte header without parsing it, so files with extra chunks before the data do
  // not fit. A lone last byte is ignored.
  for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
    // Low byte first. The unsigned casts stop a byte of 0x80 or more from spreading its sign into
    // the other half: bytes 00 80 give -32768, which becomes -1.0.
    auto v = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

// RMS of every 100 ms frame.
inline std::vector<float> envelope(const std::vector<float>& mono, std::uint32_t rate) {
  // At 16000 Hz a frame is 1600 samples. The rate must be at least 10, as a frame of zero samples
  // would never advance the loop; an incomplete last frame is dropped.
  const std::size_t frame = rate / 10;
  std::vector<float> env;
  for (std::size_t i = 0; i + frame <= mono.size(); i += frame) {
    double sum = 0;
    for (std::size_t k = 0; k < frame; ++k) sum += static_cast<double>(mono[i + k]) * mono[i + k];
    env.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(frame))));
  }
  return env;
}

// First and last frame above `threshold`, or -1.
inline std::pair<int, int> loud_span(const std::vector<float>& env, float threshold) {
  // With a threshold of 0.1, the envelope 0, 0.3, 0, 0.4 gives 1 and 3: quiet frames in between do
  // not end the span. Equality does not count as loud.
  int first = -1, last = -1;
  for (int i = 0; i < static_cast<int>(env.size()); ++i)
    if (env[static_cast<std::size_t>(i)] > threshold) {
      if (first < 0) first = i;
      last = i;
    }
  return {first, last};
}

// Returns as soon as the player is spawned, so capture can go on beside it. A failed spawn yields
// null, which callers must check before waiting.
inline std::unique_ptr<process::Child> play(const std::string& sink, const std::filesystem::path& file,
                                           const std::string& program = "paplay", std::vector<std::string> extra = {}) {
  process::Command c;
  c.program = program;
  c.args = std::move(extra);
  // Device and file follow the extra options, so those can choose the mode of a program such as
  // pacat.
  c.args.insert(c.args.end(), {"-d", sink, file.string()});
  auto child = process::Child::spawn(c);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error_text());
  return child.ok() ? std::move(child).value() : nullptr;
}

// A capture target that keeps the first channel of every block.
struct Recorder final : audio::CaptureTarget {
  struct Processor final : audio::CaptureProcessor {
    // A bare pointer: the recorder has to outlive every processor it creates.
    Recorder* owner;
    std::uint16_t channels;
    void process_capture_chunk(std::span<const float> block) override {
      std::lock_guard lock(owner->mutex);
      // Steps by whole frames: a stereo block L0 R0 L1 R1 adds L0 and L1. Samples short of a full
      // frame at the end are skipped.
      for (std::size_t i = 0; i + channels <= block.size(); i += channels) owner->samples.push_back(block[i]);
    }
    void classify_stream_error(const std::string& e) override {
      std::lock_guard lock(owner->mutex);
      owner->errors.push_back(e);
    }
  };
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<std::string> errors;
  std::uint32_t rate = 0;

  Result<std::unique_ptr<audio::CaptureProcessor>> create_device_processor(const audio::AudioDeviceRef&,
                                                                           std::uint32_t sample_rate,
                                                                           std::uint16_t channels,
                                                                           audio::DeviceType) override {
    rate = sample_rate;
    auto p = std::make_unique<Processor>();
    p->owner = this;
    // A count of zero would keep the sample loop from advancing, so it is treated as mono.
    p->channels = channels == 0 ? 1 : channels;
    return std::unique_ptr<audio::CaptureProcessor>(std::move(p));
  }
  void set_microphone_device(const audio::AudioDeviceRef&) override {}
  void set_system_device(const audio::AudioDeviceRef&) override {}

  std::size_t size() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
  std::vector<float> copy() {
    std::lock_guard lock(mutex);
    return samples;
  }
  std::vector<std::string> error_copy() {
    std::lock_guard lock(mutex);
    return errors;
  }
};

// The last try after the deadline catches a condition that came true during the final sleep, and
// means the predicate runs at least once even with a limit of zero.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace vl::test
