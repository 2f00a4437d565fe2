// Libraries that only some work needs stay out of a start: the running program, once it has
// answered and settled, maps none of them (each comes with the module or engine that loads it on
// first use).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/bridge/running_app.hpp"

namespace vl::test {
namespace {

std::string mapped_files(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DeferredLibraries, a_settled_start_maps_none_of_the_libraries_loaded_on_first_use) {
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  auto status = app.call("get_onboarding_status");
  ASSERT_TRUE(status && status->status == 200);
  // The start runs on after the first answer, the speech runtime's check with it: it is checked all
  // the same, and let go after. The tasks the start leaves running get a moment to settle.
  ASSERT_TRUE(app.wait_for_log("Setting bundled templates directory to: ", std::chrono::seconds(30))) << app.log();
  EXPECT_NE(app.log().find("Checked bundled ONNX Runtime at "), std::string::npos) << app.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string maps = mapped_files(app.pid());
  for (const char* library : {"libarchive.so", "libvantiro_archive_unpacker", "libxml2", "libcurl", "libssl", "libvantiro_http_curl", "libsecret", "libvantiro_keyring", "libonnxruntime"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped at start";
}

}  // namespace
}  // namespace vl::test
