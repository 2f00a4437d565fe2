/*
 * Calls the preference commands directly and checks that three things agree: the answer, the
 * record in the store file, and the live switches in the recording service and the call detector.
 * Profile gives each test its own folders through environment variables and registers the shared
 * services with an App, so the handlers change the same objects the test reads. The tests go from
 * a plain round trip to refused folders, a store file that cannot be written, and the reading of
 * the stored switch when a recording starts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/handlers/recording_preferences_commands.hpp"
#include "audio/devices/meeting_app_detector.hpp"
#include "recording/recording_preferences.hpp"
#include "recording/recording_start.hpp"
#include "recording/recording_service.hpp"
#include "shell/app.hpp"
#include "support/store_file.hpp"
#include "support/test_env.hpp"

namespace vl::audio {
namespace {

namespace fsys = std::filesystem;

// A data folder and a music folder of its own; nothing stored yet.
struct Profile {
  // Members are built in this order: the folder first, then the variables that point into it, and
  // the app and services last, so whatever they look up finds this test's paths.
  test::TempDir dir;
  test::ScopedEnv data{"VANTIRO_DATA_DIR", (dir / "data").string()};
  test::ScopedEnv music{"XDG_MUSIC_DIR", (dir / "Music").string()};
  fsys::path store = dir / "data" / "recording_preferences.json";
  fsys::path default_folder = dir / "Music" / "vantiro-log-recordings";

  shell::App app;
  std::shared_ptr<StoreFiles> stores = std::make_shared<StoreFiles>();
  std::shared_ptr<RecordingService> recording = std::make_shared<RecordingService>();
  std::shared_ptr<MeetingAppDetector> detection = std::make_shared<MeetingAppDetector>();

  Profile() {
    app.manage(stores);
    app.manage(recording);
    app.manage(detection);
  }

  CommandResult call(CommandFn fn, const char* name, nlohmann::json args = nlohmann::json::object()) {
    CommandContext context(app, name, std::move(args), "main");
    return fn(context);
  }
  // Parsing the dumped text again gives a plain nlohmann::json, which a test can edit, send back
  // and compare without regard to key order.
  nlohmann::json get() {
    auto got = call(get_recording_preferences, "get_recording_preferences");
    EXPECT_TRUE(got) << got.error_text();
    return nlohmann::json::parse(got->dump());
  }
};

TEST(RecordingPreferenceCommands, round_trip_through_the_store_file) {
  Profile p;
  auto defaults = p.get();
  EXPECT_EQ(defaults["save_folder"], p.default_folder.string());
  EXPECT_FALSE(fsys::exists(p.default_folder)) << "reading the defaults creates nothing";
  EXPECT_EQ(*p.call(get_default_recordings_folder_path, "get_default_recordings_folder_path"), p.default_folder.string());

  // Same folder, auto-stop and call offers switched off: stored and mirrored at once, the folder
  // never examined.
  auto changed = defaults;
  // The full record goes back with three fields changed, because a record that lacks a field such
  // as file_format is refused, as the next test shows.
  changed["auto_stop_on_silence"] = false;
  changed["offer_unscheduled_calls"] = false;
  changed["preferred_mic_device"] = "USB Mic (input)";
  auto saved = p.call(set_recording_preferences, "set_recording_preferences", {{"preferences", changed}});
  ASSERT_TRUE(saved) << saved.error_text();
  EXPECT_TRUE(saved->is_null());
  EXPECT_FALSE(p.recording->auto_stop.on_silence.load());
  EXPECT_FALSE(p.detection->offers_unscheduled_calls());
  EXPECT_FALSE(fsys::exists(p.default_folder));
  EXPECT_EQ(p.get(), changed);
  EXPECT_TRUE(fsys::exists(p.store));

  // Another folder is checked, stored and answered as loaded again.
  const fsys::path chosen = p.dir / "chosen";
  fsys::create_directories(chosen);
  // The trailing slash has to come back unchanged below: the folder is stored as given, not
  // normalised.
  auto moved = p.call(set_recordings_folder, "set_recordings_folder", {{"folder", chosen.string() + "/"}});
  ASSERT_TRUE(moved) << moved.error_text();
  EXPECT_EQ((*moved)["save_folder"], chosen.string() + "/");
  EXPECT_EQ((*moved)["auto_stop_on_silence"], false);
  // Back to the default folder from another one: the default is created.
  ASSERT_TRUE(p.call(set_recordings_folder, "set_recordings_folder", {{"folder", p.default_folder.string()}}));
  // Saving this same folder unchanged earlier did not create it; here it replaces another stored
  // folder, and that change is what creates it.
  EXPECT_TRUE(fsys::is_directory(p.default_folder));
}

TEST(RecordingPreferenceCommands, folder_checks_refuse_and_leave_the_store_alone) {
  Profile p;
  const fsys::path chosen = p.dir / "chosen";
  fsys::create_directories(chosen);
  ASSERT_TRUE(p.call(set_recordings_folder, "set_recordings_folder", {{"folder", chosen.string()}}));
  const auto before = p.get();

  auto relative = p.call(set_recordings_folder, "set_recordings_folder", {{"folder", "Recordings"}});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error_text(), "Choose an absolute recordings folder path");

  auto gone = before;
  gone["save_folder"] = (p.dir / "unplugged").string();
  auto refused = p.call(set_recording_preferences, "set_recording_preferences", {{"preferences", gone}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(), "Failed to save recording preferences: Recordings folder is unavailable. Connect "
                                  "the drive or choose another folder: " + (p.dir / "unplugged").string());
  EXPECT_EQ(p.get(), before);

  // The folder itself would be accepted; the record is refused because it has no file_format.
  auto bad = p.call(set_recording_preferences, "set_recording_preferences",
                    {{"preferences", {{"save_folder", chosen.string()}, {"auto_save", true}}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error_text().find("missing field `file_format`"), std::string::npos) << bad.error_text();

  // The stored folder goes away: saving it again is no change and is not examined, but opening it fails.
  fsys::remove_all(chosen);
  // The text equals the stored folder exactly, so the call passes even though the folder was just
  // removed.
  ASSERT_TRUE(p.call(set_recordings_folder, "set_recordings_folder", {{"folder", chosen.string()}}));
  auto open = p.call(open_recordings_folder, "open_recordings_folder");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error_text(), "Failed to access recordings folder: Recordings folder is unavailable. Connect the "
                               "drive or choose another folder: " + chosen.string());
  EXPECT_TRUE(p.call(select_recording_folder, "select_recording_folder")->is_null());
}

TEST(RecordingPreferenceCommands, a_failed_store_write_keeps_the_previous_record) {
  Profile p;
  auto first = p.get();
  first["echo_cancellation"] = true;
  ASSERT_TRUE(p.call(set_recording_preferences, "set_recording_preferences", {{"preferences", first}}));

  // Keep the store open, then put a folder where its file goes so the write cannot land.
  auto held = p.stores->open(p.store);
  ASSERT_TRUE(held);
  fsys::remove(p.store);
  // A folder with something in it at the store's path can be neither removed as a plain file nor
  // replaced by renaming a file onto it.
  fsys::create_directories(p.store / "blocker");
  auto second = first;
  second["auto_stop_on_silence"] = false;
  second["offer_unscheduled_calls"] = false;
  auto failed = p.call(set_recording_preferences, "set_recording_preferences", {{"preferences", second}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error_text().starts_with("Failed to save recording preferences: Failed to save store to disk: "))
      << failed.error_text();
  EXPECT_TRUE(p.recording->auto_stop.on_silence.load()) << "the switch follows successful saves only";
  EXPECT_TRUE(p.detection->offers_unscheduled_calls()) << "the switch follows successful saves only";
  // The file itself is gone by now, so this record comes from the open store: the failed write
  // must not leave the second record in memory.
  EXPECT_EQ(p.get(), first);
}

TEST(RecordingPreferenceCommands, a_recording_start_takes_the_stored_auto_stop_or_keeps_the_last_one) {
  Profile p;
  auto stored = p.get();
  stored["auto_stop_on_silence"] = false;
  ASSERT_TRUE(p.call(set_recording_preferences, "set_recording_preferences", {{"preferences", stored}}));
  // Set against the stored value by hand; otherwise the switch would already be off and the check
  // would pass even if the start read nothing.
  p.recording->auto_stop.on_silence.store(true);
  arm_auto_stop(*p.recording, p.app);
  EXPECT_FALSE(p.recording->auto_stop.on_silence.load()) << "a start reads the stored switch";

  // Preferences that cannot be reached at all leave the switch as it was.
  shell::App bare;
  // bare manages no StoreFiles. The call is tried with the switch off and then on, because a fixed
  // fallback value would pass one of the two.
  arm_auto_stop(*p.recording, bare);
  EXPECT_FALSE(p.recording->auto_stop.on_silence.load());
  p.recording->auto_stop.on_silence.store(true);
  arm_auto_stop(*p.recording, bare);
  EXPECT_TRUE(p.recording->auto_stop.on_silence.load());
}

}  // namespace
}  // namespace vl::audio
