/*
 * Exercises the dictation history commands from their JSON arguments down to a store file in a
 * temporary folder. The rig connects the store's change event to the app, counts it, and hands the
 * handlers a settings function that reads its own flag. Tests call a command by name, then look at
 * the answer, at the store itself or at the event count. Each test builds a new rig, so no entries
 * or replacements carry over.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/handlers/dictation_history_commands.hpp"
#include "shell/app.hpp"
#include "support/json.hpp"
#include "support/store_file.hpp"
#include "support/test_env.hpp"

namespace vl::dictation {
namespace {

// The six commands over a real store file, with the learning switch under the test's control.
struct HistoryCommandsRig {
  // Declared first because the file path is built from it, and because members are destroyed in
  // reverse order: the folder goes after the store and the app.
  test::TempDir dir;
  std::filesystem::path file = dir / "dictation-history.json";
  shell::App app;
  std::shared_ptr<DictationHistoryStore> store;
  bool learn = false;
  int events = 0;
  std::map<std::string, CommandFn, std::less<>> commands;

  // The callbacks capture this, so the rig has to stay where it was built. The settings function
  // reads the learn flag at each call, which lets a test switch learning on halfway.
  HistoryCommandsRig() {
    app.listen("dictation-history-changed", [this](const nlohmann::json&) { ++events; });
    store = std::make_shared<DictationHistoryStore>(
        std::make_shared<StoreFiles>(), [this]() -> Result<std::filesystem::path> { return file; },
        [this](std::string_view event, const nlohmann::json& payload) { app.emit(event, payload); });
    auto settings = [this](shell::App&) {
      DictationSettings s;
      s.learnCorrections = learn;
      return s;
    };
    for (auto& [name, fn] : dictation_history_commands(store, settings)) commands.emplace(std::string(name), fn);
  }

  // An unknown name throws from at() and fails the test, instead of giving an answer that looks
  // like a refusal.
  CommandResult call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    CommandContext context(app, name, std::move(args), "main");
    return commands.at(name)(context);
  }
  // Gives the whole workspace as compact text, so one comparison covers values and field order. A
  // failed call is recorded as a test failure and gives an empty string.
  std::string history() {
    auto answer = call("dictation_history");
    EXPECT_TRUE(answer) << answer.error_text();
    return answer ? json::dump_compact(*answer) : "";
  }
};

// The raw text is the final text with "raw " in front, so a test can tell a restored entry from an
// edited one.
Entry command_entry(const std::string& id, const std::string& text, const std::string& created = "2026-02-03T10:00:00.5+00:00") {
  return Entry{id, created, "raw " + text, text, 2.3F, 7, "xterm", "en"};
}

TEST(DictationHistoryCommands, history_answers_the_workspace_in_field_order) {
  HistoryCommandsRig rig;
  EXPECT_EQ(rig.history(), R"({"entries":[],"replacements":[]})");
  ASSERT_TRUE(rig.store->record_dictation_history(command_entry("e1", "Hi there")));
  ASSERT_TRUE(rig.call("dictation_save_replacement", {{"heard", "teh"}, {"corrected", "the"}}));
  const std::string answer = rig.history();
  // A search from position 0 that must return 0 is a prefix check. It stops right before the
  // replacement's id, which the store makes up; the fields after the id are looked for separately.
  EXPECT_EQ(answer.rfind(R"({"entries":[{"id":"e1","createdAt":"2026-02-03T10:00:00.5+00:00","rawText":"raw Hi there",)"
                         R"("text":"Hi there","durationSeconds":2.3,"transcribeMs":7,"appName":"xterm","language":"en"}],)"
                         R"("replacements":[{"id":")",
                         0),
            0U)
      << answer;
  EXPECT_NE(answer.find(R"("heard":"teh","corrected":"the","learned":false})"), std::string::npos) << answer;
  // The recorded entry and the saved replacement raise one event each; reading the history raises
  // none.
  EXPECT_EQ(rig.events, 2);
}

TEST(DictationHistoryCommands, edit_learns_only_when_asked) {
  HistoryCommandsRig rig;
  ASSERT_TRUE(rig.store->record_dictation_history(command_entry("e", "I met Jon Smith at noon")));
  ASSERT_TRUE(rig.call("dictation_edit_history", {{"id", "e"}, {"text", " I met John Smith at noon\n"}, {"restore", false}}));
  EXPECT_TRUE(rig.store->load_dictation_replacements().empty()) << "learning is off";

  rig.learn = true;
  // With restore set, the text argument is ignored and the entry goes back to its raw text, as the
  // latest text below shows.
  ASSERT_TRUE(rig.call("dictation_edit_history", {{"id", "e"}, {"restore", true}, {"text", "anything"}}));
  EXPECT_TRUE(rig.store->load_dictation_replacements().empty()) << "a restore learns nothing";
  EXPECT_EQ(rig.store->latest_dictation_text(), "raw I met Jon Smith at noon");

  ASSERT_TRUE(rig.call("dictation_edit_history", {{"id", "e"}, {"text", "raw I met John Smith at noon"}, {"restore", false}}));
  const auto learned = rig.store->load_dictation_replacements();
  ASSERT_EQ(learned.size(), 1U);
  EXPECT_EQ(learned[0].heard, "Jon");
  EXPECT_EQ(learned[0].corrected, "John");
  EXPECT_TRUE(learned[0].learned);

  // A null text and a blank one are refused with the same message as a length problem.
  for (const nlohmann::json& text : {nlohmann::json(nullptr), nlohmann::json("  ")}) {
    auto refused = rig.call("dictation_edit_history", {{"id", "e"}, {"text", text}, {"restore", false}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error_text(), "Enter between 1 and 50,000 characters");
  }
  // The restore flag has no default: leaving it out is an argument error that names the field.
  auto no_restore = rig.call("dictation_edit_history", {{"id", "e"}, {"text", "x"}});
  ASSERT_FALSE(no_restore);
  EXPECT_NE(no_restore.error_text().find("restore"), std::string::npos) << no_restore.error_text();
  auto unknown = rig.call("dictation_edit_history", {{"id", "gone"}, {"text", "x"}, {"restore", false}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error_text(), "Dictation no longer exists");
}

TEST(DictationHistoryCommands, delete_and_restore_round_trip) {
  HistoryCommandsRig rig;
  ASSERT_TRUE(rig.store->record_dictation_history(command_entry("a", "first")));
  // This entry is an hour younger than the first and recorded last, and the list puts it first, so
  // entries[0] below is "b".
  ASSERT_TRUE(rig.store->record_dictation_history(command_entry("b", "second", "2026-02-03T11:00:00+00:00")));
  ASSERT_TRUE(rig.call("dictation_save_replacement", {{"heard", "teh"}, {"corrected", "the"}}));
  auto workspace = rig.call("dictation_history");
  ASSERT_TRUE(workspace);
  // Writing and parsing the entry turns the answer into a plain JSON value that can be sent back
  // as an argument, as a window would do for an undo.
  const nlohmann::json entry_b = nlohmann::json::parse(json::dump_compact((*workspace)["entries"][0]));

  ASSERT_TRUE(rig.call("dictation_delete_history", {{"id", "b"}}));
  ASSERT_TRUE(rig.call("dictation_restore_history", {{"entry", entry_b}}));
  EXPECT_EQ(rig.history(), json::dump_compact(*workspace)) << "the undo puts the entry back as it was";

  // A null id clears the whole history but leaves the replacements alone. Leaving the id out is
  // accepted as well, even when nothing is left to delete.
  ASSERT_TRUE(rig.call("dictation_delete_history", {{"id", nullptr}}));
  EXPECT_TRUE(rig.store->load_dictation_history()->entries.empty());
  EXPECT_EQ(rig.store->load_dictation_replacements().size(), 1U);
  ASSERT_TRUE(rig.call("dictation_delete_history"));

  // The limit is 50,000 characters: 50,001 in text is refused, while exactly 50,000 in rawText
  // passes. An empty text is accepted here, although an edit refuses a blank one.
  nlohmann::json long_entry = entry_b;
  long_entry["text"] = std::string(50'001, 'x');
  auto too_long = rig.call("dictation_restore_history", {{"entry", long_entry}});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error_text(), "Dictation is too long");
  long_entry["text"] = "";
  long_entry["rawText"] = std::string(50'000, 'x');
  EXPECT_TRUE(rig.call("dictation_restore_history", {{"entry", long_entry}}));
  long_entry.erase("appName");
  auto broken = rig.call("dictation_restore_history", {{"entry", long_entry}});
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error_text().find("missing field `appName`"), std::string::npos) << broken.error_text();
}

TEST(DictationHistoryCommands, save_replacement_trims_and_checks_lengths) {
  HistoryCommandsRig rig;
  struct PhraseCase {
    const char* name;
    std::string heard;
    std::string corrected;
    bool accepted;
  };
  // Lengths are tried at both sides of each limit: 200 and 201 bytes for the heard phrase, 500 and
  // 501 for the correction. The blank heard phrase holds an em space, so trimming has to know
  // Unicode spaces and not just ASCII ones.
  const std::vector<PhraseCase> cases = {
      {"spaces and line breaks trimmed", " \n open ai \t", "\nOpenAI  ", true},
      {"heard of 200 bytes", std::string(200, 'h'), "x", true},
      {"heard of 201 bytes", std::string(201, 'h'), "x", false},
      {"heard blank", " \u2003 ", "x", false},
      {"corrected of 500 bytes", "c", std::string(500, 'c'), true},
      {"corrected of 501 bytes", "c2", std::string(501, 'c'), false},
      {"corrected blank", "d", "\n", false},
  };
  for (const auto& c : cases) {
    auto result = rig.call("dictation_save_replacement", {{"heard", c.heard}, {"corrected", c.corrected}});
    if (c.accepted) {
      EXPECT_TRUE(result) << c.name << ": " << result.error_text();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error_text(), "Enter a short phrase and its replacement") << c.name;
    }
  }
  auto list = rig.store->load_dictation_replacements();
  // Three of the seven rows are accepted, with three different heard phrases, so each one adds an
  // item. The first item shows that the phrases are stored trimmed.
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[0].heard, "open ai");
  EXPECT_EQ(list[0].corrected, "OpenAI");

  // Another letter case updates the phrase in place.
  ASSERT_TRUE(rig.call("dictation_save_replacement", {{"heard", "OPEN AI"}, {"corrected", "Open AI"}}));
  list = rig.store->load_dictation_replacements();
  ASSERT_EQ(list.size(), 3U);
  // The heard phrase keeps its first spelling; only the correction is replaced.
  EXPECT_EQ(list[0].heard, "open ai");
  EXPECT_EQ(list[0].corrected, "Open AI");

  // Deleting an unknown id is no error and still raises the change event, so listeners must not
  // take an event as proof that something changed.
  const int events = rig.events;
  ASSERT_TRUE(rig.call("dictation_delete_replacement", {{"id", "unknown"}}));
  EXPECT_EQ(rig.events, events + 1);
  ASSERT_TRUE(rig.call("dictation_delete_replacement", {{"id", list[0].id}}));
  EXPECT_EQ(rig.store->load_dictation_replacements().size(), 2U);
}

}  // namespace
}  // namespace vl::dictation
