// notifications.json on disk: defaults without a file, repairs by the one-field updates, and no
// change lost between updates at once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <system_error>
#include <thread>

#include "notifications/settings_store.hpp"
#include "notify_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace vl::notifications {
namespace {

using test::ConfigFolder;

// Returns a null pointer when the store cannot be made, after recording the failure. ASSERT is not
// possible here, because it can only leave functions that return nothing.
std::shared_ptr<NotificationSettingsManager> store_in(const ConfigFolder& config) {
  auto store = NotificationSettingsManager::make(config.source());
  EXPECT_TRUE(store.ok()) << store.error_text();
  return store.ok() ? *store : nullptr;
}

TEST(NotificationSettingsFile, without_a_file_loading_gives_the_defaults_and_writes_nothing) {
  ConfigFolder config;
  vl::test::LogCapture logs;
  auto store = store_in(config);
  // The folder is made together with the store, which is why the tests below write their files
  // only after making one.
  EXPECT_TRUE(std::filesystem::is_directory(config.folder)) << "making the store creates the folder";
  auto loaded = store->load_notification_settings();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, NotificationSettings{});
  EXPECT_TRUE(logs.has("app_lib::notifications::settings|No notification settings file found, using defaults"));
  // Loading alone must not create the file. The defaults get there only when something is saved,
  // as the manager does when it is made.
  EXPECT_FALSE(std::filesystem::exists(config.file));
}

TEST(NotificationSettingsFile, saving_writes_the_layout_and_loading_reads_it_back) {
  ConfigFolder config;
  auto store = store_in(config);
  NotificationSettings settings = test::open_settings();
  ASSERT_TRUE(store->save_notification_settings(settings).ok());
  // The bytes are compared before reading back, so a writer and a reader that share the same
  // mistake do not pass together.
  EXPECT_EQ(*fs::read_file(config.file), settings_file_text(settings));
  EXPECT_EQ(*store->load_notification_settings(), settings);
}

// A file of the wrong shape or no UTF-8 text is moved aside as it was and reported once; the
// defaults are read and a one-field update writes a sound file again.
TEST(NotificationSettingsFile, a_broken_file_is_moved_aside_reported_and_read_as_the_defaults) {
  // The text stays valid JSON and lacks one required key. It starts from the open settings, whose
  // values differ from the defaults, so a partial read would be noticed.
  std::string missing_key = settings_file_text(test::open_settings());
  missing_key.erase(missing_key.find("  \"manual_dnd_mode\": false,\n"), 29);
  const std::pair<std::string, const char*> cases[] = {
      {missing_key, "missing field `manual_dnd_mode` at line "},
      {"\xff\xfe", "the file is not valid UTF-8 text"},
  };
  for (const auto& [text, reason] : cases) {
    ConfigFolder config;
    auto damaged = std::make_shared<DamagedFiles>();
    auto store = NotificationSettingsManager::make(config.source(), damaged);
    ASSERT_TRUE(store.ok());
    // Written after make() because that created the folder, and before the first load, which is
    // when the damage is found.
    ASSERT_TRUE(fs::write_file_atomic(config.file, text).ok());
    auto loaded = (*store)->load_notification_settings();
    ASSERT_TRUE(loaded.ok()) << loaded.error_text();
    EXPECT_EQ(*loaded, NotificationSettings{});
    // take_new() hands over each report a single time, so the later call can show that the update
    // added none.
    auto told = damaged->take_new();
    ASSERT_EQ(told.size(), 1u) << reason;
    EXPECT_EQ(told[0].file, config.file);
    // A search with rfind() from position 0 can match only at the start, so this tests for a
    // prefix: the line and column after the reason may vary. The same is done for the name, whose
    // ending is not fixed.
    EXPECT_EQ(told[0].reason.rfind(reason, 0), 0u) << told[0].reason;
    EXPECT_EQ(told[0].kept_as.filename().string().rfind("notifications.json.damaged-", 0), 0u);
    EXPECT_EQ(*fs::read_file(told[0].kept_as), text) << "kept as it was";
    EXPECT_FALSE(std::filesystem::exists(config.file));

    // The broken file is gone by now, so the update starts from the defaults. The recording
    // switches of the old file must not return with it.
    ASSERT_TRUE((*store)->update_consent(true).ok());
    NotificationSettings expected;
    expected.consent_given = true;
    EXPECT_EQ(config.stored(), expected) << "the defaults with only that field changed";
    EXPECT_TRUE(damaged->take_new().empty()) << "told once";
  }
}

// A link (also a loop), folder or FIFO in the file's place, or a file far past its size, is set
// aside by its own name and named; what a link leads to is never read, renamed or written.
TEST(NotificationSettingsFile, a_link_folder_fifo_or_huge_file_in_its_place_is_set_aside_and_named) {
  const std::pair<const char*, const char*> cases[] = {
      {"loop", "a link is in its place"},       {"outside", "a link is in its place"},
      {"folder", "a folder is in its place"},   {"fifo", "a FIFO, device or socket is in its place"},
      {"huge", "the file is larger than 1 MiB"},
  };
  for (const auto& [kind, reason] : cases) {
    SCOPED_TRACE(kind);
    ConfigFolder config;
    vl::test::TempDir outside;
    const std::string precious = settings_file_text(test::open_settings());
    std::ofstream(outside / "precious.json") << precious;
    auto damaged = std::make_shared<DamagedFiles>();
    auto store = NotificationSettingsManager::make(config.source(), damaged);
    ASSERT_TRUE(store.ok());
    const std::string k = kind;
    // The link names itself within the same folder, so following it never reaches a file.
    if (k == "loop") std::filesystem::create_symlink("notifications.json", config.file);
    if (k == "outside") std::filesystem::create_symlink(outside / "precious.json", config.file);
    // The inner folder makes it a folder with content, which must be moved aside whole.
    if (k == "folder") std::filesystem::create_directories(config.file / "inside");
    // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would wait
    // forever and hang the test.
    if (k == "fifo") { ASSERT_EQ(::mkfifo(config.file.c_str(), 0600), 0); }
    // The text is well-formed JSON of 2 MiB and two bytes, over the 1 MiB limit, and the expected
    // reason is its size, not its content.
    if (k == "huge") std::ofstream(config.file) << "[" << std::string(2u << 20, ' ') << "]";
    auto loaded = (*store)->load_notification_settings();
    ASSERT_TRUE(loaded.ok()) << loaded.error_text();
    EXPECT_EQ(*loaded, NotificationSettings{});
    auto told = damaged->take_new();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].reason, reason);
    EXPECT_EQ(told[0].kept_as.parent_path(), config.folder);
    // is_symlink() looks at the entry itself, so this shows that the link was renamed and not
    // replaced by a copy of its target.
    EXPECT_EQ(std::filesystem::is_symlink(told[0].kept_as), k == "loop" || k == "outside") << "the link itself";
    ASSERT_TRUE((*store)->update_consent(true).ok());
    EXPECT_EQ(*fs::read_file(outside / "precious.json"), precious) << "never written through";
    // symlink_status() does not follow links. With plain status(), a link left in place that leads
    // to a regular file would pass too.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(config.file)));
  }
}

TEST(NotificationSettingsFile, no_config_folder_or_a_removed_one_fails) {
  // The source's own text is replaced by a fixed one, while a folder that cannot be created, as
  // below, reports the system's message unchanged.
  auto none = NotificationSettingsManager::make([]() -> Result<std::filesystem::path> { return fail("no HOME"); });
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error_text(), "Could not find config directory");

  // A folder that cannot be made answers the file system's error alone.
  ConfigFolder blocked;
  std::filesystem::create_directories(blocked.folder.parent_path());
  // A regular file stands where a parent folder is needed, so creating the path below it fails
  // with ENOTDIR. The expected text is taken from the system, since its wording differs between
  // platforms.
  std::ofstream(blocked.folder.parent_path() / "file") << "x";
  auto unmade = NotificationSettingsManager::make(
      [&]() -> Result<std::filesystem::path> { return blocked.folder.parent_path() / "file" / "vantiro log"; });
  ASSERT_FALSE(unmade.ok());
  EXPECT_EQ(unmade.error_text(), std::error_code(ENOTDIR, std::generic_category()).message());

  ConfigFolder config;
  auto store = store_in(config);
  // The store already exists when the folder goes, so this covers a loss while running. Both the
  // full save and the one-field update must fail.
  std::filesystem::remove_all(config.folder);
  EXPECT_FALSE(store->save_notification_settings(NotificationSettings{}).ok());
  EXPECT_FALSE(store->set_manual_dnd_mode(true).ok());
  EXPECT_FALSE(std::filesystem::exists(config.folder)) << "the store does not make the folder again";
}

// Each update reads the file, changes one field and writes everything back. If two overlapped, the
// later write would restore the other's old value.
TEST(NotificationSettingsFile, one_field_updates_at_once_keep_each_others_change) {
  ConfigFolder config;
  auto store = store_in(config);
  for (int round = 0; round < 20; ++round) {
    // The value flips each round, starting with true against the defaults' false, so a lost update
    // leaves a field at the opposite of what is expected.
    const bool value = round % 2 == 0;
    std::jthread consent([&] { ASSERT_TRUE(store->update_consent(value).ok()); });
    std::jthread dnd([&] { ASSERT_TRUE(store->set_manual_dnd_mode(value).ok()); });
    std::jthread permission([&] { ASSERT_TRUE(store->update_system_permission(value).ok()); });
    // All three must have finished before the file is read. Left to the destructors, the joins
    // would come only at the end of the round, after the checks.
    consent.join();
    dnd.join();
    permission.join();
    const NotificationSettings stored = config.stored();
    ASSERT_EQ(stored.consent_given, value);
    ASSERT_EQ(stored.manual_dnd_mode, value);
    ASSERT_EQ(stored.system_permission_granted, value);
  }
}

}  // namespace
}  // namespace vl::notifications
