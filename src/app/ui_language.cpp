/*
 * Remembers the interface language reported by the command, reduced to its language part. The
 * command finds the registered instance through the app, and a mutex covers each read and write of
 * the value.
 */
#include "app/ui_language.hpp"

#include <nlohmann/json.hpp>

#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::app {

std::string language_part(std::string_view locale) {
  // With no separator the search gives npos and the whole text is kept; an empty locale gives an
  // empty string, which set then stores in place of "en".
  return text::to_lower(locale.substr(0, locale.find_first_of("_-")));
}

void UiLanguage::set(std::string_view locale) {
  std::string language = language_part(locale);
  std::lock_guard lock(mutex_);
  log::info("app_lib", "Setting UI locale to: {}", language);
  value_ = std::move(language);
}

std::string UiLanguage::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

CommandResult set_ui_locale(CommandContext& context) {
  auto locale = context.arg<std::string>("locale");
  if (!locale) return locale.error();
  auto language = context.app().try_state<UiLanguage>();
  if (!language) return fail("The interface language is not available in this build");
  language->set(*locale);
  return nullptr;
}

}  // namespace vl::app
