#pragma once
// The language of the interface as it last reported it ("en" until it does). Kept in memory only.
// Thread-safe.
#include <string>
#include <string_view>

#include "app/command.hpp"

namespace vl::app {

// Keeps the lower-cased part of `locale` before the first '_' or '-' ("pt_BR" gives "pt").
Status set_ui_language(std::string_view locale);
std::string get_ui_language();

// The part of a locale that set_ui_language stores.
std::string language_part(std::string_view locale);

// Argument `locale`. Answers null.
CommandResult set_ui_locale(CommandContext& context);

}  // namespace vl::app
