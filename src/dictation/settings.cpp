/*
 * Converts the dictation settings record to and from JSON and keeps it in a shared store file. One
 * template writes both JSON forms, so they cannot differ in content, while reading starts from a
 * record preset with the values for absent keys. Loading turns a failure into a logged warning and
 * the default record, whereas saving hands the error to its caller. The overloads that take the
 * app look up the store service and the path, then pass them to the overloads that do the work.
 */
#include "dictation/settings.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "shell/app.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/store_file.hpp"

namespace vl::dictation {
namespace {

constexpr const char* kTarget = "app_lib::dictation::settings";

// The four tables are indexed by the enumerator's numeric value, so their order must follow the
// enum declarations: Cleanup::light is 1 and kCleanupNames[1] is "light". A new enumerator needs
// its name at the same position, or json_name throws from at().
constexpr std::array<std::string_view, 2> kModeNames = {"hold", "toggle"};
constexpr std::array<std::string_view, 2> kEngineNames = {"automatic", "apple"};
constexpr std::array<std::string_view, 3> kCleanupNames = {"none", "light", "medium"};
constexpr std::array<std::string_view, 3> kToneNames = {"natural", "casual", "formal"};

// The Json type decides the key order. ordered_json keeps the order of the assignments below, so
// "enabled" comes first; nlohmann::json sorts its keys, so "audioVocabularyBoost" does. Moving an
// assignment therefore changes only the ordered form.
template <class Json>
Json written_form(const DictationSettings& s) {
  Json styles = Json::object();
  for (const auto& [category, tone] : s.styles) styles[category] = std::string(json_name(tone));
  Json j = Json::object();
  j["enabled"] = s.enabled;
  j["shortcut"] = s.shortcut;
  j["autoInsert"] = s.autoInsert;
  j["sound"] = s.sound;
  j["mode"] = std::string(json_name(s.mode));
  j["engine"] = std::string(json_name(s.engine));
  j["language"] = s.language;
  j["saveHistory"] = s.saveHistory;
  j["learnCorrections"] = s.learnCorrections;
  j["keepClipboard"] = s.keepClipboard;
  j["voiceCommands"] = s.voiceCommands;
  j["cleanup"] = std::string(json_name(s.cleanup));
  j["styles"] = std::move(styles);
  j["audioVocabularyBoost"] = s.audioVocabularyBoost;
  j["onboardingComplete"] = s.onboardingComplete;
  j["streaming"] = s.streaming;
  j["keepMicReady"] = s.keepMicReady;
  j["pasteLastShortcut"] = s.pasteLastShortcut;
  j["editShortcut"] = s.editShortcut;
  return j;
}

}  // namespace

std::span<const std::string_view> json_variants(DictationMode) { return kModeNames; }
std::span<const std::string_view> json_variants(SpeechEngine) { return kEngineNames; }
std::span<const std::string_view> json_variants(Cleanup) { return kCleanupNames; }
std::span<const std::string_view> json_variants(Tone) { return kToneNames; }
std::string_view json_name(DictationMode value) { return kModeNames.at(static_cast<std::size_t>(value)); }
std::string_view json_name(SpeechEngine value) { return kEngineNames.at(static_cast<std::size_t>(value)); }
std::string_view json_name(Cleanup value) { return kCleanupNames.at(static_cast<std::size_t>(value)); }
std::string_view json_name(Tone value) { return kToneNames.at(static_cast<std::size_t>(value)); }

// Two defaults are in play. The object {"enabled": true, "shortcut": "F5"} reads as autoInsert
// false and mode toggle, while a default-constructed record has autoInsert true and mode hold.
// Fields that are not preset here fall back to their initialisers in the struct.
Result<DictationSettings> DictationSettings::from_json(const nlohmann::json& value) {
  DictationSettings s;
  // The values an object takes for keys it lacks; the rest equal the default record.
  s.autoInsert = false;
  s.mode = DictationMode::toggle;
  // The order of this list matters as well as the names: an array value is matched by position, so
  // the list must stay in declaration order. On an error the partly filled record is dropped and
  // only the error is returned.
  VL_TRY(json::read_record(
      value, "DictationSettings",
      {json::field("enabled", s.enabled), json::field("shortcut", s.shortcut),
       json::defaulted("autoInsert", s.autoInsert), json::defaulted("sound", s.sound),
       json::defaulted("mode", s.mode), json::defaulted("engine", s.engine), json::defaulted("language", s.language),
       json::defaulted("saveHistory", s.saveHistory), json::defaulted("learnCorrections", s.learnCorrections),
       json::defaulted("keepClipboard", s.keepClipboard), json::defaulted("voiceCommands", s.voiceCommands),
       json::defaulted("cleanup", s.cleanup), json::defaulted("styles", s.styles),
       json::defaulted("audioVocabularyBoost", s.audioVocabularyBoost),
       json::defaulted("onboardingComplete", s.onboardingComplete), json::defaulted("streaming", s.streaming),
       json::defaulted("keepMicReady", s.keepMicReady), json::defaulted("pasteLastShortcut", s.pasteLastShortcut),
       json::defaulted("editShortcut", s.editShortcut)}));
  return s;
}

nlohmann::ordered_json DictationSettings::to_json() const { return written_form<nlohmann::ordered_json>(*this); }

nlohmann::json DictationSettings::to_store_value() const { return written_form<nlohmann::json>(*this); }

Result<std::filesystem::path> dictation_settings_store_path() {
  auto dir = paths::app_data_dir();
  if (!dir) return dir.error();
  return *dir / kDictationSettingsStore;
}

// Works in three steps: open the store, read and decode the key, then fall back if nothing is
// stored. The first two log a warning when they fail; a missing key is normal and stays silent.
DictationSettings load_dictation_settings(StoreFiles& stores, const std::filesystem::path& store_path) {
  auto store = stores.open(store_path);
  if (!store) {
    log::warn(kTarget, "Dictation: settings store unavailable; using defaults");
    return DictationSettings{};
  }
  // A value that cannot be read stays as it is: loading never writes the store.
  auto settings = (*store)->read_checked<DictationSettings>(kDictationSettingsKey, json::decode<DictationSettings>);
  if (!settings) {
    log::warn(kTarget, "Dictation: stored settings unreadable ({}); using defaults", settings.error_text());
    return DictationSettings{};
  }
  // The result holds an optional, which is empty when the key is absent. That case gives the
  // struct's own defaults (mode hold), not the absent-key values that from_json applies to a
  // stored object.
  return settings->value_or(DictationSettings{});
}

DictationSettings load_dictation_settings(shell::App& app) {
  auto stores = app.try_state<StoreFiles>();
  auto path = dictation_settings_store_path();
  if (!stores || !path) {
    log::warn(kTarget, "Dictation: settings store unavailable; using defaults");
    return DictationSettings{};
  }
  return load_dictation_settings(*stores, *path);
}

// The new value goes into the shared memory before the file is written, so another reader can
// already see it while save() runs, and can see it vanish again if the write fails.
Status save_dictation_settings(StoreFiles& stores, const std::filesystem::path& store_path,
                               const DictationSettings& settings, const HotkeyTextCheck& parses) {
  auto store = stores.open(store_path);
  if (!store) return fail("Failed to open the dictation settings store: " + store.error_text());
  // The store shares its memory with every reader: a failed write puts the old value back.
  const auto previous = (*store)->get(kDictationSettingsKey);
  (*store)->set(kDictationSettingsKey, settings.to_store_value());
  if (auto saved = (*store)->save(); !saved) {
    // Only the memory is rolled back; no second write is attempted. Without an earlier value the
    // key is removed, so that later loads find nothing stored and use the defaults.
    if (previous) (*store)->set(kDictationSettingsKey, *previous);
    else (*store)->remove(kDictationSettingsKey);
    return fail("Failed to persist dictation settings: " + saved.error_text());
  }
  // The arguments of log::info are evaluated before the call, so without this check the shortcut
  // would be worked out even when the line is dropped.
  if (log::enabled(log::Level::info, kTarget))
    log::info(kTarget, "Dictation settings saved (enabled={}, shortcut='{}')", settings.enabled,
              sanitize_dictation_shortcut(settings, parses));
  return ok();
}

// Unlike the matching load, a missing store service or path is returned as an error, because the
// caller must learn that nothing was saved.
Status save_dictation_settings(shell::App& app, const DictationSettings& settings, const HotkeyTextCheck& parses) {
  auto stores = app.try_state<StoreFiles>();
  if (!stores) return fail(std::string("Failed to open the dictation settings store: ") + kNoStoreFiles);
  auto path = dictation_settings_store_path();
  if (!path) return fail("Failed to open the dictation settings store: " + path.error_text());
  return save_dictation_settings(*stores, *path, settings, parses);
}

}  // namespace vl::dictation
