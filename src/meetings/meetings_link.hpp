#pragma once
// The meeting link a calendar event gives a meeting: kept only when it is a web link.
#include <optional>
#include <string>
#include <string_view>

namespace vl::api {

// The link without surrounding Unicode white space when it starts (ASCII case aside) with
// "https://" or "http://" followed by at least one character that is not "/"; else none. The
// link keeps its own letter case.
std::optional<std::string> normalize_meeting_link(std::string_view link);

}  // namespace vl::api
