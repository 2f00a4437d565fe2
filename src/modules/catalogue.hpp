#pragma once
// The four embedded modules of the scheduling service's web application, their web-view labels,
// base paths and names, and the addresses of their pages.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl::modules {

// The order is significant: every walk over the modules goes in it.
enum class Module : std::uint8_t { calendar = 0, inbox = 1, chat = 2, time = 3 };

inline constexpr std::array<Module, 4> kModules{Module::calendar, Module::inbox, Module::chat, Module::time};

std::size_t position(Module m);
std::string_view identifier(Module m);  // "calendar", "inbox", "chat", "time"
std::string_view view_label(Module m);  // "module-calendar", ...
std::string_view base_path(Module m);   // "/calendar", "/conversations", "/team-chat", "/projects"
std::string_view display_name(Module m);  // "Calendar", "Inbox", "Team Chat", "Time"
// Exact, case-sensitive.
std::optional<Module> module_from_identifier(std::string_view id);

// The hosts of the scheduling service, from vantiro::web_app_origin, login_realm_base and
// api_origin (read at each call).
std::string web_app_host();
std::string login_host();
std::string app_api_host();
// The web application base address: its origin.
std::string web_app_base();

// The page at `uri` is on the origin of `base`: same scheme, host and port, so that stand-ins of
// the service's hosts on one loopback address, told apart by their ports, are told apart too.
bool on_origin_of(std::string_view uri, std::string_view base);

// The module's start page: base, base path and "?shell=desktop".
Result<std::string> module_base_url(Module m);
// The address of a page of the module, or nothing when the path is not acceptable.
std::optional<std::string> module_url_for_path(Module m, std::string_view path);

// The unread count a title carries as "(n)" at its start, else 0.
std::uint32_t title_unread_count(std::string_view title);

// 16 x 16 RGBA: the badge dot shown on the main window while there are unread items.
std::array<std::uint8_t, 16 * 16 * 4> module_badge_icon();

}  // namespace vl::modules
