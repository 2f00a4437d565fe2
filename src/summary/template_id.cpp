/*
 * Filters an identifier one decoded character at a time and copies the original bytes of those it
 * keeps, so "my plan.v2" becomes "myplanv2" and an id made only of punctuation becomes empty.
 */
#include "summary/template_id.hpp"

#include "support/text.hpp"

namespace vl::summary {
namespace {

bool keeps(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return text::is_alphabetic(c) || text::is_numeric(c);
}

}  // namespace

std::string sanitize_template_id(std::string_view id) {
  std::string out;
  for (std::size_t i = 0; i < id.size();) {
    auto d = text::decode_at(id, i);
    std::size_t len = d.length ? d.length : 1;
    if (d.code_point != text::kReplacementCharacter && keeps(d.code_point)) out.append(id.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace vl::summary
