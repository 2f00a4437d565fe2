#pragma once
// The file-safe form of a custom template's identifier.
#include <string>
#include <string_view>

namespace vl::summary {

// Keeps ASCII letters, digits and "_" and non-ASCII alphabetic or numeric characters; drops the
// rest (so no path separator, dot or space survives).
std::string sanitize_template_id(std::string_view id);

}  // namespace vl::summary
