#pragma once
// Text written into generated C++ sources.
#include <cstdio>
#include <string>
#include <string_view>

namespace vl::tools {

// A C++ string literal; octal escapes cannot swallow the next character the way \x can.
inline std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace vl::tools
