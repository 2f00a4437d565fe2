// The running program's file commands against what a page or another local process may put in
// their way: links at every level, a link swapped in while writes run, a second name of an outside
// file, FIFOs, devices and sockets, folders that only look like the program's, and store files
// that are no files. Nothing outside a root is read or changed, and every other command answers.
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "e2e/bridge/running_app.hpp"
#include "e2e/robustness/calls.hpp"
#include "e2e/robustness/library_sql.hpp"
#include "e2e/robustness/test_files.hpp"
#include "fakes/transcription_fake.hpp"
#include "support/crypto.hpp"

namespace vl::test {
namespace {

namespace fsys = std::filesystem;

std::string refusal(const std::string& prefix, const fsys::path& path) {
  return "422 " + nlohmann::json(prefix + "Access to " + path.string() + " is not allowed").dump();
}

std::string meeting_metadata(const std::string& name, const nlohmann::json& meeting_id) {
  return nlohmann::ordered_json{{"version", "1.0"},       {"meeting_id", meeting_id},     {"meeting_name", name},
                                {"created_at", "2026-01-05T09:00:00+00:00"},               {"audio_file", "audio.mp4"},
                                {"transcript_file", "transcripts.json"},                  {"sample_rate", 48000},
                                {"status", "completed"}}
      .dump(2);
}

// A bound socket at `file`, left unlistened; answers its descriptor.
int bind_socket(const fsys::path& file) {
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  file.string().copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << file;
  return sock;
}

// A first run in `dir` that makes a library (and does `then` in it), ended before the test's own.
void make_library(const fsys::path& dir, const std::function<void(RunningApp&)>& then = {}) {
  RunningApp::Options options;
  options.reuse_dir = dir;
  RunningApp first(options);
  ASSERT_TRUE(first.ready()) << first.log();
  ASSERT_EQ(answer(first.call("initialize_fresh_database")), "200 null");
  if (then) then(first);
}

class Roots : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.ready()) << app_.log();
    ASSERT_EQ(answer(call("initialize_fresh_database", nlohmann::json::object())), "200 null") << app_.log();
    fsys::create_directories(recordings_);
    ASSERT_EQ(call("set_recordings_folder", {{"folder", recordings_.string()}})->status, 200);
    put_file(meeting_ / "audio.mp4", "mp4");
    put_file(meeting_ / "metadata.json", meeting_metadata("Weekly", nullptr));
    put_file(outside_ / "secret.txt", "outside");
    meeting_id_ = store(meeting_, "Weekly");
    record_made_folder(root(), meeting_);
    // The made folder opens; everything below is about what it must not open.
    ASSERT_EQ(answer(call("read_audio_file", {{"filePath", (meeting_ / "audio.mp4").string()}})), "200 [109,112,52]");
  }

  httplib::Result call(const std::string& command, const nlohmann::json& args) { return app_.call(command, args.dump()); }
  fsys::path root() const { return app_.dir(); }
  fsys::path home() const { return root() / "home"; }

  std::string store(const fsys::path& folder, const std::string& title) {
    auto saved = body(call("api_save_transcript", {{"meetingTitle", title},
                                                   {"transcripts", {{{"id", "a"}, {"text", "Hello"}, {"timestamp", "00:00:01"}}}},
                                                   {"folderPath", folder.string()}}));
    return saved.value("meeting_id", "");
  }

  int media_status(const std::string& path) {
    httplib::Params params{{"path", path}, {"sig", crypto::hmac_sha256_hex(app_.token(), path)}};
    auto res = app_.client().Get("/media", params, httplib::Headers{}, httplib::Progress{});
    return res ? res->status : -1;
  }

  RunningApp app_;
  fsys::path recordings_ = root() / "recordings";
  fsys::path meeting_ = recordings_ / "Weekly_2026-01-05_09-00";
  fsys::path outside_ = home() / "outside";
  std::string meeting_id_;
};

// Links of every kind at every level below a made folder: each read, play, write and save is
// refused, and the outside file is neither read nor changed.
TEST_F(Roots, links_at_the_folder_the_sub_folder_and_the_file_reach_nothing_outside) {
  // The folder itself: a made folder swapped for a link after it was made.
  const fsys::path swapped = recordings_ / "Swapped_2026-01-05_10-00";
  fsys::create_directory_symlink(outside_, swapped);
  store(swapped, "Swapped");
  record_made_folder(root(), swapped);
  fsys::create_directory_symlink(outside_, meeting_ / "sub");                    // a sub-folder
  fsys::create_symlink(outside_ / "secret.txt", meeting_ / "link.txt");         // a file
  fsys::create_hard_link(outside_ / "secret.txt", meeting_ / "hard.txt");       // a second name
  fsys::create_directories(meeting_ / "real");
  fsys::create_hard_link(outside_ / "secret.txt", meeting_ / "real" / "hard.txt");  // one in a sub-folder
  const fsys::path cases[] = {swapped / "secret.txt", meeting_ / "sub" / "secret.txt", meeting_ / "link.txt",
                              meeting_ / "hard.txt", meeting_ / "real" / "hard.txt"};
  for (const auto& file : cases) {
    EXPECT_EQ(answer(call("read_audio_file", {{"filePath", file.string()}})), refusal("Failed to read audio file: ", file)) << file;
    EXPECT_NE(media_status(file.string()), 200) << file;
    EXPECT_EQ(answer(call("write_file_to_path", {{"path", file.string()}, {"contents", {104, 105}}})),
              refusal("Failed to write file: ", file))
        << file;
    EXPECT_EQ(answer(call("save_transcript", {{"filePath", file.string()}, {"content", "x"}})),
              refusal("Failed to write transcript: ", file))
        << file;
  }
  // A new file and a new folder through a link land nowhere.
  for (const fsys::path& file : {swapped / "new.txt", meeting_ / "sub" / "new.txt", meeting_ / "sub" / "deeper" / "new.txt"})
    EXPECT_EQ(call("write_file_to_path", {{"path", file.string()}, {"contents", {104, 105}}})->status, 422) << file;
  EXPECT_EQ(slurp(outside_ / "secret.txt"), "outside");
  EXPECT_EQ(std::distance(fsys::directory_iterator(outside_), fsys::directory_iterator()), 1) << "nothing made outside";
  // "../" forms name the outside as written, and are refused as such.
  const fsys::path climbing = meeting_ / ".." / ".." / "home" / "outside" / "secret.txt";
  EXPECT_EQ(call("read_audio_file", {{"filePath", climbing.string()}})->status, 422);
  // Inside, a plain file is written and read back as ever, and a missing folder is made.
  ASSERT_EQ(answer(call("write_file_to_path", {{"path", (meeting_ / "export" / "notes.txt").string()}, {"contents", {104, 105}}})),
            "200 null");
  EXPECT_EQ(slurp(meeting_ / "export" / "notes.txt"), "hi");
}

// A sub-folder swapped between a folder and a link to the outside as fast as it can while the
// page writes into it: no write lands outside.
TEST_F(Roots, a_link_swapped_in_while_writes_run_never_takes_a_write_outside) {
  const fsys::path sub = meeting_ / "sub";
  const fsys::path link = meeting_ / "sub.link";
  fsys::create_directories(sub);
  fsys::create_directory_symlink(outside_, link);
  std::atomic<bool> done{false};
  std::atomic<long> swaps{0};
  // Each exchange swaps the two names in one step: "sub" is the folder, then the link, then the
  // folder again, and never missing.
  std::thread swapper([&] {
    while (!done.load())
      if (::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
  });
  const std::string args = nlohmann::json{{"path", (sub / "f.txt").string()}, {"contents", {104, 105}}}.dump();
  int written = 0, refused = 0, other = 0;
  for (int i = 0; i < 10000; ++i) {
    auto res = app_.call("write_file_to_path", args);
    if (res && res->status == 200) ++written;
    else if (res && res->status == 422) ++refused;
    else ++other;
  }
  done = true;
  swapper.join();
  std::cout << written << " written, " << refused << " refused, " << swaps.load() << " swaps\n";
  EXPECT_EQ(other, 0);
  EXPECT_GT(swaps.load(), 0);
  EXPECT_FALSE(fsys::exists(outside_ / "f.txt")) << "a write landed outside";
  EXPECT_EQ(slurp(outside_ / "secret.txt"), "outside");
}

// A FIFO, a device and a socket where a recording should be: refused at once, every one of many
// calls at the same time, while the other commands go on answering.
TEST_F(Roots, a_fifo_a_device_or_a_socket_is_refused_at_once_and_other_commands_answer) {
  ASSERT_EQ(::mkfifo((meeting_ / "pipe.mp4").c_str(), 0600), 0);
  const int sock = bind_socket(meeting_ / "sock.mp4");
  std::vector<fsys::path> files{meeting_ / "pipe.mp4", meeting_ / "sock.mp4"};
  // A device node needs the right to make one; the null device's own numbers, where it is given.
  if (::mknod((meeting_ / "dev.mp4").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) files.push_back(meeting_ / "dev.mp4");
  else std::cout << "no device node can be made here; the device case is skipped\n";
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 64; ++i) {
    const fsys::path file = files[static_cast<std::size_t>(i) % files.size()];
    calls.push_back(std::async(std::launch::async, [this, file, i] {
      const char* command = i % 2 ? "read_audio_file" : "write_file_to_path";
      nlohmann::json args = i % 2 ? nlohmann::json{{"filePath", file.string()}}
                                  : nlohmann::json{{"path", file.string()}, {"contents", {104}}};
      return answer(app_.call(command, args.dump()));
    }));
  }
  EXPECT_EQ(call("get_recording_preferences", nlohmann::json::object())->status, 200) << "others answer meanwhile";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string got = calls[i].get();
    const fsys::path file = files[i % files.size()];
    const std::string prefix = i % 2 ? "Failed to read audio file: " : "Failed to write file: ";
    EXPECT_EQ(got, "422 " + nlohmann::json(prefix + file.string() + " is not a regular file").dump()) << file;
  }
  EXPECT_NE(media_status((meeting_ / "pipe.mp4").string()), 200);
  EXPECT_EQ(call("get_recording_preferences", nlohmann::json::object())->status, 200);
  ::close(sock);
}

// FIFOs where the program reads audio: validation answers at once, an import of one ends at once,
// and Transcribe again of a meeting whose audio is a FIFO fails at once, sends nothing, and can be
// started again; other commands answer all along.
TEST_F(Roots, a_fifo_as_audio_is_refused_at_once_by_validation_import_and_transcribe_again) {
  TranscriptionFake cloud;
  cloud.openai_answers("the new words");
  nlohmann::json endpoint = {{"endpoint", cloud.openai_endpoint()}, {"api_key", "sk-test"}, {"model", "whisper-1"},
                             {"protocol", "openai"}, {"extra_headers", nullptr}};
  library_sql(root(), "UPDATE transcript_settings SET customTranscriptConfig = " + sql_text(endpoint.dump()) + " WHERE id = '1'");
  const fsys::path pipe = home() / "pipe.wav";
  fsys::create_directories(home());
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // A stall shows as a call that does not answer within a few seconds.
  const auto answered = [this](const std::string& command, const nlohmann::json& args) {
    auto pending = std::async(std::launch::async, [&] { return answer(call(command, args)); });
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready) << command << " stalls";
    return pending.get();
  };
  const auto until_idle = [&](const char* command) {
    bool busy = true;
    for (int i = 0; i < 200 && busy; ++i) {
      busy = answered(command, nlohmann::json::object()) == "200 true";
      if (busy) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !busy;
  };
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(answered("validate_audio_file_command", {{"path", pipe.string()}}).substr(0, 3), "422") << i;
  EXPECT_EQ(answered("get_recording_preferences", nlohmann::json::object()).substr(0, 3), "200");
  answered("start_import_audio_command", {{"sourcePath", pipe.string()}, {"title", "Pipe"}, {"language", nullptr},
                                          {"model", nullptr}, {"provider", "customEndpoint"}});
  EXPECT_TRUE(until_idle("is_import_in_progress_command"));

  fsys::remove(meeting_ / "audio.mp4");
  ASSERT_EQ(::mkfifo((meeting_ / "audio.mp4").c_str(), 0600), 0);
  for (int round = 0; round < 2; ++round) {
    const std::string started = answered("start_retranscription_command",
                                         {{"meetingId", meeting_id_}, {"provider", "customEndpoint"}, {"model", "whisper-1"}});
    EXPECT_EQ(started.substr(0, 3), "200") << round << ": " << started;
    EXPECT_TRUE(until_idle("is_retranscription_in_progress_command")) << round;
  }
  EXPECT_TRUE(cloud.requests().empty()) << "nothing was sent";
  EXPECT_EQ(answered("get_recording_preferences", nlohmann::json::object()).substr(0, 3), "200");
}

// get_meeting_audio_path tells of no folder but a root's, not even whether one holds audio.
TEST_F(Roots, the_audio_path_of_a_folder_that_is_no_root_is_never_told) {
  const fsys::path closed = home() / "closed";
  put_file(closed / "audio.mp4", "mp4");
  fsys::permissions(closed, fsys::perms::owner_all);
  for (const fsys::path& folder : {closed, meeting_ / ".." / ".." / "home" / "closed", outside_, fsys::path("/etc")})
    EXPECT_EQ(answer(call("get_meeting_audio_path", {{"folderPath", folder.string()}})), "200 null") << folder;
  EXPECT_EQ(body(call("get_meeting_audio_path", {{"folderPath", meeting_.string()}})), (meeting_ / "audio.mp4").string());
  fsys::create_directory_symlink(closed, meeting_ / "sub");
  EXPECT_EQ(answer(call("get_meeting_audio_path", {{"folderPath", (meeting_ / "sub").string()}})), "200 null");
}

// Recovery of a recorder's folder whose checkpoints, or whose own entry, is a link deletes and
// joins nothing it points to.
TEST_F(Roots, recovery_through_a_link_touches_nothing_the_link_points_to) {
  const fsys::path elsewhere = home() / "elsewhere";
  const fsys::path chunk = elsewhere / "audio_chunk_001.mp4.part";
  put_file(chunk, "someone's");
  put_file(elsewhere / "audio.mp4.part", "someone's");
  put_file(elsewhere / ".metadata.json.tmp", "someone's");
  put_file(elsewhere / "metadata.json", meeting_metadata("Elsewhere", nullptr));
  const fsys::path recorder = recordings_ / "Call_2026-01-05_11-00";
  put_file(recorder / "metadata.json", meeting_metadata("Call", nullptr));
  fsys::create_directory_symlink(elsewhere, recorder / ".checkpoints");
  record_made_folder(root(), recorder, "recorder", false);
  const fsys::path entry = recordings_ / "Linked_2026-01-05_12-00";  // an entry of the recordings folder
  fsys::create_directory_symlink(elsewhere, entry);
  record_made_folder(root(), entry, "recorder", false);
  for (const fsys::path& folder : {recorder, entry})
    for (const char* command : {"recover_audio_from_checkpoints", "has_audio_checkpoints", "cleanup_checkpoints"})
      EXPECT_EQ(answer(call(command, {{"meetingFolder", folder.string()}, {"sampleRate", 48000}})), refusal("", folder))
          << command << " " << folder;
  for (const char* file : {"audio_chunk_001.mp4.part", "audio.mp4.part", ".metadata.json.tmp", "metadata.json"})
    EXPECT_EQ(slurp(elsewhere / file).substr(0, 1), file == std::string("metadata.json") ? "{" : "s") << file;
}

// Transcribe again of a meeting whose folder a page named (the home folder, a project folder) is
// refused at once: nothing there is read or sent to the service, no file is written, the stored
// lines stay, and the folder opens nothing after.
TEST(TranscribeAgain, of_a_folder_the_program_did_not_make_reads_and_writes_nothing_there) {
  TranscriptionFake cloud;
  cloud.openai_answers("the new words");
  RunningApp app;
  ASSERT_TRUE(app.ready()) << app.log();
  ASSERT_EQ(answer(app.call("initialize_fresh_database")), "200 null");
  nlohmann::json endpoint = {{"endpoint", cloud.openai_endpoint()}, {"api_key", "sk-test"}, {"model", "whisper-1"},
                             {"protocol", "openai"}, {"extra_headers", nullptr}};
  library_sql(app.dir(), "UPDATE transcript_settings SET customTranscriptConfig = " + sql_text(endpoint.dump()) + " WHERE id = '1'");
  const fsys::path project = app.dir() / "home" / "project";
  for (const fsys::path& folder : {project, app.dir() / "home"}) {
    fsys::create_directories(folder);
    fsys::copy_file(sample("jfk.wav"), folder / "audio.wav", fsys::copy_options::overwrite_existing);
    put_file(folder / "transcripts.json", "mine");
    put_file(folder / "my-notes.txt", "mine");
    auto saved = body(app.call("api_save_transcript", nlohmann::json{{"meetingTitle", "Mine"},
                                                                     {"transcripts", {{{"id", "a"}, {"text", "old"}, {"timestamp", "t"}}}},
                                                                     {"folderPath", folder.string()}}
                                                          .dump()));
    const std::string id = saved["meeting_id"];
    auto started = app.call("start_retranscription_command",
                            nlohmann::json{{"meetingId", id}, {"provider", "customEndpoint"}, {"model", "whisper-1"}}.dump());
    EXPECT_EQ(answer(started),
              "422 \"This meeting's recording is not in a folder the app made, so it cannot be transcribed again\"");
    EXPECT_EQ(body(app.call("is_retranscription_in_progress_command")), false);
    EXPECT_EQ(library_text(app.dir(), "SELECT group_concat(transcript) FROM transcripts WHERE meeting_id = " + sql_text(id)), "old");
    EXPECT_EQ(slurp(folder / "transcripts.json"), "mine") << folder;
    EXPECT_FALSE(fsys::exists(folder / "metadata.json")) << folder;
    EXPECT_FALSE(fsys::exists(folder / ".metadata.json.tmp")) << folder;
    const fsys::path notes = folder / "my-notes.txt";
    EXPECT_EQ(answer(app.call("read_audio_file", nlohmann::json{{"filePath", notes.string()}}.dump())),
              refusal("Failed to read audio file: ", notes));
    EXPECT_EQ(app.call("write_file_to_path", nlohmann::json{{"path", (folder / "x.txt").string()}, {"contents", {1}}}.dump())->status, 422);
    EXPECT_FALSE(fsys::exists(folder / "x.txt"));
  }
  EXPECT_TRUE(cloud.requests().empty()) << "nothing was sent";
}

// Store files with a FIFO, a folder, a dangling link, a loop of links or a link to a person's file
// elsewhere in their place: the start gets ready, every command answers, SIGTERM ends it, and what
// was set aside is named; the link itself is set aside in its own folder, and what it leads to is
// never renamed, opened or written.
TEST(StoreFiles, a_fifo_or_a_dangling_link_in_a_store_files_place_neither_hangs_nor_stops_the_program) {
  struct Case {
    const char* name;
    fsys::path relative;  // below the program's folders
    const char* kind;     // "fifo", "folder", "dangling", "loop", "outside" or "huge" (1 GiB, sparse)
  };
  const Case cases[] = {
      {"secret.key", "appdata/secret.key", "fifo"},
      {"secret.key", "appdata/secret.key", "dangling"},
      {"secret.key", "appdata/secret.key", "loop"},
      {"webhooks.json", "appdata/webhooks.json", "fifo"},
      {"bridge-port", "appdata/bridge-port", "fifo"},
      {"notifications.json", "config/vantiro log/notifications.json", "fifo"},
      {"notifications.json", "config/vantiro log/notifications.json", "loop"},
      {"bridge-port", "appdata/bridge-port", "folder"},
      {"bridge-port", "appdata/bridge-port", "loop"},
      {"webhooks.json", "appdata/webhooks.json", "outside"},
      {"recording_preferences.json", "appdata/recording_preferences.json", "outside"},
      {"onboarding-status.json", "appdata/onboarding-status.json", "outside"},
      {"dictation-settings.json", "appdata/dictation-settings.json", "outside"},
      {"dictation-history.json", "appdata/dictation-history.json", "outside"},
      {"vantiro_credentials.json", "appdata/vantiro_credentials.json", "outside"},
      {"settings.json", "config/vantiro log/settings.json", "outside"},
      {"notifications.json", "config/vantiro log/notifications.json", "huge"},
      {"webhooks.json", "appdata/webhooks.json", "huge"},
      {"a meeting's metadata.json", "home/Music/vantiro-log-recordings/Talk_2026-01-05_09-00/metadata.json", "huge"},
      {"a meeting's metadata.json", "home/Music/vantiro-log-recordings/Talk_2026-01-05_09-00/metadata.json", "fifo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " as " + c.kind);
    TempDir dir;
    make_library(dir.path());
    const fsys::path file = dir / c.relative;
    fsys::create_directories(file.parent_path());
    fsys::remove_all(file);
    const fsys::path notes = dir / "home" / "Documents" / "notes.txt";
    const std::string kind = c.kind;
    if (kind == "outside") {
      fsys::create_directories(notes.parent_path());
      std::ofstream(notes) << R"({"endpoints": [], "a person's": "notes"})";
    }
    if (kind == "fifo") ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    else if (kind == "folder") fsys::create_directories(file / "inside");
    else if (kind == "dangling") fsys::create_symlink(dir / "nowhere", file);
    else if (kind == "outside") fsys::create_symlink(notes, file);
    else if (kind == "huge") {
      std::ofstream{file};
      fsys::resize_file(file, std::uintmax_t{1} << 30);
    }
    else fsys::create_symlink(file.filename(), file);
    RunningApp::Options options;
    options.reuse_dir = dir.path();
    RunningApp app(options);
    ASSERT_TRUE(app.ready()) << app.log();
    auto notice = body(app.call("take_startup_notice"));
    const auto save_key = [&] {
      return answer(app.call("api_save_model_config", R"({"provider":"openai","model":"gpt-4o-mini","whisperModel":"large-v3",)"
                                                      R"("apiKey":"sk-after","ollamaEndpoint":null})"));
    };
    EXPECT_EQ(save_key().substr(0, 3), "200") << app.log();
    EXPECT_EQ(save_key().substr(0, 3), "200");
    EXPECT_EQ(answer(app.call("api_get_api_key", R"({"provider":"openai"})")), R"(200 "sk-after")");
    EXPECT_EQ(app.call("webhook_list")->status, 200);
    EXPECT_EQ(app.call("get_notification_settings")->status, 200);
    if (c.relative.parent_path().filename() != "Talk_2026-01-05_09-00" && c.name != std::string("secret.key")) {
      ASSERT_EQ(notice["settingsReset"].size(), 1u) << notice;
      EXPECT_EQ(notice["settingsReset"][0]["file"], c.name) << "set aside and named";
      const fsys::path kept = notice["settingsReset"][0]["keptAs"].get<std::string>();
      EXPECT_EQ(kept.parent_path(), file.parent_path()) << "in its own folder";
      EXPECT_EQ(fsys::is_symlink(kept), kind == "loop" || kind == "outside") << "the link itself";
      if (kind == "huge") {
        EXPECT_EQ(fsys::file_size(kept), std::uintmax_t{1} << 30) << "kept whole";
      }
    }
    if (kind == "outside") {
      EXPECT_EQ(slurp(notes), R"({"endpoints": [], "a person's": "notes"})") << "never written";
      std::vector<std::string> beside;
      for (const auto& entry : fsys::directory_iterator(notes.parent_path())) beside.push_back(entry.path().filename());
      EXPECT_EQ(beside, std::vector<std::string>{"notes.txt"}) << "never renamed, nothing made beside it";
    }
    if (c.name == std::string("secret.key")) {
      ASSERT_TRUE(notice["keysLost"].is_object()) << notice;
      EXPECT_EQ(notice["keysLost"]["file"], "secret.key");
      EXPECT_TRUE(fsys::exists(fsys::symlink_status(fsys::path(notice["keysLost"]["keptAs"].get<std::string>())))) << notice;
      EXPECT_TRUE(fsys::is_regular_file(fsys::symlink_status(file))) << "a new key file";
    }
    EXPECT_NE(app.stop(), -1) << "SIGTERM ends it";
  }
}

// A library that is a link (to a library elsewhere, to a FIFO, or leading nowhere) is refused as
// the link it is: the start names it, nothing is opened, made or written beside what it leads to.
TEST(StoreFiles, a_library_that_is_a_link_is_refused_and_nothing_is_made_beside_its_target) {
  for (const std::string kind : {"library", "fifo", "dangling"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    make_library(dir.path());
    const fsys::path library = dir / "appdata" / "meeting_minutes.sqlite";
    const fsys::path elsewhere = dir / "home" / "elsewhere";
    fsys::create_directories(elsewhere);
    const fsys::path target = elsewhere / "target.sqlite";
    if (kind == "library") fsys::rename(library, target);
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    }
    fsys::remove(library);
    fsys::create_symlink(target, library);
    const std::string before = kind == "library" ? slurp(target) : "";
    RunningApp::Options options;
    options.reuse_dir = dir.path();
    RunningApp app(options);
    ASSERT_TRUE(app.ready()) << app.log();
    auto notice = body(app.call("take_startup_notice"));
    ASSERT_TRUE(notice["library"].is_object()) << notice;
    EXPECT_EQ(notice["library"]["problem"], "unopened");
    EXPECT_EQ(notice["library"]["reason"], "it is a link, not a file");
    EXPECT_EQ(answer(app.call("check_first_launch")), "200 false");
    auto again = answer(app.call("initialize_fresh_database"));
    EXPECT_EQ(again.substr(0, 3), "422") << again;
    EXPECT_NE(again.find("is refused: it is a link, not a file"), std::string::npos) << again;
    EXPECT_TRUE(fsys::is_symlink(library)) << "left as it is";
    std::vector<std::string> beside;
    for (const auto& entry : fsys::directory_iterator(elsewhere)) beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, (kind == "dangling" ? std::vector<std::string>{} : std::vector<std::string>{"target.sqlite"}))
        << "no journal or log beside it";
    if (kind == "library") {
      EXPECT_EQ(slurp(target), before);
    }
    EXPECT_NE(app.stop(), -1);
  }
}

// A webhook whose stored secret the key cannot read any more is marked as needing it: it is not
// sent, the others work, and the start notice names it.
TEST(Webhooks, a_secret_that_cannot_be_read_marks_only_its_webhook) {
  TempDir dir;
  RunningApp::Options options;
  options.reuse_dir = dir.path();
  make_library(dir.path(), [](RunningApp& first) {
    for (const char* label : {"Team", "Archive"}) {
      nlohmann::json endpoint = {{"id", label}, {"label", label}, {"url", "http://127.0.0.1:9/hook"}, {"secret", "s3cret"}};
      ASSERT_EQ(first.call("webhook_save", nlohmann::json{{"endpoint", endpoint}}.dump())->status, 200) << first.log();
    }
  });
  const fsys::path store = dir / "appdata" / "webhooks.json";
  auto stored = nlohmann::json::parse(slurp(store));
  std::string& secret = stored["endpoints"][0]["secret"].get_ref<std::string&>();
  ASSERT_GT(secret.size(), 20u) << stored;
  secret[secret.size() - 6] = secret[secret.size() - 6] == 'A' ? 'B' : 'A';  // no longer what the key sealed
  std::ofstream(store) << stored.dump(2);

  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  auto notice = body(app.call("take_startup_notice"));
  ASSERT_TRUE(notice["keysLost"].is_object()) << notice;
  EXPECT_EQ(notice["keysLost"]["keys"], nlohmann::json::array({"webhook:Team"})) << notice;
  auto list = body(app.call("webhook_list"));
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0]["needsSecret"], true);
  EXPECT_EQ(list[1]["needsSecret"], false);
  EXPECT_EQ(list[1]["hasSecret"], true);
  // The other one is edited and removed as ever; the marked one keeps its mark through that.
  nlohmann::json archive = list[1];
  archive["label"] = "Archive 2";
  ASSERT_EQ(app.call("webhook_save", nlohmann::json{{"endpoint", archive}}.dump())->status, 200);
  EXPECT_EQ(body(app.call("webhook_list"))[0]["needsSecret"], true);
  EXPECT_EQ(answer(app.call("webhook_test", nlohmann::json{{"endpoint", list[0]}}.dump())).substr(0, 3), "422");
  // A secret entered again clears it.
  nlohmann::json team = list[0];
  team["secret"] = "new-secret";
  team["hasSecret"] = false;
  ASSERT_EQ(app.call("webhook_save", nlohmann::json{{"endpoint", team}}.dump())->status, 200);
  EXPECT_EQ(body(app.call("webhook_list"))[0]["needsSecret"], false);
  ASSERT_EQ(app.call("webhook_delete", R"({"endpointId":"Archive"})")->status, 200);
}

}  // namespace
}  // namespace vl::test

namespace vl::test {
namespace {

// A library an earlier version kept, brought up to date: the meetings whose folder lies in a
// recordings folder and names the meeting become the program's, once; no other folder does.
TEST(Upgrade, meetings_an_earlier_version_recorded_are_marked_once_from_their_folders) {
  TempDir dir;
  const fsys::path recordings = dir / "home" / "Music" / "vantiro-log-recordings";
  std::map<std::string, std::string> ids;
  struct Case {
    const char* name;
    fsys::path folder;
    bool names_its_meeting;
    bool made;
  };
  const Case cases[] = {
      {"recorded", recordings / "Weekly_2026-01-05_09-00", true, true},
      {"naming another meeting", recordings / "Copied_2026-01-05_10-00", false, false},
      {"outside the recordings folders", dir / "home" / "Weekly", true, false},
  };
  make_library(dir.path(), [&](RunningApp& first) {
    for (const auto& c : cases) {
      put_file(c.folder / "audio.mp4", "mp4");
      auto saved = body(first.call("api_save_transcript", nlohmann::json{{"meetingTitle", c.name},
                                                                         {"transcripts", nlohmann::json::array()},
                                                                         {"folderPath", c.folder.string()}}
                                                              .dump()));
      ids[c.name] = saved["meeting_id"];
      put_file(c.folder / "metadata.json", meeting_metadata(c.name, c.names_its_meeting ? ids[c.name] : "meeting-other"));
    }
  });
  // What the library looked like before this version.
  library_sql(dir.path(), "DROP TABLE made_meeting_folders; DROP TABLE made_meeting_folders_upgrade; "
                          "DELETE FROM _schema_migrations WHERE version = 20261228000000");
  RunningApp::Options options;
  options.reuse_dir = dir.path();
  {
    RunningApp app(options);
    ASSERT_TRUE(app.ready()) << app.log();
    for (const auto& c : cases) {
      const std::string file = (c.folder / "audio.mp4").string();
      EXPECT_EQ(app.call("read_audio_file", nlohmann::json{{"filePath", file}}.dump())->status, c.made ? 200 : 422) << c.name;
    }
  }
  // Once: a folder that names its meeting only later is not made the program's by that.
  put_file(cases[1].folder / "metadata.json", meeting_metadata(cases[1].name, ids[cases[1].name]));
  RunningApp again(options);
  ASSERT_TRUE(again.ready()) << again.log();
  EXPECT_EQ(again.call("read_audio_file", nlohmann::json{{"filePath", (cases[1].folder / "audio.mp4").string()}}.dump())->status, 422);
  EXPECT_EQ(again.call("read_audio_file", nlohmann::json{{"filePath", (cases[0].folder / "audio.mp4").string()}}.dump())->status, 200);
}

}  // namespace
}  // namespace vl::test
