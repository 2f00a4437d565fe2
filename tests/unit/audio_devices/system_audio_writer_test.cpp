#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "audio/devices/system_audio_writer.hpp"
#include "support/test_env.hpp"

namespace vl::audio {
namespace {

std::vector<unsigned char> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
std::uint32_t u32(const std::vector<unsigned char>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::int16_t s16(const std::vector<unsigned char>& b, std::size_t at) {
  return static_cast<std::int16_t>(b[at] | b[at + 1] << 8);
}

TEST(SystemAudioWriter, one_second_at_48k_becomes_16k_samples_with_a_valid_header) {
  test::TempDir dir;
  auto w = SystemAudioWriter::create(dir.path(), 48000);
  ASSERT_TRUE(w.ok());
  std::vector<float> block(28800, 0.25f);
  ASSERT_TRUE(w->write(block).ok());
  EXPECT_EQ(w->samples_written(), 9600u);
  EXPECT_EQ(w->resample_position(), 0.0);
  ASSERT_TRUE(w->write(std::vector<float>(19200, 0.25f)).ok());
  auto path = w->finalize();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, dir / "audio_system.wav");
  auto b = read_file(*path);
  ASSERT_EQ(b.size(), 44u + 32000u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(u32(b, 4), 32036u);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32(b, 24), 16000u);
  EXPECT_EQ(u32(b, 28), 32000u);
  EXPECT_EQ(u32(b, 40), 32000u);
  EXPECT_EQ(s16(b, 44), static_cast<std::int16_t>(0.25f * 32767.0f));
}

TEST(SystemAudioWriter, carries_position_clamps_and_keeps_a_valid_header_without_finalize) {
  test::TempDir dir;
  {
    auto w = SystemAudioWriter::create(dir.path(), 16000);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->write(std::vector<float>{}).ok());
    ASSERT_TRUE(w->write(std::vector<float>{0.5f}).ok());
    EXPECT_EQ(w->samples_written(), 0u);
    ASSERT_TRUE(w->write(std::vector<float>{1.5f, -1.0f, -3.0f, 0.0f}).ok());
    EXPECT_EQ(w->samples_written(), 3u);  // the last sample is only a neighbour
  }
  auto b = read_file(dir / "audio_system.wav");
  ASSERT_EQ(b.size(), 44u + 6u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(u32(b, 4), 42u);
  EXPECT_EQ(u32(b, 40), 6u);
  EXPECT_EQ(s16(b, 44), 32767);
  EXPECT_EQ(s16(b, 46), -32767);
  EXPECT_EQ(s16(b, 48), -32767);

  auto empty = SystemAudioWriter::create(dir.path(), 48000);
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->finalize().ok());
  auto e = read_file(dir / "audio_system.wav");
  ASSERT_EQ(e.size(), 44u);
  EXPECT_EQ(u32(e, 4), 36u);
  EXPECT_EQ(u32(e, 40), 0u);
}

// A process that dies never runs finalize: the file on disk must say how much it holds after
// every block written, not only at the end.
TEST(SystemAudioWriter, the_header_follows_the_samples_while_recording) {
  test::TempDir dir;
  auto w = SystemAudioWriter::create(dir.path(), 16000);
  ASSERT_TRUE(w.ok());
  auto empty = read_file(dir / "audio_system.wav");
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(std::string(empty.begin(), empty.begin() + 4), "RIFF");
  EXPECT_EQ(u32(empty, 40), 0u);
  for (int second = 1; second <= 3; ++second) {
    ASSERT_TRUE(w->write(std::vector<float>(16000, 0.1f)).ok());
    auto b = read_file(dir / "audio_system.wav");
    // Whole 8 KiB blocks reach the file; what is still buffered is at most one block.
    EXPECT_EQ(u32(b, 40), b.size() - 44) << second;
    EXPECT_EQ(u32(b, 4), b.size() - 8) << second;
    EXPECT_GE(b.size() - 44, second * 32000u - 8192u) << second;
  }
}

TEST(SystemAudioWriter, refuses_a_folder_that_does_not_exist) {
  test::TempDir dir;
  EXPECT_FALSE(SystemAudioWriter::create(dir / "missing", 48000).ok());
}

}  // namespace
}  // namespace vl::audio
