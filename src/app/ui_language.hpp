#pragma once
// The language of the interface as it last reported it ("en" until it does). Kept in memory only;
// the composition root makes one and registers it with the App. Thread-safe.
#include <mutex>
#include <string>
#include <string_view>

#include "command/command.hpp"

namespace vl::app {

class UiLanguage {
 public:
  // Keeps the lower-cased part of `locale` before the first '_' or '-' ("pt_BR" gives "pt").
  void set(std::string_view locale);
  std::string get() const;

 private:
  mutable std::mutex mutex_;
  std::string value_ = "en";
};

// The part of a locale that UiLanguage::set stores.
std::string language_part(std::string_view locale);

// Argument `locale`. Answers null; "The interface language is not available in this build"
// without a registered UiLanguage.
CommandResult set_ui_locale(CommandContext& context);

}  // namespace vl::app
