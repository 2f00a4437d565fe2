/*
 * Resolves a template id by probing the custom folder, then the resource folder, then the built-in
 * texts. An empty answer from try_folder means "go on to the next source", while a filled one,
 * whether template or fault, ends the search. Listing gathers ids from the same three sources and
 * loads them through that same search, so an entry shows the name and description of the text that
 * would really be used. Saving and deleting work on the custom folder alone.
 */
#include "summary/template_loader.hpp"

#include <algorithm>
#include <system_error>

#include "summary/builtin_templates.hpp"
#include "support/beneath.hpp"
#include "support/debug_quoted.hpp"
#include "support/errno_text.hpp"
#include "support/fs_util.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace vl::summary {
namespace {

constexpr const char* kTarget = "app_lib::summary::templates::loader";

// Paths in log lines: double quotes, backslashes doubled.
std::string quoted(const std::filesystem::path& path) { return debug_quoted(path.string()); }

// An id is only ever one file name inside a folder.
bool usable_as_file_name(std::string_view id) { return id.find_first_of("/\\:") == std::string_view::npos; }

std::optional<std::filesystem::path> file_in(const std::optional<std::filesystem::path>& folder, std::string_view id) {
  if (!folder || !usable_as_file_name(id)) return std::nullopt;
  return *folder / (std::string(id) + ".json");
}

// A template is a few KiB; a file past this is refused rather than parsed.
constexpr std::uintmax_t kMaxTemplateBytes = 4u << 20;

// Beneath the template folder, never through a link, and never waiting on a FIFO.
Result<std::string> read_utf8(const std::filesystem::path& path) {
  auto fd = fs::open_in_folder(path, {.one_link = false});
  if (!fd) return fd.error();
  auto text = fs::read_all(fd->get(), kMaxTemplateBytes);
  if (!text) return fail(path.string() + ": " + text.error_text(), text.error().code);
  if (!text::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// One search step: its folder and the fragments of its log lines. The id is printed straight after
// `missing`, `loaded` and `using_`, so these end in an opening quote that the format strings
// close.
struct FolderStep {
  std::optional<std::filesystem::path> folder;
  const char* checking;
  const char* missing;
  const char* loaded;
  const char* using_;
};

// The outer optional says whether this folder decides the search. A file that cannot be read, is
// too large or is not UTF-8 counts as missing, so the next source gets its turn; a file that reads
// but fails to parse or validate is returned as the fault.
std::optional<Result<Template>> try_folder(const FolderStep& step, std::string_view id) {
  auto path = file_in(step.folder, id);
  if (!path) return std::nullopt;
  log::debug(kTarget, "{}{}", step.checking, quoted(*path));
  auto text = read_utf8(*path);
  if (!text) {
    log::debug(kTarget, "{}{}' found: {}", step.missing, id, text.error_text());
    return std::nullopt;
  }
  log::info(kTarget, "{}{}' from {}", step.loaded, id, quoted(*path));
  log::debug(kTarget, "{}{}'", step.using_, id);
  return parse_template(*text);
}

// Appends the ids found in one folder. An absent folder is passed over silently, one that cannot
// be opened is logged, and an error part way through ends the scan but keeps the ids gathered so
// far.
void add_folder_ids(const std::optional<std::filesystem::path>& folder, const char* warning,
                    std::vector<std::string>& ids) {
  std::error_code ec;
  if (!folder || !std::filesystem::exists(*folder, ec)) return;
  std::filesystem::directory_iterator it(*folder, ec);
  if (ec) {
    log::warn(kTarget, "{}{}", warning, ec.message());
    return;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || !name.ends_with(".json")) continue;
    while (name.ends_with(".json")) name.resize(name.size() - 5);
    // The list already holds ids from earlier sources, so a custom file that overrides a built-in
    // template appears once.
    if (std::find(ids.begin(), ids.end(), name) == ids.end()) ids.push_back(name);
  }
}

}  // namespace

std::optional<std::filesystem::path> custom_templates_dir() {
  auto base = paths::user_data_dir();
  if (!base) return std::nullopt;
  return *base / "templates";
}

Result<Template> load_template(std::string_view id, const ResourceFolder& resources) {
  log::info(kTarget, "Loading template: {}", id);
  FolderStep custom{custom_templates_dir(), "Checking for custom template at: ", "No custom template '",
                    "Loaded custom template '", "Using custom template for '"};
  if (auto found = try_folder(custom, id)) return std::move(*found);
  FolderStep bundled{resources, "Checking for bundled template at: ", "No bundled template '",
                     "Loaded bundled template '", "Using bundled template for '"};
  if (auto found = try_folder(bundled, id)) return std::move(*found);
  // Built-in ids are compared as plain text and go through the same parsing and validation as
  // files.
  for (const auto& builtin : builtin_templates()) {
    if (builtin.id != id) continue;
    log::debug(kTarget, "Using built-in template for '{}'", id);
    return parse_template(builtin.json);
  }
  // Reached only when none of the three sources has the id. The ids offered here come from names
  // alone, so one of them may still fail to load.
  std::string available;
  for (const auto& known : list_template_ids(resources)) {
    if (!available.empty()) available += ", ";
    available += known;
  }
  return fail("Template '" + std::string(id) + "' not found. Available templates: " + available);
}

std::vector<std::string> list_template_ids(const ResourceFolder& resources) {
  std::vector<std::string> ids;
  for (const auto& builtin : builtin_templates()) ids.emplace_back(builtin.id);
  add_folder_ids(resources, "Failed to read bundled templates directory: ", ids);
  add_folder_ids(custom_templates_dir(), "Failed to read custom templates directory: ", ids);
  // Directory iteration has no defined order; sorting makes the listing repeatable.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<TemplateListing> list_templates(const ResourceFolder& resources) {
  std::vector<TemplateListing> out;
  for (const auto& id : list_template_ids(resources)) {
    // Loading goes by precedence with no fallback after a fault: a broken custom file hides the
    // built-in template of the same id from the listing, and costs no other entry.
    auto t = load_template(id, resources);
    if (!t) {
      log::warn(kTarget, "Failed to load template '{}': {}", id, t.error_text());
      continue;
    }
    out.push_back({id, t->name, t->description});
  }
  return out;
}

// An undeterminable folder, an id that cannot be a file name and a failed lookup all answer false.
bool custom_template_exists(std::string_view id) {
  auto path = file_in(custom_templates_dir(), id);
  std::error_code ec;
  return path && std::filesystem::exists(*path, ec);
}

Status save_custom_template(std::string_view id, const Template& t) {
  auto folder = custom_templates_dir();
  if (!folder) return fail("Could not determine custom templates directory");
  std::error_code ec;
  // An existing folder is not an error here, so `ec` is set only when the folder is really
  // unavailable.
  std::filesystem::create_directories(*folder, ec);
  if (ec) return fail("Failed to create custom templates directory: " + ec.message());
  std::string body = template_file_text(t);
  auto path = *folder / (std::string(id) + ".json");
  // A new file renamed into place: a link standing at the name is replaced, never written through.
  if (auto written = fs::write_file_atomic(path, body); !written)
    return fail("Failed to write template file: " + written.error_text());
  log::info(kTarget, "Saved custom template '{}' to {}", id, quoted(path));
  return ok();
}

Status delete_custom_template(std::string_view id) {
  auto folder = custom_templates_dir();
  if (!folder) return fail("Could not determine custom templates directory");
  auto path = file_in(folder, id);
  std::error_code ec;
  if (!path || !std::filesystem::exists(*path, ec)) return fail("Custom template '" + std::string(id) + "' not found");
  // A directory standing at the template's name is reported with the system's own message before a
  // removal is tried.
  if (std::filesystem::is_directory(*path, ec))
    return fail("Failed to delete template file: " + std::make_error_code(std::errc::is_a_directory).message());
  // The entry is removed by its bare file name relative to the opened folder, not by its full
  // path.
  auto dir = fs::open_folder(*folder);
  if (!dir) return fail("Failed to delete template file: " + dir.error_text());
  if (auto removed = fs::remove_beneath(dir->get(), path->filename().string()); !removed)
    return fail("Failed to delete template file: " + removed.error_text());
  log::info(kTarget, "Deleted custom template '{}' from {}", id, quoted(*path));
  return ok();
}

}  // namespace vl::summary
