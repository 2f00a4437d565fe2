// A program that finds no ffmpeg says what the person must do when a file needs it: install the
// system's package or name one with VANTIRO_FFMPEG. Nothing is promised to be fetched.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "e2e/bridge/event_stream.hpp"
#include "e2e/bridge/running_app.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

TEST(MissingFfmpeg, an_import_that_needs_it_says_how_to_get_it) {
  TempDir dir;
  const auto file = dir / "talk.mkv";
  // The sample is encoded while the test's own PATH still finds ffmpeg; only the program started
  // below is kept from it.
  auto made = process::run({.program = "ffmpeg",
                            .args = {"-nostdin", "-v", "error", "-y", "-i", sample("jfk.wav").string(), "-c:a", "libvorbis",
                                     file.string()}});
  ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error_text());
  std::filesystem::create_directories(dir / "no-programs");

  RunningApp::Options options;
  // PATH names a folder that exists but holds no program, so a search by name finds no ffmpeg even
  // on a machine that has just used one above.
  options.env = {{"PATH", (dir / "no-programs").string()}, {"VANTIRO_FFMPEG", ""}};
  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  ASSERT_EQ(app.call("initialize_fresh_database")->status, 200) << app.log();
  // Listening begins before the import is started, so its events have a listener from the first
  // one.
  EventStream events(app);

  const nlohmann::json checked = {{"path", file.string()}};
  // The check of the file must succeed without ffmpeg: the lack of it shows only in the import.
  auto valid = app.call("validate_audio_file_command", checked.dump());
  ASSERT_TRUE(valid) << app.log();
  ASSERT_EQ(valid->status, 200) << valid->body;
  const nlohmann::json args = {{"sourcePath", file.string()}, {"title", "Needs ffmpeg"}, {"language", nullptr},
                               {"model", nullptr},           {"provider", "customEndpoint"}};
  // Status 200 says only that the import was taken on; its failure comes later, as an event.
  auto started = app.call("start_import_audio_command", args.dump());
  ASSERT_TRUE(started) << app.log();
  ASSERT_EQ(started->status, 200) << started->body;

  auto seen = events.until("import-error", "import-", 60s);
  // An empty result has to end the test here, since back() on it would be undefined.
  ASSERT_FALSE(seen.empty()) << app.log();
  ASSERT_EQ(seen.back().first, "import-error") << app.log();
  // The whole text is compared, and its ".mkv" matches the extension of talk.mkv.
  EXPECT_EQ(seen.back().second["error"],
            "FFmpeg not found. FFmpeg is required to decode .mkv files: install the system's ffmpeg package (on "
            "Debian: sudo apt install ffmpeg), or set VANTIRO_FFMPEG to the absolute path of an ffmpeg program.");
}

}  // namespace
}  // namespace vl::test
