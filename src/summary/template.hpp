#pragma once
// The summary template record: reading and validating a template text, the template file's
// indented form, and the records the template commands answer with.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vl::summary {

struct TemplateSection {
  std::string title;
  std::string instruction;
  std::string format;  // "paragraph", "list" or "string" (checked by validate_template)
  std::optional<std::string> item_format;          // a Markdown table header for the items
  std::optional<std::string> example_item_format;  // used only without item_format

  static Result<TemplateSection> from_json(const nlohmann::json& value);
};

struct Template {
  std::string name;
  std::string description;
  std::optional<std::string> language_instruction;
  std::optional<std::string> prompt;  // non-blank: a simple-prompt template
  std::vector<TemplateSection> sections;

  static Result<Template> from_json(const nlohmann::json& value);
  // True when the prompt is present and not blank after trimming.
  bool is_simple_prompt() const;
};

// Reads and validates a template text. A reading fault answers "Failed to parse template JSON: "
// and the reader's description; a validation fault answers the rule's message alone.
Result<Template> parse_template(std::string_view text);

// The first rule that fails, in the order name, description, prompt, sections.
Status validate_template(const Template& t);

// {"title","instruction","format"[,"item_format"][,"example_item_format"]}.
nlohmann::ordered_json section_to_json(const TemplateSection& s);
// The template file's form: name, description, then language_instruction and prompt only when
// present, then sections.
nlohmann::ordered_json template_to_json(const Template& t);
// template_to_json with two-space indentation, no trailing line break.
std::string template_file_text(const Template& t);

// {"id","name","description","is_custom"}
nlohmann::ordered_json template_info_json(std::string_view id, std::string_view name, std::string_view description,
                                          bool is_custom);
// {"id","name","description","sections": [section titles]}
nlohmann::ordered_json template_details_json(std::string_view id, const Template& t);
// {"id","name","description","language_instruction","prompt","is_custom","sections"}, absent
// language instruction and prompt written as null.
nlohmann::ordered_json full_template_json(std::string_view id, const Template& t, bool is_custom);

}  // namespace vl::summary
