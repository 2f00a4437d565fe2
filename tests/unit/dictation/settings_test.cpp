/*
 * Checks how dictation settings are read from JSON, written back and kept in a store file. The
 * JSON tests compare decoded records with two builders, one for a record holding just the required
 * keys and one for a record with all nineteen fields set, and match refusals by their error text.
 * The store tests run in a temporary folder with a log sink that collects messages, since a load
 * reports an unreadable value only by a warning and otherwise returns the defaults. Each set of
 * StoreFiles keeps what it has opened, so a test that must see the file's present content makes a
 * new set.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dictation/settings.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/store_file.hpp"
#include "support/test_env.hpp"

namespace vl::dictation {
namespace {

// The record an object with only the two required keys reads as.
DictationSettings settings_when_keys_absent(bool enabled, std::string shortcut) {
  // Only autoInsert and mode are set by hand because for these two an absent key does not mean the
  // default: a default record has true and hold, a record read without the keys has false and
  // toggle. The other fields keep their defaults.
  DictationSettings s;
  s.enabled = enabled;
  s.shortcut = std::move(shortcut);
  s.autoInsert = false;
  s.mode = DictationMode::toggle;
  return s;
}

// One text to decode with either the record it gives or a part of the error it causes. expected is
// not looked at when error is set.
struct SettingsReadCase {
  const char* name;
  std::string text;
  std::string error;  // empty: reading succeeds
  DictationSettings expected{};
};

// Adjacent raw literals joined into one object in declaration order. It has to say the same as
// all_nineteen() and array_of_nineteen, which the tests compare with it.
const char* const kAllNineteen =
    R"({"enabled":true,"shortcut":"F13","autoInsert":true,"sound":false,"mode":"hold","engine":"automatic",)"
    R"("language":"de","saveHistory":false,"learnCorrections":true,"keepClipboard":false,"voiceCommands":false,)"
    R"("cleanup":"medium","styles":{"work":"formal","email":"casual"},"audioVocabularyBoost":true,)"
    R"("onboardingComplete":true,"streaming":false,"keepMicReady":true,"pasteLastShortcut":"","editShortcut":"Ctrl+E"})";

// autoInsert, mode and engine are not assigned, because the text gives them the values a default
// record already has: true, hold and automatic.
DictationSettings all_nineteen() {
  DictationSettings s;
  s.enabled = true;
  s.shortcut = "F13";
  s.sound = false;
  s.language = "de";
  s.saveHistory = false;
  s.learnCorrections = true;
  s.keepClipboard = false;
  s.voiceCommands = false;
  s.cleanup = Cleanup::medium;
  s.styles = {{"work", Tone::formal}, {"email", Tone::casual}};
  s.audioVocabularyBoost = true;
  s.onboardingComplete = true;
  s.streaming = false;
  s.keepMicReady = true;
  s.pasteLastShortcut = "";
  s.editShortcut = "Ctrl+E";
  return s;
}

TEST(DictationSettingsJson, reads_every_accepted_form_and_refuses_the_rest) {
  // The record expected from several texts that differ only in how they spell it: unknown keys
  // added, or the mode written out as an object.
  auto toggle_object = settings_when_keys_absent(true, "CmdRight");
  auto with_styles = settings_when_keys_absent(false, "Alt+D");
  with_styles.styles = {{"other", Tone::natural}};
  // The same values as a bare array, matched to the fields by position. The case of twenty
  // elements cuts off the closing bracket and appends one more value.
  const std::string array_of_nineteen =
      R"([true,"F13",true,false,"hold","automatic","de",false,true,false,false,"medium",)"
      R"({"work":"formal","email":"casual"},true,true,false,true,"","Ctrl+E"])";
  // The edges worth knowing: key names are case-sensitive, so "Enabled" is skipped as unknown and
  // its 7 is not type-checked; a missing pair is reported by the first field; an array may stop
  // after the two required values but not before; and an enumeration may be an object with exactly
  // one key whose value is null.
  const std::vector<SettingsReadCase> cases = {
      {"all nineteen keys", kAllNineteen, "", all_nineteen()},
      {"only the required keys", R"({"enabled":true,"shortcut":"CmdRight"})", "", toggle_object},
      {"unknown keys skipped", R"({"theme":{"x":[1,2]},"enabled":true,"Enabled":7,"shortcut":"CmdRight"})", "",
       toggle_object},
      {"enumeration as a one-key object", R"({"enabled":true,"shortcut":"CmdRight","mode":{"toggle":null}})", "",
       toggle_object},
      {"styles by the enumeration rule", R"({"enabled":false,"shortcut":"Alt+D","styles":{"other":{"natural":null}}})",
       "", with_styles},
      {"array of nineteen", array_of_nineteen, "", all_nineteen()},
      {"array of two", R"([true,"F13"])", "", settings_when_keys_absent(true, "F13")},
      {"missing shortcut", R"({"enabled":true})", "missing field `shortcut`"},
      {"missing both, enabled first", R"({})", "missing field `enabled`"},
      {"key twice", R"({"enabled":true,"shortcut":"A","enabled":false})", "duplicate field `enabled`"},
      {"enabled as a number", R"({"enabled":1,"shortcut":"A"})", "invalid type: integer `1`, expected a boolean"},
      {"enabled as null", R"({"enabled":null,"shortcut":"A"})", "invalid type: null, expected a boolean"},
      {"shortcut not a string", R"({"enabled":true,"shortcut":["A"]})", "invalid type: sequence"},
      {"mode with a capital", R"({"enabled":true,"shortcut":"A","mode":"Hold"})", "unknown variant `Hold`"},
      {"cleanup outside its names", R"({"enabled":true,"shortcut":"A","cleanup":"heavy"})", "unknown variant `heavy`"},
      {"enumeration object with two keys", R"({"enabled":true,"shortcut":"A","mode":{"hold":null,"toggle":null}})",
       "expected value"},
      {"enumeration object with a value", R"({"enabled":true,"shortcut":"A","mode":{"hold":1}})", "invalid"},
      {"enumeration object without keys", R"({"enabled":true,"shortcut":"A","engine":{}})", "expected value"},
      {"styles not an object", R"({"enabled":true,"shortcut":"A","styles":["formal"]})", "invalid type"},
      {"style outside the tones", R"({"enabled":true,"shortcut":"A","styles":{"work":"loud"}})",
       "unknown variant `loud`"},
      {"empty array", R"([])", "invalid length 0, expected struct DictationSettings with 19 elements"},
      {"array of one", R"([true])", "invalid length 1, expected struct DictationSettings with 19 elements"},
      {"array of twenty", array_of_nineteen.substr(0, array_of_nineteen.size() - 1) + ",true]", "trailing characters"},
      {"not a record", R"("settings")", "expected struct DictationSettings"},
      {"null", R"(null)", "expected struct DictationSettings"},
  };
  for (const auto& c : cases) {
    // Decodes straight from text, where a repeated key or elements after the nineteenth can still
    // be noticed.
    auto read = json::decode_text<DictationSettings>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error_text();
      EXPECT_EQ(*read, c.expected) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      // A substring search, so the cases fix the telling part of a message and not its full
      // wording.
      EXPECT_NE(read.error_text().find(c.error), std::string::npos) << c.name << ": " << read.error_text();
    }
  }
}

TEST(DictationSettingsJson, a_parsed_array_of_twenty_is_refused_by_length) {
  auto value = all_nineteen().to_json();
  nlohmann::json array = nlohmann::json::array();
  // to_json() keeps the declaration order, so pushing the values one after another gives the
  // positional form. Dumping and parsing each one turns it into a plain nlohmann::json value.
  for (const auto& [key, field] : value.items()) array.push_back(nlohmann::json::parse(field.dump()));
  array.push_back(true);
  ASSERT_EQ(array.size(), 20U);
  // Removes index 19, the twentieth element. Decoding the remaining nineteen first shows that the
  // contents are fine, so the later refusal can only come from the length.
  array.erase(19);
  auto nineteen = json::decode<DictationSettings>(array);
  ASSERT_TRUE(nineteen) << nineteen.error_text();
  EXPECT_EQ(*nineteen, all_nineteen());
  array.push_back(true);
  auto read = json::decode<DictationSettings>(array);
  ASSERT_FALSE(read);
  // An array that is already parsed is refused by its count, while the same excess in a text is
  // reported as trailing characters.
  EXPECT_EQ(read.error_text(), "invalid length 20, expected fewer elements in array");
}

TEST(DictationSettingsJson, the_default_record_matches_the_table) {
  const DictationSettings d;
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(d.shortcut, "CmdRight");
  EXPECT_TRUE(d.autoInsert);
  EXPECT_EQ(d.mode, DictationMode::hold);
  EXPECT_EQ(d.engine, SpeechEngine::automatic);
  EXPECT_EQ(d.language, "auto");
  EXPECT_EQ(d.cleanup, Cleanup::light);
  EXPECT_TRUE(d.styles.empty());
  EXPECT_EQ(d.pasteLastShortcut, "Alt+Shift+V");
  EXPECT_EQ(d.editShortcut, "");
  // Comparing the whole text fixes the key names, their order and all nineteen defaults at once,
  // so a new or changed field has to be entered here too.
  EXPECT_EQ(json::dump_compact(d.to_json()),
            R"({"enabled":false,"shortcut":"CmdRight","autoInsert":true,"sound":true,"mode":"hold",)"
            R"("engine":"automatic","language":"auto","saveHistory":true,"learnCorrections":false,)"
            R"("keepClipboard":true,"voiceCommands":true,"cleanup":"light","styles":{},"audioVocabularyBoost":false,)"
            R"("onboardingComplete":false,"streaming":true,"keepMicReady":false,"pasteLastShortcut":"Alt+Shift+V",)"
            R"("editShortcut":""})");
}

TEST(DictationSettingsJson, the_text_keeps_declaration_order_and_the_store_value_sorts_keys) {
  const DictationSettings s = all_nineteen();
  const std::string text = json::dump_compact(s.to_json());
  // rfind with position 0 can only match at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind(R"({"enabled":true,"shortcut":"F13",)", 0), 0U) << text;
  // The styles are sorted by key even in this text: all_nineteen() lists work first, yet email is
  // written first.
  EXPECT_NE(text.find(R"("styles":{"email":"casual","work":"formal"})"), std::string::npos) << text;
  EXPECT_EQ(s.to_json().size(), 19U);

  const nlohmann::json stored = s.to_store_value();
  ASSERT_EQ(stored.size(), 19U);
  // A plain nlohmann::json object sorts its keys, so the first is audioVocabularyBoost ("aud"
  // comes before "aut") and the last is voiceCommands, not the first and last declared fields.
  EXPECT_EQ(stored.begin().key(), "audioVocabularyBoost");
  EXPECT_EQ((--stored.end()).key(), "voiceCommands");
  // Written and read back, the record is the same.
  auto again = json::decode<DictationSettings>(stored);
  ASSERT_TRUE(again) << again.error_text();
  EXPECT_EQ(*again, s);
  auto from_text = json::decode_text<DictationSettings>(text);
  ASSERT_TRUE(from_text) << from_text.error_text();
  EXPECT_EQ(*from_text, s);
}

// Gives each test an empty folder, a store path in it and the log messages split by level.
class DictationSettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lowered to debug so that information messages reach the sink. Whatever is not a warning goes
    // into infos, so a test that counts infos counts the other levels as well.
    log::set_filter("debug");
    log::set_sink([this](log::Level level, std::string_view, std::string_view message) {
      (level == log::Level::warn ? warnings : infos).emplace_back(message);
    });
  }
  void TearDown() override {
    // The sink captures this, so it has to be removed before the fixture is destroyed; a later
    // message would otherwise write into freed vectors.
    log::set_sink({});
    log::set_filter("warn");
  }
  // The stream is a temporary and closes at the end of the statement, so the text is on disk
  // before the next load.
  void write_store(const std::string& text) { std::ofstream(path) << text; }
  nlohmann::json file_value() {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
  }

  test::TempDir dir;
  std::filesystem::path path = dir / "dictation-settings.json";
  StoreFiles stores;
  std::vector<std::string> warnings;
  std::vector<std::string> infos;
};

TEST_F(DictationSettingsStore, a_new_store_gives_the_defaults_silently_and_writes_nothing) {
  EXPECT_EQ(load_dictation_settings(stores, path), DictationSettings{});
  EXPECT_TRUE(warnings.empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  // The file now exists but has no "settings" key, which counts as not yet stored and not as
  // damaged: defaults again and no warning.
  write_store(R"({"other":1})");
  // stores has already opened this path while the file was missing, so a new set is used to read
  // it from disk.
  StoreFiles fresh;
  EXPECT_EQ(load_dictation_settings(fresh, path), DictationSettings{});
  EXPECT_TRUE(warnings.empty());
}

TEST_F(DictationSettingsStore, only_required_keys_load_with_the_absent_values) {
  write_store(R"({"settings":{"enabled":true,"shortcut":"CmdRight"}})");
  const DictationSettings s = load_dictation_settings(stores, path);
  EXPECT_EQ(s, settings_when_keys_absent(true, "CmdRight"));
  // The comparison above covers these two already; they are named because they are where absent
  // keys and the default record part ways.
  EXPECT_FALSE(s.autoInsert);
  EXPECT_EQ(s.mode, DictationMode::toggle);
}

// What was set aside beside the store, by file text.
std::vector<std::string> kept_beside(const std::filesystem::path& path) {
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    // Keeps only files named after the store with ".damaged-" behind it, so the store itself is
    // not counted.
    if (!entry.path().filename().string().starts_with(path.filename().string() + ".damaged-")) continue;
    std::ifstream in(entry.path());
    kept.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return kept;
}

// Loading never writes the store: a value of the wrong shape and a file that is no object stay as
// they are through every load; the save that replaces them keeps the file as it was first.
TEST_F(DictationSettingsStore, an_unreadable_value_or_file_is_never_written_by_a_load) {
  // Each text with its exact warning: a required key missing, an enumeration name in the wrong
  // case, and a file whose top level is an array.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"settings":{"enabled":true,"sound":false}})",
       "Dictation: stored settings unreadable (missing field `shortcut`); using defaults"},
      {R"({"settings":{"enabled":true,"shortcut":"CmdRight","mode":"Hold"}})",
       "Dictation: stored settings unreadable (unknown variant `Hold`, expected `hold` or `toggle`); using defaults"},
      {"[1,2]", "Dictation: stored settings unreadable (the file does not hold a JSON object); using defaults"},
  };
  for (const auto& [text, warning] : cases) {
    SCOPED_TRACE(text);
    // Clears the copies set aside by the previous case, which would otherwise be counted for this
    // one.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    warnings.clear();
    StoreFiles fresh;
    write_store(text);
    // The second load has to behave like the first: defaults and the same warning again, two in
    // all, with nothing repaired in between.
    for (int load = 0; load < 2; ++load) EXPECT_EQ(load_dictation_settings(fresh, path), DictationSettings{});
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), warning), 2) << ::testing::PrintToString(warnings);
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text) << "loading never writes the store";
    EXPECT_TRUE(kept_beside(path).empty());
    ASSERT_TRUE(save_dictation_settings(fresh, path, all_nineteen(), parses_as_hotkey_text));
    EXPECT_EQ(file_value()["settings"], all_nineteen().to_store_value());
    // Exactly one copy, holding the original bytes, so the save that replaced the unreadable
    // content did not lose it.
    EXPECT_EQ(kept_beside(path), std::vector<std::string>{text}) << "kept first, as it was";
  }
}

TEST_F(DictationSettingsStore, a_save_stores_the_record_unchanged_and_logs_the_bound_shortcut) {
  DictationSettings s = all_nineteen();
  // The spaces around the text must survive in the file. The log line names the shortcut that is
  // bound instead, which for this text is CmdRight, so the two differ on purpose in this test.
  s.shortcut = " Shift+A ";
  ASSERT_TRUE(save_dictation_settings(stores, path, s, parses_as_hotkey_text));
  const nlohmann::json stored = file_value();
  // The store object holds nothing but the "settings" key.
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(stored["settings"]["shortcut"], " Shift+A ");
  EXPECT_EQ(stored["settings"], s.to_store_value());
  ASSERT_EQ(infos.size(), 1U);
  EXPECT_EQ(infos[0], "Dictation settings saved (enabled=true, shortcut='CmdRight')");
  // A fresh set of stores reads the file again.
  StoreFiles fresh;
  EXPECT_EQ(load_dictation_settings(fresh, path), s);
}

TEST_F(DictationSettingsStore, a_failed_persist_reports_it_and_keeps_the_previous_value) {
  ASSERT_TRUE(save_dictation_settings(stores, path, DictationSettings{}, parses_as_hotkey_text));
  // Opens the store from the same set and keeps the result until the test ends, so the failed save
  // below meets a store that already holds the saved defaults.
  auto held = stores.open(path);
  ASSERT_TRUE(held);
  // A folder with something in it where the file was: the rename onto it fails.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path / "inside");
  auto saved = save_dictation_settings(stores, path, all_nineteen(), parses_as_hotkey_text);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error_text().rfind("Failed to persist dictation settings: ", 0), 0U) << saved.error_text();
  // The path is a folder by now, so this value comes from the open store and not from disk: the
  // failed save must not leave the new record behind in memory.
  EXPECT_EQ(load_dictation_settings(stores, path), DictationSettings{});
}

}  // namespace
}  // namespace vl::dictation
