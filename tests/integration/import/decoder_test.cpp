#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>

#include "audio/pipeline/conversion.hpp"
#include "import/audio_decoder.hpp"
#include "import/audio_probe.hpp"
#include "import/media_reader.hpp"
#include "media_decoder/libav_decoder.hpp"
#include "media_files.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/test_env.hpp"

namespace vl::import {
namespace {

constexpr double kJfkSeconds = 11.0;

float rms(const std::vector<float>& samples) { return audio::root_mean_square(samples); }

// The decoder linked directly; the program loads the same code as a module.
std::unique_ptr<MediaDecoder> libav() { return media_decoder::make_libav_decoder(program_media_log()); }

// Every format made from the same speech decodes to about the same 16 kHz mono audio, through
// the streaming path and the whole-file path alike, and the probe describes it.
TEST(ImportDecoding, every_supported_format_decodes_to_the_same_speech) {
  test::TempDir dir;
  auto reference = decode_to_16k_mono(*libav(), test::sample("jfk.wav"));
  ASSERT_TRUE(reference.ok()) << reference.error_text();
  EXPECT_NEAR(reference->duration_seconds, kJfkSeconds, 0.05);
  const float reference_rms = rms(reference->samples);
  ASSERT_GT(reference_rms, 0.01f);

  int n = 0;
  for (const auto& format : test::import_formats()) {
    SCOPED_TRACE(format.name);
    const auto file = dir / ("speech_" + std::to_string(n++) + "." + format.extension);
    ASSERT_TRUE(test::make_with_ffmpeg(test::sample("jfk.wav"), format.codec, file));

    std::vector<std::uint32_t> percents;
    StreamProgress progress{.decoding = [&](std::uint32_t p, const std::string&) { percents.push_back(p); }};
    auto decoded = decode_to_16k_mono(*libav(), file, progress);
    ASSERT_TRUE(decoded.ok()) << decoded.error_text();
    EXPECT_NEAR(decoded->duration_seconds, kJfkSeconds, 0.12);
    EXPECT_NEAR(static_cast<double>(decoded->samples.size()), decoded->duration_seconds * 16000, 400.0);
    // ffmpeg spreads mono speech over two channels 3 dB down.
    const float expected = decoded->source_channels == 2 ? reference_rms * 0.7071f : reference_rms;
    EXPECT_NEAR(rms(decoded->samples), expected, expected * 0.15f);
    for (float v : decoded->samples) ASSERT_TRUE(v >= -1.0f && v <= 1.0f);
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100u);

    auto whole = decode_audio_file(*libav(), file);
    ASSERT_TRUE(whole.ok()) << whole.error_text();
    EXPECT_NEAR(whole->duration_seconds, decoded->duration_seconds, 0.001);
    auto converted = resample_parallel(*whole);
    EXPECT_NEAR(static_cast<double>(converted.size()), static_cast<double>(decoded->samples.size()), 16.0);

    auto info = probe_audio_file(*libav(), file.string());
    ASSERT_TRUE(info.ok()) << info.error_text();
    EXPECT_NEAR(info->duration_seconds, kJfkSeconds, 0.15);
    EXPECT_EQ(info->format, text::to_upper(format.extension));
    EXPECT_EQ(info->size_bytes, std::filesystem::file_size(file));
  }
  // No temporary WAV of the ffmpeg route stays behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().rfind(".vantiro_log_decode_", 0), std::string::npos) << entry.path();
}

TEST(ImportDecoding, damaged_files_give_a_clear_error_or_the_audio_up_to_the_damage) {
  test::TempDir dir;
  // Random bytes under a known extension: no container is recognised.
  {
    std::ofstream(dir / "noise.mp3") << std::string(20000, '\x5a');
    auto decoded = decode_to_16k_mono(*libav(), dir / "noise.mp3");
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error_text().rfind("Failed to probe audio format: ", 0), 0u) << decoded.error_text();
    auto info = probe_audio_file(*libav(), (dir / "noise.mp3").string());
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error_text().rfind("Failed to probe audio format: ", 0), 0u) << info.error_text();
  }
  // The ffmpeg route names ffmpeg's failure.
  {
    std::ofstream(dir / "broken.webm") << std::string(5000, '\x01');
    auto decoded = decode_to_16k_mono(*libav(), dir / "broken.webm");
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error_text().rfind("FFmpeg conversion failed with exit code: ", 0), 0u) << decoded.error_text();
  }
  // A file cut off in the middle gives the speech up to the cut.
  for (const std::string extension : {"wav", "mp3", "flac"}) {
    SCOPED_TRACE(extension);
    const auto whole = dir / ("whole." + extension);
    ASSERT_TRUE(test::make_with_ffmpeg(test::sample("jfk.wav"), {"-ar", "44100"}, whole));
    std::ifstream in(whole, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto cut = dir / ("cut." + extension);
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    auto decoded = decode_to_16k_mono(*libav(), cut);
    ASSERT_TRUE(decoded.ok()) << decoded.error_text();
    EXPECT_GT(decoded->duration_seconds, 3.0);
    EXPECT_LT(decoded->duration_seconds, 8.0);
  }
  // An empty file has nothing to probe.
  std::ofstream(dir / "empty.wav").close();
  EXPECT_FALSE(decode_to_16k_mono(*libav(), dir / "empty.wav").ok());
  // A FIFO under a sound file's name is refused at once, never waited on.
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
  const std::string refused = "Failed to open audio file '" + (dir / "pipe.wav").string() + "': Invalid argument (os error 22)";
  auto decoded = decode_to_16k_mono(*libav(), dir / "pipe.wav");
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error_text(), refused);
  auto info = probe_audio_file(*libav(), (dir / "pipe.wav").string());
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error_text(), "Cannot read file: Operation not supported");
}

// Above 14,400,000 mono samples the whole-file conversion goes in parallel 60 s chunks; the
// streaming path converts while decoding, to as many samples, and follows the tone itself.
TEST(ImportDecoding, long_audio_converts_in_chunks_and_while_streaming_to_the_same_tone) {
  test::TempDir dir;
  const auto file = dir / "long.flac";
  process::Command make{.program = "ffmpeg",
                        .args = {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=96000:duration=151", "-c:a", "flac", file.string()}};
  auto made = process::run(make);
  ASSERT_TRUE(made && made->success());

  auto whole = decode_audio_file(*libav(), file);
  ASSERT_TRUE(whole.ok()) << whole.error_text();
  ASSERT_GT(whole->samples.size(), 14'400'000u);
  std::vector<std::uint32_t> percents;
  auto converted = resample_parallel(*whole, [&](std::uint32_t p, const std::string&) { percents.push_back(p); });
  EXPECT_EQ(percents.size(), 3u);  // 151 s in 60 s chunks
  EXPECT_NEAR(static_cast<double>(converted.size()), 151.0 * 16000, 100.0);
  auto streamed = decode_to_16k_mono(*libav(), file);
  ASSERT_TRUE(streamed.ok()) << streamed.error_text();
  EXPECT_NEAR(static_cast<double>(streamed->samples.size()), static_cast<double>(converted.size()), 16.0);
  // The tone ffmpeg made: 1/8 of full scale, starting at phase 0; the filter's first and last
  // 10 ms have only one side of the tone.
  double worst = 0.0;
  for (std::size_t i = 160; i + 160 < streamed->samples.size(); ++i) {
    const double tone = 0.125 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0);
    worst = std::max(worst, std::fabs(static_cast<double>(streamed->samples[i]) - tone));
  }
  EXPECT_LT(worst, 0.125 * 0.005);
}

TEST(ImportDecoding, a_cancel_ends_the_decode) {
  int asked = 0;
  auto decoded = decode_to_16k_mono(*libav(), test::sample("en-Wikipedia-Ignore_All_Rules.wav"), {}, [&] { return ++asked > 3; });
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error_text(), kDecodeCancelled);
}

// 16-bit mono PCM in a WAV file at `rate`, a square wave of `frames` samples.
void write_pcm16_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t frames) {
  auto le = [](std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string wav = "RIFF";
  le(wav, 36 + frames * 2, 4);
  wav += "WAVEfmt ";
  le(wav, 16, 4), le(wav, 1, 2), le(wav, 1, 2), le(wav, rate, 4), le(wav, rate * 2, 4), le(wav, 2, 2), le(wav, 16, 2);
  wav += "data";
  le(wav, frames * 2, 4);
  for (std::uint32_t i = 0; i < frames; ++i) le(wav, (i / 4) % 2 ? 0x2000 : 0xe000, 2);
  std::ofstream(path, std::ios::binary) << wav;
}

// Found by fuzzing: a 128-byte WAV file at 1 Hz stood for a minute of audio, whose conversion to
// 16 kHz took minutes (an 8-hour one, 57 KB, hours). Such rates are refused from the header.
TEST(ImportDecoding, a_track_below_the_lowest_sample_rate_is_refused_before_decoding) {
  test::TempDir dir;
  const auto slow = dir / "one_hertz.wav";
  write_pcm16_wav(slow, 1, 64);
  const std::string refused = "Unsupported sample rate: 1 Hz (the lowest is 1000 Hz)";
  auto info = probe_audio_file(*libav(), slow.string());
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error_text(), refused);
  auto streamed = decode_to_16k_mono(*libav(), slow);
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error_text(), refused);
  auto whole = decode_audio_file(*libav(), slow);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error_text(), refused);
  EXPECT_EQ(low_sample_rate_error(999), "Unsupported sample rate: 999 Hz (the lowest is 1000 Hz)");

  // The lowest rate itself is read.
  const auto lowest = dir / "lowest.wav";
  write_pcm16_wav(lowest, kMinSampleRate, 500);
  auto decoded = decode_to_16k_mono(*libav(), lowest);
  ASSERT_TRUE(decoded.ok()) << decoded.error_text();
  EXPECT_NEAR(static_cast<double>(decoded->samples.size()), 8000.0, 400.0);
}

TEST(ImportProbe, refuses_what_cannot_be_imported_before_reading_it) {
  test::TempDir dir;
  std::ofstream(dir / "clip.mov") << "x";
  std::ofstream(dir / ".mp3") << "x";
  std::filesystem::create_directory(dir / "takes.wav");
  const std::string list = "mp4, m4a, wav, mp3, flac, ogg, aac, mkv, webm, wma";
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {(dir / "missing.mov").string(), "File does not exist: " + (dir / "missing.mov").string()},
      {(dir / "clip.mov").string(), "Unsupported format: .mov. Supported: " + list},
      {(dir / ".mp3").string(), "Unsupported format: .. Supported: " + list},
      // A folder, even one named like a sound file, is not taken for a file without a format.
      {dir.path().string(), "Not a file but a folder: " + dir.path().string()},
      {(dir / "takes.wav").string(), "Not a file but a folder: " + (dir / "takes.wav").string()},
  };
  for (const auto& c : cases) {
    auto info = probe_audio_file(*libav(), c.path);
    ASSERT_FALSE(info.ok()) << c.path;
    EXPECT_EQ(info.error_text(), c.error);
  }
  // An upper-case extension is accepted; the stem is the proposed title.
  const auto talk = dir / "talk.MP3";
  std::filesystem::copy_file(test::sample("jfk.mp3"), talk);
  auto info = probe_audio_file(*libav(), talk.string());
  ASSERT_TRUE(info.ok()) << info.error_text();
  EXPECT_EQ(info->filename, "talk");
  EXPECT_EQ(info->format, "MP3");
}

TEST(ImportDecode, the_length_limit_is_the_callers_and_none_decodes_any_length) {
  auto capped = decode_to_16k_mono(*libav(), test::sample("jfk.mp3"), {}, {}, 5.0);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error_text().rfind("The audio is longer than 0 hours (0.0 hours found)", 0), 0u) << capped.error_text();
  auto whole = decode_to_16k_mono(*libav(), test::sample("jfk.mp3"), {}, {}, std::nullopt);
  ASSERT_TRUE(whole) << whole.error_text();
  EXPECT_GT(whole->duration_seconds, 10.0);
  EXPECT_EQ(too_long_error(36000, 4 * 3600.0),
            "The audio is longer than 4 hours (10.0 hours found); only files of up to 4 hours can be imported.");
}

TEST(ImportProbe, a_file_longer_than_the_limit_is_refused_from_its_header) {
  test::TempDir dir;
  const auto file = dir / "long.flac";
  process::Command make{.program = "ffmpeg",
                        .args = {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t",
                                 "29200", "-c:a", "flac", file.string()}};
  auto made = process::run(make);
  ASSERT_TRUE(made && made->success());
  auto info = probe_audio_file(*libav(), file.string());
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error_text(), too_long_error(29200));
}

}  // namespace
}  // namespace vl::import
