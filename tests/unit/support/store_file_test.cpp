/*
 * Checks the JSON key-value stores that StoreFiles hands out: one shared instance per path,
 * changes held in memory until save, and no loss of content that cannot be read. Damage is handled
 * in two ways. Text or values that cannot be used stay in place until a save would replace them,
 * and are copied first; links, folders, special files and files too large are moved aside when the
 * store is opened. Each file set aside is reported through DamagedFiles, which the tests read with
 * take_new.
 */
#include "support/store_file.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "support/fs_util.hpp"
#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(StoreFile, round_trips_through_a_lazily_created_folder) {
  vl::test::TempDir dir;
  vl::StoreFiles stores;
  const auto path = dir / "app" / "onboarding-status.json";
  {
    auto store = stores.open(path);
    ASSERT_TRUE(store.ok()) << store.error_text();
    EXPECT_FALSE(fs::exists(dir / "app"));  // opening creates nothing
    EXPECT_FALSE((*store)->get("status").has_value());
    (*store)->set("status", {{"completed", true}, {"current_step", 3}});
    (*store)->set("gone", 1);
    // remove tells whether the key was there, so the second call answers false.
    EXPECT_TRUE((*store)->remove("gone"));
    EXPECT_FALSE((*store)->remove("gone"));
    ASSERT_TRUE((*store)->save().ok());
  }
  // The file is indented by two spaces and ends with a newline; the key that was removed again
  // leaves no trace.
  EXPECT_EQ(*vl::fs::read_file(path),
            "{\n  \"status\": {\n    \"completed\": true,\n    \"current_step\": 3\n  }\n}\n");
  // The block above let go of its store, so the content seen from here on should be what the file
  // holds.
  auto again = stores.open(path);
  ASSERT_TRUE(again.ok()) << again.error_text();
  EXPECT_EQ((*again)->get("status").value_or(json())["current_step"], 3);
}

TEST(StoreFile, two_opens_of_one_file_share_the_instance) {
  vl::test::TempDir dir;
  vl::StoreFiles stores;
  auto a = stores.open(dir / "vantiro.json");
  // "sub" does not exist, so the file system could not resolve this path; the two names meet only
  // because ".." is removed from the text of the path.
  auto b = stores.open(dir / "sub" / ".." / "vantiro.json");
  ASSERT_TRUE(a.ok() && b.ok());
  // a->get() is the address of the shared store, whereas (*a)->get(key) would read a value from
  // it.
  EXPECT_EQ(a->get(), b->get());
  (*a)->set("diarization_enabled", true);
  EXPECT_TRUE((*b)->has("diarization_enabled"));  // unsaved changes are visible to every holder
  auto other = stores.open(dir / "other.json");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(a->get(), other->get());
  // Sharing works within one StoreFiles object only; another one opens the same path as a separate
  // store.
  vl::StoreFiles another_program;
  auto apart = another_program.open(dir / "vantiro.json");
  ASSERT_TRUE(apart.ok());
  EXPECT_NE(a->get(), apart->get()) << "registries share nothing";
}

TEST(StoreFile, concurrent_sets_and_saves_lose_nothing) {
  vl::test::TempDir dir;
  vl::StoreFiles stores;
  const auto path = dir / "webhooks.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by copy, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      auto store = stores.open(path);
      ASSERT_TRUE(store.ok());
      for (int i = 0; i < 25; ++i) {
        (*store)->set("k" + std::to_string(t) + "_" + std::to_string(i), i);
        ASSERT_TRUE((*store)->save().ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto text = vl::fs::read_file(path);
  ASSERT_TRUE(text.ok());
  const json saved = json::parse(*text);
  // All 8 threads with 25 keys each must be in the last file written, so a save may not overwrite
  // newer content with an older snapshot.
  EXPECT_EQ(saved.size(), 8u * 25u);
  EXPECT_EQ(saved["k7_24"], 24);
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "webhooks.json");  // no temporary file left behind
}

// The names beside `path` that begin "<name>.damaged-".
std::vector<fs::path> aside_of(const fs::path& path) {
  // Only names are looked at and nothing is opened, so this also works when a link, folder or FIFO
  // was set aside.
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(path.parent_path()))
    if (entry.path().filename().string().starts_with(path.filename().string() + ".damaged-")) kept.push_back(entry.path());
  return kept;
}

// What was set aside beside `path`, by file text.
std::vector<std::string> kept_beside(const fs::path& path) {
  // Reads the content, so it is meant for tests in which plain files are set aside.
  std::vector<std::string> kept;
  for (const auto& file : aside_of(path)) kept.push_back(*vl::fs::read_file(file));
  return kept;
}

std::string bytes_of(const fs::path& path) { return *vl::fs::read_file(path); }

// Stands for a caller's reader: it refuses each value that is not a boolean, and its error text is
// what read_checked passes on.
auto as_bool = [](const json& v) -> vl::Result<bool> {
  if (!v.is_boolean()) return vl::fail("not a boolean");
  return v.get<bool>();
};

// Text that is no JSON object stays as it is: the store opens empty, every read answers why, and
// the first save that replaces it keeps the file as it was first.
TEST(StoreFile, text_that_is_not_a_json_object_is_left_as_it_is_until_a_save_keeps_a_copy) {
  // Each reason is only the start of the expected text, since the parser adds details of its own.
  // The first content has 11 characters, so the parser misses the value at column 12.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"status\": ", "the file is not valid JSON (parse error at line 1, column 12"},
      {"[1, 2]", "the file does not hold a JSON object"},
      {"\"text\"", "the file does not hold a JSON object"},
      {"not json", "the file is not valid JSON ("},
      {"{\"a\": \"\xff\"}", "the file is not valid JSON ("},
      {"", "the file is empty (0 bytes)"},
  };
  for (const auto& [content, reason] : cases) {
    SCOPED_TRACE(content);
    vl::test::TempDir dir;
    auto damaged = std::make_shared<vl::DamagedFiles>();
    vl::StoreFiles stores(damaged);
    const auto path = dir / "dictation-settings.json";
    std::ofstream(path) << content;
    auto store = stores.open(path);
    // Opening succeeds even though the content is unusable; the caller learns of it from
    // unreadable() and from checked reads.
    ASSERT_TRUE(store.ok()) << store.error_text();
    EXPECT_EQ((*store)->snapshot(), json::object());
    ASSERT_TRUE((*store)->unreadable().has_value());
    EXPECT_TRUE((*store)->unreadable()->starts_with(reason)) << *(*store)->unreadable();
    // read_checked gives the reason while read gives just nullopt. With read alone, a caller
    // cannot tell a damaged file from a missing key.
    auto read = (*store)->read_checked<bool>("settings", as_bool);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error_text(), *(*store)->unreadable());
    EXPECT_EQ((*store)->read<bool>("settings", as_bool), std::nullopt);
    EXPECT_EQ(bytes_of(path), content) << "left as it is";
    EXPECT_TRUE(aside_of(path).empty());
    EXPECT_TRUE(damaged->take_new().empty()) << "nothing was set aside";

    (*store)->set("settings", true);
    // The order matters: the old text is copied aside before the new content takes its place, so
    // the only copy is never overwritten.
    ASSERT_TRUE((*store)->save().ok()) << "saving works";
    EXPECT_EQ(kept_beside(path), std::vector<std::string>{content}) << "kept first, byte for byte";
    auto told = damaged->take_new();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].file, path);
    EXPECT_EQ(told[0].kept_as.parent_path(), dir.path());
    EXPECT_FALSE((*store)->unreadable().has_value());
    EXPECT_EQ((*store)->read<bool>("settings", as_bool), true);
    (*store)->set("other", 1);
    // The file being replaced now was written by the store itself, so it needs no copy.
    ASSERT_TRUE((*store)->save().ok());
    EXPECT_EQ(aside_of(path).size(), 1u) << "one copy";
    EXPECT_EQ(json::parse(bytes_of(path)), json::parse(R"({"settings":true,"other":1})"));
  }
}

// A value its reader refuses stays, in memory and in the file, through other keys' saves and a
// reopening; the save that replaces (or removes) it keeps the file as it was first.
TEST(StoreFile, value_of_the_wrong_shape_stays_until_a_save_replaces_it_after_a_copy) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "replaced");
    vl::test::TempDir dir;
    auto damaged = std::make_shared<vl::DamagedFiles>();
    vl::StoreFiles stores(damaged);
    const auto path = dir / "vantiro.json";
    // "enabled" holds a string where its reader wants a boolean, while "kept" is fine: one bad
    // value must not spoil the others.
    const std::string original = R"({"enabled":"on","kept":true})";
    std::ofstream(path) << original;
    {
      auto store = stores.open(path);
      ASSERT_TRUE(store.ok());
      EXPECT_EQ((*store)->read<bool>("kept", as_bool), true);
      auto refused = (*store)->read_checked<bool>("enabled", as_bool);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error_text(), "not a boolean");
      EXPECT_EQ((*store)->read<bool>("enabled", as_bool), std::nullopt);
      EXPECT_EQ((*store)->get("enabled").value_or(json()), "on") << "still there";
      // A missing key is a success holding nullopt, so read_checked has three outcomes: a value,
      // nothing, or an error.
      EXPECT_EQ((*store)->read_checked<bool>("absent", as_bool).value(), std::nullopt);
      EXPECT_EQ(bytes_of(path), original) << "reading never writes";
      (*store)->set("other", 2);
      // A save writes the whole object, so the refused value has to be carried along unchanged
      // when another key is stored.
      ASSERT_TRUE((*store)->save().ok());
      EXPECT_TRUE(aside_of(path).empty()) << "the value was not replaced";
      EXPECT_EQ(json::parse(bytes_of(path))["enabled"], "on");
    }
    // Taken anew because the save above has rewritten the file and added "other"; the copy must
    // match this text and not the original.
    const std::string before = bytes_of(path);
    auto again = stores.open(path);  // a new instance, as after the last holder let go
    ASSERT_TRUE(again.ok());
    // Nothing reads "enabled" through the new instance before this change, and the copy must be
    // made all the same.
    if (removed) (*again)->remove("enabled");
    else (*again)->set("enabled", true);
    ASSERT_TRUE((*again)->save().ok());
    EXPECT_EQ(kept_beside(path), std::vector<std::string>{before}) << "one copy, as the file was";
    auto told = damaged->take_new();
    ASSERT_EQ(told.size(), 1u);
    // The report names the key, so a person can tell which setting was the cause.
    EXPECT_NE(told[0].reason.find("\"enabled\""), std::string::npos) << told[0].reason;
    (*again)->set("enabled", false);
    ASSERT_TRUE((*again)->save().ok());
    EXPECT_EQ(aside_of(path).size(), 1u) << "a readable value is replaced without a copy";
  }
}

// What would block or lead elsewhere in the store's place is set aside by its own name in its own
// folder: a link is moved as the link it is, and what it leads to is never opened, renamed or
// written.
TEST(StoreFile, a_link_or_special_file_in_its_place_is_set_aside_by_its_own_name) {
  // make puts the obstacle at the store's path; outside is a second folder for link targets, where
  // nothing may change. The reason is compared in full here.
  struct Case {
    const char* name;
    std::function<void(const fs::path& store, const fs::path& outside)> make;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a link to a file elsewhere", [](const fs::path& p, const fs::path& o) { fs::create_symlink(o / "notes.txt", p); },
       "a link is in its place"},
      {"a link to a FIFO elsewhere", [](const fs::path& p, const fs::path& o) {
         // Opening a FIFO to read blocks until a writer comes, so a store that followed the link
         // would hang instead of failing.
         ASSERT_EQ(::mkfifo((o / "pipe").c_str(), 0600), 0);
         fs::create_symlink(o / "pipe", p);
       }, "a link is in its place"},
      {"a dangling link", [](const fs::path& p, const fs::path& o) { fs::create_symlink(o / "none.json", p); },
       "a link is in its place"},
      {"a link to itself", [](const fs::path& p, const fs::path&) { fs::create_symlink(p.filename(), p); },
       "a link is in its place"},
      {"a folder", [](const fs::path& p, const fs::path&) { fs::create_directories(p / "inside"); },
       "a folder is in its place"},
      {"a FIFO", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "a FIFO, device or socket is in its place"},
      {"a hard link to a file elsewhere", [](const fs::path& p, const fs::path& o) { fs::create_hard_link(o / "notes.txt", p); },
       "the file has a second name (a hard link)"},
      {"a file past the bound", [](const fs::path& p, const fs::path&) {
         // The text is valid JSON and 9 bytes past the limit, for the braces, key and quotes
         // around the filler, so its size alone is what gets it refused.
         std::ofstream(p) << "{\"k\": \"" << std::string(vl::kStoreFileMaxBytes, 'x') << "\"}";
       }, "the file is larger than 4 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vl::test::TempDir dir;
    vl::test::TempDir outside;
    std::ofstream(outside / "notes.txt") << "{\"a person's\": \"notes\"}";
    const auto path = dir / "webhooks.json";
    c.make(path, outside.path());
    auto damaged = std::make_shared<vl::DamagedFiles>();
    vl::StoreFiles stores(damaged);
    auto store = stores.open(path);
    ASSERT_TRUE(store.ok()) << store.error_text();
    EXPECT_EQ((*store)->snapshot(), json::object());
    // Unlike damaged text, the obstacle has already left by now: its place is free and the store
    // is simply empty.
    EXPECT_FALSE((*store)->unreadable().has_value());
    auto told = damaged->take_new();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].reason, c.reason);
    EXPECT_EQ(told[0].file, path);
    EXPECT_EQ(told[0].kept_as.parent_path(), dir.path()) << "set aside in its own folder";
    EXPECT_EQ(aside_of(path), std::vector<fs::path>{told[0].kept_as});
    // symlink_status looks at the name itself. A check that follows links would call a dangling
    // link absent even if it were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    std::vector<std::string> names;
    // One case creates "pipe" in this folder itself, so that name is left out of the comparison.
    for (const auto& entry : fs::directory_iterator(outside.path()))
      if (entry.path().filename() != "pipe") names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"notes.txt"}) << "nothing renamed or made outside";
    EXPECT_EQ(bytes_of(outside / "notes.txt"), "{\"a person's\": \"notes\"}");
    (*store)->set("endpoints", json::array());
    ASSERT_TRUE((*store)->save().ok());
    // Again without following links: the save must create a real file here, not write through a
    // link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(bytes_of(outside / "notes.txt"), "{\"a person's\": \"notes\"}") << "never written through";
  }
}

// A link to another store file is not that file: nothing resolves the name.
TEST(StoreFile, a_link_to_another_store_file_is_not_keyed_as_that_file) {
  vl::test::TempDir dir;
  vl::StoreFiles stores;
  std::ofstream(dir / "real.json") << R"({"kept": true})";
  // The target is relative to the folder of the link, so it does lead to real.json.
  fs::create_symlink("real.json", dir / "linked.json");
  auto real = stores.open(dir / "real.json");
  auto linked = stores.open(dir / "linked.json");
  ASSERT_TRUE(real.ok() && linked.ok());
  EXPECT_NE(real->get(), linked->get());
  // An empty store shows that the link was not followed; the link itself is what gets set aside.
  EXPECT_FALSE((*linked)->has("kept"));
  EXPECT_EQ(bytes_of(dir / "real.json"), R"({"kept": true})");
  EXPECT_EQ(aside_of(dir / "linked.json").size(), 1u);
}

TEST(StoreFile, reload_drops_unsaved_changes_and_keeps_memory_when_file_went_bad) {
  vl::test::TempDir dir;
  vl::StoreFiles stores;
  const auto path = dir / "vantiro_credentials.json";
  std::ofstream(path) << R"({"user_id": "u1"})";
  auto store = stores.open(path);
  ASSERT_TRUE(store.ok()) << store.error_text();
  (*store)->set("user_id", "changed");
  (*store)->clear();
  // Both the changed value and the clear are dropped, because reload takes the file's content in
  // place of what is in memory.
  ASSERT_TRUE((*store)->reload().ok());
  EXPECT_EQ((*store)->get("user_id").value_or(json()), "u1");

  // The file goes bad behind the open store. reload must then refuse and keep the last good
  // values; as it replaces nothing, it sets nothing aside.
  std::ofstream(path) << "garbage";
  auto refused = (*store)->reload();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error_text().find("it was left as it is"), std::string::npos) << refused.error_text();
  EXPECT_EQ((*store)->get("user_id").value_or(json()), "u1");
  EXPECT_EQ(bytes_of(path), "garbage");
  EXPECT_TRUE(aside_of(path).empty());
}

TEST(StoreFile, failed_save_reports_the_error_and_keeps_the_value) {
  vl::test::TempDir dir;
  vl::StoreFiles stores;
  std::ofstream(dir / "blocker") << "a file where the folder should be";
  auto store = stores.open(dir / "blocker" / "store.json");
  // A missing file is no error on opening, so the impossible folder shows only when save tries to
  // create it.
  ASSERT_TRUE(store.ok()) << store.error_text();
  (*store)->set("key", 1);
  EXPECT_FALSE((*store)->save().ok());
  EXPECT_TRUE((*store)->has("key"));

  auto invalid = stores.open(dir / "utf8.json");
  // These bytes never occur in UTF-8, and the JSON library throws when asked to write such a
  // string; save has to turn that into a failed result.
  ASSERT_TRUE(invalid.ok());
  (*invalid)->set("bad", std::string("\xff\xfe"));
  EXPECT_FALSE((*invalid)->save().ok());  // an exception must not escape
  // The text is made before the file is touched, so a failure there leaves no empty or partial
  // file.
  EXPECT_FALSE(fs::exists(dir / "utf8.json"));
}

}  // namespace

namespace {

TEST(StoreFile, a_deeply_nested_value_is_written_compactly_and_read_back) {
  vl::test::TempDir dir;
  vl::StoreFiles stores;
  const auto path = dir / "deep.json";
  json deep = 1;
  // Each round wraps the last value in a new array, which gives 127 arrays; the store's own object
  // makes it 128 levels.
  for (int i = 0; i < 127; ++i) deep = json::array({deep, "x"});
  {
    auto store = stores.open(path);
    ASSERT_TRUE(store.ok()) << store.error_text();
    (*store)->set("k", deep);
    ASSERT_TRUE((*store)->save().ok());
  }
  // Indented, it would take two spaces a level on each of its 381 lines.
  const auto text = *vl::fs::read_file(path);
  // The compact form is expected exactly, with no spaces and one newline at the end, in contrast
  // to the indented file of the first test.
  EXPECT_EQ(text, json({{"k", deep}}).dump() + "\n");
  // A separate registry shares no instance with the first, so the value must come from the file.
  vl::StoreFiles fresh;
  auto again = fresh.open(path);
  ASSERT_TRUE(again.ok()) << again.error_text();
  EXPECT_EQ((*again)->get("k").value_or(json()), deep);
}

}  // namespace
