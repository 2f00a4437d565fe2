#pragma once
// The user's dictation preferences, their JSON forms and their store file
// "dictation-settings.json" (key "settings"). Nothing is cached: every reader loads afresh.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "dictation/shortcut_rules.hpp"
#include "support/result.hpp"

namespace vl {
class StoreFiles;
}
namespace vl::shell {
class App;
}

namespace vl::dictation {

// How the main shortcut drives a take: held down for its length, or pressed to start and again to end.
enum class DictationMode { hold, toggle };
// automatic: the installed speech models; apple: a recogniser this platform does not have.
enum class SpeechEngine { automatic, apple };
enum class Cleanup { none, light, medium };
enum class Tone { natural, casual, formal };

// The lower-case JSON names in declaration order (found by the JSON reader).
std::span<const std::string_view> json_variants(DictationMode);
std::span<const std::string_view> json_variants(SpeechEngine);
std::span<const std::string_view> json_variants(Cleanup);
std::span<const std::string_view> json_variants(Tone);
std::string_view json_name(DictationMode value);
std::string_view json_name(SpeechEngine value);
std::string_view json_name(Cleanup value);
std::string_view json_name(Tone value);

inline constexpr const char* kDefaultDictationShortcut = "CmdRight";
inline constexpr const char* kDictationSettingsStore = "dictation-settings.json";
inline constexpr const char* kDictationSettingsKey = "settings";

// The field initialisers are the default record. Reading an object applies the "if absent" values
// instead, which differ for autoInsert (false) and mode (toggle).
struct DictationSettings {
  bool enabled = false;
  std::string shortcut = kDefaultDictationShortcut;
  bool autoInsert = true;
  bool sound = true;
  DictationMode mode = DictationMode::hold;
  SpeechEngine engine = SpeechEngine::automatic;
  std::string language = "auto";
  bool saveHistory = true;
  bool learnCorrections = false;
  bool keepClipboard = true;
  bool voiceCommands = true;
  Cleanup cleanup = Cleanup::light;
  // Keys are application categories ("work", "email", "personal", "other").
  std::map<std::string, Tone> styles;
  bool audioVocabularyBoost = false;
  bool onboardingComplete = false;
  bool streaming = true;
  bool keepMicReady = false;
  std::string pasteLastShortcut = "Alt+Shift+V";
  std::string editShortcut;

  // From an object (enabled and shortcut required, unknown keys skipped, a repeated key refused)
  // or an array of up to nineteen fields in declaration order (at least the first two). Errors
  // are the JSON reader's texts naming "struct DictationSettings".
  static Result<DictationSettings> from_json(const nlohmann::json& value);
  // All nineteen keys in declaration order: the form the commands answer with.
  nlohmann::ordered_json to_json() const;
  // The same keys sorted by byte order: the value kept in the store.
  nlohmann::json to_store_value() const;

  bool operator==(const DictationSettings&) const = default;
};

// The store file in the application data directory.
Result<std::filesystem::path> dictation_settings_store_path();

// The stored record; the default record when none is stored, and (with a warning) when the store
// cannot be opened or its value cannot be read. Never writes the store. Safe from any thread.
DictationSettings load_dictation_settings(StoreFiles& stores, const std::filesystem::path& store_path);
DictationSettings load_dictation_settings(shell::App& app);

// Stores the record unchanged under "settings" and persists the file; on failure the store keeps
// its previous value. The information line names the shortcut that will be bound
// (sanitize_dictation_shortcut with `parses`), worked out only when that line is logged.
Status save_dictation_settings(StoreFiles& stores, const std::filesystem::path& store_path,
                               const DictationSettings& settings, const HotkeyTextCheck& parses);
Status save_dictation_settings(shell::App& app, const DictationSettings& settings, const HotkeyTextCheck& parses);

}  // namespace vl::dictation
