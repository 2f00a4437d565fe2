/*
 * Drives a dictation history store against a real JSON file in a temporary folder and checks three
 * things: what a load returns, what the file holds and how many change events went out. A rig owns
 * the folder, the event counter and the store, whose callbacks read the path and raise the
 * counter. Tests fill the history through the store's own calls, or write a raw file before the
 * store first reads it. Content once read stays in the store's memory, so a raw file written later
 * needs a new store. Failure cases compare file and counter with their earlier values, because a
 * refused change must leave both alone.
 */
#include <gtest/gtest.h>

#include <iterator>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dictation/history_store.hpp"
#include "support/store_file.hpp"
#include "support/test_env.hpp"

namespace vl::dictation {
namespace {

// A store over a real file in a folder of its own, counting the change events it sends.
struct HistoryStoreRig {
  test::TempDir dir;
  // The `data` folder is not created here, so the first successful change has to create the folder
  // as well as the file.
  std::filesystem::path file = dir / "data" / "dictation-history.json";
  // Kept as a member so that a test can swap in a fresh object before calling `make()` and get a
  // store that reads the file again.
  std::shared_ptr<StoreFiles> stores = std::make_shared<StoreFiles>();
  // Atomic because the concurrency test raises it from four threads.
  std::atomic<int> events{0};
  // Declared last and so destroyed first, while the path and the counter that its callbacks reach
  // through `this` still exist.
  std::unique_ptr<DictationHistoryStore> store;

  HistoryStoreRig() { store = make(); }
  // Builds a store from whatever `stores` points to at this moment. The callbacks capture `this`,
  // so the rig must not move or end before the store does.
  std::unique_ptr<DictationHistoryStore> make() {
    return std::make_unique<DictationHistoryStore>(
        stores, [this]() -> Result<std::filesystem::path> { return file; },
        [this](std::string_view event, const nlohmann::json& payload) {
          // The event carries no data: a listener learns only that something changed and has to
          // load the history to see what.
          EXPECT_EQ(event, "dictation-history-changed");
          EXPECT_TRUE(payload.is_null());
          ++events;
        });
  }
  // Reads the disk afresh on each call and bypasses the store. A missing file gives an empty
  // string, not an error.
  std::string file_text() const {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A failed load is recorded as a test failure but yields an empty workspace, so the caller runs
  // on. Callers that index into the result should check the size first.
  Workspace loaded() const {
    auto w = store->load_dictation_history();
    EXPECT_TRUE(w) << w.error_text();
    return w ? *w : Workspace{};
  }
  // An output stream does not create folders, hence the first step. The stream is a temporary that
  // closes at the end of its statement, so the text is on disk before the next call.
  void write_raw(const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
};

// The raw text differs from the shown text by its "raw " prefix, so a test can tell which of the
// two an edit or a restore put in place.
Entry history_entry(const std::string& id, const std::string& created, const std::string& text = "some text") {
  return Entry{id, created, "raw " + text, text, 1.5F, 20, "gedit", "en"};
}

// Turns a count of seconds into a time within one hour: 901 gives 00:15:01. Zero padding makes
// text order equal time order, which holds for 0 to 3599.
std::string stamp(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2026-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
  return buf;
}

// Accepts lower case only, with the version digit 4 and a variant digit of 8, 9, a or b as a
// random UUID has them.
bool is_uuid_v4(const std::string& id) {
  static const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(id, shape);
}

TEST(DictationHistoryStore, fresh_store_reads_empty_and_the_first_change_creates_the_file) {
  HistoryStoreRig rig;
  EXPECT_EQ(rig.loaded(), Workspace{});
  EXPECT_FALSE(rig.store->latest_dictation_text());
  // Checked after two reads and before the first change: reading alone must not create the file.
  EXPECT_FALSE(std::filesystem::exists(rig.file));
  ASSERT_TRUE(rig.store->record_dictation_history(history_entry("e1", stamp(1), "hello")));
  EXPECT_EQ(rig.events, 1);
  auto stored = nlohmann::json::parse(rig.file_text());
  ASSERT_TRUE(stored.contains("workspace"));
  EXPECT_EQ(stored["workspace"], rig.loaded().to_store_value());
  // A second store over the same file (as after a restart) reads what was written.
  DictationHistoryStore reopened(
      std::make_shared<StoreFiles>(), [&rig]() -> Result<std::filesystem::path> { return rig.file; }, nullptr);
  // The second store has a `StoreFiles` of its own, so the text can only have come from disk.
  EXPECT_EQ(reopened.latest_dictation_text(), "hello");
}

TEST(DictationHistoryStore, recording_keeps_the_newest_five_hundred) {
  HistoryStoreRig rig;
  Workspace big;
  // Newest first, from second 600 down to 99, and two entries over the limit, so the file itself
  // starts out too long.
  for (int i = 0; i < 502; ++i) big.entries.push_back(history_entry("old" + std::to_string(i), stamp(600 - i)));
  rig.write_raw(nlohmann::json{{"workspace", big.to_store_value()}}.dump());
  // The new entry makes 503 and the cut leaves 500: "new" followed by old0 to old498.
  ASSERT_TRUE(rig.store->record_dictation_history(history_entry("new", stamp(900))));
  Workspace w = rig.loaded();
  ASSERT_EQ(w.entries.size(), 500U);
  EXPECT_EQ(w.entries.front().id, "new");
  EXPECT_EQ(w.entries.back().id, "old498");
  // The same id twice is two entries; an edit changes the newer, a delete removes both.
  ASSERT_TRUE(rig.store->record_dictation_history(history_entry("new", stamp(901), "second")));
  // The surrounding white space is trimmed, and the answer also carries the replaced text. The
  // last argument false means the given text is used instead of the raw one.
  auto edited = rig.store->edit_dictation_entry("new", "  changed \n", false);
  ASSERT_TRUE(edited) << edited.error_text();
  EXPECT_EQ(edited->previous, "second");
  EXPECT_EQ(edited->text, "changed");
  w = rig.loaded();
  EXPECT_EQ(w.entries[0].text, "changed");
  EXPECT_EQ(w.entries[1].text, "some text");
  // The second "new" had pushed out old498, so removing both leaves old0 to old497, which is 498
  // entries.
  ASSERT_TRUE(rig.store->delete_dictation_entries(std::string_view("new")));
  w = rig.loaded();
  EXPECT_EQ(w.entries.size(), 498U);
  EXPECT_EQ(w.entries.front().id, "old0");
}

TEST(DictationHistoryStore, edit_checks_the_new_text) {
  HistoryStoreRig rig;
  Entry e = history_entry("e", stamp(1), "first");
  ASSERT_TRUE(rig.store->record_dictation_history(e));
  Entry blank = history_entry("blank", stamp(2));
  // With no raw text there is nothing valid to restore, which one of the cases below relies on.
  blank.rawText = "";
  ASSERT_TRUE(rig.store->record_dictation_history(blank));
  const int before = rig.events;

  struct EditCase {
    const char* name;
    std::string id;
    std::optional<std::string> text;
    bool restore;
    std::string error;  // empty: accepted
  };
  const std::string max_text(50'000, 'x');
  // Each of these characters takes two bytes in UTF-8, so the text has 50,000 characters but
  // 100,000 bytes. It is accepted only if the limit counts characters.
  std::string max_wide;
  for (int i = 0; i < 50'000; ++i) max_wide += "é";
  // Order matters: the entry keeps the text of the last accepted case, and the restore below
  // expects exactly that one as the previous text. The white space case includes U+3000, so
  // trimming must know more than ASCII blanks.
  const std::vector<EditCase> cases = {
      {"unknown id", "nope", "text", false, "Dictation no longer exists"},
      {"white space only", "e", " \t\u3000\n", false, "Enter between 1 and 50,000 characters"},
      {"no text", "e", std::nullopt, false, "Enter between 1 and 50,000 characters"},
      {"empty raw text restored", "blank", "ignored", true, "Enter between 1 and 50,000 characters"},
      {"one character too many", "e", max_text + "y", false, "Enter between 1 and 50,000 characters"},
      {"exactly the limit in characters", "e", max_wide, false, ""},
      {"exactly the limit", "e", max_text, false, ""},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    auto result = rig.store->edit_dictation_entry(c.id, c.text, c.restore);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error_text();
      ++accepted;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error_text(), c.error) << c.name;
    }
  }
  // Two of the seven cases are accepted, so the counter goes from 2 to 4.
  EXPECT_EQ(rig.events, before + accepted) << "a refused edit sends nothing";

  // Restore ignores the given text and hands back the text before it.
  auto restored = rig.store->edit_dictation_entry("e", "other", true);
  ASSERT_TRUE(restored) << restored.error_text();
  EXPECT_EQ(restored->previous, max_text);
  EXPECT_EQ(restored->text, "raw first");
  // Index 1, because "blank" has the later time and stands first. The edits changed neither this
  // place nor the creation time.
  EXPECT_EQ(rig.loaded().entries[1].text, "raw first");
  EXPECT_EQ(rig.loaded().entries[1].createdAt, stamp(1));
}

TEST(DictationHistoryStore, delete_and_restore) {
  HistoryStoreRig rig;
  ASSERT_TRUE(rig.store->save_dictation_replacement("teh", "the"));
  for (int i : {1, 3, 5}) ASSERT_TRUE(rig.store->record_dictation_history(history_entry(std::to_string(i), stamp(i))));
  // A copy taken before the delete, as a caller offering undo would hold it. The order is 5, 3, 1,
  // so index 1 is "3".
  const Entry three = rig.loaded().entries[1];
  ASSERT_TRUE(rig.store->delete_dictation_entries(std::string_view("3")));
  // Deleting an id that does not exist succeeds and removes nothing.
  ASSERT_TRUE(rig.store->delete_dictation_entries(std::string_view("unknown")));
  EXPECT_EQ(rig.loaded().entries.size(), 2U);
  // Back among the others by its time, not at an end.
  ASSERT_TRUE(rig.store->restore_dictation_entry(three));
  // Restoring an entry that is already back must not add it twice, as the list of ids below
  // confirms.
  ASSERT_TRUE(rig.store->restore_dictation_entry(three));
  std::vector<std::string> ids;
  for (const Entry& e : rig.loaded().entries) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"5", "3", "1"}));
  EXPECT_EQ(rig.store->latest_dictation_text(), "some text");

  const int before = rig.events;
  // No id means the whole history goes, with one event and not one per entry. The saved
  // replacement has to survive this.
  ASSERT_TRUE(rig.store->delete_dictation_entries(std::nullopt));
  EXPECT_EQ(rig.events, before + 1);
  Workspace w = rig.loaded();
  EXPECT_TRUE(w.entries.empty());
  EXPECT_EQ(w.replacements.size(), 1U);
}

TEST(DictationHistoryStore, restoring_an_entry_older_than_a_full_history_drops_it) {
  HistoryStoreRig rig;
  Workspace full;
  for (int i = 0; i < 500; ++i) full.entries.push_back(history_entry("e" + std::to_string(i), stamp(1000 - i)));
  rig.write_raw(nlohmann::json{{"workspace", full.to_store_value()}}.dump());
  // The entries span seconds 501 to 1000, so one from second 0 sorts into place 501 and is cut at
  // once. The call still reports success.
  ASSERT_TRUE(rig.store->restore_dictation_entry(history_entry("ancient", stamp(0))));
  Workspace w = rig.loaded();
  EXPECT_EQ(w.entries.size(), 500U);
  EXPECT_EQ(w.entries.back().id, "e499");
}

TEST(DictationHistoryStore, latest_text_is_the_greatest_time_wherever_it_stands) {
  HistoryStoreRig rig;
  Workspace w;
  // Deliberately out of time order, with "b" and "c" sharing the greatest time. The first entry is
  // therefore the wrong answer, and on a tie the later one in the list wins.
  w.entries = {history_entry("a", stamp(2), "middle"), history_entry("b", stamp(9), "newest"),
               history_entry("c", stamp(9), "newest, later in the list"), history_entry("d", stamp(1), "oldest")};
  rig.write_raw(nlohmann::json{{"workspace", w.to_store_value()}}.dump());
  EXPECT_EQ(rig.store->latest_dictation_text(), "newest, later in the list");
}

TEST(DictationHistoryStore, replacements_update_by_phrase_and_stop_at_five_hundred) {
  HistoryStoreRig rig;
  Workspace w;
  w.replacements.push_back({"learned-id", "Open AI", "OpenAi", true});
  // Together with the learned phrase this makes exactly 500, the limit.
  for (int i = 1; i < 500; ++i) w.replacements.push_back({"r" + std::to_string(i), "p" + std::to_string(i), "q", false});
  rig.write_raw(nlohmann::json{{"workspace", w.to_store_value()}}.dump());

  // The phrase matches in spite of its letter case, so a full list is no obstacle. The entry keeps
  // its id and its spelling "Open AI", takes the new correction and stops counting as learned.
  ASSERT_TRUE(rig.store->save_dictation_replacement("open ai", "OpenAI"));
  Workspace after = rig.loaded();
  EXPECT_EQ(after.replacements.size(), 500U);
  EXPECT_EQ(after.replacements[0], (Replacement{"learned-id", "Open AI", "OpenAI", false}));

  const std::string file_before = rig.file_text();
  const int events_before = rig.events;
  auto full = rig.store->save_dictation_replacement("brand new", "Brand New");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error_text(), "You can save up to 500 phrases");
  EXPECT_EQ(rig.file_text(), file_before);
  EXPECT_EQ(rig.events, events_before);

  // Leaves 499 phrases, so the save that was just refused now has room.
  ASSERT_TRUE(rig.store->delete_dictation_replacement("r7"));
  ASSERT_TRUE(rig.store->save_dictation_replacement("brand new", "Brand New"));
  after = rig.loaded();
  EXPECT_EQ(after.replacements.back().heard, "brand new");
  EXPECT_FALSE(after.replacements.back().learned);
  EXPECT_TRUE(is_uuid_v4(after.replacements.back().id)) << after.replacements.back().id;
  // An unknown id is no error and still rewrites the file.
  const int events = rig.events;
  ASSERT_TRUE(rig.store->delete_dictation_replacement("no-such-id"));
  EXPECT_EQ(rig.events, events + 1);
}

TEST(DictationHistoryStore, learning_adds_new_phrases_only) {
  HistoryStoreRig rig;
  // Nothing to learn touches nothing: no file, no event.
  auto none = rig.store->store_learned_corrections("same words", "same words");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0U);
  EXPECT_FALSE(std::filesystem::exists(rig.file));
  EXPECT_EQ(rig.events, 0);

  // Two words differ in place, Jon to John and Mery to Mary, and each becomes a phrase of its own.
  auto learned = rig.store->store_learned_corrections("I met Jon and Mery here", "I met John and Mary here");
  ASSERT_TRUE(learned) << learned.error_text();
  EXPECT_EQ(*learned, 2U);
  Workspace w = rig.loaded();
  ASSERT_EQ(w.replacements.size(), 2U);
  EXPECT_EQ(w.replacements[0].heard, "Jon");
  EXPECT_EQ(w.replacements[0].corrected, "John");
  EXPECT_TRUE(w.replacements[0].learned);
  EXPECT_TRUE(is_uuid_v4(w.replacements[1].id));

  // Known phrases in any letter case add nothing, but the file is written and the event sent.
  const int events = rig.events;
  auto again = rig.store->store_learned_corrections("we saw jon and mery", "we saw John and Mary");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0U);
  EXPECT_EQ(rig.events, events + 1);

  // With 499 present only the first new pair fits.
  w = rig.loaded();
  // The two learned phrases plus r2 to r498 make 499, which leaves room for one.
  for (int i = 2; i < 499; ++i) w.replacements.push_back({"r" + std::to_string(i), "p" + std::to_string(i), "q", false});
  // The old store still holds its two phrases in memory. A new `StoreFiles` has to be in place
  // before `make()`, or the raw file might not be read.
  rig.stores = std::make_shared<StoreFiles>();
  rig.write_raw(nlohmann::json{{"workspace", w.to_store_value()}}.dump());
  rig.store = rig.make();
  auto last = rig.store->store_learned_corrections("Pariss and Londn too", "Paris and London too");
  ASSERT_TRUE(last);
  // The answer counts the phrases added, not the differences found: "Pariss" takes the last place
  // and "Londn" is dropped without an error.
  EXPECT_EQ(*last, 1U);
  EXPECT_EQ(rig.loaded().replacements.back().heard, "Pariss");
}

// An unreadable history fails the load and every change with the reader's reason, and the file
// stays as it is: nothing is overwritten, no event is sent.
TEST(DictationHistoryStore, an_unreadable_history_fails_loads_and_changes_and_stays_as_it_is) {
  // The first text is valid JSON with a required field missing, the second is cut off. The
  // expected texts are only beginnings, since the parser's own details follow the bracket.
  const std::pair<std::string, std::string> files[] = {
      {R"({"workspace":{"replacements":[{"id":"r","heard":"a","corrected":"b"}]}})",
       "Could not read dictation history: missing field `learned`"},
      {R"({"workspace":)", "Could not read dictation history: the file is not valid JSON ("},
  };
  using Op = std::function<Status(DictationHistoryStore&)>;
  // Wraps each call as a `Status`, dropping the value where there is one, so that a single loop
  // can run them all.
  const std::pair<const char*, Op> ops[] = {
      {"load", [](DictationHistoryStore& s) -> Status {
         auto w = s.load_dictation_history();
         return w ? ok() : Status(w.error());
       }},
      {"record", [](DictationHistoryStore& s) { return s.record_dictation_history(history_entry("e", stamp(1))); }},
      {"edit", [](DictationHistoryStore& s) -> Status {
         auto e = s.edit_dictation_entry("e", "new", false);
         return e ? ok() : Status(e.error());
       }},
      {"learn", [](DictationHistoryStore& s) -> Status {
         auto n = s.store_learned_corrections("Pariss", "Paris");
         return n ? ok() : Status(n.error());
       }},
      {"delete", [](DictationHistoryStore& s) { return s.delete_dictation_entries(std::nullopt); }},
      {"restore", [](DictationHistoryStore& s) { return s.restore_dictation_entry(history_entry("r", stamp(2))); }},
      {"save replacement", [](DictationHistoryStore& s) { return s.save_dictation_replacement("teh", "the"); }},
      {"delete replacement", [](DictationHistoryStore& s) { return s.delete_dictation_replacement("r"); }},
  };
  for (const auto& [bad, text] : files) {
    HistoryStoreRig rig;
    rig.write_raw(bad);
    // All operations run in turn on one store, so an earlier failure must not leave behind a state
    // in which a later one succeeds.
    for (const auto& [name, op] : ops) {
      SCOPED_TRACE(std::string(name) + " of " + bad);
      auto answer = op(*rig.store);
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error_text().starts_with(text)) << answer.error_text();
      EXPECT_EQ(rig.file_text(), bad) << "the file stays as it is";
    }
    // This call has no way to report an error, so an unreadable history looks the same as an empty
    // one.
    EXPECT_EQ(rig.store->latest_dictation_text(), std::nullopt);
    // Equal texts leave nothing to learn, and the answer comes without needing the file, so even a
    // broken history gives success.
    auto none = rig.store->store_learned_corrections("same", "same");
    ASSERT_TRUE(none) << none.error_text();
    EXPECT_EQ(*none, 0U);
    EXPECT_EQ(rig.events, 0);
    // Catches a backup or temporary file left next to the history.
    for (const auto& entry : std::filesystem::directory_iterator(rig.file.parent_path()))
      EXPECT_EQ(entry.path().filename(), "dictation-history.json") << "nothing set aside";
  }
}

TEST(DictationHistoryStore, failed_write_leaves_the_store_as_it_was) {
  HistoryStoreRig rig;
  ASSERT_TRUE(rig.store->record_dictation_history(history_entry("kept", stamp(1), "kept text")));
  const std::string written = rig.file_text();
  const int events = rig.events;
  // The file's place is taken by a folder: the rename onto it fails.
  std::filesystem::remove(rig.file);
  std::filesystem::create_directory(rig.file);

  auto record = rig.store->record_dictation_history(history_entry("lost", stamp(2), "lost text"));
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error_text().rfind("Could not save dictation history: ", 0), 0U) << record.error_text();
  auto replacement = rig.store->save_dictation_replacement("teh", "the");
  ASSERT_FALSE(replacement);
  EXPECT_EQ(rig.events, events);
  // The path is a folder now, so this answer comes from memory, which must hold the last saved
  // state and not the refused change.
  Workspace w = rig.loaded();
  ASSERT_EQ(w.entries.size(), 1U);
  EXPECT_EQ(w.entries[0].id, "kept");
  EXPECT_TRUE(w.replacements.empty());
  EXPECT_EQ(rig.store->latest_dictation_text(), "kept text");

  // Once the file can be written again the refused changes do not come back with the next save.
  std::filesystem::remove(rig.file);
  std::ofstream(rig.file) << written;
  // Removes nothing but still writes the whole history, so a refused change left in memory would
  // show up in the file.
  ASSERT_TRUE(rig.store->delete_dictation_replacement("none"));
  auto stored = nlohmann::json::parse(rig.file_text());
  EXPECT_EQ(stored["workspace"]["entries"].size(), 1U);
  EXPECT_TRUE(stored["workspace"]["replacements"].empty());
}

TEST(DictationHistoryStore, a_change_that_throws_breaks_the_lock_for_good) {
  HistoryStoreRig rig;
  int opens = 0;
  DictationHistoryStore store(
      rig.stores,
      [&]() -> Result<std::filesystem::path> {
        // Only the first request for the path throws. Later ones would succeed, so the failures
        // below come from the lock and not from the path.
        if (opens++ == 0) throw std::runtime_error("disk vanished");
        return rig.file;
      },
      nullptr);
  auto first = store.record_dictation_history(history_entry("e", stamp(1)));
  // The exception does not reach the caller: the call turns it into a failed result.
  ASSERT_FALSE(first);
  for (int i = 0; i < 2; ++i) {
    auto later = store.save_dictation_replacement("a", "b");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error_text(), "poisoned lock: another task failed inside");
  }
  // Reads take no lock and still work.
  EXPECT_TRUE(store.load_dictation_history());
  EXPECT_FALSE(std::filesystem::exists(rig.file));
}

TEST(DictationHistoryStore, concurrent_changes_are_never_lost) {
  HistoryStoreRig rig;
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&rig, t] {
      // Ids run from 0 to 39 without repeats, while the four threads share the same ten times. A
      // change that overwrote another would leave fewer than 40 entries.
      for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(rig.store->record_dictation_history(history_entry(std::to_string(t * 10 + i), stamp(i))));
    });
  // Destroying a `jthread` joins it, so the writers have finished before the results are read.
  writers.clear();
  EXPECT_EQ(rig.loaded().entries.size(), 40U);
  EXPECT_EQ(rig.events, 40);
}

}  // namespace
}  // namespace vl::dictation
