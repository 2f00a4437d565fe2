// The decoder module as the program loads it: from beside the executable, only once a file is
// opened, and with the loader's reason when it cannot be loaded.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "import/audio_decoder.hpp"
#include "import/audio_probe.hpp"
#include "import/media_library.hpp"
#include "support/test_env.hpp"

namespace vl::import {
namespace {

bool mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

TEST(MediaLibrary, the_module_beside_the_program_is_loaded_by_the_first_open_and_decodes) {
  MediaLibrary media;
  EXPECT_FALSE(media.loaded());
  auto info = probe_audio_file(media, test::sample("jfk.mp3").string());
  ASSERT_TRUE(info.ok()) << info.error_text();
  EXPECT_TRUE(media.loaded());
  EXPECT_TRUE(mapped(kMediaModule));
  EXPECT_NEAR(info->duration_seconds, 11.0, 0.15);
  auto decoded = decode_to_16k_mono(media, test::sample("jfk.wav"));
  ASSERT_TRUE(decoded.ok()) << decoded.error_text();
  EXPECT_NEAR(static_cast<double>(decoded->samples.size()), 11.0 * 16000, 800.0);
  // The decoder's own errors come through unchanged.
  auto missing = media.open("/nonexistent/clip.wav", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error_text().rfind("Failed to open audio file '/nonexistent/clip.wav': No such file", 0), 0u)
      << missing.error_text();
}

TEST(MediaLibrary, a_module_that_cannot_be_loaded_is_the_answer_with_its_reason) {
  test::TempDir dir;
  std::ofstream(dir / "not_a_library.so") << "plain text";
  struct Case {
    std::filesystem::path module;
    std::string reason;  // part of the loader's text
  };
  const std::vector<Case> cases = {
      {dir / "missing.so", "No such file or directory"},
      {dir / "not_a_library.so", "not_a_library.so"},
      {test::third_party() / "onnxruntime" / "lib" / "libonnxruntime.so.1", "the module has no entry point vl_create_media_decoder"},
      {std::filesystem::path(), "the program's folder cannot be found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module.string());
    MediaLibrary media(c.module);
    const std::string shown = c.module.empty() ? std::string(kMediaModule) : c.module.string();
    // Asked twice: a failed load keeps nothing and is tried again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto info = probe_audio_file(media, test::sample("jfk.wav").string());
      ASSERT_FALSE(info.ok());
      EXPECT_EQ(info.error_text().rfind("Cannot load the audio decoder (" + shown + "): ", 0), 0u) << info.error_text();
      EXPECT_NE(info.error_text().find(c.reason), std::string::npos) << info.error_text();
      EXPECT_FALSE(media.loaded());
    }
    auto decoded = decode_to_16k_mono(media, test::sample("jfk.wav"));
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error_text().rfind("Cannot load the audio decoder (", 0), 0u) << decoded.error_text();
  }
}

}  // namespace
}  // namespace vl::import
