#pragma once
// Just enough HTML reading for the asset tables: the inline script elements of a page (their text
// is what a script hash covers) and the opening tags of inline style elements (which receive the
// style-nonce placeholder). Comments and CDATA are not special: the interface is our own.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vl::asset_gen {

struct Element {
  std::size_t tag_begin = 0;    // at "<"
  std::size_t name_end = 0;     // just after the element name
  std::size_t content_begin = 0;  // just after the opening tag's ">"
  std::size_t content_end = 0;    // at the closing "</"
  std::string attributes;       // the opening tag's text between the name and ">"
};

// Every `name` element of the page with its content, in document order. An element without a
// closing tag runs to the end of the text.
std::vector<Element> find_elements(std::string_view html, std::string_view name);

// Whether the attribute text names `attribute` (case-insensitive), with or without a value.
bool has_attribute(std::string_view attributes, std::string_view attribute);

// The texts of the page's inline script elements (those without "src").
std::vector<std::string_view> inline_scripts(std::string_view html);

// The page with ` nonce="<placeholder>"` added to each style element that has no nonce yet;
// `added` counts them.
std::string add_style_nonces(std::string_view html, std::string_view placeholder, std::size_t& added);

}  // namespace vl::asset_gen
