/*
 * Drives the onboarding commands as JSON bridge calls and checks three things: the answer text,
 * the status store file and the rows in the settings database. A fixture gives each test its own
 * data directory, command table and dispatcher, and runs spawned tasks on the calling thread, so
 * an answer can be compared as soon as the call returns. Tests that complete onboarding first open
 * a database, because the command refuses to run until that state is registered. Stored values
 * that cannot be read are planted straight into the file, past the save command.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <filesystem>
#include <iterator>
#include <regex>
#include <vector>

#include "app/bridge_calls.hpp"
#include "app/dispatcher.hpp"
#include "app/handlers/onboarding_commands.hpp"
#include "app/handlers/onboarding_complete.hpp"
#include "database/manager.hpp"
#include "database/state.hpp"
#include "onboarding/status.hpp"
#include "support/test_env.hpp"
#include "support/log_capture.hpp"

namespace vl::onboarding {
namespace {

using nlohmann::json;

// The fraction is written in groups of three digits, with as few groups as keep the value exact:
// none for 0, three for 120 ms, six for 123456 µs, nine for 5 ns. The offset is written as +00:00,
// not Z.
TEST(Rfc3339, writes_the_fewest_fraction_digits_and_a_numeric_offset) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2025} / 3 / 4} + hours{5} + minutes{6} + seconds{7};
  // The first member has the clock's own duration type, so the nanosecond entries compile only
  // where the system clock ticks in nanoseconds.
  const std::pair<system_clock::duration, const char*> cases[] = {
      {nanoseconds{0}, "2025-03-04T05:06:07+00:00"},
      {milliseconds{120}, "2025-03-04T05:06:07.120+00:00"},
      {microseconds{123456}, "2025-03-04T05:06:07.123456+00:00"},
      {nanoseconds{5}, "2025-03-04T05:06:07.000000005+00:00"},
  };
  for (const auto& [fraction, text] : cases) EXPECT_EQ(rfc3339_utc(base + fraction), text);
}

class OnboardingTest : public ::testing::Test {
 protected:
  // The EXPECT macros are used here because the ASSERT ones contain a return statement, which a
  // constructor does not accept. A failed bind is therefore reported, but the test body still
  // runs.
  OnboardingTest() : env("VANTIRO_DATA_DIR", data.path().string()) {
    app.manage(stores);
    EXPECT_TRUE(table.bind("get_onboarding_status", get_onboarding_status).ok());
    EXPECT_TRUE(table.bind("save_onboarding_status_cmd", save_onboarding_status_cmd).ok());
    EXPECT_TRUE(table.bind("reset_onboarding_status_cmd", reset_onboarding_status_cmd).ok());
    EXPECT_TRUE(table.bind("complete_onboarding", complete_onboarding).ok());
  }

  // The answer as "<status> <body>".
  std::string call(const std::string& command, const json& args = json::object()) {
    // The arguments travel as JSON text, so a refused call is compared in its encoded form: its
    // message is a JSON string, with quotes around it and escaped quotes inside.
    auto reply = app::answer_bridge_call(dispatcher, {command, args.dump(), "main"});
    return std::to_string(reply.status) + " " + reply.body;
  }
  // Splits the text made by call: the first four characters must be "200 " and the rest is parsed
  // as JSON. An absent status, "200 null", comes back as a JSON null, not as an object.
  json status_answer() {
    auto text = call("get_onboarding_status");
    EXPECT_EQ(text.substr(0, 4), "200 ");
    return json::parse(text.substr(4));
  }
  // Plants a value that the save command might refuse or rewrite. The temporary stream is
  // destroyed at the end of its statement, so the file is complete before the store opens it, and
  // the reload makes a store that is already open read it too.
  void store_raw(const json& value) {
    std::ofstream(data / kStoreFileName) << json{{"status", value}}.dump();
    auto store = open_status_store(*stores);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)->reload().ok());
  }
  json stored() {
    std::ifstream in(data / kStoreFileName);
    return json::parse(in)["status"];
  }
  // Registers the state that complete_onboarding asks for. Call it before that command; without it
  // the answer is the 422 about `state`. The ASSERT leaves only this helper, not the calling test.
  void open_database() {
    auto manager = database::DatabaseManager::create(data / "meeting_minutes.sqlite", data / "meeting_minutes.db");
    ASSERT_TRUE(manager.ok()) << manager.error_text();
    app.manage(std::make_shared<database::AppState>(database::AppState{std::move(manager).value()}));
  }
  // Reads the first row of a query, its columns joined by "|". SQL NULL becomes the word NULL and
  // an empty text stays empty, so two empty columns give "|", while a query without a row gives an
  // empty string. It opens a connection of its own, so it sees only what the command has
  // committed.
  std::string settings_row(const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open((data / "meeting_minutes.sqlite").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW)
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        auto* text = sqlite3_column_text(st, i);
        out += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // The order of these members matters: env is built from the path of data, and dispatcher from
  // app and table. Destruction runs the other way, so the directory outlasts everything declared
  // after it.
  test::TempDir data;
  test::ScopedEnv env;
  test::LogCapture logs;
  std::shared_ptr<StoreFiles> stores = std::make_shared<StoreFiles>();
  shell::App app;
  app::CommandTable table;
  // Runs the task on the calling thread and reports that it was accepted, which spares the tests
  // from waiting for another thread.
  app::Dispatcher dispatcher{app, table, [](std::function<void()> task) {
                               task();
                               return true;
                             }};
};

// A valid status without the optional "hosted" key. Its "last_updated" is no timestamp, which lets
// a test see that saving puts the current time in its place. The tests copy this record and change
// one field to make their bad cases.
const json kSaved = {{"version", "1.0"},
                     {"completed", false},
                     {"current_step", 2},
                     {"model_status", {{"parakeet", "downloaded"}, {"summary", "not_downloaded"}}},
                     {"last_updated", "whatever"}};

TEST_F(OnboardingTest, status_is_null_until_saved_and_again_after_reset) {
  EXPECT_EQ(call("get_onboarding_status"), "200 null");
  EXPECT_TRUE(logs.has("app_lib::onboarding|No stored onboarding status found, using defaults"));

  EXPECT_EQ(call("save_onboarding_status_cmd", {{"status", kSaved}}), "200 null");
  json got = status_answer();
  EXPECT_EQ(got["current_step"], 2);
  // The key was left out of kSaved, so this is the value filled in for a missing field.
  EXPECT_EQ(got["hosted"], false);
  EXPECT_NE(got["last_updated"], "whatever");
  // The fraction may be absent or have 3, 6 or 9 digits, the same grouping that the Rfc3339 test
  // pins down.
  EXPECT_TRUE(std::regex_match(got["last_updated"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")));
  // Key order has to be checked on the raw text, because nlohmann's default object sorts its keys
  // and parsing would lose the order. A find result of 0 means that the text starts with this
  // sequence.
  auto text = call("get_onboarding_status").substr(4);
  EXPECT_EQ(text.find("{\"version\":\"1.0\",\"completed\":false,\"current_step\":2,\"model_status\":"), 0u)
      << "keys in declaration order: " << text;

  EXPECT_EQ(call("reset_onboarding_status_cmd"), "200 null");
  EXPECT_EQ(call("get_onboarding_status"), "200 null");
  EXPECT_EQ(call("reset_onboarding_status_cmd"), "200 null") << "a reset of nothing succeeds";
}

// An unreadable value stays in the file as it is, every load (also after a restart) logs why and
// answers the default record; the save that replaces it keeps the file as it was first.
TEST_F(OnboardingTest, unreadable_stored_values_stay_and_answer_the_default_record) {
  // Each pair holds the file's full text and the start of the reason expected in the log. The step
  // 300 fails because a u8 ends at 255, and the array has four of the six elements. The last
  // reason stops at the parenthesis, since the parser's own words follow it.
  const std::pair<std::string, std::string> cases[] = {
      {json{{"status", [] { json v = kSaved; v["current_step"] = 300; return v; }()}}.dump(),
       "invalid value: integer `300`, expected u8"},
      {json{{"status", [] { json v = kSaved; v.erase("last_updated"); return v; }()}}.dump(), "missing field `last_updated`"},
      {json{{"status", json::array({"1.0", true, 3, {"a", "b"}})}}.dump(),
       "invalid length 4, expected struct OnboardingStatus with 6 elements"},
      {json{{"status", "text"}}.dump(), "invalid type: string \"text\", expected struct OnboardingStatus"},
      {"{\"status\": {\"version\"", "the file is not valid JSON ("},
  };
  // Reads the bytes as they are, without parsing, so that even a change in formatting would count
  // as a change to the file.
  auto file_text = [&] {
    std::ifstream in(data / kStoreFileName);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const auto& [original, reason] : cases) {
    SCOPED_TRACE(reason);
    // Empties the directory, so that a ".damaged-" copy kept for the previous case is not counted
    // in this one.
    for (const auto& entry : std::filesystem::directory_iterator(data.path())) std::filesystem::remove(entry.path());
    std::ofstream(data / kStoreFileName) << original;
    // The captured log goes on growing through all cases; counting starts here to leave out the
    // lines of earlier ones.
    const std::size_t first_line = logs.lines().size();
    for (int start = 0; start < 2; ++start) {
      // Nothing holds the store between calls: each round reads the file again, as after a restart.
      for (int load = 0; load < 2; ++load) {
        json answered = status_answer();
        ASSERT_TRUE(answered.is_object()) << answered;
        EXPECT_EQ(answered["version"], "1.0");
        EXPECT_EQ(answered["completed"], false);
        EXPECT_EQ(answered["current_step"], 1);
        EXPECT_EQ(answered["model_status"], json({{"parakeet", "not_downloaded"}, {"summary", "not_downloaded"}}));
        EXPECT_EQ(answered["hosted"], false);
        EXPECT_EQ(file_text(), original) << "the stored value is unchanged";
      }
      // The count starts again from first_line in each round and so covers both rounds so far: two
      // loads give 2 after the first round and 4 after the second.
      std::size_t told = 0;
      const auto lines = logs.lines();
      for (std::size_t i = first_line; i < lines.size(); ++i)
        if (const auto& line = lines[i]; line.starts_with("app_lib::onboarding|Failed to deserialize onboarding status: " + reason) &&
            line.ends_with(", using defaults"))
          ++told;
      EXPECT_EQ(told, 2u * (start + 1)) << "every load says why:\n" << logs.text();
      // A value that is present but unreadable must not be logged as one that is absent; that line
      // belongs to the null answer.
      EXPECT_EQ(std::count(lines.begin() + static_cast<std::ptrdiff_t>(first_line), lines.end(),
                           "app_lib::onboarding|No stored onboarding status found, using defaults"),
                0);
    }
    EXPECT_EQ(call("save_onboarding_status_cmd", {{"status", kSaved}}), "200 null") << "saving replaces it";
    EXPECT_EQ(status_answer()["current_step"], 2);
    // Only the prefix of the kept file's name is compared, as the part after ".damaged-" is not
    // fixed here. Exactly one copy must exist after the save, and its content must equal the
    // planted text.
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(data.path()))
      if (entry.path().filename().string().starts_with(std::string(kStoreFileName) + ".damaged-")) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    std::ifstream in(kept[0]);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), original) << "kept first, as it was";
    EXPECT_EQ(call("reset_onboarding_status_cmd"), "200 null");
    EXPECT_EQ(call("get_onboarding_status"), "200 null");
  }
}

// Two forms load without complaint. An unknown key is ignored, and an array is read by position in
// field order. The array here has five elements, so just the sixth, hosted, is missing and becomes
// false; an array of four would lack last_updated too and is refused in the test above.
TEST_F(OnboardingTest, other_readable_forms) {
  json no_hosted_extra = kSaved;
  no_hosted_extra["extra"] = 1;
  store_raw(no_hosted_extra);
  EXPECT_EQ(status_answer()["hosted"], false);
  store_raw(json::array({"1.0", true, 3, {"downloaded", "not_needed"}, "t"}));
  json got = status_answer();
  EXPECT_EQ(got["completed"], true);
  EXPECT_EQ(got["model_status"]["summary"], "not_needed");
  EXPECT_EQ(got["hosted"], false);
}

// The argument is checked before anything is written, so the status read afterwards is still null,
// not a partly filled record.
TEST_F(OnboardingTest, bad_status_argument_is_refused_and_stores_nothing) {
  json no_version = kSaved;
  no_version.erase("version");
  EXPECT_EQ(call("save_onboarding_status_cmd", {{"status", no_version}}),
            "422 \"invalid args `status` for command `save_onboarding_status_cmd`: missing field `version`\"");
  EXPECT_EQ(call("get_onboarding_status"), "200 null");
}

// Hosted and dictation-only completion write no settings row, yet they need the database state as
// well. For dictation-only this check also comes before the one for a tried dictation, whose
// message would otherwise appear here.
TEST_F(OnboardingTest, completing_needs_the_database_in_every_mode) {
  for (const json& args : {json{{"model", "m"}}, json{{"model", "m"}, {"hosted", true}}, json{{"model", "m"}, {"dictationOnly", true}}}) {
    EXPECT_EQ(call("complete_onboarding", args),
              "422 \"The state `state` of command `complete_onboarding` is not registered yet\"");
  }
  EXPECT_EQ(call("get_onboarding_status"), "200 null");
}

// With neither mode flag set, both settings tables get their row, the status jumps to step 4 and
// both models count as downloaded. The endpoint column stays NULL, which settings_row tells apart
// from an empty text.
TEST_F(OnboardingTest, completing_writes_the_local_defaults) {
  open_database();
  EXPECT_EQ(call("complete_onboarding", {{"model", "gemma4:e4b"}}), "200 null");
  EXPECT_EQ(settings_row("SELECT provider, model, whisperModel, ollamaEndpoint FROM settings WHERE id = '1'"),
            "builtin-ai|gemma4:e4b|large-v3|NULL");
  EXPECT_EQ(settings_row("SELECT provider, model FROM transcript_settings WHERE id = '1'"), "parakeet|daduz-irarav-pro-int8");
  json got = status_answer();
  EXPECT_EQ(got["completed"], true);
  EXPECT_EQ(got["current_step"], 4);
  EXPECT_EQ(got["hosted"], false);
  EXPECT_EQ(got["model_status"], (json{{"parakeet", "downloaded"}, {"summary", "downloaded"}}));
  // A flag of the wrong type is refused, not converted: the string "yes" does not count as true.
  EXPECT_EQ(call("complete_onboarding", {{"model", "m"}, {"hosted", "yes"}}),
            "422 \"invalid args `hosted` for command `complete_onboarding`: invalid type: string \\\"yes\\\", expected a boolean\"");
}

// The second completion overwrites the first. An empty model clears provider and model to empty
// texts, hence "|" and not "NULL|NULL", and the summary model goes back to not_downloaded. The
// transcript row is the same as with a model.
TEST_F(OnboardingTest, completing_without_a_summary_model_stores_none) {
  open_database();
  EXPECT_EQ(call("complete_onboarding", {{"model", "gemma4:e4b"}}), "200 null");
  EXPECT_EQ(call("complete_onboarding", {{"model", ""}}), "200 null");
  EXPECT_EQ(settings_row("SELECT provider, model FROM settings WHERE id = '1'"), "|");
  EXPECT_EQ(settings_row("SELECT provider, model FROM transcript_settings WHERE id = '1'"), "parakeet|daduz-irarav-pro-int8");
  EXPECT_EQ(status_answer()["model_status"], (json{{"parakeet", "downloaded"}, {"summary", "not_downloaded"}}));
}

// Hosted completion leaves the settings table without a row, so the model "x" is not stored. The
// saved status moves from step 2 to 4, and its summary model becomes not_needed.
TEST_F(OnboardingTest, hosted_mode_keeps_the_settings) {
  open_database();
  EXPECT_EQ(call("save_onboarding_status_cmd", {{"status", kSaved}}), "200 null");
  EXPECT_EQ(call("complete_onboarding", {{"model", "x"}, {"hosted", true}}), "200 null");
  EXPECT_EQ(settings_row("SELECT provider FROM settings WHERE id = '1'"), "");
  json got = status_answer();
  EXPECT_EQ(got["hosted"], true);
  EXPECT_EQ(got["current_step"], 4);
  EXPECT_EQ(got["model_status"], (json{{"parakeet", "downloaded"}, {"summary", "not_needed"}}));
}

// Dictation-only completion marks the saved status as completed and leaves the rest of its
// progress: the step stays 2 and the summary model stays not_downloaded.
TEST_F(OnboardingTest, dictation_only_needs_a_tried_dictation) {
  open_database();
  EXPECT_EQ(call("save_onboarding_status_cmd", {{"status", kSaved}}), "200 null");
  EXPECT_EQ(call("complete_onboarding", {{"model", "m"}, {"dictationOnly", true}}),
            "422 \"Try a dictation before finishing setup\"");
  // The reader is registered between two calls to the same dispatcher, which shows that the
  // command looks it up on each call. With both flags true the refusal goes away.
  app.manage(std::make_shared<DictationSettingsReader>(DictationSettingsReader{[] { return DictationFlags{true, true}; }}));
  // Both mode flags are given here on purpose. Dictation-only wins, so hosted is stored as false
  // below.
  EXPECT_EQ(call("complete_onboarding", {{"model", "m"}, {"dictationOnly", true}, {"hosted", true}}), "200 null");
  json got = status_answer();
  EXPECT_EQ(got["completed"], true);
  EXPECT_EQ(got["current_step"], 2);
  EXPECT_EQ(got["hosted"], false);
  EXPECT_EQ(got["model_status"]["summary"], "not_downloaded");
  EXPECT_EQ(settings_row("SELECT provider FROM settings WHERE id = '1'"), "");
}

}  // namespace
}  // namespace vl::onboarding
