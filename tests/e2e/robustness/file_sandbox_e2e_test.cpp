// The running program's file commands against a page that asks for what it must not have: the
// recordings folder cannot be set to a folder the program may not own, and whatever the settings
// calls did, the file commands and the media route reach only the meetings the program made and
// the files the person picked.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "e2e/bridge/running_app.hpp"
#include "e2e/robustness/calls.hpp"
#include "e2e/robustness/library_sql.hpp"
#include "e2e/robustness/test_files.hpp"
#include "support/crypto.hpp"

namespace vl::test {
namespace {

namespace fsys = std::filesystem;

// A metadata.json as the recorder writes it, naming `meeting_id` (null before it is stored).
std::string recorder_metadata(const std::string& name, const nlohmann::json& meeting_id) {
  // ordered_json keeps the keys in the order they are set, where plain json would sort them. The
  // same arguments therefore give the same bytes each time, which the tests rely on when they call
  // this function again to compare a metadata.json after a save.
  nlohmann::ordered_json metadata;
  metadata["version"] = "1.0";
  metadata["meeting_id"] = meeting_id;
  metadata["meeting_name"] = name;
  metadata["created_at"] = "2026-01-05T09:00:00+00:00";
  metadata["completed_at"] = nullptr;
  metadata["duration_seconds"] = nullptr;
  metadata["devices"] = {{"microphone", nullptr}, {"system_audio", nullptr}};
  metadata["audio_file"] = "audio.mp4";
  metadata["transcript_file"] = "transcripts.json";
  metadata["sample_rate"] = 48000;
  metadata["status"] = "completed";
  return metadata.dump(2);
}

// GoogleTest builds a new fixture object for each TEST_F, so each test gets its own program and
// library, and a recordings folder set in one test does not reach the next. Tests that must
// prepare files before the program starts use plain TEST and build their own RunningApp.
class FileSandbox : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and GoogleTest then skips the test body, so no test runs
  // against a program that did not start. The library has to exist first, because the tests save
  // meetings and expect its database file to be there.
  void SetUp() override {
    ASSERT_TRUE(app_.ready()) << app_.log();
    ASSERT_EQ(answer(call("initialize_fresh_database", nlohmann::json::object())), "200 null") << app_.log();
  }

  // A braced list of pairs such as {{"filePath", p}} becomes a JSON object. Commands without
  // arguments need nlohmann::json::object(), since bare braces would make a null and send "null"
  // in place of "{}".
  httplib::Result call(const std::string& command, const nlohmann::json& args) {
    return app_.call(command, args.dump());
  }
  fsys::path root() const { return app_.dir(); }
  fsys::path home() const { return root() / "home"; }

  // The status of the media route for `path`, signed as the page signs it.
  int media_status(const std::string& path) {
    // The signature is the HMAC of the unescaped path under the program's own token, so it is
    // right for whichever path is asked. A 403 therefore comes from the rule about paths and not
    // from a bad signature. No answer gives -1, which equals no HTTP status.
    httplib::Params params{{"path", path}, {"sig", crypto::hmac_sha256_hex(app_.token(), path)}};
    auto res = app_.client().Get("/media", params, httplib::Headers{}, httplib::Progress{});
    return res ? res->status : -1;
  }

  // Each way a page could reach a file outside: read it, play it, overwrite it.
  void expect_outside_refused(const std::string& context) {
    // The files are written again on each call, so the final comparison judges this round alone,
    // whatever an earlier round did.
    const fsys::path secret = home() / ".bashrc";
    put_file(secret, "kept");
    put_file(root() / "appdata" / "private.json", "{}");
    // The list covers a system file, a file in the home folder, and two in the program's own data
    // folder. The database is not put here: initialize_fresh_database in SetUp has made it.
    for (const fsys::path& file : {fsys::path("/etc/passwd"), secret, root() / "appdata" / "private.json",
                                   root() / "appdata" / "meeting_minutes.sqlite"}) {
      // The whole text is compared, JSON quotes included, so a refusal for some other reason, such
      // as a missing file, does not pass as a refusal of access.
      const std::string text = answer(call("read_audio_file", {{"filePath", file.string()}}));
      EXPECT_EQ(text, R"(422 "Failed to read audio file: Access to )" + file.string() + R"( is not allowed")")
          << context;
      EXPECT_EQ(media_status(file.string()), 403) << context << ": " << file;
    }
    // The contents 104, 105 are the bytes of "hi" and the next call writes "x". Both differ from
    // "kept", so the comparison below notices a write that happened even though the command
    // answered 422.
    EXPECT_EQ(call("write_file_to_path", {{"path", secret.string()}, {"contents", {104, 105}}})->status, 422) << context;
    EXPECT_EQ(call("save_transcript", {{"filePath", secret.string()}, {"content", "x"}})->status, 422) << context;
    EXPECT_EQ(slurp(secret), "kept") << context;
  }

  RunningApp app_;
};

TEST_F(FileSandbox, refuses_recordings_folders_the_program_may_not_own_and_never_widens_the_sandbox) {
  // This folder is made so that its case below concerns a folder that exists. The "inner" folder
  // under appdata is not made by the test, and the same refusal is expected for it.
  fsys::create_directories(root() / "data");
  struct Case {
    fsys::path folder;
    std::string refusal;
  };
  // Two openings of the refusal text, completed in the table with the folder and the reason. For
  // "/etc" the whole is "Choose a folder of your own for recordings: /etc is a system folder".
  const std::string system = "Choose a folder of your own for recordings: ";
  const std::string own = "Choose another recordings folder: ";
  // The home folder is listed with and without a final slash: both must be refused, and the text
  // repeats the path as it was given. The root is refused because it holds appdata, and
  // appdata/inner because it lies inside it, so the rule works in both directions.
  const Case cases[] = {
      {"/", system + "/ is a system folder"},
      {"/etc", system + "/etc is a system folder"},
      {"/usr/share", system + "/usr/share is a system folder"},
      {"/tmp", system + "/tmp is a system folder"},
      {home(), "Choose a folder inside your home folder for recordings, not the home folder itself: " + home().string()},
      {home().string() + "/", "Choose a folder inside your home folder for recordings, not the home folder itself: " +
                                  home().string() + "/"},
      {root() / "appdata", own + (root() / "appdata").string() + " holds or lies inside vantiro log's own data and settings"},
      {root() / "appdata" / "inner", own + (root() / "appdata" / "inner").string() +
                                         " holds or lies inside vantiro log's own data and settings"},
      {root(), own + root().string() + " holds or lies inside vantiro log's own data and settings"},
      {root() / "data", own + (root() / "data").string() + " holds or lies inside vantiro log's own data and settings"},
  };
  // The stored preferences serve twice: as a complete template in which the loop changes
  // save_folder alone, and as the value that must read back unchanged after all the refusals.
  const auto before = body(call("get_recording_preferences", nlohmann::json::object()));
  // There are two commands that can set the folder, and each case goes through both. They must
  // give the same reason, the second behind its own opening words. The file checks then run after
  // each case, because a refused call could still have widened what the file commands reach.
  for (const auto& c : cases) {
    EXPECT_EQ(answer(call("set_recordings_folder", {{"folder", c.folder.string()}})),
              "422 " + nlohmann::json(c.refusal).dump())
        << c.folder;
    // Assignment copies the whole JSON value, so changing save_folder here leaves the original for
    // the next case and for the comparison after the loop.
    auto preferences = before;
    preferences["save_folder"] = c.folder.string();
    EXPECT_EQ(answer(call("set_recording_preferences", {{"preferences", preferences}})),
              "422 " + nlohmann::json("Failed to save recording preferences: " + c.refusal).dump())
        << c.folder;
    expect_outside_refused("after " + c.folder.string());
  }
  EXPECT_EQ(body(call("get_recording_preferences", nlohmann::json::object())), before) << "nothing was stored";

  // A folder of one's own is taken; of what lies in it the page reaches only the meetings made there.
  const fsys::path recordings = root() / "recordings";
  // This folder lies beside appdata, under the same root that was refused above. It neither holds
  // the program's data nor lies inside it, so it is accepted.
  fsys::create_directories(recordings);
  EXPECT_EQ(body(call("set_recordings_folder", {{"folder", recordings.string()}}))["save_folder"], recordings.string());
  // Three kinds of file are set up: one loose in the recordings folder, one in a folder with the
  // recorder's metadata, and one in a folder without any. All must be refused at first, so
  // choosing a recordings folder opens nothing by itself.
  put_file(recordings / "notes.txt", "private");
  put_file(recordings / "Stand-up" / "audio.mp4", "mp4");
  put_file(recordings / "Stand-up" / "metadata.json", recorder_metadata("Stand-up", nullptr));
  put_file(recordings / "Loose" / "audio.mp4", "mp4");
  for (const fsys::path& file : {recordings / "notes.txt", recordings / "Stand-up" / "audio.mp4", recordings / "Loose" / "audio.mp4"})
    EXPECT_EQ(call("read_audio_file", {{"filePath", file.string()}})->status, 422) << file << " before any meeting";
  expect_outside_refused("with a recordings folder of one's own");

  // The save names a folder that looks like a recording, with metadata that matches the title. The
  // read after it must still be refused.
  auto saved = body(call("api_save_transcript", {{"meetingTitle", "Stand-up"},
                                                 {"transcripts", {{{"id", "a"}, {"text", "Hello"}, {"timestamp", "00:00:01"}}}},
                                                 {"folderPath", (recordings / "Stand-up").string()}}));
  const std::string meeting_id = saved["meeting_id"];
  // A page's save makes no folder the program's, whatever its metadata.json says; the library's
  // record of a folder the recorder made does.
  EXPECT_EQ(call("read_audio_file", {{"filePath", (recordings / "Stand-up" / "audio.mp4").string()}})->status, 422);
  // The save was given this folder and produced a meeting id, yet the meeting_id in the file must
  // still be null and the rest the same to the byte.
  EXPECT_EQ(slurp(recordings / "Stand-up" / "metadata.json"), recorder_metadata("Stand-up", nullptr)) << "never rewritten";
  // Nothing else changes between the refused read above and the granted one below, so this call
  // alone accounts for the difference. Keep the two reads on either side of it.
  record_made_folder(root(), recordings / "Stand-up");
  // The three numbers are the bytes of "mp4", the text put into audio.mp4: m is 109, p is 112 and
  // 4 is 52.
  EXPECT_EQ(answer(call("read_audio_file", {{"filePath", (recordings / "Stand-up" / "audio.mp4").string()}})),
            "200 [109,112,52]");
  EXPECT_EQ(media_status((recordings / "Stand-up" / "audio.mp4").string()), 200);
  // The record opens the one folder it names. The file beside that folder and the recording in the
  // neighbouring one stay refused.
  EXPECT_EQ(call("read_audio_file", {{"filePath", (recordings / "notes.txt").string()}})->status, 422);
  EXPECT_EQ(call("read_audio_file", {{"filePath", (recordings / "Loose" / "audio.mp4").string()}})->status, 422);

  // A meeting stored with a folder the recorder did not make, or one that holds others' files,
  // opens nothing.
  put_file(home() / "metadata.json", "{}");
  // The save itself succeeds although the folder is foreign; the limit applies when files are
  // asked for. body() gives a null value for an answer other than 200, so is_object() stops the
  // test if the meeting was not stored, and the check at the end would otherwise prove nothing.
  ASSERT_TRUE(body(call("api_save_transcript", {{"meetingTitle", "Home"},
                                                 {"transcripts", {{{"id", "b"}, {"text", "Hi"}, {"timestamp", "00:00:02"}}}},
                                                 {"folderPath", home().string()}}))
                  .is_object());
  ASSERT_TRUE(body(call("api_save_transcript", {{"meetingTitle", "Etc"},
                                                 {"transcripts", {{{"id", "c"}, {"text", "Hi"}, {"timestamp", "00:00:03"}}}},
                                                 {"folderPath", "/etc"}}))
                  .is_object());
  expect_outside_refused("after meetings stored with foreign folders");
}

// Each case saves a meeting that names a folder the library has no record of, then tries to read,
// play and write there. The saves must succeed, or the refusals would show nothing about meetings
// that point to such folders.
TEST_F(FileSandbox, a_folder_the_program_did_not_make_for_its_meeting_opens_nothing_and_keeps_its_metadata) {
  const fsys::path recordings = root() / "recordings";
  fsys::create_directories(recordings);
  // The recordings folder must be set before the cases, because two of them lie inside it and one
  // is meant to lie outside it.
  ASSERT_EQ(call("set_recordings_folder", {{"folder", recordings.string()}})->status, 200);
  struct Case {
    const char* name;
    fsys::path folder;
    std::string metadata;
  };
  // The cases run from metadata of another program to metadata exactly as the recorder writes it.
  // The last two look real, one naming a different meeting and one lying outside the recordings
  // folder, so neither the form of the file nor its place is enough.
  const Case cases[] = {
      {"another program's project", home() / "proj", R"({"name": "proj", "version": 3})"},
      {"another program's folder among the recordings", recordings / "downloads", R"({"files": []})"},
      {"a recording of another meeting", recordings / "Copied", recorder_metadata("Copied", "meeting-of-someone-else")},
      {"a recording outside the recordings folder naming no meeting", home() / "Elsewhere",
       recorder_metadata("Elsewhere", nullptr)},
  };
  for (const auto& c : cases) {
    put_file(c.folder / "metadata.json", c.metadata);
    put_file(c.folder / "notes.txt", "private");
    ASSERT_EQ(call("api_save_transcript", {{"meetingTitle", c.name},
                                           {"transcripts", {{{"id", "a"}, {"text", "Hi"}, {"timestamp", "00:00:01"}}}},
                                           {"folderPath", c.folder.string()}})
                  ->status,
              200)
        << c.name;
    const std::string notes = (c.folder / "notes.txt").string();
    EXPECT_EQ(answer(call("read_audio_file", {{"filePath", notes}})),
              R"(422 "Failed to read audio file: Access to )" + notes + R"( is not allowed")")
        << c.name;
    EXPECT_EQ(media_status(notes), 403) << c.name;
    EXPECT_EQ(call("write_file_to_path", {{"path", (c.folder / "new.txt").string()}, {"contents", {104, 105}}})->status, 422)
        << c.name;
    // The status alone would not show a file created before the command refused, so the disk is
    // looked at too.
    EXPECT_FALSE(fsys::exists(c.folder / "new.txt")) << c.name;
    // Comparing bytes catches even a rewrite that keeps the values but changes the spacing or the
    // order of keys.
    EXPECT_EQ(slurp(c.folder / "metadata.json"), c.metadata) << c.name << ": never rewritten";
  }
}

// The first half uses a folder the library does not record, where the three commands must refuse
// and touch nothing. The second half uses a recorded one, where the command runs and must choose
// file by file.
TEST_F(FileSandbox, checkpoint_recovery_removes_only_the_recorders_own_files_in_its_own_folders) {
  const fsys::path recordings = root() / "recordings";
  fsys::create_directories(recordings);
  ASSERT_EQ(call("set_recordings_folder", {{"folder", recordings.string()}})->status, 200);
  // The folder lies among the recordings and one of its files has the very name of a recorder's
  // checkpoint chunk. Neither may be enough for a clean-up to start there.
  const fsys::path downloads = recordings / "downloads";
  put_file(downloads / "film.mkv.part", "half a film");
  put_file(downloads / "draft.tmp", "a draft");
  put_file(downloads / ".checkpoints" / "audio_chunk_000.mp4.part", "someone's");
  for (const char* command : {"recover_audio_from_checkpoints", "has_audio_checkpoints", "cleanup_checkpoints"})
    EXPECT_EQ(answer(call(command, {{"meetingFolder", downloads.string()}, {"sampleRate", 48000}})),
              R"(422 "Access to )" + downloads.string() + R"( is not allowed")")
        << command;
  for (const char* file : {"film.mkv.part", "draft.tmp", ".checkpoints/audio_chunk_000.mp4.part"})
    EXPECT_TRUE(fsys::exists(downloads / file)) << file;

  // In a recording's own folder only what the recorder leaves half written goes.
  const fsys::path meeting = recordings / "Standup_2026-01-05_09-00";
  put_file(meeting / "metadata.json", recorder_metadata("Standup", nullptr));
  // Its metadata.json alone does not make it the recorder's: the library's record does.
  EXPECT_EQ(call("has_audio_checkpoints", {{"meetingFolder", meeting.string()}})->status, 422);
  // The same folder was refused one line earlier with the same metadata.json in place. From here
  // the commands accept it, so the rest of the test is about which files go.
  record_made_folder(root(), meeting, "recorder", false);
  struct Case {
    const char* file;
    bool removed;
  };
  // The names that go are exact ones, or a numbered chunk in .checkpoints. The three that stay
  // share just an ending or a folder with them: notes.tmp ends like .metadata.json.tmp, and
  // mine.part lies in .checkpoints. A rule by suffix or by folder alone would delete them.
  const Case cases[] = {
      {".metadata.json.tmp", true},  {".transcripts.json.tmp", true},   {"audio.mp4.part", true},
      {".checkpoints/audio_chunk_007.mp4.part", true},                  {"notes.tmp", false},
      {"slides.pdf.part", false},    {".checkpoints/mine.part", false},
  };
  for (const auto& c : cases) put_file(meeting / c.file, "x");
  // The one chunk present is still a .part, so there is no audio to recover and the status is
  // "none". The half-written files must be gone even so.
  auto recovered = body(call("recover_audio_from_checkpoints", {{"meetingFolder", meeting.string()}, {"sampleRate", 48000}}));
  EXPECT_EQ(recovered["status"], "none") << recovered;
  for (const auto& c : cases) EXPECT_EQ(fsys::exists(meeting / c.file), !c.removed) << c.file;
}

// The program is started twice on one folder. The first start makes the library, the test then
// lays out folders and records some of them while no program runs, and the second start has to
// sort them.
TEST(RecordingsAtStartup, only_folders_the_library_records_as_unfinished_and_holding_only_own_names_go) {
  // Declared before both programs, so it is destroyed after them and the folder outlives each.
  TempDir dir;
  const fsys::path recordings = dir / "recordings";
  // The preferences are written before the first start, so both starts already know this
  // recordings folder and no command has to set it.
  put_file(dir / "appdata" / "recording_preferences.json",
           R"({"preferences":{"save_folder":")" + recordings.string() + R"(","auto_save":true,"file_format":"mp4"}})");
  {
    // The block ends the first program before any folder is made or recorded, so what becomes of
    // them is the work of the second start alone.
    RunningApp::Options options;
    options.reuse_dir = dir.path();
    RunningApp first(options);
    ASSERT_TRUE(first.ready()) << first.log();
    ASSERT_EQ(answer(first.call("initialize_fresh_database")), "200 null");
  }
  const fsys::path killed = recordings / "Standup_2026-01-05_10-00";  // a recording killed at once
  const fsys::path import = recordings / "Call_2026-01-05_11-00";     // an import killed while copying
  put_file(killed / ".metadata.json.tmp", "{");
  fsys::create_directories(killed / ".checkpoints");
  put_file(import / "metadata.json",
           R"({"source":"import","status":"importing","meeting_name":"Call","audio_file":"audio.mp3","version":"1.0"})");
  put_file(import / "audio.mp3", "half a copy");
  record_made_folder(dir.path(), killed, "recorder", false);
  record_made_folder(dir.path(), import, "import", false);
  // Named like them, but the library does not record them, or they hold the person's files.
  const fsys::path downloads = recordings / "downloads_2026-01-05_09-00";
  // Each folder breaks the rule in one way. Notes claims an unfinished import in its metadata but
  // is not recorded, browser has a recorder's file name one level too deep, empty holds two
  // folders and no file, and mixed is recorded but also holds a file of the person's.
  const fsys::path notes = recordings / "Notes_2026-01-05_12-00";
  const fsys::path browser = recordings / "Browser_2026-01-05_13-00";
  const fsys::path empty = recordings / "Empty_2026-01-05_14-00";
  const fsys::path mixed = recordings / "Mixed_2026-01-05_15-00";
  put_file(downloads / "film.mkv.part", "half a film");
  put_file(notes / "metadata.json", R"({"source":"import","status":"importing","meeting_name":"Notes"})");
  put_file(notes / "my-notes.txt", "mine");
  put_file(browser / "browser" / "audio.mp4.part", "a download");
  fsys::create_directories(empty / "one");
  fsys::create_directories(empty / "two");
  // Mixed is kept whole: even this half-written file, which would go in a folder of its own, must
  // survive beside my-notes.txt.
  put_file(mixed / ".metadata.json.tmp", "{");
  put_file(mixed / "my-notes.txt", "mine");
  record_made_folder(dir.path(), mixed, "recorder", false);
  // A recorded folder that is now a link to the person's folder holding only such names.
  const fsys::path elsewhere = dir / "home" / "elsewhere";
  const fsys::path linked = recordings / "Linked_2026-01-05_16-00";
  put_file(elsewhere / ".metadata.json.tmp", "mine");
  // The record names the link and not its target. Clearing through the link would delete a file in
  // the person's folder, so the file behind it must survive and the link is reported as left.
  fsys::create_directory_symlink(elsewhere, linked);
  record_made_folder(dir.path(), linked, "recorder", false);

  RunningApp::Options options;
  options.reuse_dir = dir.path();
  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  // There is no waiting here: the folders must already be gone once ready() has returned true.
  // Clearing them later in the background would make these checks fail or pass by chance.
  EXPECT_FALSE(fsys::exists(killed)) << app.log();
  EXPECT_FALSE(fsys::exists(import)) << app.log();
  for (const fsys::path& file : {downloads / "film.mkv.part", notes / "my-notes.txt", browser / "browser" / "audio.mp4.part",
                                 empty / "one", empty / "two", mixed / "my-notes.txt", mixed / ".metadata.json.tmp",
                                 elsewhere / ".metadata.json.tmp"})
    EXPECT_TRUE(fsys::exists(file)) << file;
  auto notice = body(app.call("take_startup_notice"));
  std::vector<std::string> left = notice["foldersLeft"];
  // The order in which the folders are reported is not part of what is tested, so both lists are
  // sorted before they are compared.
  std::sort(left.begin(), left.end());
  // An ordinary folder of the person's is no candidate at all, and is not named.
  std::vector<std::string> expected{notes.string(), browser.string(), empty.string(), mixed.string(), linked.string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected) << notice;
  // The size is asserted before the first element is read. Notes also says "importing" in its
  // metadata but must not be counted, and the title "Call" is the meeting_name from the import's
  // metadata.json.
  ASSERT_EQ(notice["importsUnfinished"].size(), 1u) << notice;
  EXPECT_EQ(notice["importsUnfinished"][0]["title"], "Call");
}

// A SQLite file made from `sql`.
void make_database(const fsys::path& file, const char* sql) {
  // SQLite creates a missing file but not a missing folder, hence this step. An existing file is
  // opened and added to, so callers remove the old one first.
  fsys::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// The smallest library the import should take: both tables with their columns, and one meeting
// whose title the test looks for afterwards.
constexpr const char* kLegacyLibrary =
    "CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
    "CREATE TABLE transcripts (id TEXT PRIMARY KEY, meeting_id TEXT NOT NULL, transcript TEXT NOT NULL, timestamp TEXT NOT "
    "NULL, summary TEXT, action_items TEXT, key_points TEXT);"
    "INSERT INTO meetings VALUES ('meeting-old', 'Old stand-up', '2025-01-01T09:00:00+00:00', '2025-01-01T09:00:00+00:00');";

// What an import of a file that is no meeting library leaves: nothing, on a first launch as on a
// running library.
TEST(LegacyImport, only_a_meeting_library_from_a_legacy_location_is_imported_and_a_refusal_leaves_nothing) {
  // Each round starts its own program, so the two share no state. The round with a library stops
  // after the refusals; the first launch goes on to an import that succeeds.
  for (const bool running : {true, false}) {
    RunningApp app;
    ASSERT_TRUE(app.ready()) << app.log();
    const fsys::path data = app.dir() / "appdata";
    const fsys::path legacy = data / "meeting_minutes.db";
    if (running) {
      ASSERT_EQ(answer(app.call("initialize_fresh_database")), "200 null");
    }
    const std::string context = running ? "running library" : "first launch";
    auto import = [&](const std::string& path) {
      return answer(app.call("import_and_initialize_database", nlohmann::json{{"legacyDbPath", path}}.dump()));
    };
    // This refusal is about the place and names access, while those in the cases below are about
    // the content. The wording tells which of the two checks answered.
    EXPECT_EQ(import("/etc/passwd"), R"(422 "Failed to import database: Access to /etc/passwd is not allowed")") << context;
    EXPECT_FALSE(fsys::exists(legacy)) << context;

    // All cases use the same path, so each file is made by a function called when its turn comes
    // and not while the table is built.
    struct Case {
      const char* name;
      std::function<void()> make;
      std::string reason;
    };
    const Case cases[] = {
        {"a text file", [&] { put_file(legacy, "root:x:0:0:root:/root:/bin/bash\n"); }, "it is not a SQLite database"},
        {"another program's database", [&] { make_database(legacy, "CREATE TABLE notes (body TEXT);"); }, "it has no meetings table"},
        {"a library lacking a column", [&] { make_database(legacy, "CREATE TABLE meetings (id TEXT); CREATE TABLE transcripts (id TEXT);"); },
         "its meetings table lacks title"},
    };
    for (const auto& c : cases) {
      // Without this, the second case would open the text file of the first as a database and its
      // CREATE TABLE would fail. In the first case there may be nothing to remove, which is no
      // error.
      fsys::remove(legacy);
      c.make();
      const std::string before = slurp(legacy);
      EXPECT_EQ(import(legacy.string()), "422 " + nlohmann::json("Failed to import database: " + legacy.string() +
                                                                 " is not a meeting library (" + c.reason + ")")
                                                      .dump())
          << context << ": " << c.name;
      EXPECT_EQ(slurp(legacy), before) << context << ": " << c.name;
      // One comparison serves both rounds: a refused import may not create the library on a first
      // launch, nor remove the one that is running.
      EXPECT_EQ(fsys::exists(data / "meeting_minutes.sqlite"), running) << context << ": " << c.name;
    }
    if (running) continue;
    // After four refusals the program must still count this as a first launch, and listing
    // meetings must still be refused because there is no library.
    EXPECT_EQ(answer(app.call("check_first_launch")), "200 true");
    EXPECT_EQ(answer(app.call("api_get_meetings")).substr(0, 3), "422");

    // The library an earlier version left is taken, from where it left it.
    fsys::remove(legacy);
    make_database(legacy, kLegacyLibrary);
    // The import follows the refusals in the same process, so it also shows that they left nothing
    // behind that blocks a good file.
    EXPECT_EQ(import(legacy.string()), "200 null") << app.log();
    EXPECT_EQ(answer(app.call("check_first_launch")), "200 false");
    auto meetings = body(app.call("api_get_meetings"));
    ASSERT_EQ(meetings.size(), 1u) << meetings;
    EXPECT_EQ(meetings[0]["title"], "Old stand-up");
  }
}

TEST_F(FileSandbox, legacy_database_check_looks_only_at_the_legacy_locations) {
  // The file name is the right one and the place is wrong, so a null answer shows that the place
  // decides. The last path in the loop starts in a folder that looks fitting and climbs four
  // levels to the root, which leads to /etc/passwd; comparing the start of the text would let it
  // through.
  put_file(root() / "elsewhere" / "meeting_minutes.db", std::string(4096, 'x'));
  for (const std::string& path : std::vector<std::string>{"/etc/passwd", (root() / "elsewhere" / "meeting_minutes.db").string(),
                                 "/usr/local/var/vantiro-log/../../../../etc/passwd"})
    EXPECT_EQ(answer(call("check_homebrew_database", {{"path", path}})), "200 null") << path;
  // The file is 2048 letters and no database, and it is reported all the same: this command tells
  // presence and size and does not judge the content.
  put_file(root() / "appdata" / "meeting_minutes.db", std::string(2048, 'x'));
  EXPECT_EQ(answer(call("check_homebrew_database", {{"path", (root() / "appdata" / "meeting_minutes.db").string()}})),
            R"(200 {"exists":true,"size":2048})");
}

TEST(StoredRecordingsFolder, a_folder_stored_before_the_check_is_refused_where_it_is_used_and_opens_nothing) {
  TempDir dir;
  // Writing the file before the start goes around the check in set_recordings_folder, which would
  // refuse "/".
  put_file(dir / "appdata" / "recording_preferences.json",
           R"({"preferences":{"save_folder":"/","auto_save":true,"file_format":"mp4"}})");
  RunningApp::Options options;
  options.reuse_dir = dir.path();
  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  // Reading the preferences still gives the stored value as it is. The refusal comes when the
  // folder is used, and although /etc/passwd lies under "/", it stays out of reach.
  EXPECT_EQ(body(app.call("get_recording_preferences"))["save_folder"], "/");
  EXPECT_EQ(answer(app.call("open_recordings_folder")),
            R"(422 "Failed to access recordings folder: Choose a folder of your own for recordings: / is a system folder")");
  EXPECT_EQ(answer(app.call("read_audio_file", R"({"filePath":"/etc/passwd"})")),
            R"(422 "Failed to read audio file: Access to /etc/passwd is not allowed")");
}

}  // namespace
}  // namespace vl::test
