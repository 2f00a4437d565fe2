/*
 * Turns typed text into a file path by its first characters: a file link is taken apart and
 * percent-decoded, a leading tilde is replaced by the home folder, and other text comes back
 * unchanged. The disk is not consulted, so the result may name a file that does not exist.
 */
#include "import/typed_path.hpp"

#include "support/text.hpp"

namespace vl::import {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape cut off by the end of the text counts as broken, like one with a wrong digit. %41
    // gives 4 * 16 + 1 = 65, the letter A.
    const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    const char c = static_cast<char>(high * 16 + low);
    if (c == '\0') return std::nullopt;
    out += c;
    // Skips the two digits; the loop's own step skips the percent sign.
    i += 2;
  }
  return out;
}

// Only the text is lowered, so the prefix must be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// The caller must have matched the five characters of the scheme. For //localhost/a%20b the slash
// is found at 11, the host is the 9 characters from 2, and the path decodes to "/a b". With three
// slashes the host is empty, which also means this computer.
Result<std::string> file_link_path(std::string_view link) {
  std::string_view rest = link.substr(5);  // after "file:"
  std::string_view path = rest;
  if (rest.substr(0, 2) == "//") {
    const std::size_t slash = rest.find('/', 2);
    const std::string_view host = rest.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
    if (!host.empty() && text::ascii_lower(host) != "localhost")
      return fail("Only files on this computer can be imported: " + std::string(link));
    if (slash == std::string_view::npos) return fail("Not a valid file link: " + std::string(link));
    path = rest.substr(slash);
  }
  if (path.empty() || path.front() != '/') return fail("Not a valid file link: " + std::string(link));
  auto decoded = percent_decoded(path);
  if (!decoded) return fail("Not a valid file link: " + std::string(link));
  return std::move(*decoded);
}

}  // namespace

Result<std::string> expand_typed_path(std::string_view typed, const std::optional<std::filesystem::path>& home) {
  if (starts_with_ignoring_case(typed, "file:")) return file_link_path(typed);
  if (typed == "~" || typed.substr(0, 2) == "~/") {
    if (!home || home->empty()) return fail("Could not find the home folder: HOME is not set");
    std::string out = home->string();
    while (!out.empty() && out.back() == '/') out.pop_back();
    if (typed.size() > 1) out += typed.substr(1);
    // A home of "/" is stripped to nothing, so a lone tilde needs its slash back.
    if (out.empty()) out = "/";
    return out;
  }
  return std::string(typed);
}

}  // namespace vl::import
