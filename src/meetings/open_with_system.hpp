#pragma once
// Handing a meeting folder or a link to the desktop's own programs (xdg-open). Safe from any
// thread; the interface commands and other subsystems (tray, sign-in, web modules) share these.
#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace vl::api {

// True for links whose scheme (ASCII case aside) is http, https or mailto: the only ones handed
// to the system, because a desktop handler would run or open anything else (files, scripts,
// custom protocols) on a page's word.
bool is_openable_link(std::string_view url);

// Opens the link with xdg-open and waits for it to end, whatever its exit status (a link the
// desktop cannot open is not detected). Fails with "Failed to open URL: <reason>" for a link of
// another scheme or when xdg-open cannot be started.
Status open_url(std::string_view url);

}  // namespace vl::api
