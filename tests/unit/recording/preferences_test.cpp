/*
 * Tests how recording preferences are read from JSON, written back, checked against the disk and
 * kept in a store file. The cases build on each other: a text is decoded into a record, the
 * record's folder is resolved or refused, and load and save join both steps with a file. Loading
 * falls back to the defaults when the store is absent or unreadable, while saving refuses a folder
 * that can't be used. Where the default folder matters, XDG_MUSIC_DIR points into a temporary
 * directory, so it has to be set before the defaults are asked for.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "audio/devices/meeting_apps.hpp"
#include "recording/recording_preferences.hpp"
#include "support/fs_util.hpp"
#include "support/json.hpp"
#include "support/store_file.hpp"
#include "support/test_env.hpp"
#include "unit/recording/log_lines.hpp"

namespace vl::audio {
namespace {

namespace fsys = std::filesystem;

// One text to decode with either the error it must give or the record it must become; `expected`
// isn't looked at when `error` is set.
struct ReadCase {
  const char* name;
  std::string text;
  std::string error;  // empty: reading succeeds
  RecordingPreferences expected{};
};

// Fields other than the folder keep the struct's own defaults, so comparing with this record also
// checks what omitted keys read as.
RecordingPreferences base(const char* folder) {
  RecordingPreferences p;
  p.save_folder = folder;
  return p;
}

TEST(RecordingPreferencesJson, reads_by_the_table_rules) {
  auto with_mic = base("/r");
  with_mic.preferred_mic_device = "USB Mic";
  with_mic.echo_cancellation = true;
  auto short_array = base("/r");
  short_array.auto_save = false;
  // An array is read by position: three values fill the required fields and the other seven take
  // their defaults, while an eleventh value is one too many for the ten fields. A repeated key is
  // an error even though both values are valid, so neither the first nor the last wins silently.
  const std::vector<ReadCase> cases = {
      {"only the required keys", R"({"save_folder":"/r","auto_save":true,"file_format":"mp4"})", "", base("/r")},
      {"unknown key ignored", R"({"save_folder":"/r","auto_save":true,"file_format":"mp4","theme":1})", "", base("/r")},
      {"null device reads as none",
       R"({"save_folder":"/r","auto_save":true,"file_format":"mp4","preferred_mic_device":null})", "", base("/r")},
      {"optional keys given",
       R"({"save_folder":"/r","auto_save":true,"file_format":"mp4","preferred_mic_device":"USB Mic","echo_cancellation":true})",
       "", with_mic},
      {"array with the three required values", R"(["/r",false,"mp4"])", "", short_array},
      {"missing file_format", R"({"save_folder":"/r","auto_save":true})", "missing field `file_format`"},
      {"duplicate key", R"({"save_folder":"/r","auto_save":true,"auto_save":false,"file_format":"mp4"})",
       "duplicate field `auto_save`"},
      {"wrong type", R"({"save_folder":"/r","auto_save":"yes","file_format":"mp4"})", "invalid type: string \"yes\""},
      {"array too long", R"(["/r",true,"mp4",null,null,true,true,true,true,false,1])", "trailing characters"},
      {"not a record", R"("prefs")", "expected struct RecordingPreferences"},
  };
  for (const auto& c : cases) {
    auto read = json::decode_text<RecordingPreferences>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error_text();
      EXPECT_EQ(*read, c.expected) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      // The expected text may stand anywhere in the error, which leaves room for details around
      // it.
      EXPECT_NE(read.error_text().find(c.error), std::string::npos) << c.name << ": " << read.error_text();
    }
  }
}

// The text is compared whole, so moving, renaming or adding a key breaks this test. Devices that
// aren't set are written as null, not left out.
TEST(RecordingPreferencesJson, writes_ten_keys_in_order_with_null_devices) {
  auto text = json::dump_compact(*base("/r").to_json());
  EXPECT_EQ(text,
            R"({"save_folder":"/r","auto_save":true,"file_format":"mp4","preferred_mic_device":null,)"
            R"("preferred_system_device":null,"transcribe_microphone":true,"transcribe_system_audio":true,)"
            R"("auto_stop_on_silence":true,"offer_unscheduled_calls":true,"echo_cancellation":false})");
  // The byte 0xff can't occur in UTF-8, so such a path has no JSON form and the conversion reports
  // failure.
  RecordingPreferences bad = base("/r");
  bad.save_folder = std::string("/r/\xff");
  EXPECT_FALSE(bad.to_json());
}

TEST(RecordingsFolderCheck, refuses_unusable_folders_and_leaves_nothing_behind) {
  test::TempDir dir;
  struct Case {
    fsys::path path;
    std::string error;
  };
  // The cases are a relative path, a folder that doesn't exist, one that exists but takes no new
  // files, and a usable one. /proc serves as the third because the kernel refuses new files there
  // even to root.
  const std::vector<Case> cases = {
      {"relative/folder", "Choose an absolute recordings folder path"},
      {dir / "unplugged",
       "Recordings folder is unavailable. Connect the drive or choose another folder: " + (dir / "unplugged").string()},
      {"/proc", "Cannot write to recordings folder /proc: "},
      {dir.path(), ""},
  };
  for (const auto& c : cases) {
    auto checked = check_recordings_folder(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.path << ": " << checked.error_text();
    } else {
      ASSERT_FALSE(checked) << c.path;
      // Only the beginning is compared, since the /proc message goes on after the colon.
      EXPECT_TRUE(checked.error_text().starts_with(c.error)) << checked.error_text();
    }
  }
  // The usable folder was checked too, so this shows that testing for write access leaves no file
  // in it.
  EXPECT_TRUE(fsys::is_empty(dir.path()));
  EXPECT_FALSE(fsys::exists(dir / "unplugged"));
}

// A missing folder is created only when it is the default one; another path that doesn't exist is
// refused, so an unplugged drive isn't replaced by an empty folder.
TEST(RecordingsFolderCheck, creates_only_the_default_folder) {
  test::TempDir dir;
  // Moves the default folder into the temporary directory, so that the test doesn't create one in
  // the user's own music folder.
  test::ScopedEnv music("XDG_MUSIC_DIR", (dir / "Music").string());
  test::LogLines logs;
  const fsys::path expected = dir / "Music" / "vantiro-log-recordings";
  ASSERT_EQ(default_recordings_folder(), expected);

  auto defaults = RecordingPreferences::defaults();
  EXPECT_EQ(defaults.save_folder, expected);
  ASSERT_TRUE(resolve_recordings_folder(defaults));
  EXPECT_TRUE(fsys::is_directory(expected));
  EXPECT_EQ(logs.matching("Created recordings directory: " + expected.string()).size(), 1u);

  // This folder is missing just as the default one was a moment ago, but here resolving fails and
  // creates nothing.
  auto other = base((dir / "Elsewhere").c_str());
  EXPECT_FALSE(resolve_recordings_folder(other));
  EXPECT_FALSE(fsys::exists(dir / "Elsewhere"));
}

// Neither an absent store nor an undecodable one makes loading fail: both give the defaults, and
// the log tells them apart.
TEST(RecordingPreferencesStore, falls_back_to_defaults_and_persists_saves) {
  test::TempDir dir;
  StoreFiles stores;
  test::ScopedEnv music("XDG_MUSIC_DIR", (dir / "Music").string());
  test::LogLines logs;
  const fsys::path store = dir / "recording_preferences.json";

  auto missing = load_recording_preferences(stores, store);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, RecordingPreferences::defaults());
  EXPECT_EQ(logs.matching("No stored preferences found, using defaults").size(), 1u);

  const fsys::path garbled = dir / "garbled.json";
  // The file is valid JSON with the "preferences" key in place, so what fails is decoding the
  // record, where `save_folder` is a number.
  ASSERT_TRUE(fs::write_file_atomic(garbled, R"({"preferences": {"save_folder": 7}})"));
  auto unreadable = load_recording_preferences(stores, garbled);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(*unreadable, RecordingPreferences::defaults());
  EXPECT_EQ(logs.matching("Failed to deserialize preferences: invalid type: integer `7`").size(), 1u);
  EXPECT_EQ(*fs::read_file(garbled), R"({"preferences": {"save_folder": 7}})") << "left as it is";

  // The folder has to exist, because saving checks it first; the temporary directory serves for
  // that.
  auto changed = base(dir.path().c_str());
  changed.auto_stop_on_silence = false;
  changed.offer_unscheduled_calls = false;
  changed.preferred_system_device = "Speakers";
  ASSERT_TRUE(save_recording_preferences(stores, store, changed));
  auto reread = load_recording_preferences(stores, store);
  ASSERT_TRUE(reread);
  EXPECT_EQ(*reread, changed);

  auto unplugged = base((dir / "gone").c_str());
  auto refused = save_recording_preferences(stores, store, unplugged);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error_text().starts_with("Recordings folder is unavailable"));
  // The refused save came after a good one, so the store must still hold the earlier record.
  EXPECT_EQ(*load_recording_preferences(stores, store), changed);
}

// Loading and saving treat a damaged store differently: loading only reads and leaves the file
// alone, while saving first sets the old content aside under a ".damaged-" name and then writes a
// proper store.
TEST(RecordingPreferencesStore, a_store_file_that_is_not_an_object_reads_the_defaults_and_a_save_keeps_it_first) {
  test::TempDir dir;
  StoreFiles stores;
  test::ScopedEnv music("XDG_MUSIC_DIR", (dir / "Music").string());
  const fsys::path store = dir / "recording_preferences.json";
  ASSERT_TRUE(fs::write_file_atomic(store, "[1, 2]"));
  auto loaded = load_recording_preferences(stores, store);
  ASSERT_TRUE(loaded) << loaded.error_text();
  EXPECT_EQ(*loaded, RecordingPreferences::defaults());
  EXPECT_EQ(*fs::read_file(store), "[1, 2]");
  // Looks the directory up afresh on each call, so the same lambda serves before and after the
  // save.
  auto kept = [&] {
    std::vector<fsys::path> out;
    for (const auto& entry : fsys::directory_iterator(dir.path()))
      if (entry.path().filename().string().starts_with("recording_preferences.json.damaged-")) out.push_back(entry.path());
    return out;
  };
  EXPECT_TRUE(kept().empty());
  auto changed = base(dir.path().c_str());
  changed.auto_stop_on_silence = false;
  ASSERT_TRUE(save_recording_preferences(stores, store, changed));
  // An assertion rather than an expectation, because the next line indexes the first entry.
  ASSERT_EQ(kept().size(), 1u);
  EXPECT_EQ(*fs::read_file(kept()[0]), "[1, 2]");
  EXPECT_EQ(*load_recording_preferences(stores, store), changed);
}

}  // namespace
}  // namespace vl::audio
