// The running program maps the media libraries only once a file is read: a start, and commands
// that read no file, leave them out; the first file checked brings them in and is read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "e2e/bridge/running_app.hpp"
#include "support/test_env.hpp"

namespace vl::test {
namespace {

// The names of the files mapped into process `pid`.
std::string maps_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(MediaLoading, the_media_libraries_are_mapped_when_the_first_file_is_read) {
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  auto status = app.call("get_onboarding_status");
  ASSERT_TRUE(status && status->status == 200);
  for (const char* library : {"libavformat", "libavcodec", "libswresample", "libvantiro_media_decoder"})
    EXPECT_EQ(maps_of(app.pid()).find(library), std::string::npos) << library << " is mapped at start";

  const nlohmann::json args = {{"path", sample("jfk.mp3").string()}};
  auto checked = app.call("validate_audio_file_command", args.dump());
  ASSERT_TRUE(checked) << app.log();
  ASSERT_EQ(checked->status, 200) << checked->body;
  const auto answer = nlohmann::json::parse(checked->body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << checked->body;
  EXPECT_EQ(answer.value("format", ""), "MP3") << checked->body;
  EXPECT_NEAR(answer.value("duration_seconds", 0.0), 11.0, 0.15) << checked->body;
  const std::string maps = maps_of(app.pid());
  for (const char* library : {"libavformat", "libavcodec", "libvantiro_media_decoder"})
    EXPECT_NE(maps.find(library), std::string::npos) << library << " is not mapped after a file was read";
}

}  // namespace
}  // namespace vl::test
