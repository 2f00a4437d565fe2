// The per-meeting diarization run in the assembly the program runs: bound on the model executor,
// the engine the slot creates is the inference engine, and the exit path ends the runs; and the
// one reader of meeting recordings that it shares with retranscription and the source check.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>

#include "app/assembly.hpp"
#include "app/handlers/diarization_run_command.hpp"
#include "app/meeting_audio.hpp"
#include "diarization_engine/engine/diarization_engine.hpp"
#include "diarization_models/diarization_service.hpp"
#include "import/media_library.hpp"
#include "retranscription/retranscription_runner.hpp"
#include "support/beneath.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace vl::app {
namespace {

// A 32-bit float WAV file of `frames` frames of a 440 Hz sine of amplitude `peak` on every channel.
void write_float_wav(const std::filesystem::path& file, std::uint32_t rate, std::uint16_t channels, std::uint32_t frames,
                     float peak) {
  std::ofstream out(file, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t data = frames * channels * 4;
  out << "RIFF";
  u32(36 + data);
  out << "WAVEfmt ";
  u32(16), u16(3), u16(channels), u32(rate), u32(rate * channels * 4), u16(static_cast<std::uint16_t>(channels * 4)), u16(32);
  out << "data";
  u32(data);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const float v = peak * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * i / rate));
    for (std::uint16_t c = 0; c < channels; ++c) out.write(reinterpret_cast<const char*>(&v), 4);
  }
}

// Meeting recordings go through the import's decoder: 16 kHz mono, a recording louder than
// full scale scaled down to its peak rather than clipped, and the decoder's own error texts.
TEST(MeetingAudio, a_recording_is_decoded_to_16k_mono_scaled_to_full_scale) {
  test::TempDir dir;
  const auto loud = dir.path() / "audio.wav";
  write_float_wav(loud, 44100, 2, 44100, 4.0f);
  import::MediaLibrary media;
  auto decoded = decode_meeting_audio(media, loud, {});
  ASSERT_TRUE(decoded.ok()) << decoded.error_text();
  EXPECT_EQ(decoded->source_rate, 44100u);
  EXPECT_EQ(decoded->source_channels, 2u);
  EXPECT_DOUBLE_EQ(decoded->duration_seconds, 1.0);
  const auto& samples = decoded->samples;
  EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0, 50.0);
  double peak = 0.0, energy = 0.0;
  for (float v : samples) {
    ASSERT_TRUE(v >= -1.0f && v <= 1.0f);
    peak = std::max(peak, static_cast<double>(std::fabs(v)));
    energy += static_cast<double>(v) * v;
  }
  EXPECT_GT(peak, 0.95);
  // A sine scaled to full scale, not one clipped flat at +-1.
  EXPECT_NEAR(std::sqrt(energy / samples.size()), std::sqrt(0.5), 0.03);

  const auto empty = dir.path() / "empty.wav";
  write_float_wav(empty, 16000, 1, 0, 1.0f);
  auto none = decode_meeting_audio(media, empty, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error_text(), "No audio samples decoded from file");
}

TEST(MeetingAudio, a_stopped_run_ends_the_decode_in_flight) {
  int asked = 0;
  import::MediaLibrary media;
  auto decoded = decode_meeting_audio(media, test::sample("en-Wikipedia-Ignore_All_Rules.wav"), [&] { return ++asked > 3; });
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error_text(), "Decoding was cancelled");
  EXPECT_EQ(asked, 4);
}

// The retranscription the program assembles reads through the same decoder: a decode that the
// exit ends is "Decoding was cancelled", not the import's cancel text.
TEST(MeetingAudio, the_assembled_retranscription_reads_through_it) {
  test::TempDir dir;
  test::ScopedEnv data("VANTIRO_DATA_DIR", dir.path().string());
  shell::App app;
  Assembly a;
  ASSERT_TRUE(assemble(a, app));
  ASSERT_TRUE(a.retranscriptions);
  const auto& decode = a.retranscriptions->hooks().env.decode;
  ASSERT_TRUE(decode);
  const auto opened = [](const std::filesystem::path& file) {
    auto fd = fs::open_in_folder(file);
    EXPECT_TRUE(fd) << fd.error_text();
    return fd ? std::move(*fd) : fs::Fd();
  };
  int asked = 0;
  const auto long_sample = test::sample("en-Wikipedia-Ignore_All_Rules.wav");
  auto closed = decode(opened(long_sample), long_sample, [&] { return ++asked > 3; });
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error_text(), "Decoding was cancelled");
  const auto jfk = test::sample("jfk.wav");
  auto whole = decode(opened(jfk), jfk, {});
  ASSERT_TRUE(whole.ok()) << whole.error_text();
  EXPECT_NEAR(static_cast<double>(whole->samples.size()), whole->duration_seconds * 16000.0, 16.0);

  // The decode reads the file it was handed, also through the ffmpeg conversion, whatever its name
  // leads to by then: here a link to a one-second file outside.
  const auto outside = dir.path() / "outside.wav";
  write_float_wav(outside, 16000, 1, 16000, 0.5f);
  const auto folder = dir.path() / "meeting";
  std::filesystem::create_directory(folder);
  for (const char* name : {"audio.wav", "audio.mkv"}) {
    const auto audio = folder / name;
    auto made = process::run({.program = "ffmpeg", .args = {"-nostdin", "-loglevel", "error", "-y", "-i", jfk.string(), audio.string()}});
    ASSERT_TRUE(made && made->status.success()) << name;
    auto file = opened(audio);
    std::filesystem::create_symlink(outside, folder / "swap");
    std::filesystem::rename(folder / "swap", audio);
    auto swapped = decode(std::move(file), audio, {});
    ASSERT_TRUE(swapped.ok()) << name << ": " << swapped.error_text();
    EXPECT_NEAR(swapped->duration_seconds, whole->duration_seconds, 0.1) << name;
    std::filesystem::remove(audio);
  }
  a.shutdown();
}

TEST(DiarizationRunWiring, the_run_is_model_work_over_the_inference_engine_and_the_exit_ends_it) {
  test::TempDir dir;
  test::ScopedEnv data("VANTIRO_DATA_DIR", dir.path().string());
  shell::App app;
  Assembly a;
  ASSERT_TRUE(assemble(a, app));
  const auto run = a.commands.find("diarization_run_for_meeting");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->name->kind, CommandKind::model);

  // Without a database the shell's refusal comes first; a bad count is an argument error.
  CommandContext early(app, "diarization_run_for_meeting", nlohmann::json{{"meetingId", "m"}}, "main");
  EXPECT_FALSE((*run->fn)(early).ok());
  CommandContext negative(app, "diarization_run_for_meeting", nlohmann::json{{"meetingId", "m"}, {"numSpeakers", -1}}, "main");
  const auto refused = (*run->fn)(negative);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error_text().find("numSpeakers"), std::string::npos) << refused.error_text();

  a.diarization->set_base_models_dir(dir.path() / "models");
  ASSERT_TRUE(a.diarization->initialize_engine());
  EXPECT_NE(std::dynamic_pointer_cast<diarization::DiarizationEngine>(a.diarization->current_engine()->engine), nullptr);

  ASSERT_TRUE(a.diarization_runs);
  EXPECT_FALSE(a.diarization_runs->stopped());
  a.stop_model_work();
  EXPECT_TRUE(a.diarization_runs->stopped());
  a.shutdown();
}

}  // namespace
}  // namespace vl::app
