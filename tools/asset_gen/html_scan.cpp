/*
 * Finds elements in HTML by a plain forward text scan, without building a tree. find_elements
 * records each match as offsets into the page plus a copy of its attribute text, and has_attribute
 * then reads that copy. inline_scripts uses the two to pick out script bodies, and
 * add_style_nonces uses them to rebuild the page with text inserted after element names. The
 * offsets hold only for the exact text that was scanned.
 */
#include "html_scan.hpp"

#include <cctype>

namespace vl::asset_gen {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Position of `needle` in `text` from `from`, ignoring ASCII case; npos when absent.
std::size_t find_nocase(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  // Adding to `at` rather than subtracting from the size avoids unsigned wraparound; a `from` near
  // or past the end simply finds nothing.
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < needle.size() && lower(text[at + i]) == lower(needle[i])) ++i;
    if (i == needle.size()) return at;
  }
  return std::string_view::npos;
}

// The ">" that ends a tag whose attributes start at `from`; quoted values may hold ">".
std::size_t tag_end(std::string_view html, std::size_t from) {
  // Holds the quote character that opened the current value, or 0 outside one. Only the same
  // character closes it, so in `a="x>'y">` the apostrophe and the first ">" are skipped.
  char quote = 0;
  for (std::size_t at = from; at < html.size(); ++at) {
    const char c = html[at];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return at;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<Element> find_elements(std::string_view html, std::string_view name) {
  std::vector<Element> out;
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name);
  std::size_t at = 0;
  while ((at = find_nocase(html, open, at)) != std::string_view::npos) {
    const std::size_t name_end = at + open.size();
    if (name_end < html.size() && !is_space(html[name_end]) && html[name_end] != '>' && html[name_end] != '/') {
      at = name_end;  // a longer name, such as <scripts>
      continue;
    }
    const std::size_t gt = tag_end(html, name_end);
    // A tag that never closes, or whose quote never does, ends the whole scan; elements found so
    // far are kept.
    if (gt == std::string_view::npos) break;
    Element e;
    e.tag_begin = at;
    e.name_end = name_end;
    e.content_begin = gt + 1;
    e.attributes = std::string(html.substr(name_end, gt - name_end));
    const std::size_t end = find_nocase(html, close, e.content_begin);
    e.content_end = end == std::string_view::npos ? html.size() : end;
    out.push_back(std::move(e));
    // Resuming at the closing tag skips the content, so a "<script" inside a script's own text is
    // not reported as another element.
    at = out.back().content_end;
  }
  return out;
}

bool has_attribute(std::string_view attributes, std::string_view attribute) {
  std::size_t at = 0;
  while (at < attributes.size()) {
    while (at < attributes.size() && (is_space(attributes[at]) || attributes[at] == '/')) ++at;
    const std::size_t begin = at;
    while (at < attributes.size() && !is_space(attributes[at]) && attributes[at] != '=' && attributes[at] != '/') ++at;
    const std::string_view found = attributes.substr(begin, at - begin);
    // A match at 0 with equal sizes means the whole name matches, so "data-src" does not count as
    // "src".
    if (!found.empty() && find_nocase(found, attribute, 0) == 0 && found.size() == attribute.size()) return true;
    while (at < attributes.size() && is_space(attributes[at])) ++at;
    if (at < attributes.size() && attributes[at] == '=') {
      ++at;
      while (at < attributes.size() && is_space(attributes[at])) ++at;
      if (at < attributes.size() && (attributes[at] == '"' || attributes[at] == '\'')) {
        const char quote = attributes[at++];
        while (at < attributes.size() && attributes[at] != quote) ++at;
        // Steps over the closing quote. With an unterminated value this leaves `at` one past the
        // size, so later reads must keep testing `at` first.
        ++at;
      } else {
        while (at < attributes.size() && !is_space(attributes[at])) ++at;
      }
    }
    if (at == begin) ++at;
  }
  return false;
}

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  for (const Element& e : find_elements(html, "script")) {
    if (has_attribute(e.attributes, "src")) continue;
    // The view points into the caller's page, not into the temporary Element, so it is valid only
    // as long as that text.
    out.push_back(html.substr(e.content_begin, e.content_end - e.content_begin));
  }
  return out;
}

std::string add_style_nonces(std::string_view html, std::string_view placeholder, std::size_t& added) {
  added = 0;
  std::string out;
  std::size_t copied = 0;
  for (const Element& e : find_elements(html, "style")) {
    if (has_attribute(e.attributes, "nonce")) continue;
    // Copies up to just after the name. For "<style>a</style>" name_end is 6, so "<style" is
    // written, then the nonce, and ">a</style>" follows from the final append.
    out.append(html.substr(copied, e.name_end - copied));
    out.append(" nonce=\"").append(placeholder).append("\"");
    copied = e.name_end;
    ++added;
  }
  out.append(html.substr(copied));
  return out;
}

}  // namespace vl::asset_gen
