#pragma once
// The two prompt texts built from a template with sections: the Markdown skeleton with numbered
// placeholder headings, and the per-section instructions that refer to those numbers. Pure.
#include <string>

#include "summary/template.hpp"

namespace vl::summary {

// "# <Add Title here>\n\n" then "## <Section N>\n\n" per section.
std::string build_markdown_skeleton(const Template& t);
// The language line (when present), the title instruction, one line per section and, for a
// section with an item format (else an example item format), its table line.
std::string build_section_instructions(const Template& t);

}  // namespace vl::summary
