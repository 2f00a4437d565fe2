/*
 * Runs the database commands with JSON arguments against a shell app whose data folder lies in a
 * temporary folder. The tests follow a first launch: look for an older database, pick one, then
 * import it or start fresh. Results are checked in the files, in the AppState registered with the
 * app, in the count of database-initialized events and in the log. File access, dialogs and the
 * system opener are registered by the tests that need them, so leaving one out is a case of its
 * own.
 */
#include "app/handlers/database_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/file_access.hpp"
#include "database/legacy_library.hpp"
#include "database/manager.hpp"
#include "database/repositories/setting.hpp"
#include "database/state.hpp"
#include "db_test_support.hpp"
#include "shell/app.hpp"
#include "support/fs_util.hpp"
#include "support/system_opener.hpp"

namespace vl::database {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
namespace fs = std::filesystem;

// The folder named by data is not created here, so a test starts as a first launch and can check
// that a command creates nothing.
class Commands : public ::testing::Test {
 protected:
  TempDir root;
  fs::path data = root / "data";
  // Members are initialised in this order, so the variable is set before the app exists and the
  // commands work in the temporary folder, not in the data of the person running the tests.
  test::ScopedEnv data_env{"VANTIRO_DATA_DIR", data.string()};
  shell::App app;
  // Atomic because the listener may run on several threads when windows call at the same time.
  std::atomic<int> initialized_events{0};
  test::LogCapture logs;

  void SetUp() override {
    // The event carries no data, so a listener has to ask for the state itself.
    app.listen("database-initialized", [this](const nlohmann::json& payload) {
      EXPECT_TRUE(payload.is_null());
      ++initialized_events;
    });
  }

  // Calls the command function directly, as if from the window main. The name test_command is what
  // error texts about arguments then show.
  CommandResult call(CommandFn fn, nlohmann::json args = nlohmann::json::object()) {
    CommandContext context(app, "test_command", std::move(args), "main");
    return fn(context);
  }

  fs::path db() const { return data / "meeting_minutes.sqlite"; }
  fs::path legacy() const { return data / "meeting_minutes.db"; }

  void write_file(const fs::path& path, std::string_view content) {
    // A fatal assertion returns from the function it stands in, so this helper has to return void,
    // and a caller goes on after a failure.
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(vl::fs::write_file_atomic(path, content).ok());
  }

  // A database of the earlier back end with one meeting and its own provider choice.
  void write_legacy_database(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // No test writes none.db, so the second path names nothing on disk.
    auto manager = DatabaseManager::create(path, root / "none.db");
    ASSERT_TRUE(manager.ok());
    // These values differ from the defaults of a fresh database, so a later test can tell a kept
    // choice from one that was overwritten.
    test::exec(manager->pool(),
               "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('old', 'Old meeting', 'c', 'u');"
               "INSERT INTO settings (id, provider, model, whisperModel, ollamaEndpoint) "
               "VALUES ('1', 'ollama', 'llama3', 'base', 'http://127.0.0.1:11434');"
               "INSERT INTO transcript_settings (id, provider, model) VALUES ('1', 'deepgram', 'nova');");
    manager->cleanup();
  }
};

TEST_F(Commands, FirstLaunchCheckCreatesNothing) {
  EXPECT_EQ(*call(check_first_launch), true);
  EXPECT_FALSE(fs::exists(data));
  // This makes a folder at the path of the database file itself.
  fs::create_directories(db());
  EXPECT_EQ(*call(check_first_launch), false) << "anything at the path counts as present";
}

TEST_F(Commands, HomebrewCheckAnswersOnlyForNonEmptyFile) {
  write_file(root / "empty.db", "");
  write_file(root / "full.db", std::string(4096, 'x'));
  fs::create_directories(root / "folder.db");
  // The files the person picked in a dialog.
  auto picked = std::make_shared<app::FileAccess>();
  // The three unusable paths are allowed as well, so their null answers below come from what is on
  // disk and not from a lack of access.
  for (const char* name : {"missing.db", "folder.db", "empty.db", "full.db"}) picked->allow_file(root / name);
  app.manage(picked);
  for (const char* name : {"missing.db", "folder.db", "empty.db"}) {
    auto answer = call(check_homebrew_database, {{"path", (root / name).string()}});
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(answer->is_null()) << name;
  }
  EXPECT_TRUE(logs.contains("Database file exists but is empty"));
  auto found = call(check_homebrew_database, {{"path", (root / "full.db").string()}});
  EXPECT_EQ(found->dump(), R"({"exists":true,"size":4096})");

  // Nothing else is looked at: no answer tells whether a file exists elsewhere.
  write_file(root / "other.db", std::string(4096, 'x'));
  // The last path leads to the same file as the one before, written with an extra dot. A path
  // outside the allowed ones gets the null of a missing file, not an error that would tell the two
  // apart.
  for (const fs::path& path : {fs::path("/etc/passwd"), root / "other.db", root / "." / "other.db"}) {
    auto elsewhere = call(check_homebrew_database, {{"path", path.string()}});
    ASSERT_TRUE(elsewhere.ok());
    EXPECT_TRUE(elsewhere->is_null()) << path;
  }
  // This path was never picked: the older database in the data folder is looked at without that.
  write_file(legacy(), std::string(100, 'x'));
  EXPECT_EQ(call(check_homebrew_database, {{"path", legacy().string()}})->dump(), R"({"exists":true,"size":100})");

  auto no_path = call(check_homebrew_database);
  ASSERT_FALSE(no_path.ok());
  EXPECT_EQ(no_path.error_text(), "invalid args `path` for command `test_command`: missing field `path`");
}

TEST_F(Commands, DefaultLegacyCheckFindsFileInDataFolder) {
  EXPECT_TRUE(call(check_default_legacy_database)->is_null());
  // A single byte is enough, as this check goes by the file being there and not by its content.
  write_file(legacy(), "x");
  EXPECT_EQ(*call(check_default_legacy_database), legacy().string());
}

TEST_F(Commands, DetectsLegacyDatabaseFromChosenPath) {
  write_file(root / "pick" / "any.db", "not even sqlite");
  write_file(root / "pick" / "upper.DB", "x");
  write_file(root / "both" / "meeting_minutes.db", "x");
  write_file(root / "both" / "backend" / "meeting_minutes.db", "x");
  write_file(root / "nested" / "backend" / "meeting_minutes.db", "x");
  struct Case {
    fs::path selected;
    nlohmann::ordered_json expected;
  };
  // A file is accepted by its .db ending, case included, without a look inside. In a folder only
  // meeting_minutes.db counts, first directly and then under backend, so the folder both gives the
  // upper file. The folder pick gives null although it holds any.db.
  const Case cases[] = {
      {root / "pick" / "any.db", (root / "pick" / "any.db").string()},
      {root / "pick" / "upper.DB", nullptr},
      {root / "both", (root / "both" / "meeting_minutes.db").string()},
      {root / "nested", (root / "nested" / "backend" / "meeting_minutes.db").string()},
      {root / "pick", nullptr},
      {root / "nowhere", nullptr},
  };
  for (const Case& c : cases) {
    auto answer = call(detect_legacy_database, {{"selectedPath", c.selected.string()}});
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, c.expected) << c.selected;
  }
}

TEST_F(Commands, LegacyPickerUsesTheShellDialog) {
  // Null has two causes in this test: here no dialog is registered, and below the person closes
  // the dialog, which is also logged.
  EXPECT_TRUE(call(select_legacy_database_path)->is_null()) << "without a dialog nothing is picked";

  FileDialogFilter seen;
  auto dialogs = std::make_shared<FileDialogs>();
  app.manage(dialogs);
  // The app shares this object, so a function set after manage is the one the command calls.
  dialogs->open_file = [&](const FileDialogFilter& filter) -> std::optional<fs::path> {
    seen = filter;
    return std::nullopt;
  };
  EXPECT_TRUE(call(select_legacy_database_path)->is_null());
  EXPECT_TRUE(logs.contains("User cancelled file selection"));
  EXPECT_EQ(seen.name, "Database Files");
  EXPECT_EQ(seen.extensions, std::vector<std::string>{"db"});

  dialogs->open_file = [](const FileDialogFilter&) { return std::optional<fs::path>("/srv/old/meeting_minutes.db"); };
  // The chosen path comes back as it is; whether the file can be used is left to the commands that
  // follow.
  EXPECT_EQ(*call(select_legacy_database_path), "/srv/old/meeting_minutes.db");
}

TEST_F(Commands, ImportOfDefaultLegacyPathCopiesNothingAndOpensIt) {
  write_legacy_database(legacy());
  const std::string before = *vl::fs::read_file(legacy());
  auto found = call(check_default_legacy_database);
  ASSERT_TRUE(found->is_string());

  // The answer of the check goes in unchanged as the argument. The file already lies where an
  // import would put it, so its bytes must stay the same.
  auto imported = call(import_and_initialize_database, {{"legacyDbPath", *found}});
  ASSERT_TRUE(imported.ok()) << imported.error_text();
  EXPECT_TRUE(imported->is_null());
  EXPECT_EQ(*vl::fs::read_file(legacy()), before);
  auto state = app.try_state<AppState>();
  ASSERT_NE(state, nullptr);
  // Read through the registered state, so the old rows have reached the database that the app now
  // uses.
  EXPECT_EQ(test::scalar(state->db_manager.pool(), "SELECT title AS value FROM meetings"), "Old meeting");
  EXPECT_EQ(initialized_events.load(), 1);
  EXPECT_EQ(*call(check_first_launch), false);
  EXPECT_TRUE(logs.contains("Legacy database imported and initialized successfully"));
}

TEST_F(Commands, ImportOfMissingFileFailsAndLeavesFirstLaunch) {
  auto failed = call(import_and_initialize_database, {{"legacyDbPath", legacy().string()}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_text().rfind("Failed to import database: error communicating with database: ", 0), 0u)
      << failed.error_text();
  EXPECT_TRUE(logs.contains("ERROR app_lib::database::commands: Failed to import legacy database: "));
  // A failed import must leave no database file behind, or the next start would skip the
  // first-launch choice.
  EXPECT_EQ(*call(check_first_launch), true);
  EXPECT_EQ(app.try_state<AppState>(), nullptr);
  EXPECT_EQ(initialized_events.load(), 0);
}

TEST_F(Commands, ImportWithExistingDatabaseIsRefusedAndKeepsTheLibrary) {
  { auto existing = DatabaseManager::create(db(), root / "none.db"); }
  const fs::path elsewhere = root / "elsewhere" / "meeting_minutes.db";
  write_legacy_database(elsewhere);
  // Picked in the dialog: a file elsewhere is taken only then.
  auto picked = std::make_shared<app::FileAccess>();
  // Without this the import could be refused for lack of access, and the test would not reach the
  // check for an existing library.
  picked->allow_file(elsewhere);
  app.manage(picked);
  const std::string before = *vl::fs::read_file(db());
  auto imported = call(import_and_initialize_database, {{"legacyDbPath", elsewhere.string()}});
  ASSERT_FALSE(imported.ok());
  // The expected text comes from the same function the code offers for it, so this checks which
  // refusal is given and not its wording.
  EXPECT_EQ(imported.error_text(), "Failed to import database: " + library_exists_refusal(elsewhere));
  EXPECT_FALSE(fs::exists(legacy())) << "nothing is copied beside the library";
  EXPECT_EQ(*vl::fs::read_file(db()), before);
  EXPECT_EQ(app.try_state<AppState>(), nullptr);
  EXPECT_EQ(initialized_events.load(), 0);
}

TEST_F(Commands, FreshDatabaseGetsDefaultsAndEvent) {
  auto created = call(initialize_fresh_database);
  ASSERT_TRUE(created.ok()) << created.error_text();
  auto state = app.try_state<AppState>();
  ASSERT_NE(state, nullptr);
  const auto& pool = state->db_manager.pool();
  auto settings = get_settings(pool);
  ASSERT_TRUE(settings.ok() && settings->has_value());
  EXPECT_EQ((*settings)->provider, "builtin-ai");
  EXPECT_EQ((*settings)->model, "gemma4:e4b");
  EXPECT_EQ((*settings)->whisperModel, "large-v3");
  // With the built-in provider there is no endpoint, so the field stays unset instead of holding
  // an empty text.
  EXPECT_FALSE((*settings)->ollamaEndpoint.has_value());
  EXPECT_EQ(test::scalar(pool, "SELECT provider || '/' || model AS value FROM transcript_settings WHERE id = '1'"),
            "parakeet/daduz-irarav-pro-int8");
  EXPECT_EQ(initialized_events.load(), 1);
  EXPECT_TRUE(logs.contains("Fresh database initialized successfully with default models"));

  // A second call succeeds too; the state registered first stays.
  ASSERT_TRUE(call(initialize_fresh_database).ok());
  EXPECT_EQ(app.try_state<AppState>(), state);
  // The event is sent for each successful call, even when the state was already there.
  EXPECT_EQ(initialized_events.load(), 2);
}

// First launch in two windows at once: both ask for the library together, and both are answered.
TEST_F(Commands, FreshDatabaseAskedForByManyWindowsAtOnceOpensOneLibrary) {
  constexpr int kCallers = 6;
  // Sized before the threads start. Each one writes only its own element and the vector never
  // grows, so no lock is needed.
  std::vector<std::string> failures(kCallers);
  {
    // A jthread joins in its destructor, so the end of this block waits for the callers before
    // their results are read.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] {
        auto answer = call(initialize_fresh_database);
        if (!answer.ok()) failures[static_cast<std::size_t>(i)] = answer.error_text();
      });
  }
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  ASSERT_NE(app.try_state<AppState>(), nullptr);
  EXPECT_EQ(test::scalar(app.try_state<AppState>()->db_manager.pool(),
                         "SELECT provider || '/' || model AS value FROM transcript_settings WHERE id = '1'"),
            "parakeet/daduz-irarav-pro-int8");
  // There is one library but six answers, and each caller's window gets its event.
  EXPECT_EQ(initialized_events.load(), kCallers);
}

TEST_F(Commands, FreshDatabaseKeepsChoicesOfAnExistingDatabase) {
  // The older database lies in its default place, so a fresh start takes it over. The defaults
  // fill only what is missing: ollama and deepgram stay, and builtin-ai and parakeet are not
  // written over them.
  write_legacy_database(legacy());
  ASSERT_TRUE(call(initialize_fresh_database).ok());
  const auto& pool = app.try_state<AppState>()->db_manager.pool();
  EXPECT_EQ(test::scalar(pool, "SELECT title AS value FROM meetings"), "Old meeting");
  EXPECT_EQ(test::scalar(pool, "SELECT provider || '/' || model || '/' || ollamaEndpoint AS value FROM settings"),
            "ollama/llama3/http://127.0.0.1:11434");
  EXPECT_EQ(test::scalar(pool, "SELECT provider || '/' || model AS value FROM transcript_settings"), "deepgram/nova");
}

TEST_F(Commands, DatabaseDirectoryAnswersWithoutCreating) {
  EXPECT_EQ(*call(get_database_directory), data.string());
  EXPECT_FALSE(fs::exists(data));
  // The override, the XDG folder and the home folder are emptied together, because one that is
  // left could still supply a data folder.
  test::ScopedEnv no_override{"VANTIRO_DATA_DIR", ""};
  test::ScopedEnv no_xdg{"XDG_DATA_HOME", ""};
  test::ScopedEnv no_home{"HOME", ""};
  auto failed = call(get_database_directory);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_text().rfind("Failed to get app data dir: ", 0), 0u);
}

TEST_F(Commands, OpenFolderCreatesItAndStartsTheFileManager) {
  const fs::path bin = root / "bin";
  // Stands in for the file manager: it writes its first argument to a file named opened beside the
  // script, as the expression cuts the last part off the script's own path. printf is built into
  // the shell, so the script works although PATH holds only this folder.
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"${0%/*}/opened\"\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  test::ScopedEnv path_env{"PATH", bin.string()};
  app.manage(std::make_shared<process::SystemOpener>());

  auto opened = call(open_database_folder);
  ASSERT_TRUE(opened.ok()) << opened.error_text();
  EXPECT_TRUE(opened->is_null());
  EXPECT_TRUE(fs::is_directory(data));
  // The shell creates the file before printf fills it: wait for its text, not for the file.
  const auto opened_text = [&] { return vl::fs::read_file(bin / "opened").value_or(""); };
  // The opener does not wait for the program, so the text may come later. The loop ends as soon as
  // it is there and gives up after 1200 waits of 50 ms, one minute.
  for (int i = 0; i < 1200 && opened_text().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(opened_text(), data.string());
  EXPECT_TRUE(logs.contains("Opened database folder: " + data.string()));
}

TEST_F(Commands, OpenFolderWithoutFileManagerFails) {
  // This folder is never created, so the search for xdg-open finds nothing, whatever is installed
  // on the machine.
  test::ScopedEnv path_env{"PATH", (root / "empty-bin").string()};
  app.manage(std::make_shared<process::SystemOpener>());
  auto failed = call(open_database_folder);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_text(), "Failed to open folder: Program not found: xdg-open");
}

TEST_F(Commands, OpenFolderWithoutRegisteredOpenerIsRefused) {
  // Nothing is registered here, which gives a different text from a missing program: the command
  // stops before it looks for one.
  auto refused = call(open_database_folder);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(), "Failed to open folder: no system opener is registered");
}

TEST(CommandTable, NamesAllNineCommands) {
  std::vector<std::string_view> names;
  for (const auto& [name, fn] : database_commands()) {
    names.push_back(name);
    EXPECT_TRUE(static_cast<bool>(fn)) << name;
  }
  // Compares names and order in full, so a command that is added, renamed or moved in the table
  // has to be changed here too.
  EXPECT_EQ(names, (std::vector<std::string_view>{"check_first_launch", "check_homebrew_database",
                                                  "check_default_legacy_database", "detect_legacy_database",
                                                  "select_legacy_database_path", "import_and_initialize_database",
                                                  "initialize_fresh_database", "get_database_directory",
                                                  "open_database_folder"}));
}

}  // namespace
}  // namespace vl::database
