// The streaming conversion to 16 kHz mono against the plain chunk-by-chunk conversion it replaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "audio/pipeline/conversion.hpp"
#include "audio/pipeline/resampler.hpp"
#include "import/mono_16k.hpp"

namespace vl::import {
namespace {

// Interleaved audio: a sweep on the first channel, a softer tone with a little noise on the others.
std::vector<float> test_audio(std::uint32_t rate, std::uint16_t channels, std::size_t frames) {
  std::vector<float> x(frames * channels);
  // A fixed seed and 32-bit wrap-around give the same noise in each run, so a failure can be
  // repeated.
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The phase (60 + 900t)t makes the pitch rise as 60 + 1800t Hz, 1,860 Hz after one second. A
    // chunk that is shifted or out of order therefore does not match its neighbour.
    x[i * channels] = static_cast<float>(0.6 * std::sin(2.0 * std::numbers::pi * (60.0 + 900.0 * t) * t));
    for (std::uint16_t c = 1; c < channels; ++c) {
      noise = noise * 1664525u + 1013904223u;
      // The top 24 bits divided by 2^24 lie from 0 up to 1, so the noise stays within 0.025 either
      // side of the tone.
      x[i * channels + c] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * t) +
                                               0.05 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5));
    }
  }
  return x;
}

// Every chunk converted alone by a fresh resampler in one process() call and cross-faded in order.
std::vector<float> chunk_by_chunk(const std::vector<float>& mono, std::uint32_t rate, const Chunking& chunking) {
  const double ratio = static_cast<double>(kTargetRate) / rate;
  auto one_pass = [&](std::span<const float> x) {
    auto resampler = *audio::SincResampler::create(ratio, 2.0, audio::choose_preset(ratio), x.size(), 1);
    return *resampler.process(x);
  };
  std::vector<float> out;
  if (rate == kTargetRate) {
    out = mono;
  } else if (mono.size() <= chunking.above) {
    out = one_pass(mono);
  } else {
    // Chunks start one step apart and run a tenth of a second into the next. At 44,100 Hz with
    // one-second chunks the first covers samples 0 to 48,509 and the second starts at 44,100. The
    // last is cut at the end of the audio and may be shorter than the overlap.
    const std::size_t step = static_cast<std::size_t>(rate) * chunking.seconds, overlap = rate / 10;
    for (std::size_t s = 0; s < mono.size(); s += step)
      append_crossfaded(out, one_pass(std::span<const float>(mono).subspan(s, std::min(mono.size(), s + step + overlap) - s)),
                        crossfade_length(rate));
  }
  // Clamped after the cross-fades, and for audio already at 16 kHz as well.
  for (float& v : out) v = std::clamp(v, -1.0f, 1.0f);
  return out;
}

TEST(Mono16kBuilder, gives_exactly_the_chunk_by_chunk_conversion_whatever_the_blocks_and_workers) {
  struct Case {
    const char* what;
    std::uint32_t rate;
    std::uint16_t channels;
    double seconds;
    std::size_t block_frames;
    std::size_t workers;
    double chunked_after_seconds;
  };
  // The limit decides what is waiting when chunking begins. With 3.5 seconds, the three chunks
  // that end at 1.1, 2.1 and 3.1 seconds are complete by then. A limit of 1e9 seconds keeps the
  // audio in one pass.
  const std::vector<Case> cases = {
      {"stereo, three chunks waiting when chunking begins, a short last chunk", 44100, 2, 7.3, 1024, 3, 3.5},
      {"a last chunk shorter than the cross-fade", 48000, 1, 4.05, 4800, 1, 0.5},
      {"blocks longer than the input held", 22050, 1, 6.05, 22050 * 5, 2, 1.0},
      {"upsampling", 8000, 1, 3.2, 333, 8, 1.0},
      {"ends on a chunk boundary", 96000, 2, 3.0, 960, 4, 0.2},
      {"short audio in one pass", 44100, 1, 2.0, 1000, 3, 1e9},
      {"already at 16 kHz", 16000, 1, 1.5, 700, 2, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto frames = static_cast<std::size_t>(c.seconds * c.rate);
    const auto audio = test_audio(c.rate, c.channels, frames);
    // The cap keeps a huge limit within the range of the integer it is cast to.
    const Chunking chunking{static_cast<std::size_t>(std::min(c.chunked_after_seconds * c.rate, 1e15)), 1};
    const auto mono = c.channels > 1 ? audio::convert_to_mono(audio, c.channels) : audio;
    const auto expected = chunk_by_chunk(mono, c.rate, chunking);

    Mono16kBuilder builder(c.rate, c.workers, chunking);
    builder.reserve(frames * kTargetRate / c.rate / 2);  // too little: the output must still grow right
    for (std::size_t at = 0; at < frames; at += c.block_frames) {
      // Positions count frames, while the span counts samples, hence the factor of the channel
      // count. The last block may be shorter.
      const std::size_t n = std::min(c.block_frames, frames - at);
      ASSERT_TRUE(builder.push(std::span<const float>(audio).subspan(at * c.channels, n * c.channels), c.channels).ok());
    }
    auto made = builder.finish();
    ASSERT_TRUE(made.ok()) << made.error_text();
    // Must stop the test on a mismatch, because the comparison below walks both buffers by the
    // length of the first.
    ASSERT_EQ(made->size(), expected.size());
    // The samples are compared exactly, without a tolerance: neither block size nor the number of
    // workers may change a single bit of sound.
    const auto differs = std::mismatch(made->begin(), made->end(), expected.begin());
    EXPECT_EQ(differs.first, made->end()) << "first difference at sample " << (differs.first - made->begin());
  }
}

// A conversion dropped half-way (a cancelled import) stops its workers without waiting for the rest.
TEST(Mono16kBuilder, dropped_while_a_chunk_is_converting) {
  const auto audio = test_audio(48000, 1, 48000 * 3);
  for (int round = 0; round < 5; ++round) {
    // One push of three seconds passes the one-second limit, so chunks are there to convert when
    // the builder goes out of scope without finish(). The rounds are repeated because the workers
    // may be at a different point each time.
    Mono16kBuilder builder(48000, 4, Chunking{48000, 1});
    ASSERT_TRUE(builder.push(audio, 1).ok());
  }
}

}  // namespace
}  // namespace vl::import
