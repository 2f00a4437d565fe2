#pragma once
#include <string>
#include <string_view>

namespace vl {

// A text in double quotes with debug escapes, as log lines and error texts show values:
// "a\"b\n"; control and invisible characters as \u{..}; invalid UTF-8 as U+FFFD.
std::string debug_quoted(std::string_view text);

}  // namespace vl
