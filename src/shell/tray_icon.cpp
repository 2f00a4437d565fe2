/*
 * Undoubles ampersands from left to right; a lone one stays, so "&&&" comes out as "&&".
 */
#include "shell/tray_icon.hpp"

namespace vl::shell {

std::string displayed_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (std::size_t i = 0; i < label.size(); ++i) {
    out.push_back(label[i]);
    if (label[i] == '&' && i + 1 < label.size() && label[i + 1] == '&') ++i;
  }
  return out;
}

}  // namespace vl::shell
