/*
 * Checks the steps that store an import's result, each called directly without running a job:
 * writing the metadata file, turning timed speech into transcript segments, and inserting the
 * meeting with its rows. The file tests work in a temporary folder, and the database test opens a
 * fresh database there.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "database/repositories/imported_meeting.hpp"
#include "database/repositories/meeting.hpp"
#include "import/audio_import.hpp"
#include "support/test_env.hpp"
#include "unit/database/db_test_support.hpp"

namespace vl::import {
namespace {

TEST(ImportFiles, metadata_is_replaced_whole_with_sorted_keys_and_no_temporary_file) {
  test::TempDir dir;
  ASSERT_TRUE(write_import_metadata(dir.path(), "meeting-1", "First", 1.5, "audio.mp3", "import").ok());
  ASSERT_TRUE(write_import_metadata(dir.path(), "meeting-1", "Second", 2.5, "audio.mp3", "import").ok());
  std::ifstream in(dir / "metadata.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // ordered_json keeps the keys as they stand in the file; plain json would sort them itself and
  // hide a wrong order.
  auto metadata = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, _] : metadata.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_file", "completed_at", "created_at", "duration_seconds", "meeting_id",
                                            "meeting_name", "source", "status", "transcript_file", "version"}));
  EXPECT_EQ(metadata["meeting_name"], "Second");
  EXPECT_EQ(metadata["created_at"], metadata["completed_at"]);
  EXPECT_NE(metadata["created_at"].get<std::string>().find("+00:00"), std::string::npos);
  EXPECT_NE(text.find("\n  \"audio_file\""), std::string::npos) << "two-space indentation";
  EXPECT_FALSE(std::filesystem::exists(dir / ".metadata.json.tmp"));
}

TEST(ImportFiles, segments_carry_seconds_and_trimmed_text) {
  // Times go in as milliseconds and come out as seconds: 1500 to 4000 becomes 1.5 to 4.0, a
  // duration of 2.5.
  auto segments = build_transcript_segments({{"  hello there \n", 1500.0, 4000.0}});
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].text, "hello there");
  EXPECT_EQ(segments[0].id.rfind("transcript-", 0), 0u);
  EXPECT_EQ(segments[0].audio_start_time, 1.5);
  EXPECT_EQ(segments[0].audio_end_time, 4.0);
  EXPECT_EQ(segments[0].duration, 2.5);
}

// A failing second insert leaves neither the meeting nor the first transcript row.
TEST(ImportFiles, the_meeting_and_its_rows_are_stored_together_or_not_at_all) {
  test::TempDir dir;
  auto manager = test::open_fresh(dir);
  auto segments = build_transcript_segments({{"one", 0, 1000}, {"two", 1000, 2000}});
  // The shared id makes the second row clash with the first, so the failure comes when there is
  // already something to undo.
  segments[1].id = segments[0].id;
  auto stored = database::insert_imported_meeting(manager.pool(), "meeting-x", "Twice", "2026-01-01T00:00:00+00:00",
                                                  dir.path().string(), segments);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error_text().rfind("Failed to insert transcript: ", 0), 0u) << stored.error_text();
  auto meeting = database::find_meeting_by_id(manager.pool(), "meeting-x");
  // The query itself must succeed; the absent meeting shows as an empty optional inside the
  // result.
  ASSERT_TRUE(meeting.ok());
  EXPECT_FALSE(meeting->has_value());
}

}  // namespace
}  // namespace vl::import
