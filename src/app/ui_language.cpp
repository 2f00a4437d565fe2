#include "app/ui_language.hpp"

#include <mutex>

#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::app {
namespace {

struct UiLanguage {
  std::mutex mutex;
  std::string value = "en";
};

UiLanguage& ui_language() {
  static UiLanguage language;
  return language;
}

}  // namespace

std::string language_part(std::string_view locale) {
  return text::to_lower(locale.substr(0, locale.find_first_of("_-")));
}

Status set_ui_language(std::string_view locale) {
  std::string language = language_part(locale);
  auto& state = ui_language();
  std::lock_guard lock(state.mutex);
  log::info("app_lib", "Setting UI locale to: {}", language);
  state.value = std::move(language);
  return ok();
}

std::string get_ui_language() {
  auto& state = ui_language();
  std::lock_guard lock(state.mutex);
  return state.value;
}

CommandResult set_ui_locale(CommandContext& context) {
  auto locale = context.arg<std::string>("locale");
  if (!locale) return locale.error();
  VL_TRY(set_ui_language(*locale));
  return nullptr;
}

}  // namespace vl::app
