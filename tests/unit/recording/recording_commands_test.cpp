/*
 * Tests the small pure pieces around the recording commands: parsing the stored vocabulary, naming
 * a meeting after the local time, and the records that go in and out as JSON. No recording is
 * started, so each test just feeds a value in and compares the text or record that comes out.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "recording/recording_commands.hpp"
#include "recording/recording_start.hpp"
#include "support/json.hpp"

namespace vl::audio {
namespace {

TEST(CustomVocabulary, trims_terms_and_ignores_values_that_are_not_string_arrays) {
  struct Case {
    const char* stored;
    std::vector<std::string> expected;
  };
  // Trimming covers the no-break space too, and a term left empty is dropped, while repeated terms
  // are kept. One value that isn't a string, or text after the array, makes the whole list empty.
  const std::vector<Case> cases = {
      {R"(["  Kubernetes ", "", "\u00a0gRPC"])", {"Kubernetes", "gRPC"}},
      {R"(["a", "a"])", {"a", "a"}},
      {"Kubernetes, gRPC", {}},
      {R"(["a", 1])", {}},
      {R"(["a"] x)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_custom_vocabulary(c.stored), c.expected) << c.stored;
}

TEST(DefaultMeetingName, reads_as_a_day_and_a_time_of_the_local_clock) {
  struct Case {
    int month, day, hour, minute;
    const char* expected;
  };
  // Months count from 0, as in `std::tm`, so 11 is December. Hours have no leading zero but
  // minutes do: 9 and 7 give 9:07.
  const std::vector<Case> cases = {
      {11, 19, 10, 33, "Meeting, Dec 19 at 10:33"},
      {0, 5, 9, 7, "Meeting, Jan 5 at 9:07"},
      {2, 1, 0, 0, "Meeting, Mar 1 at 0:00"},
      {6, 31, 23, 59, "Meeting, Jul 31 at 23:59"},
  };
  for (const auto& c : cases) {
    std::tm local{};
    local.tm_year = 126;
    local.tm_mon = c.month;
    local.tm_mday = c.day;
    local.tm_hour = c.hour;
    local.tm_min = c.minute;
    local.tm_sec = 7;
    EXPECT_EQ(meeting_name_for(local), c.expected);
  }
  // The current time can't be known here, so only the fixed beginning is compared.
  EXPECT_EQ(default_meeting_name().rfind("Meeting, ", 0), 0u);
}

TEST(RecordingArgsRecord, needs_exactly_one_save_path) {
  EXPECT_EQ(json::decode_text<RecordingArgs>(R"({"save_path":"/tmp/a","x":1})")->save_path, "/tmp/a");
  EXPECT_EQ(json::decode_text<RecordingArgs>(R"(["/tmp/b"])")->save_path, "/tmp/b");
  EXPECT_NE(json::decode_text<RecordingArgs>("{}").error_text().find("missing field `save_path`"), std::string::npos);
  EXPECT_NE(json::decode_text<RecordingArgs>(R"({"save_path":"a","save_path":"b"})").error_text().find("duplicate field"),
            std::string::npos);
}

TEST(AudioRecoveryResultRecord, keeps_its_key_order) {
  AudioRecoveryResult r{"recovered", 3, 70.5, std::nullopt, "ok"};
  // The absent path is written as null, so the key stays in place for readers.
  EXPECT_EQ(json::dump_compact(r.to_json()),
            R"({"status":"recovered","chunk_count":3,"estimated_duration_seconds":70.5,"audio_file_path":null,"message":"ok"})");
  EXPECT_EQ(invalid_microphone_device("X", "bad"), "Invalid microphone device 'X': bad");
}

}  // namespace
}  // namespace vl::audio
