/*
 * Checks that a link has an accepted scheme and then hands it to the desktop by running xdg-open
 * as a child process; open_url asks is_openable_link first, so a refused link never reaches the
 * search for the program.
 */
#include "meetings/open_with_system.hpp"

#include <string>

#include "support/process.hpp"
#include "support/text.hpp"

namespace vl::api {

bool is_openable_link(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = text::ascii_lower(url.substr(0, colon));
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto") return !rest.empty();
  if (scheme == "http" || scheme == "https") return rest.size() > 2 && rest.substr(0, 2) == "//";
  return false;
}

Status open_url(std::string_view url) {
  if (!is_openable_link(url)) return fail("Failed to open URL: only http, https and mailto links can be opened");
  auto opener = process::find_program("xdg-open");
  if (!opener) return fail("Failed to open URL: " + opener.error_text());
  auto ran = process::run(process::Command{.program = opener->string(), .args = {std::string(url)}});
  if (!ran) return fail("Failed to open URL: " + ran.error_text());
  return ok();
}

}  // namespace vl::api
