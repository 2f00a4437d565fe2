#pragma once
// Finding summary templates by id among the custom folder, the resource folder and the built-in
// texts (in that order of precedence), listing them, and saving and deleting custom ones. The
// resource folder is the caller's (the summary service keeps it); without one only the custom
// folder and the built-in texts count. Every text found is parsed and validated at each use;
// nothing is cached. Safe from any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "summary/template.hpp"
#include "support/result.hpp"

namespace vl::summary {

// The user's templates: "templates" in the user data folder; none when it cannot be determined.
std::optional<std::filesystem::path> custom_templates_dir();

using ResourceFolder = std::optional<std::filesystem::path>;

// The first source that has `<id>.json` (or the built-in id) decides: its parse or validation
// fault is the answer, later sources are not tried. An id holding "/", "\" or ":" never touches
// a folder. None found: "Template '<id>' not found. Available templates: <ids joined by ", ">".
Result<Template> load_template(std::string_view id, const ResourceFolder& resources = std::nullopt);

// The built-in ids plus the stems of "*.json" entries of both folders, without repeats, sorted
// by bytes.
std::vector<std::string> list_template_ids(const ResourceFolder& resources = std::nullopt);

struct TemplateListing {
  std::string id;
  std::string name;
  std::string description;
};
// Every id of list_template_ids() that loads; the others are left out with a warning.
std::vector<TemplateListing> list_templates(const ResourceFolder& resources = std::nullopt);

// True when `<id>.json` exists in the custom folder (anything at that path counts).
bool custom_template_exists(std::string_view id);

// Writes the template's file form to `<id>.json` in the custom folder, creating the folder.
Status save_custom_template(std::string_view id, const Template& t);
// Removes `<id>.json` from the custom folder: "Custom template '<id>' not found" when absent.
Status delete_custom_template(std::string_view id);

}  // namespace vl::summary
