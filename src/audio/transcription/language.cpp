/*
 * Holds one process-wide string behind a mutex and serves it through a setter, a getter that
 * returns a copy, and a command that goes through the same setter. The status command reads none
 * of this state.
 */
#include "audio/transcription/language.hpp"

#include <mutex>

#include "support/log.hpp"

namespace vl::transcription {
namespace {

constexpr const char* kTarget = "app_lib::audio::transcription::language";

struct LanguagePreference {
  std::mutex mutex;
  std::string value = "auto";
};

// Built on the first call, with initialisation the language makes thread-safe, so use from another
// static initialiser works too.
LanguagePreference& preference() {
  static LanguagePreference p;
  return p;
}

}  // namespace

void set_language_preference(std::string language) {
  auto& p = preference();
  std::lock_guard lock(p.mutex);
  log::info(kTarget, "Setting language preference to: {}", language);
  p.value = std::move(language);
}

std::optional<std::string> get_language_preference() {
  auto& p = preference();
  std::lock_guard lock(p.mutex);
  return p.value;
}

app::CommandResult set_language_preference_command(app::CommandContext& context) {
  auto language = context.arg<std::string>("language");
  // Returning here leaves the stored value as it was.
  if (!language) return language.error();
  set_language_preference(std::move(language).value());
  return nlohmann::ordered_json(nullptr);
}

app::CommandResult get_transcription_status_command(app::CommandContext&) {
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["chunks_in_queue"] = std::uint64_t{0};
  status["is_processing"] = false;
  status["last_activity_ms"] = std::uint64_t{0};
  return status;
}

}  // namespace vl::transcription
