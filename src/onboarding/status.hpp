#pragma once
// The onboarding status: how far the user has come through the first-run flow. One record under
// the key "status" of the store file onboarding-status.json in the application data folder.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "support/result.hpp"
#include "support/store_file.hpp"

namespace vl::onboarding {

inline constexpr const char* kStoreFileName = "onboarding-status.json";
inline constexpr const char* kStatusKey = "status";
inline constexpr const char* kLogTarget = "app_lib::onboarding";

struct ModelStatus {
  std::string parakeet = "not_downloaded";
  std::string summary = "not_downloaded";

  // An object with both keys (others skipped) or an array of the two texts.
  static Result<ModelStatus> from_json(const nlohmann::json& v);
};

struct OnboardingStatus {
  std::string version = "1.0";
  bool completed = false;
  std::uint8_t current_step = 1;
  ModelStatus model_status;
  std::string last_updated;
  bool hosted = false;

  // An object (unknown keys skipped; every field but `hosted` required) or an array of the
  // fields in order (five or six elements).
  static Result<OnboardingStatus> from_json(const nlohmann::json& v);
  // The keys in declaration order.
  nlohmann::ordered_json to_json() const;
};

// UTC as RFC 3339 with "+00:00": the fraction in 3, 6 or 9 digits, the fewest that hold it
// exactly, or none when it is zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// A fresh default record whose last_updated is now.
OnboardingStatus default_status();

// The one open store of onboarding-status.json in the application data folder, through `stores`.
Result<std::shared_ptr<StoreFile>> open_status_store(StoreFiles& stores);

// Never fails: a store that cannot be opened, a missing key or an unreadable value give the
// default record (each logged). The stored value is never changed here.
OnboardingStatus load_onboarding_status(StoreFiles& stores);

// Stores a copy of `status` with last_updated set to now and writes the file.
Status save_onboarding_status(StoreFiles& stores, const OnboardingStatus& status);

// Removes the key and writes the file.
Status reset_onboarding_status(StoreFiles& stores);

}  // namespace vl::onboarding
