/*
 * Turns a template's sections into two texts that belong together: both number the sections from 1
 * in the same order, so the "<Section 2>" heading of the skeleton is the one the second section's
 * instruction line refers to.
 */
#include "summary/template_prompt.hpp"

namespace vl::summary {

std::string build_markdown_skeleton(const Template& t) {
  std::string out = "# <Add Title here>\n\n";
  for (std::size_t i = 1; i <= t.sections.size(); ++i) out += "## <Section " + std::to_string(i) + ">\n\n";
  return out;
}

std::string build_section_instructions(const Template& t) {
  std::string out;
  if (t.language_instruction) out += "**Language:** " + *t.language_instruction + "\n\n";
  out +=
      "- **For the main title (`# [AI-Generated Title]`):** Analyze the entire transcript and create a concise, "
      "descriptive title for the meeting.\n";
  for (std::size_t i = 0; i < t.sections.size(); ++i) {
    const auto& s = t.sections[i];
    out += "- **`<Section " + std::to_string(i + 1) + ">` \u2192 replace heading text with \"" + s.title +
           "\" (translated to match the transcript language), keeping the `## ` heading prefix:** " + s.instruction +
           ".\n";
    // `item_format` wins whenever it is present, even when it is empty. The reference binds to the
    // chosen member without copying it.
    const auto& table = s.item_format ? s.item_format : s.example_item_format;
    if (table)
      out +=
          "  - Items in this section should follow this table structure (translate the column headers to match the "
          "transcript language): `" +
          *table + "`.\n";
  }
  return out;
}

}  // namespace vl::summary
