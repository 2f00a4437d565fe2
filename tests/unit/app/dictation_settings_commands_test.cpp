/*
 * Checks how dictation settings are read, validated, stored and put into effect. A save passes its
 * argument reading and rule checks, then the toggle lock and the running-take check, then the
 * store, and only at the end installs the shortcuts. The rig replaces the lock, the running flag
 * and the installer with members that a test can set or inspect. Refused saves must therefore
 * leave no file and no installed settings behind.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/handlers/dictation_settings_commands.hpp"
#include "shell/app.hpp"
#include "support/json.hpp"
#include "support/store_file.hpp"
#include "support/test_env.hpp"

namespace vl::dictation {
namespace {

// A data folder of its own, the two commands over hooks that record what a save reaches.
struct DictationCommandsRig {
  // The order of the next members matters: the variable and the store path are built from this
  // folder, which has to outlive both.
  test::TempDir dir;
  test::ScopedEnv data{"VANTIRO_DATA_DIR", (dir / "data").string()};
  std::filesystem::path store = dir / "data" / "dictation-settings.json";
  shell::App app;
  std::shared_ptr<StoreFiles> stores = std::make_shared<StoreFiles>();
  std::mutex toggle;
  bool running = false;
  // Receives one copy for each installation, so its size tells how often a save got through to the
  // end.
  std::vector<DictationSettings> installed;
  CommandFn get;
  CommandFn save;

  DictationCommandsRig() {
    // The commands get the store files from the app's state; the hooks carry only the lock, the
    // running flag, the parser and the installer.
    app.manage(stores);
    auto hooks = std::make_shared<DictationSettingsHooks>();
    // The real shortcut parser is used, so the refusals below depend on its actual rules.
    hooks->parses = parses_as_hotkey_text;
    hooks->try_lock_toggle = [this] { return toggle.try_lock(); };
    hooks->unlock_toggle = [this] { toggle.unlock(); };
    hooks->take_running = [this] { return running; };
    hooks->install_hotkeys = [this](shell::App&, const DictationSettings& s) {
      // The toggle lock is still held while the shortcuts are installed.
      EXPECT_FALSE(toggle.try_lock());
      installed.push_back(s);
    };
    // Whatever is not the get command is taken as the save command, which works only while the
    // list holds just these two.
    for (auto& [name, fn] : dictation_settings_commands(hooks)) (name == "dictation_get_settings" ? get : save) = fn;
  }

  // The handler and the name are passed separately, so the caller has to keep them matching; the
  // name only goes into the context.
  CommandResult call(const CommandFn& fn, const char* name, nlohmann::json args = nlohmann::json::object()) {
    CommandContext context(app, name, std::move(args), "main");
    return fn(context);
  }
  // Starts from the complete defaults and overwrites the given keys, because the command refuses
  // an object with missing fields. A test then names only what it changes.
  CommandResult save_with(const nlohmann::json& changes) {
    nlohmann::json input = DictationSettings{}.to_store_value();
    input.update(changes);
    return call(save, "dictation_save_settings", {{"settingsInput", input}});
  }
};

TEST(DictationSettingsCommands, get_answers_the_defaults_then_what_a_save_stored) {
  DictationCommandsRig rig;
  auto first = rig.call(rig.get, "dictation_get_settings");
  ASSERT_TRUE(first) << first.error_text();
  EXPECT_EQ(json::dump_compact(*first), json::dump_compact(DictationSettings{}.to_json()));
  // Reading answers the defaults from memory and must not create the file.
  EXPECT_FALSE(std::filesystem::exists(rig.store));

  auto saved = rig.save_with({{"enabled", true}, {"shortcut", "  Ctrl+Space "}, {"mode", "toggle"}, {"language", "de"}});
  ASSERT_TRUE(saved) << saved.error_text();
  // The answer is the input as read, untrimmed, keys in declaration order.
  const std::string answer = json::dump_compact(*saved);
  EXPECT_EQ(answer.rfind(R"({"enabled":true,"shortcut":"  Ctrl+Space ","autoInsert":true,)", 0), 0U) << answer;
  ASSERT_EQ(rig.installed.size(), 1U);
  // The installer also gets the shortcut with its spaces; nothing trims it on the way from the
  // argument.
  EXPECT_EQ(rig.installed[0].shortcut, "  Ctrl+Space ");
  auto again = rig.call(rig.get, "dictation_get_settings");
  ASSERT_TRUE(again) << again.error_text();
  EXPECT_EQ(json::dump_compact(*again), answer);
  EXPECT_TRUE(rig.toggle.try_lock()) << "the save gives the toggle lock back";
  // The successful try above took the lock, and a mutex must not be destroyed while it is held.
  rig.toggle.unlock();
}

TEST(DictationSettingsCommands, refusals_come_in_order_and_store_nothing) {
  struct RefusalCase {
    const char* name;
    nlohmann::json changes;
    const char* refusal;  // nullptr: saved
  };
  // Rows with two mistakes fix the order of the checks: "fr" with Shift+A reports the language,
  // and a bad edit shortcut with the apple engine reports the shortcut. Shortcuts are compared
  // without outer spaces and letter case, so " alt+shift+v" equals "Alt+Shift+V". Blank extra
  // shortcuts mean none, so two of them do not clash.
  const std::vector<RefusalCase> cases = {
      {"language EN", {{"language", "EN"}}, kChooseDictationLanguage},
      {"language de-DE", {{"language", "de-DE"}}, kChooseDictationLanguage},
      {"language empty", {{"language", ""}}, kChooseDictationLanguage},
      {"language before shortcut", {{"language", "fr"}, {"shortcut", "Shift+A"}}, kChooseDictationLanguage},
      {"Shift plus a letter", {{"shortcut", "Shift+A"}}, kChooseSafeShortcut},
      {"blank main shortcut", {{"shortcut", "  "}}, kChooseSafeShortcut},
      {"CmdRight alone", {{"shortcut", "CmdRight"}}, nullptr},
      {"a bare function key", {{"shortcut", "F13"}}, nullptr},
      {"unsafe paste-last", {{"pasteLastShortcut", "Shift+V"}}, kChooseSafeShortcut},
      {"modifier-only paste-last", {{"pasteLastShortcut", "Alt+Shift"}}, kExtraShortcutNeedsKey},
      {"paste-last equals main but case", {{"shortcut", "Alt+Shift+V"}, {"pasteLastShortcut", " alt+shift+v"}},
       kShortcutsMustDiffer},
      {"edit equals paste-last", {{"pasteLastShortcut", "Ctrl+E"}, {"editShortcut", "CTRL+E "}}, kShortcutsMustDiffer},
      {"blank paste-last accepted", {{"pasteLastShortcut", "   "}}, nullptr},
      {"both extras blank", {{"pasteLastShortcut", ""}, {"editShortcut", ""}}, nullptr},
      {"apple engine", {{"engine", "apple"}}, kAppleSpeechMacOnly},
      {"shortcut problem before apple", {{"engine", "apple"}, {"editShortcut", "Shift"}}, kChooseSafeShortcut},
      {"disabled is fine", {{"enabled", false}}, nullptr},
  };
  for (const auto& c : cases) {
    // A new rig for each row, because a file or an installation left by an accepted row would
    // spoil the checks of the next refusal.
    DictationCommandsRig rig;
    auto saved = rig.save_with(c.changes);
    if (!c.refusal) {
      EXPECT_TRUE(saved) << c.name << ": " << saved.error_text();
      // An accepted save installs the shortcuts once, also when dictation is disabled.
      EXPECT_EQ(rig.installed.size(), 1U) << c.name;
      continue;
    }
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error_text(), c.refusal) << c.name;
    EXPECT_FALSE(std::filesystem::exists(rig.store)) << c.name;
    EXPECT_TRUE(rig.installed.empty()) << c.name;
  }
}

TEST(DictationSettingsCommands, a_save_during_a_take_is_refused) {
  DictationCommandsRig rig;
  {
    // Plays a start or stop step in progress. The block ends the hold, so the checks after it meet
    // a free lock.
    const std::lock_guard toggle_step(rig.toggle);
    auto saved = rig.save_with({{"enabled", true}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error_text(), kFinishDictatingFirst);
  }
  // Read through the take_running hook at the time of the save.
  rig.running = true;
  // A listening or finishing take refuses the save even with the lock free, after the rule checks.
  EXPECT_EQ(rig.save_with({{"language", "xx"}}).error_text(), kChooseDictationLanguage);
  EXPECT_EQ(rig.save_with({{"enabled", true}}).error_text(), kFinishDictatingFirst);
  EXPECT_TRUE(rig.installed.empty());
  EXPECT_FALSE(std::filesystem::exists(rig.store));
  EXPECT_TRUE(rig.toggle.try_lock()) << "every refusal gives the toggle lock back";
  rig.toggle.unlock();
}

TEST(DictationSettingsCommands, an_unreadable_argument_and_a_failed_store_are_answered_as_they_are) {
  DictationCommandsRig rig;
  // Calls the command directly, since save_with would fill in the missing fields. With only the
  // shortcut given, the error names `enabled`.
  auto missing = rig.call(rig.save, "dictation_save_settings", {{"settingsInput", {{"shortcut", "CmdRight"}}}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error_text().find("missing field `enabled`"), std::string::npos) << missing.error_text();
  // Mode names are matched with their letter case, so "Hold" cannot be read, and the error names
  // the argument that holds it.
  auto bad_mode = rig.save_with({{"mode", "Hold"}});
  ASSERT_FALSE(bad_mode);
  EXPECT_NE(bad_mode.error_text().find("settingsInput"), std::string::npos) << bad_mode.error_text();

  // A data folder path taken by a plain file: the store cannot be persisted.
  std::filesystem::create_directories(rig.dir.path());
  { std::ofstream(rig.dir / "data") << "x"; }
  // These settings pass every check, so the refusal comes from the store. Nothing may be installed
  // then: shortcuts in effect that were never saved would be gone after a restart. The plain file
  // can only take the path because the refusals above created no data folder.
  auto saved = rig.save_with({{"enabled", true}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error_text().rfind("Failed to ", 0), 0U) << saved.error_text();
  EXPECT_NE(saved.error_text().find("dictation settings"), std::string::npos) << saved.error_text();
  EXPECT_TRUE(rig.installed.empty());
}

}  // namespace
}  // namespace vl::dictation
