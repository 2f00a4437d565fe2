/*
 * Builds the complete assembly on a temporary data folder and drives the history commands through
 * its command table. Commands, app state and the dictation part must all share one history store,
 * so the test writes through one of them and reads through another. A listener counts the change
 * events along the way, which shows which steps alter the history and which are refused without a
 * trace.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "app/assembly.hpp"
#include "app/dictation_wiring.hpp"
#include "dictation/history_store.hpp"
#include "shell/app.hpp"
#include "support/json.hpp"
#include "support/test_env.hpp"

namespace vl::app {
namespace {

// The history commands answer from the program's own assembly, over the store file of its data
// folder, and every change reaches the windows as "dictation-history-changed".
TEST(DictationHistoryWiring, commands_of_the_assembly_keep_the_history_in_the_data_folder) {
  test::TempDir dir;
  // Set before the assembly is built and kept until the test ends, so set-up and later store
  // access see the same folder.
  test::ScopedEnv data{"VANTIRO_DATA_DIR", (dir / "data").string()};
  shell::App app;
  Assembly assembly;
  ASSERT_TRUE(assemble(assembly, app));
  ASSERT_TRUE(assembly.dictation && assembly.dictation->history);
  // Both must be the same object: a second store would keep its own view of the file and miss
  // changes made by the other.
  EXPECT_EQ(app.try_state<dictation::DictationHistoryStore>(), assembly.dictation->history);
  int changes = 0;
  app.listen("dictation-history-changed", [&changes](const nlohmann::json& payload) {
    // The event carries no data, so a listener has to ask for the history again.
    EXPECT_TRUE(payload.is_null());
    ++changes;
  });
  const auto call = [&](std::string_view name, nlohmann::json args) {
    CommandContext context(app, std::string(name), std::move(args), "main");
    auto found = assembly.commands.find(name);
    EXPECT_TRUE(found.has_value()) << name;
    return (*found->fn)(context);
  };

  auto empty = call("dictation_history", nlohmann::json::object());
  ASSERT_TRUE(empty) << empty.error_text();
  EXPECT_EQ(vl::json::dump_compact(*empty), R"({"entries":[],"replacements":[]})");
  ASSERT_TRUE(call("dictation_save_replacement", {{"heard", " teh "}, {"corrected", "the"}}));
  auto refused = call("dictation_save_replacement", {{"heard", std::string(201, 'a')}, {"corrected", "b"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(), "Enter a short phrase and its replacement");
  // The accepted replacement raised one event; the refused phrase of 201 bytes raised none.
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "dictation-history.json"));

  // What a take records is what the history command shows and what the next take applies.
  dictation::Entry take{"e1", "2026-04-01T08:00:00+00:00", "teh end", "teh end", 1.0F, 5, "gedit", "en"};
  ASSERT_TRUE(assembly.dictation->history->record_dictation_history(take));
  auto shown = call("dictation_history", nlohmann::json::object());
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["entries"].size(), 1U);
  // The phrase was sent as " teh " and is kept without the spaces.
  EXPECT_EQ(assembly.dictation->history->load_dictation_replacements().at(0).heard, "teh");
  ASSERT_TRUE(call("dictation_delete_history", nlohmann::json::object()));
  // One event each for the saved replacement, the recorded take and the deletion.
  EXPECT_EQ(changes, 3);
  assembly.shutdown();
}

}  // namespace
}  // namespace vl::app
