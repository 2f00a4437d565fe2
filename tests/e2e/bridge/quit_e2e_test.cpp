// Quitting the real program (SIGTERM) in each state that holds a wait: a sign-in waiting for the
// browser, a summary against a peer that never answers, a model download that trickles, an
// import, a retranscription and a link download whose peers stall, and the account and calendar
// commands against a service that never answers. Every case exits within five seconds, the call still waiting is answered
// "The program is closing", and nothing half done is left behind.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>

#include "e2e/bridge/running_app.hpp"
#include "fakes/fake_server.hpp"
#include "integration/parakeet_engine/file_server.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kClosing = R"(422 "The program is closing")";

std::string query_one(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  std::string out = "<none>";
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      const int step = sqlite3_step(statement);
      if (step == SQLITE_ROW && sqlite3_column_text(statement, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      else if (step == SQLITE_DONE)
        out = "";
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return out;
}

std::string answer_of(const httplib::Result& res) {
  return res ? std::to_string(res->status) + " " + res->body : "no answer";
}

// Polls `reached` for up to 30 s (a stall bound only).
bool wait_until(const std::function<bool()>& reached) {
  for (int i = 0; i < 3000; ++i) {
    if (reached()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return reached();
}

// Answers nothing on any route until the test ends.
class SilentServer : public FakeServer {
 public:
  ~SilentServer() override { stop(); }

 protected:
  FakeReply unscripted(const RecordedRequest&) const override { return {200, "{}", "application/json", {}, 120s}; }
};

// The peers every case may use, all on loopback: one that never answers (model peer, speech
// service, scheduling service, link host), a file server whose model trickles, and an opener
// that only notes the link it was given.
struct Peers {
  Peers() {
    files.put("/ggml-tiny.bin", {std::string(8 << 20, 'm'), FileServer::Mode::trickle});
    std::filesystem::create_directories(tools.path());
    std::ofstream(tools.path() / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened().string() << "'\n";
    ::chmod((tools.path() / "xdg-open").c_str(), 0755);
  }
  std::filesystem::path opened() const { return tools.path() / "opened"; }

  SilentServer silent;
  FileServer files;
  FakeServer login;
  TempDir tools;
};

struct Quit {
  RunningApp& app;
  Peers& peers;
  std::filesystem::path db() const { return app.dir() / "appdata" / "meeting_minutes.sqlite"; }
  // A call left waiting; its answer is read after the exit.
  std::future<std::string> pending(const std::string& command, nlohmann::json args) {
    return std::async(std::launch::async, [this, command, body = args.dump()] { return answer_of(app.call(command, body)); });
  }
  void use_cloud_transcription() {
    nlohmann::json endpoint = {{"endpoint", peers.silent.url("/v1")}, {"api_key", "sk-quit-test"}, {"model", "whisper-1"},
                               {"protocol", "openai"},                {"extra_headers", nullptr}};
    query_one(db(), "UPDATE transcript_settings SET provider = 'customEndpoint', model = 'whisper-1', "
                    "customTranscriptConfig = '" + endpoint.dump() + "' WHERE id = '1'");
  }
  // Starts the import of a spoken file ("Talk"), transcribed by the silent peer's speech service.
  void import_speech() {
    use_cloud_transcription();
    const auto file = sample("jfk.wav").string();
    EXPECT_EQ(answer_of(app.call("validate_audio_file_command", nlohmann::json{{"path", file}}.dump())).substr(0, 3), "200");
    auto started = app.call("start_import_audio_command",
                            nlohmann::json{{"sourcePath", file}, {"title", "Talk"}, {"provider", "customEndpoint"},
                                           {"model", "whisper-1"}}
                                .dump());
    EXPECT_EQ(answer_of(started).substr(0, 3), "200") << answer_of(started);
  }
};

struct QuitCase {
  const char* name;
  bool database;
  // Starts the wait and answers once it is reached (false: it was not, and the case fails).
  std::function<bool(Quit&, std::vector<std::future<std::string>>&)> start;
  // What the calls left waiting answer after the exit ("" when none is checked).
  std::string answer;
  // What the state keeps on disk, checked after the exit.
  std::function<void(Quit&)> kept;
};

void PrintTo(const QuitCase& c, std::ostream* out) { *out << c.name; }

const std::vector<QuitCase>& quit_cases() {
  static const std::vector<QuitCase> cases = {
      {"sign_in_waiting_for_the_browser", false,
       [](Quit& q, auto& waiting) {
         waiting.push_back(q.pending("vantiro_sign_in", nlohmann::json::object()));
         return wait_until([&] { return std::filesystem::exists(q.peers.opened()); });
       },
       kClosing, nullptr},
      {"summary_against_a_model_that_never_answers", true,
       [](Quit& q, auto&) {
         query_one(q.db(), "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('quit-1', 'Q', "
                           "'2026-03-05T10:00:00+00:00', '2026-03-05T10:00:00+00:00')");
         auto started = q.app.call("api_process_transcript", nlohmann::json{{"text", "Anna: We ship on Friday."},
                                                                            {"model", "ollama"},
                                                                            {"modelName", "llama"},
                                                                            {"meetingId", "quit-1"}}
                                                                 .dump());
         EXPECT_EQ(answer_of(started).substr(0, 3), "200");
         return wait_until([&] { return q.peers.silent.count("POST", "/api/chat") == 1; });
       },
       "",
       [](Quit& q) {
         EXPECT_EQ(query_one(q.db(), "SELECT status FROM summary_processes WHERE meeting_id = 'quit-1'"), "cancelled");
       }},
      {"ollama_pull_that_never_ends", false,
       [](Quit& q, auto& waiting) {
         waiting.push_back(q.pending("pull_ollama_model", {{"modelName", "big"}, {"endpoint", q.peers.silent.url()}}));
         return wait_until([&] { return q.peers.silent.count("POST", "/api/pull") == 1; });
       },
       kClosing,
       [](Quit& q) { EXPECT_NE(q.app.log().find("Ollama download of big cancelled"), std::string::npos) << q.app.log(); }},
      {"speech_model_download_that_trickles", false,
       [](Quit& q, auto& waiting) {
         waiting.push_back(q.pending("whisper_download_model", {{"modelName", "tiny"}}));
         return wait_until([&] { return !q.peers.files.requests().empty(); });
       },
       kClosing,
       [](Quit& q) {
         // The half download is removed, not left as the model.
         for (const auto& entry : std::filesystem::recursive_directory_iterator(q.app.dir()))
           EXPECT_NE(entry.path().filename().string(), "ggml-tiny.bin") << entry.path();
       }},
      {"file_import_waiting_for_its_transcription", true,
       [](Quit& q, auto&) {
         q.import_speech();
         return wait_until([&] { return q.peers.silent.count("POST", "/v1/audio/transcriptions") >= 1; });
       },
       "",
       [](Quit& q) {
         // No half meeting: the import stored nothing. Its folder is left marked as under way, for
         // the next start to remove and name, as after a kill.
         EXPECT_EQ(query_one(q.db(), "SELECT count(*) FROM meetings"), "0");
         EXPECT_EQ(query_one(q.db(), "SELECT count(*) FROM transcripts"), "0");
         EXPECT_EQ(query_one(q.db(), "SELECT count(*) FROM made_meeting_folders WHERE finished = 0"), "1");
       }},
      {"retranscription_waiting_for_its_service", true,
       [](Quit& q, auto&) {
         // An import the service answers once, then a transcription again that it never answers.
         q.peers.silent.then("POST", "/v1/audio/transcriptions", {200, R"({"text":"first words"})"});
         q.import_speech();
         if (!wait_until([&] { return query_one(q.db(), "SELECT count(*) FROM transcripts") == "1"; })) return false;
         const std::string meeting = query_one(q.db(), "SELECT id FROM meetings");
         auto again = q.app.call("start_retranscription_command", nlohmann::json{{"meetingId", meeting},
                                                                                 {"provider", "customEndpoint"},
                                                                                 {"model", "whisper-1"}}
                                                                      .dump());
         EXPECT_EQ(answer_of(again).substr(0, 3), "200") << answer_of(again);
         return wait_until([&] { return q.peers.silent.count("POST", "/v1/audio/transcriptions") == 2; });
       },
       "",
       [](Quit& q) {
         // The meeting keeps the transcript it had.
         EXPECT_EQ(query_one(q.db(), "SELECT transcript FROM transcripts"), "first words");
       }},
      {"link_download_stalled", true,
       [](Quit& q, auto&) {
         q.use_cloud_transcription();
         auto started = q.app.call("start_url_import_command",
                                   nlohmann::json{{"url", q.peers.silent.url("/stalls.m4a")}, {"title", "Stalled"}}.dump());
         EXPECT_EQ(answer_of(started).substr(0, 3), "200") << answer_of(started);
         return wait_until([&] {
           return q.peers.silent.count("GET", "/stalls.m4a") + q.peers.silent.count("HEAD", "/stalls.m4a") >= 1;
         });
       },
       "",
       [](Quit& q) { EXPECT_EQ(query_one(q.db(), "SELECT count(*) FROM meetings"), "0"); }},
      {"account_and_calendar_commands_against_a_silent_service", false,
       [](Quit& q, auto& waiting) {
         // Each once with a wrong argument, a connect and a sign-in that wait for the service.
         for (const char* command :
              {"vantiro_disconnect", "vantiro_get_status", "vantiro_is_connected", "vantiro_get_auto_start",
               "vantiro_set_auto_start", "vantiro_get_appointments_in_range", "vantiro_get_todays_appointments",
               "vantiro_refresh_appointments", "vantiro_get_calendar_events", "vantiro_get_calendar_scopes",
               "vantiro_search_contacts", "vantiro_search_conversations", "vantiro_start_scheduler",
               "vantiro_stop_scheduler", "vantiro_is_scheduler_running", "vantiro_sync_transcription",
               "vantiro_web_sign_in", "vantiro_sign_in"})
           waiting.push_back(q.pending(command, {{"apiKey", 7}, {"start", "never"}, {"query", 3}, {"window", "no"}}));
         waiting.push_back(q.pending("vantiro_connect", {{"apiKey", "vt-never-answered"}}));
         return wait_until([&] { return q.peers.silent.requests().size() >= 1; });
       },
       "", nullptr},
  };
  return cases;
}

class QuitInState : public ::testing::TestWithParam<QuitCase> {};

TEST_P(QuitInState, exits_within_five_seconds_and_answers_the_waiting_calls) {
  const QuitCase& c = GetParam();
  Peers peers;
  RunningApp::Options options;
  const std::string path = peers.tools.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  options.env = {{"PATH", path},
                 {"VANTIRO_OLLAMA_ENDPOINT", peers.silent.url()},
                 {"VANTIRO_WHISPER_MODEL_URL", peers.files.base()},
                 {"VANTIRO_API_BASE_URL", peers.silent.url()},
                 {"VANTIRO_WEB_BASE_URL", peers.silent.url()},
                 // A login that answers: the sign-in goes on to the browser at once.
                 {"VANTIRO_LOGIN_BASE_URL", peers.login.url()}};
  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  if (c.database) {
    ASSERT_EQ(app.call("initialize_fresh_database")->status, 200) << app.log();
  }
  Quit q{app, peers};
  std::vector<std::future<std::string>> waiting;
  ASSERT_TRUE(c.start(q, waiting)) << app.log();

  const auto quit = std::chrono::steady_clock::now();
  EXPECT_EQ(app.stop(), 0) << app.log();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quit);
  RecordProperty("quit_ms", std::to_string(took.count()));
  std::printf("[ quit    ] %s: %lld ms\n", c.name, static_cast<long long>(took.count()));
  EXPECT_LT(took, 5s) << app.log();
  EXPECT_EQ(app.log().find("ending the process"), std::string::npos) << "an owner held the exit up\n" << app.log();
  for (auto& call : waiting) {
    const std::string got = call.get();
    if (!c.answer.empty()) {
      EXPECT_EQ(got, c.answer);
    }
    EXPECT_NE(got, "no answer") << "a call was left without an answer";
  }
  if (c.kept) c.kept(q);
}

INSTANTIATE_TEST_SUITE_P(States, QuitInState, ::testing::ValuesIn(quit_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vl::test
