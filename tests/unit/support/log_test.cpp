/*
 * Exercises the logger's filter, its formatting and the escaping of logged arguments. Sink and
 * filter are shared by the whole process, so each test puts the filter back to "info", either by
 * hand or through Captured. Messages are collected by a sink that turns level, target and text
 * into one string, which the tests then compare.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Collects log lines for as long as it lives. The sink holds a pointer to this object, so it must
// stay where it was built until the destructor has removed the sink.
struct Captured {
  std::vector<std::string> lines;
  Captured() {
    vl::log::set_sink([this](vl::log::Level level, std::string_view target, std::string_view msg) {
      // The views are copied into an owned string, so the lines can be read after the log call has
      // returned.
      lines.push_back(std::string(vl::log::level_name(level)) + " " + std::string(target) + ": " + std::string(msg));
    });
  }
  // The sink goes first, before the vector it writes to is destroyed.
  ~Captured() { vl::log::set_sink({}); vl::log::set_filter("info"); }
};

TEST(Log, FilterByLevelAndTarget) {
  struct Case { const char* filter; vl::log::Level level; const char* target; bool expected; };
  // A target entry covers the named module and those below it, split at "::": app_lib::audio
  // reaches app_lib::audio::pipeline but not app_lib::audiox. An entry without a target sets the
  // level for the rest, and it may stand after the specific ones.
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
  // One line only: the debug message lies below the "info" filter and never reaches the sink.
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0], "INFO app_lib: Second app instance requested (args: 2, cwd: \"/tmp\")");
}

TEST(Log, ArgumentsCannotForgeLinesNorDriveTheTerminal) {
  struct Case { std::string in; std::string out; };
  // Holds a line feed followed by what looks like a complete log line, then a carriage return and
  // a terminal colour sequence.
  const std::string forged = "m1\n2026-01-01T00:00:00.000Z error app_lib: FORGED LINE\r\x1b[31m";
  // Texts beyond 200 bytes are cut, with the full size added. The cut never splits a character: of
  // 199 x and two é, 203 bytes in all, the first é starts within the limit and is kept whole. The
  // zero byte case passes its length, as the literal would otherwise end there.
  const Case cases[] = {
      {"plain text, \u00e9t\u00e9 \u2713", "plain text, \u00e9t\u00e9 \u2713"},
      {forged, "m1\\n2026-01-01T00:00:00.000Z error app_lib: FORGED LINE\\r\\x1b[31m"},
      {std::string("a\0b\tc\x7f", 6), "a\\x00b\\tc\\x7f"},
      {"\xc2\x9b" "31m \xc2\x85", "\\u{9b}31m \\u{85}"},           // C1 controls
      // separators and bidirectional controls, beside characters of the same lead bytes
      {"a\u2028b\u2029c\u202ed\u2066e\u200ff\u061cg \u2027\u202f\u2070", "a\\u{2028}b\\u{2029}c\\u{202e}d\\u{2066}e\\u{200f}f\\u{61c}g \u2027\u202f\u2070"},
      {"\x9b" "31m \xff \xe2\x82", "\\x9b31m \\xff \\xe2\\x82"},  // bytes that are not UTF-8
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(10'000'000, 'x'), std::string(200, 'x') + "\u2026(10000000 bytes)"},
      {std::string(199, 'x') + "\u00e9\u00e9", std::string(199, 'x') + "\u00e9\u2026(203 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(vl::log::printable(c.in), c.out) << c.in.substr(0, 40);

  Captured cap;
  vl::log::set_filter("info");
  const std::string id = forged;
  vl::log::info("app_lib", "api_get_summary called for meeting_id: {} ({} bytes)", id, id.size());
  // A view and a C string must be escaped just like the std::string above.
  vl::log::info("app_lib", "{} and {}", std::string_view(id), id.c_str());
  ASSERT_EQ(cap.lines.size(), 2u);
  for (const auto& line : cap.lines) {
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
    EXPECT_NE(line.find("m1\\n2026"), std::string::npos) << line;
  }
  // Numbers are formatted as they are, and the size given is that of the raw text, not of its
  // escaped form.
  EXPECT_NE(cap.lines[0].find("(" + std::to_string(id.size()) + " bytes)"), std::string::npos);
}

}  // namespace
