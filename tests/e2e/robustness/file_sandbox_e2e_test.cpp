// The running program's file commands against a page that asks for what it must not have: the
// recordings folder cannot be set to a folder the program may not own, and whatever the settings
// calls did, the file commands and the media route reach only the meetings the program made and
// the files the person picked.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/bridge/running_app.hpp"
#include "e2e/robustness/calls.hpp"
#include "support/crypto.hpp"

namespace vl::test {
namespace {

namespace fsys = std::filesystem;

void put_file(const fsys::path& file, const std::string& text) {
  fsys::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string slurp(const fsys::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class FileSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.ready()) << app_.log();
    ASSERT_EQ(answer(call("initialize_fresh_database", nlohmann::json::object())), "200 null") << app_.log();
  }

  httplib::Result call(const std::string& command, const nlohmann::json& args) {
    return app_.call(command, args.dump());
  }
  fsys::path root() const { return app_.dir(); }
  fsys::path home() const { return root() / "home"; }

  // The status of the media route for `path`, signed as the page signs it.
  int media_status(const std::string& path) {
    httplib::Params params{{"path", path}, {"sig", crypto::hmac_sha256_hex(app_.token(), path)}};
    auto res = app_.client().Get("/media", params, httplib::Headers{}, httplib::Progress{});
    return res ? res->status : -1;
  }

  // Each way a page could reach a file outside: read it, play it, overwrite it.
  void expect_outside_refused(const std::string& context) {
    const fsys::path secret = home() / ".bashrc";
    put_file(secret, "kept");
    put_file(root() / "appdata" / "private.json", "{}");
    for (const fsys::path& file : {fsys::path("/etc/passwd"), secret, root() / "appdata" / "private.json",
                                   root() / "appdata" / "meeting_minutes.sqlite"}) {
      const std::string text = answer(call("read_audio_file", {{"filePath", file.string()}}));
      EXPECT_EQ(text, R"(422 "Failed to read audio file: Access to )" + file.string() + R"( is not allowed")")
          << context;
      EXPECT_EQ(media_status(file.string()), 403) << context << ": " << file;
    }
    EXPECT_EQ(call("write_file_to_path", {{"path", secret.string()}, {"contents", {104, 105}}})->status, 422) << context;
    EXPECT_EQ(call("save_transcript", {{"filePath", secret.string()}, {"content", "x"}})->status, 422) << context;
    EXPECT_EQ(slurp(secret), "kept") << context;
  }

  RunningApp app_;
};

TEST_F(FileSandbox, refuses_recordings_folders_the_program_may_not_own_and_never_widens_the_sandbox) {
  fsys::create_directories(root() / "data");
  struct Case {
    fsys::path folder;
    std::string refusal;
  };
  const std::string system = "Choose a folder of your own for recordings: ";
  const std::string own = "Choose another recordings folder: ";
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
  const auto before = body(call("get_recording_preferences", nlohmann::json::object()));
  for (const auto& c : cases) {
    EXPECT_EQ(answer(call("set_recordings_folder", {{"folder", c.folder.string()}})),
              "422 " + nlohmann::json(c.refusal).dump())
        << c.folder;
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
  fsys::create_directories(recordings);
  EXPECT_EQ(body(call("set_recordings_folder", {{"folder", recordings.string()}}))["save_folder"], recordings.string());
  put_file(recordings / "notes.txt", "private");
  put_file(recordings / "Stand-up" / "audio.mp4", "mp4");
  put_file(recordings / "Stand-up" / "metadata.json", R"({"version":"1.0","meeting_id":null,"status":"completed"})");
  put_file(recordings / "Loose" / "audio.mp4", "mp4");
  for (const fsys::path& file : {recordings / "notes.txt", recordings / "Stand-up" / "audio.mp4", recordings / "Loose" / "audio.mp4"})
    EXPECT_EQ(call("read_audio_file", {{"filePath", file.string()}})->status, 422) << file << " before any meeting";
  expect_outside_refused("with a recordings folder of one's own");

  auto saved = body(call("api_save_transcript", {{"meetingTitle", "Stand-up"},
                                                 {"transcripts", {{{"id", "a"}, {"text", "Hello"}, {"timestamp", "00:00:01"}}}},
                                                 {"folderPath", (recordings / "Stand-up").string()}}));
  const std::string meeting_id = saved["meeting_id"];
  EXPECT_EQ(answer(call("read_audio_file", {{"filePath", (recordings / "Stand-up" / "audio.mp4").string()}})),
            "200 [109,112,52]");
  EXPECT_EQ(media_status((recordings / "Stand-up" / "audio.mp4").string()), 200);
  EXPECT_EQ(call("read_audio_file", {{"filePath", (recordings / "notes.txt").string()}})->status, 422);
  EXPECT_EQ(call("read_audio_file", {{"filePath", (recordings / "Loose" / "audio.mp4").string()}})->status, 422);
  // The stored meeting's folder tells which meeting it holds, every other key kept.
  EXPECT_EQ(nlohmann::ordered_json::parse(slurp(recordings / "Stand-up" / "metadata.json")).dump(),
            R"({"version":"1.0","meeting_id":")" + meeting_id + R"(","status":"completed"})");

  // A meeting stored with a folder the recorder did not make, or one that holds others' files,
  // opens nothing.
  put_file(home() / "metadata.json", "{}");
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

TEST_F(FileSandbox, legacy_database_check_looks_only_at_the_legacy_locations) {
  put_file(root() / "elsewhere" / "meeting_minutes.db", std::string(4096, 'x'));
  for (const std::string& path : std::vector<std::string>{"/etc/passwd", (root() / "elsewhere" / "meeting_minutes.db").string(),
                                 "/usr/local/var/vantiro-log/../../../../etc/passwd"})
    EXPECT_EQ(answer(call("check_homebrew_database", {{"path", path}})), "200 null") << path;
  put_file(root() / "appdata" / "meeting_minutes.db", std::string(2048, 'x'));
  EXPECT_EQ(answer(call("check_homebrew_database", {{"path", (root() / "appdata" / "meeting_minutes.db").string()}})),
            R"(200 {"exists":true,"size":2048})");
}

TEST(StoredRecordingsFolder, a_folder_stored_before_the_check_is_refused_where_it_is_used_and_opens_nothing) {
  TempDir dir;
  put_file(dir / "appdata" / "recording_preferences.json",
           R"({"preferences":{"save_folder":"/","auto_save":true,"file_format":"mp4"}})");
  RunningApp::Options options;
  options.reuse_dir = dir.path();
  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  EXPECT_EQ(body(app.call("get_recording_preferences"))["save_folder"], "/");
  EXPECT_EQ(answer(app.call("open_recordings_folder")),
            R"(422 "Failed to access recordings folder: Choose a folder of your own for recordings: / is a system folder")");
  EXPECT_EQ(answer(app.call("read_audio_file", R"({"filePath":"/etc/passwd"})")),
            R"(422 "Failed to read audio file: Access to /etc/passwd is not allowed")");
}

}  // namespace
}  // namespace vl::test
