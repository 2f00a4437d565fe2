#include "support/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Captured {
  std::vector<std::string> lines;
  Captured() {
    vl::log::set_sink([this](vl::log::Level level, std::string_view target, std::string_view msg) {
      lines.push_back(std::string(vl::log::level_name(level)) + " " + std::string(target) + ": " + std::string(msg));
    });
  }
  ~Captured() { vl::log::set_sink({}); vl::log::set_filter("info"); }
};

TEST(Log, FilterByLevelAndTarget) {
  struct Case { const char* filter; vl::log::Level level; const char* target; bool expected; };
  const Case cases[] = {
      {"info", vl::log::Level::info, "app_lib", true},
      {"info", vl::log::Level::debug, "app_lib", false},
      {"info", vl::log::Level::error, "app_lib::audio", true},
      {"off", vl::log::Level::error, "app_lib", false},
      {"warn,app_lib::audio=trace", vl::log::Level::trace, "app_lib::audio::pipeline", true},
      {"warn,app_lib::audio=trace", vl::log::Level::info, "app_lib::audiox", false},
      {"warn,app_lib::audio=trace", vl::log::Level::info, "app_lib", false},
      {"app_lib=off,info", vl::log::Level::error, "app_lib", false},
  };
  for (const Case& c : cases) {
    vl::log::set_filter(c.filter);
    EXPECT_EQ(vl::log::enabled(c.level, c.target), c.expected) << c.filter << " " << c.target;
  }
  vl::log::set_filter("info");
}

TEST(Log, FormatsIntoTheSink) {
  Captured cap;
  vl::log::set_filter("info");
  vl::log::info("app_lib", "Second app instance requested (args: {}, cwd: {})", 2, "\"/tmp\"");
  vl::log::debug("app_lib", "hidden {}", 1);
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0], "INFO app_lib: Second app instance requested (args: 2, cwd: \"/tmp\")");
}

}  // namespace
