/*
 * Reads, checks and writes summary templates. Text enters through parse_template, which decodes it
 * into a Template and its sections and then applies validate_template, so a template it returns
 * has passed both steps. The functions going the other way build ordered JSON in several shapes:
 * the file form leaves absent options out, the full form writes them as null, and the details form
 * reduces sections to their titles.
 */
#include "summary/template.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "support/json.hpp"
#include "support/text.hpp"

namespace vl::summary {

Result<TemplateSection> TemplateSection::from_json(const nlohmann::json& value) {
  TemplateSection s;
  VL_TRY(json::read_record(value, "TemplateSection",
                           {json::field("title", s.title), json::field("instruction", s.instruction),
                            json::field("format", s.format), json::field("item_format", s.item_format),
                            json::field("example_item_format", s.example_item_format)}));
  return s;
}

Result<Template> Template::from_json(const nlohmann::json& value) {
  Template t;
  // Only the sections go through json::defaulted; whether an empty list is acceptable is decided
  // later by validate_template, because that depends on the prompt.
  VL_TRY(json::read_record(value, "Template",
                           {json::field("name", t.name), json::field("description", t.description),
                            json::field("language_instruction", t.language_instruction),
                            json::field("prompt", t.prompt), json::defaulted("sections", t.sections)}));
  return t;
}

// A prompt of nothing but white space does not count, so such a template still needs sections.
bool Template::is_simple_prompt() const { return prompt && !text::trim(*prompt).empty(); }

Result<Template> parse_template(std::string_view text) {
  auto parsed = json::decode_text<Template>(text);
  if (!parsed) return fail("Failed to parse template JSON: " + parsed.error_text());
  // Decoding checks the JSON's shape only; rules about content, such as non-empty names and known
  // formats, are applied here, and their error text is returned without the parse prefix.
  VL_TRY(validate_template(*parsed));
  return parsed;
}

// Stops at the first broken rule, so the caller gets one message at a time. Name and description
// are required for both kinds of template.
Status validate_template(const Template& t) {
  if (t.name.empty()) return fail("Template name cannot be empty");
  if (t.description.empty()) return fail("Template description cannot be empty");
  // A usable prompt ends the check here, so sections stored beside it are not examined.
  if (t.is_simple_prompt()) return ok();
  if (t.sections.empty()) return fail("Template must have at least one section or a prompt");
  static constexpr std::array<std::string_view, 3> kFormats{"paragraph", "list", "string"};
  for (std::size_t i = 0; i < t.sections.size(); ++i) {
    const auto& s = t.sections[i];
    // Without a title the section can only be named by its zero-based position: an untitled second
    // section is reported as "Section 1".
    if (s.title.empty()) return fail("Section " + std::to_string(i) + " has empty title");
    if (s.instruction.empty()) return fail("Section '" + s.title + "' has empty instruction");
    bool known = false;
    // The comparison is exact and case-sensitive, so "List" is refused.
    for (auto f : kFormats) known = known || s.format == f;
    if (!known)
      return fail("Section '" + s.title + "' has invalid format '" + s.format +
                  "'. Must be 'paragraph', 'list', or 'string'");
  }
  return ok();
}

nlohmann::ordered_json section_to_json(const TemplateSection& s) {
  nlohmann::ordered_json j;
  j["title"] = s.title;
  j["instruction"] = s.instruction;
  j["format"] = s.format;
  // Absent options leave no key at all, so a written template does not gain null entries.
  if (s.item_format) j["item_format"] = *s.item_format;
  if (s.example_item_format) j["example_item_format"] = *s.example_item_format;
  return j;
}

static nlohmann::ordered_json sections_json(const Template& t) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& s : t.sections) list.push_back(section_to_json(s));
  return list;
}

nlohmann::ordered_json template_to_json(const Template& t) {
  nlohmann::ordered_json j;
  j["name"] = t.name;
  j["description"] = t.description;
  if (t.language_instruction) j["language_instruction"] = *t.language_instruction;
  if (t.prompt) j["prompt"] = *t.prompt;
  // The key is written even for a template without sections, as an empty array.
  j["sections"] = sections_json(t);
  return j;
}

std::string template_file_text(const Template& t) { return json::dump_pretty(template_to_json(t)); }

nlohmann::ordered_json template_info_json(std::string_view id, std::string_view name, std::string_view description,
                                          bool is_custom) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["description"] = description;
  j["is_custom"] = is_custom;
  return j;
}

nlohmann::ordered_json template_details_json(std::string_view id, const Template& t) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = t.name;
  j["description"] = t.description;
  auto titles = nlohmann::ordered_json::array();
  for (const auto& s : t.sections) titles.push_back(s.title);
  j["sections"] = std::move(titles);
  return j;
}

nlohmann::ordered_json full_template_json(std::string_view id, const Template& t, bool is_custom) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = t.name;
  j["description"] = t.description;
  // The explicit JSON wrap makes the other branch a JSON null; with a bare string, nullptr would
  // be converted towards std::string instead.
  j["language_instruction"] = t.language_instruction ? nlohmann::ordered_json(*t.language_instruction) : nullptr;
  j["prompt"] = t.prompt ? nlohmann::ordered_json(*t.prompt) : nullptr;
  j["is_custom"] = is_custom;
  j["sections"] = sections_json(t);
  return j;
}

}  // namespace vl::summary
