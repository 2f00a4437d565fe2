/*
 * Finds files that cannot be read at start-up and tells the page about them. check_store_files
 * reads the stores for the side effect alone: their readers set aside what they cannot read.
 * take_startup_notice later takes what DamagedFiles has recorded and joins it with the library
 * problem, the keys to enter again, the unfinished imports and the folders left behind in one JSON
 * object. Both work with whatever parts are present and pass over the others.
 */
#include "app/startup_notice.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "app/assembly.hpp"
#include "app/database_startup.hpp"
#include "app/dictation_wiring.hpp"
#include "database/repositories/setting.hpp"
#include "database/state.hpp"
#include "diarization_models/diarization_service.hpp"
#include "dictation/history_store.hpp"
#include "dictation/settings.hpp"
#include "notifications/settings_store.hpp"
#include "onboarding/status.hpp"
#include "recording/recorded_meeting.hpp"
#include "recording/recording_preferences.hpp"
#include "shell/app.hpp"
#include "support/damaged_files.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/secrets.hpp"
#include "support/store_file.hpp"
#include "support/text.hpp"
#include "vantiro/credentials.hpp"
#include "webhooks/service.hpp"

namespace vl::app {
namespace {

constexpr const char* kTarget = "app_lib::startup";
// The pages' own store file in the configuration folder, and its one key.
constexpr const char* kPageSettingsStore = "settings.json";
constexpr const char* kAutoSummaryKey = "autoSummary";
constexpr const char* kKeyFileName = "secret.key";

// File names on Linux are plain bytes and need not be UTF-8, while nlohmann::json by default
// throws when it writes out an invalid string; hence the repair before a path goes into the
// answer.
std::string path_text(const std::filesystem::path& path) { return text::repair_utf8(path.native()); }

const char* kind_name(database::LibraryProblem::Kind kind) {
  switch (kind) {
    case database::LibraryProblem::Kind::damaged:
      return "damaged";
    case database::LibraryProblem::Kind::empty:
      return "empty";
    case database::LibraryProblem::Kind::unopened:
      return "unopened";
  }
  // Reached only by a value outside the three kinds, since each case above returns.
  return "unopened";
}

// The stored keys the current key cannot read, by "<area>:<provider>" and "webhook:<label>".
nlohmann::json unreadable_keys(shell::App& app) {
  // The array is also empty when no database is open or the check fails, so an empty result does
  // not prove that the stored keys are readable.
  nlohmann::json out = nlohmann::json::array();
  if (auto state = app.try_state<database::AppState>()) {
    auto found = database::unreadable_stored_keys(state->db_manager.pool());
    if (found) for (auto& key : *found) out.push_back(std::move(key));
    else log::warn(kTarget, "The stored keys could not be checked: {}", found.error_text());
  }
  return out;
}

// The webhooks whose secret must be entered again, as "webhook:<label>" (or its host when it has
// no label: an address may carry a token).
nlohmann::json webhooks_needing_secret(shell::App& app) {
  // Stays empty as well when the service is not registered or its endpoints cannot be loaded.
  nlohmann::json out = nlohmann::json::array();
  auto service = app.try_state<webhooks::WebhookService>();
  if (!service) return out;
  auto endpoints = service->store().load_webhook_endpoints();
  if (!endpoints) return out;
  for (const auto& endpoint : *endpoints)
    if (endpoint.needsSecret)
      out.push_back("webhook:" + (endpoint.label.empty() ? webhooks::log_host(endpoint.url) : endpoint.label));
  return out;
}

}  // namespace

// Without the store files nothing is checked, not even the files that other parts read for
// themselves.
void check_store_files(Assembly& a, shell::App& app) {
  if (!a.store_files) return;
  StoreFiles& stores = *a.store_files;
  // Each reader sets aside what it cannot read; the answers themselves are not needed here.
  (void)onboarding::load_onboarding_status(stores);
  (void)audio::load_recording_preferences_or_defaults(stores);
  (void)dictation::load_dictation_settings(app);
  // The parts from here on are optional; a missing one skips its own check and the rest still run.
  if (a.dictation && a.dictation->history) (void)a.dictation->history->load_dictation_history();
  if (a.webhooks) a.webhooks->store().check_file();
  if (a.diarization) {
    (void)a.diarization->load_selected_model();
    if (auto store = a.diarization->open_store())
      (void)(*store)->read<bool>(diarization::kEnabledKey, vl::json::decode<bool>);
  }
  if (auto credentials = vantiro::credential_store(app)) vantiro::check_credential_file(*credentials);
  if (auto config = paths::user_config_dir()) {
    if (auto page_settings = stores.open(*config / kPageSettingsStore))
      (void)(*page_settings)->read<bool>(kAutoSummaryKey, vl::json::decode<bool>);
  }
  // This manager exists for the one read. It is given the Assembly's damaged_files, and when it
  // cannot be made the notification settings are simply not checked.
  if (auto notifications = notifications::NotificationSettingsManager::make(
          [] { return paths::user_config_dir(); }, a.damaged_files))
    (void)(*notifications)->load_notification_settings();
}

// The order of the steps matters: the key is loaded before DamagedFiles is asked, so that a key
// file set aside by that load is part of this same answer, and the webhooks are added once it is
// known whether a key file was lost.
CommandResult take_startup_notice(CommandContext& context) {
  shell::App& app = context.app();
  nlohmann::json library = nullptr;
  auto problem = app.try_state<database::LibraryProblem>();
  // A registered AppState means that a library is open, so an earlier problem is no longer told
  // and `library` stays null.
  if (problem && !app.try_state<database::AppState>()) {
    library = {{"problem", kind_name(problem->kind)},
               {"reason", problem->reason},
               {"file", path_text(problem->file)},
               {"keptAs", problem->kept_as ? nlohmann::json(path_text(*problem->kept_as)) : nlohmann::json(nullptr)}};
  }
  // A damaged key file is set aside when the key is first needed: that is now at the latest.
  auto keys = app.try_state<secrets::KeyStore>();
  // A failed load is logged and the answer goes on, since the other findings do not depend on it.
  if (keys) {
    if (auto loaded = keys->load(); !loaded) log::warn(kTarget, "The secrets key could not be loaded: {}", loaded.error_text());
  }
  nlohmann::json reset = nlohmann::json::array();
  // Stays null until there is a key to tell of. A lost key file is kept out of `reset` because it
  // brings a list of keys to enter again.
  nlohmann::json keys_lost = nullptr;
  if (auto damaged = app.try_state<DamagedFiles>()) {
    // A file with two unreadable values was copied twice: the first copy holds it as it was.
    std::set<std::filesystem::path> told;
    for (const SetAsideFile& file : damaged->take_new()) {
      // insert().second is false for a path seen before: settings.json kept first as A and then as
      // B gives one entry, with A as keptAs.
      if (!told.insert(file.file).second) continue;
      // Only the file name is compared, not the folder. Without a registered KeyStore, a file of
      // this name is listed with the reset settings instead.
      if (keys && file.file.filename() == kKeyFileName) {
        keys_lost = {{"file", path_text(file.file.filename())}, {"keptAs", path_text(file.kept_as)},
                     {"keys", unreadable_keys(app)}};
        continue;
      }
      reset.push_back({{"file", path_text(file.file.filename())}, {"keptAs", path_text(file.kept_as)}});
    }
  }
  // Files left as they are, whose content or one value could not be read.
  nlohmann::json unreadable = nlohmann::json::array();
  if (auto damaged = app.try_state<DamagedFiles>()) {
    for (const UnreadableFile& file : damaged->take_unreadable())
      unreadable.push_back({{"file", path_text(file.file.filename())}, {"reason", text::repair_utf8(file.reason)}});
  }
  if (!unreadable.empty()) log::info(kTarget, "Told the page of {} settings files that could not be read", unreadable.size());
  // Webhooks whose secret the key cannot read are named with the keys lost, with or without a
  // key file set aside.
  if (auto webhooks = webhooks_needing_secret(app); !webhooks.empty()) {
    // With no key file set aside, the record is made here with the webhook store as its file and a
    // null keptAs. Otherwise the record from the loop above keeps its file and copy, and only
    // names are added to it.
    if (keys_lost.is_null()) keys_lost = {{"file", webhooks::kWebhooksStore}, {"keptAs", nullptr}, {"keys", nlohmann::json::array()}};
    // unreadable_keys may have named a webhook already, so each name is looked up first:
    // "webhook:a" in the list, joined with "webhook:a" and "webhook:b", gives two entries. Two
    // webhooks with the same label also become one entry.
    for (auto& name : webhooks)
      if (std::find(keys_lost["keys"].begin(), keys_lost["keys"].end(), name) == keys_lost["keys"].end())
        keys_lost["keys"].push_back(std::move(name));
  }
  if (!reset.empty()) log::info(kTarget, "Told the page of {} settings files that were reset", reset.size());
  if (!keys_lost.is_null())
    log::info(kTarget, "Told the page of {} stored keys that must be entered again", keys_lost["keys"].size());
  nlohmann::json imports = nlohmann::json::array();
  nlohmann::json left = nlohmann::json::array();
  if (auto recordings = app.try_state<audio::RecordingLibrary>()) {
    // An import without a known source is sent with a null sourcePath, which the page can tell
    // from an empty text.
    for (const audio::UnfinishedImport& cut : recordings->take_unfinished_imports())
      imports.push_back({{"title", cut.title},
                         {"sourcePath", cut.source_path ? nlohmann::json(*cut.source_path) : nlohmann::json(nullptr)}});
    // These go out as whole paths, unlike the settings files above, which are given by file name
    // alone.
    for (const auto& folder : recordings->take_left_folders()) left.push_back(path_text(folder));
  }
  if (!left.empty()) log::info(kTarget, "Told the page of {} folders the start-up clean-up left", left.size());
  if (!imports.empty()) log::info(kTarget, "Told the page of {} imports that did not finish", imports.size());
  // The counts are logged before this point because the moves empty the local values. Each answer
  // has the same six members: with nothing to tell, `library` and `keysLost` are null and the
  // other four are empty arrays.
  return nlohmann::json{{"library", std::move(library)},
                        {"settingsReset", std::move(reset)},
                        {"settingsUnreadable", std::move(unreadable)},
                        {"keysLost", std::move(keys_lost)},
                        {"importsUnfinished", std::move(imports)},
                        {"foldersLeft", std::move(left)}};
}

}  // namespace vl::app
