/*
 * Keeps the progress of the first-run flow as one record under a single key of a store file in the
 * application's data directory. Loading always yields a usable record, falling back to defaults,
 * while saving and resetting report their failures. Both of these change the opened store first
 * and then call save() to put the change on disk.
 */
#include "onboarding/status.hpp"

#include <nlohmann/json.hpp>

#include <ctime>

#include "support/json.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace vl::onboarding {

Result<ModelStatus> ModelStatus::from_json(const nlohmann::json& v) {
  ModelStatus s;
  VL_TRY(json::read_record(v, "ModelStatus", {json::field("parakeet", s.parakeet), json::field("summary", s.summary)}));
  return s;
}

// `hosted` is the one field read with a default, so a record stored without it still loads.
Result<OnboardingStatus> OnboardingStatus::from_json(const nlohmann::json& v) {
  OnboardingStatus s;
  VL_TRY(json::read_record(v, "OnboardingStatus",
                           {json::field("version", s.version), json::field("completed", s.completed),
                            json::field("current_step", s.current_step), json::field("model_status", s.model_status),
                            json::field("last_updated", s.last_updated), json::defaulted("hosted", s.hosted)}));
  return s;
}

// The keys must match those from_json() reads, or a saved status would come back as the defaults.
// The ordered type keeps them in the order written here.
nlohmann::ordered_json OnboardingStatus::to_json() const {
  nlohmann::ordered_json models;
  models["parakeet"] = model_status.parakeet;
  models["summary"] = model_status.summary;
  nlohmann::ordered_json out;
  out["version"] = version;
  out["completed"] = completed;
  out["current_step"] = current_step;
  out["model_status"] = std::move(models);
  out["last_updated"] = last_updated;
  out["hosted"] = hosted;
  return out;
}

// Gives UTC with the shortest fraction of 3, 6 or 9 digits that loses nothing, and none for a
// whole second. 1.5 s after the epoch is "1970-01-01T00:00:01.500+00:00"; a remainder of 120500000
// ns gives ".120500".
std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since = time.time_since_epoch();
  // Rounding down keeps the remainder non-negative before 1970 too: -0.5 s becomes second -1 plus
  // 500000000 ns.
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // The reentrant form fills a local struct, so concurrent calls do not share a buffer.
  gmtime_r(&t, &tm);
  std::string fraction;
  if (nanos % 1'000'000 == 0 && nanos) fraction = fmt::format(".{:03}", nanos / 1'000'000);
  else if (nanos % 1'000 == 0 && nanos) fraction = fmt::format(".{:06}", nanos / 1'000);
  else if (nanos) fraction = fmt::format(".{:09}", nanos);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

OnboardingStatus default_status() {
  OnboardingStatus s;
  s.last_updated = rfc3339_utc(std::chrono::system_clock::now());
  return s;
}

Result<std::shared_ptr<StoreFile>> open_status_store(StoreFiles& stores) {
  auto dir = paths::app_data_dir();
  if (!dir) return dir.error();
  return stores.open(*dir / kStoreFileName);
}

OnboardingStatus load_onboarding_status(StoreFiles& stores) {
  auto store = open_status_store(stores);
  if (!store) {
    log::warn(kLogTarget, "Failed to access onboarding store: {}, using defaults", store.error_text());
    return default_status();
  }
  // A value that cannot be read stays as it is and gives the defaults on every load.
  auto status = (*store)->read_checked<OnboardingStatus>(kStatusKey, json::decode<OnboardingStatus>);
  // Two levels are checked: the outer result fails when the stored value cannot be decoded, the
  // inner one is empty when nothing is stored. The defaults are not written back in either case.
  if (!status) {
    log::warn(kLogTarget, "Failed to deserialize onboarding status: {}, using defaults", status.error_text());
    return default_status();
  }
  if (!*status) {
    log::info(kLogTarget, "No stored onboarding status found, using defaults");
    return default_status();
  }
  log::info(kLogTarget, "Loaded onboarding status from store - Step: {}, Completed: {}", (*status)->current_step,
            (*status)->completed);
  return std::move(**status);
}

Status save_onboarding_status(StoreFiles& stores, const OnboardingStatus& status) {
  log::info(kLogTarget, "Saving onboarding status: step={}, completed={}", status.current_step, status.completed);
  auto store = open_status_store(stores);
  if (!store) return fail(fmt::format("Failed to access onboarding store: {}", store.error_text()));
  // Works on a copy so that the caller's record stays untouched; its last_updated is replaced by
  // the time of saving.
  OnboardingStatus copy = status;
  copy.last_updated = rfc3339_utc(std::chrono::system_clock::now());
  (*store)->set(kStatusKey, copy.to_json());
  // The store already holds the new value when save() fails, and it is not taken back here.
  if (auto saved = (*store)->save(); !saved)
    return fail(fmt::format("Failed to save onboarding store to disk: {}", saved.error_text()));
  log::info(kLogTarget, "Successfully persisted onboarding status to disk");
  return ok();
}

// Removes the key instead of storing defaults, so that afterwards no status counts as stored and a
// load starts from default_status().
Status reset_onboarding_status(StoreFiles& stores) {
  log::info(kLogTarget, "Resetting onboarding status");
  auto store = open_status_store(stores);
  if (!store) return fail(fmt::format("Failed to access onboarding store: {}", store.error_text()));
  (*store)->remove(kStatusKey);
  if (auto saved = (*store)->save(); !saved)
    return fail(fmt::format("Failed to save onboarding store after reset: {}", saved.error_text()));
  log::info(kLogTarget, "Successfully reset onboarding status");
  return ok();
}

}  // namespace vl::onboarding
