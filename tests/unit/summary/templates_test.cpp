/*
 * Checks how summary templates are read, validated, written back, found by id and listed. Lookups
 * go through three layers: the user's custom folder, then an optional resource folder, then the
 * built-in texts, and the first layer holding the id decides the result even when its file is
 * broken. The fixture points XDG_DATA_HOME at a temporary home, so save, load, list and delete all
 * work on the same folder that the tests fill by hand. Hostile ids and planted links or FIFOs are
 * tried against that folder, and expected error and log texts are compared literally.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

#include "summary/builtin_templates.hpp"
#include "summary/summary_service.hpp"
#include "summary/template.hpp"
#include "summary/template_id.hpp"
#include "summary/template_loader.hpp"
#include "support/json.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace vl::summary {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Each test gets its own user data folder, so custom templates never leak between tests.
class TemplatesTest : public ::testing::Test {
 protected:
  // Must stay declared before data_, whose initializer reads home_.path(); members are built in
  // declaration order.
  TempDir home_;
  ScopedEnv data_{"XDG_DATA_HOME", home_.path().string()};
  // The folder the code under test derives from XDG_DATA_HOME. If that layout changes, files
  // written by write_custom are no longer found.
  std::filesystem::path custom() const { return home_.path() / "vantiro log" / "templates"; }
  // Writes the text as it is, bypassing save_custom_template, so a test can plant files that would
  // not pass validation.
  void write_custom(const std::string& id, const std::string& text) {
    std::filesystem::create_directories(custom());
    std::ofstream(custom() / (id + ".json")) << text;
  }
};

// The smallest template that parses: a prompt stands in for the sections, which may then be
// missing altogether.
constexpr const char* kPromptOnly = R"({"name":"P","description":"D","prompt":"Write it."})";

TEST_F(TemplatesTest, all_six_builtins_parse_and_list_in_byte_order) {
  ASSERT_EQ(builtin_templates().size(), 6u);
  for (const auto& b : builtin_templates()) EXPECT_TRUE(parse_template(b.json).ok()) << b.id;
  // The ids are compared exactly, spelling included, because they are lookup keys; the display
  // name checked below is separate text.
  EXPECT_EQ(list_template_ids(), (std::vector<std::string>{"daily_standup", "project_sync", "psychatric_session",
                                                           "retrospective", "sales_marketing_client_call",
                                                           "standard_meeting"}));
  auto standup = load_template("daily_standup");
  ASSERT_TRUE(standup.ok());
  EXPECT_EQ(standup->name, "Daily Standup");
  ASSERT_EQ(standup->sections.size(), 6u);
  // item_format and example_item_format are separate optional fields: this section has only the
  // second, and one must not be filled from the other.
  EXPECT_FALSE(standup->sections[2].item_format);
  EXPECT_EQ(*standup->sections[2].example_item_format, "| **Owner** | **Completed Work** |\n| --- | --- |");
  EXPECT_EQ(load_template("psychatric_session")->name, "Psychiatric Session Note (SOAP + AI Hybrid)");
}

// Checks run in a fixed order and stop at the first failure: name, description, presence of
// sections or a prompt, then each section's title, instruction and format.
TEST_F(TemplatesTest, validation_rules_report_the_first_failure) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Several texts break more than one rule to pin the order: the first also has an empty
  // description and no sections, yet the name is reported. A name of two spaces counts as filled,
  // so the second case fails on the description, while a prompt of only whitespace counts as none.
  // Section numbers start at 0, and format names are case-sensitive.
  const Case cases[] = {
      {R"({"name":"","description":"","sections":[]})", "Template name cannot be empty"},
      {R"({"name":"  ","description":"","sections":[]})", "Template description cannot be empty"},
      {R"({"name":"n","description":"d","prompt":" \n "})", "Template must have at least one section or a prompt"},
      {R"({"name":"n","description":"d","sections":[{"title":"","instruction":"i","format":"list"}]})",
       "Section 0 has empty title"},
      {R"({"name":"n","description":"d","sections":[{"title":"a","instruction":"i","format":"list"},
          {"title":"b","instruction":"i","format":"list"},{"title":"","instruction":"i","format":"list"}]})",
       "Section 2 has empty title"},
      {R"({"name":"n","description":"d","sections":[{"title":"T","instruction":"","format":"list"}]})",
       "Section 'T' has empty instruction"},
      {R"({"name":"n","description":"d","sections":[{"title":"T","instruction":"i","format":"List"}]})",
       "Section 'T' has invalid format 'List'. Must be 'paragraph', 'list', or 'string'"},
  };
  for (const auto& c : cases) {
    auto t = parse_template(c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error_text(), c.error);
  }
  // A non-blank prompt makes the sections irrelevant; unknown keys are skipped anywhere.
  EXPECT_TRUE(parse_template(
                  R"({"name":"n","description":"d","prompt":"go","x":[1],"sections":[{"title":"","instruction":"","format":"?"}]})")
                  .ok());
}

TEST_F(TemplatesTest, reading_faults_carry_the_prefix_and_the_record_name) {
  // A repeated key is an error instead of the last value winning.
  auto dup = parse_template(R"({"name":"a","name":"b","description":"d","prompt":"p"})");
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error_text().starts_with("Failed to parse template JSON: ")) << dup.error_text();
  auto empty = parse_template("{}");
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error_text().find("missing field `name`"), std::string::npos) << empty.error_text();
  auto wrong = parse_template("[1]");
  ASSERT_FALSE(wrong.ok());
  // A section that is the number 3 is not an object, and the message must name the record being
  // read, so that the fault can be told from one in the outer template.
  auto section = parse_template(R"({"name":"n","description":"d","sections":[3]})");
  ASSERT_FALSE(section.ok());
  EXPECT_NE(section.error_text().find("struct TemplateSection"), std::string::npos) << section.error_text();
}

// Three output forms are compared byte for byte, so key order and indentation are part of the
// contract.
TEST_F(TemplatesTest, file_form_leaves_out_absent_keys_and_full_record_writes_nulls) {
  // An explicit null for item_format reads the same as a missing key, which is why it does not
  // come back in the file text.
  auto t = parse_template(
      R"({"name":"n","description":"d","sections":[{"title":"T","instruction":"i","format":"list","item_format":null}]})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(template_file_text(*t),
            "{\n  \"name\": \"n\",\n  \"description\": \"d\",\n  \"sections\": [\n    {\n      \"title\": \"T\",\n"
            "      \"instruction\": \"i\",\n      \"format\": \"list\"\n    }\n  ]\n}");
  // Only the template's own optional fields are written as null here; a section's absent
  // item_format is still left out.
  EXPECT_EQ(json::dump_compact(full_template_json("x", *t, false)),
            R"({"id":"x","name":"n","description":"d","language_instruction":null,"prompt":null,"is_custom":false,)"
            R"("sections":[{"title":"T","instruction":"i","format":"list"}]})");
  auto prompt_only = parse_template(kPromptOnly);
  // The details form gives an empty sections array for a prompt-only template and does not include
  // the prompt.
  EXPECT_EQ(json::dump_compact(template_details_json("p", *prompt_only)),
            R"({"id":"p","name":"P","description":"D","sections":[]})");
}

// Walks one id through override, broken override and deletion; each step relies on the file state
// left by the one before.
TEST_F(TemplatesTest, custom_file_overrides_builtin_and_a_broken_one_shadows_it) {
  ASSERT_TRUE(save_custom_template("standard_meeting", *parse_template(kPromptOnly)).ok());
  EXPECT_EQ(load_template("standard_meeting")->name, "P");
  EXPECT_TRUE(custom_template_exists("standard_meeting"));
  auto ids = list_template_ids();
  // The id exists both as a custom file and as a built-in, but is listed once.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "standard_meeting"), 1);

  // Overwrites the saved file with one that parses as JSON but fails validation. Loading must
  // report that error and not fall back to the built-in, and the full listing leaves the id out.
  write_custom("standard_meeting", R"({"name":"","description":"d","prompt":"p"})");
  EXPECT_EQ(load_template("standard_meeting").error_text(), "Template name cannot be empty");
  for (const auto& l : list_templates()) EXPECT_NE(l.id, "standard_meeting");

  // Deleting removes only the custom file, so the built-in shows again; a second delete finds
  // nothing and is an error.
  ASSERT_TRUE(delete_custom_template("standard_meeting").ok());
  EXPECT_EQ(load_template("standard_meeting")->name, "Standard Meeting Notes");
  EXPECT_EQ(delete_custom_template("standard_meeting").error_text(), "Custom template 'standard_meeting' not found");
}

TEST_F(TemplatesTest, ids_that_could_form_a_path_never_reach_the_file_system) {
  std::filesystem::create_directories(home_.path() / "vantiro log");
  // This file lies exactly where "../escape" would lead from the templates folder, so an id joined
  // to the path unchecked would find it.
  std::ofstream(home_.path() / "vantiro log" / "escape.json") << kPromptOnly;
  // Also creates the templates folder, without which a ".." path through it could not resolve. The
  // file "x" is there to be found if "c:x" were cut down to its last part.
  write_custom("x", kPromptOnly);
  EXPECT_FALSE(custom_template_exists("../escape"));
  EXPECT_FALSE(custom_template_exists("..\\escape"));
  EXPECT_FALSE(custom_template_exists("c:x"));
  auto found = load_template("../escape");
  ASSERT_FALSE(found.ok());
  EXPECT_TRUE(found.error_text().starts_with("Template '../escape' not found. Available templates: daily_standup, "))
      << found.error_text();
  // Sanitizing drops characters instead of replacing them: separators, dots, colons, spaces and
  // hyphens vanish, while letters outside ASCII stay. The result can be empty, so a caller has to
  // handle that.
  EXPECT_EQ(sanitize_template_id("../escape"), "escape");
  EXPECT_EQ(sanitize_template_id("Team Sync-2"), "TeamSync2");
  EXPECT_EQ(sanitize_template_id("Überblick Q3"), "ÜberblickQ3");
  EXPECT_EQ(sanitize_template_id("a.b/c\\d:e"), "abcde");
  EXPECT_EQ(sanitize_template_id("- . !"), "");
}

// A link, a second name of an outside file, or a FIFO at a custom template's name: saving
// replaces the entry and never writes through it, deleting removes the entry only, and loading
// neither reads the outside file nor waits on the FIFO.
TEST_F(TemplatesTest, a_planted_template_file_is_never_written_read_or_waited_on_through) {
  const auto outside = home_.path() / "outside.json";
  const auto file = custom() / "mine.json";
  const std::string theirs = R"({"name":"Theirs","description":"D","prompt":"p"})";
  // The lambdas capture the paths by reference and run twice per round, once before the save and
  // once before the delete.
  const std::vector<std::pair<const char*, std::function<void()>>> plants = {
      {"a link", [&] { std::filesystem::create_symlink(outside, file); }},
      {"a second name", [&] { std::filesystem::create_hard_link(outside, file); }},
  };
  for (const auto& [what, plant] : plants) {
    // The folder must exist before planting, since neither kind of link creates its parent.
    std::filesystem::create_directories(custom());
    std::ofstream(outside) << theirs;
    plant();
    if (std::string(what) == "a link") {
      EXPECT_FALSE(load_template("mine").ok()) << what << ": the outside file is not read";
    }
    // Saving must put a new entry at the name. Writing into the existing one would change the
    // outside file, which the comparison with theirs below would show.
    ASSERT_TRUE(save_custom_template("mine", *parse_template(kPromptOnly)).ok()) << what;
    EXPECT_EQ(load_template("mine")->name, "P") << what;
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), theirs) << what;
    // Frees the name for planting again: after the save it holds a regular file, and creating a
    // link over an existing name fails.
    std::filesystem::remove(file);
    plant();
    ASSERT_TRUE(delete_custom_template("mine").ok()) << what;
    EXPECT_TRUE(std::filesystem::exists(outside)) << what;
    std::filesystem::remove(outside);
  }
  // The last round's delete left the name free, which mkfifo needs. Opening a FIFO for reading
  // normally blocks until a writer appears, so a regression here hangs the test instead of failing
  // it.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(load_template("mine").ok(), false);
  EXPECT_EQ(load_template("standard_meeting")->name, "Standard Meeting Notes");
}

// Byte order puts uppercase before lowercase: 'Z' is 0x5A and 'd' is 0x64, so "Zeta" comes before
// "daily_standup".
TEST_F(TemplatesTest, listing_sorts_by_bytes_and_drops_double_extensions) {
  write_custom("Zeta", kPromptOnly);
  write_custom("twice.json", kPromptOnly);  // the file "twice.json.json"
  std::ofstream(custom() / "notes.txt") << "x";
  auto ids = list_template_ids();
  EXPECT_EQ(ids.front(), "Zeta");
  // Both extensions are dropped, so the listed id is "twice", although loading that id looks for
  // "twice.json", which does not exist.
  EXPECT_NE(std::find(ids.begin(), ids.end(), "twice"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "notes"), ids.end());
  auto listed = list_templates();
  // Six built-ins plus "Zeta" make 7.
  EXPECT_EQ(listed.size(), 7u);  // "twice" cannot be loaded and is left out
  EXPECT_EQ(listed.front().id, "Zeta");
}

// The same id is given a different name in each layer, so the loaded name shows which layer
// answered.
TEST_F(TemplatesTest, resource_folder_sits_between_custom_and_builtin) {
  TempDir resources;
  std::ofstream(resources / "daily_standup.json") << R"({"name":"Bundled","description":"d","prompt":"p"})";
  EXPECT_EQ(load_template("daily_standup", resources.path())->name, "Bundled");
  EXPECT_EQ(load_template("daily_standup")->name, "Daily Standup") << "without the folder, the built-in text";
  write_custom("daily_standup", kPromptOnly);
  EXPECT_EQ(load_template("daily_standup", resources.path())->name, "P");
}

TEST_F(TemplatesTest, log_lines_quote_paths_with_backslashes_doubled) {
  TempDir root;
  // A backslash is an ordinary character in a Linux file name, so this is one folder called a\b.
  const auto folder = root.path() / "a\\b";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "mine.json") << kPromptOnly;
  // Holds the opening quote but not the closing one, so each expectation can end the path its own
  // way. The four backslashes in the literal are two in the text, the escaped form of the single
  // one in the name.
  const std::string shown = "\"" + root.path().string() + "/a\\\\b";
  // Has to be in place before the two calls below, whose log lines it collects.
  test::LogCapture logs;
  SummaryService(nullptr).set_bundled_templates_dir(folder);
  ASSERT_TRUE(load_template("mine", folder).ok());
  EXPECT_TRUE(logs.has("app_lib::summary::templates::loader|Bundled templates directory set to: " + shown + "\""))
      << logs.text();
  EXPECT_TRUE(logs.has("app_lib::summary::templates::loader|Loaded bundled template 'mine' from " + shown +
                       "/mine.json\""))
      << logs.text();
}

}  // namespace
}  // namespace vl::summary
