/*
 * Pins the exact text pieces that make up the summary prompt. A template supplies a heading
 * skeleton and matching section instructions, and build_final_system_prompt joins these with the
 * language rules and the meeting date. The smaller helpers tested beside it list reference terms,
 * estimate tokens and turn language codes into names. Much of the comparison is literal, so a
 * changed space or line break in a prompt fails here.
 */
#include <gtest/gtest.h>

#include "summary/processor.hpp"
#include "summary/template_loader.hpp"
#include "summary/template_prompt.hpp"

namespace vl::summary {
namespace {

// The skeleton's placeholders and the instructions refer to each other by number alone, so both
// must count the four sections from 1 in the same order.
TEST(PromptText, skeleton_and_instructions_number_sections_alike) {
  auto t = load_template("standard_meeting");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(build_markdown_skeleton(*t),
            "# <Add Title here>\n\n## <Section 1>\n\n## <Section 2>\n\n## <Section 3>\n\n## <Section 4>\n\n");
  const std::string text = build_section_instructions(*t);
  ASSERT_TRUE(text.starts_with("**Language:** CRITICAL: Generate"));
  const std::string title_line =
      "- **For the main title (`# [AI-Generated Title]`):** Analyze the entire transcript and create a concise, "
      "descriptive title for the meeting.\n";
  EXPECT_EQ(title_line.size(), 140u);
  // The blank line before the title line and the lack of one after it are both part of the match.
  EXPECT_NE(text.find("\n\n" + title_line + "- **`<Section 1>` \u2192 replace heading text with \"Summary\""),
            std::string::npos);
  EXPECT_NE(text.find("one-paragraph executive summary of the entire meeting..\n"), std::string::npos);
  // The table header's own line break stays inside the backticks.
  EXPECT_NE(text.find("language): `| **Owner** | Task | Due | Reference Transcript Segment | Segment Time stamp |\n"
                      "| --- | --- | --- | --- | --- |`.\n- **`<Section 4>`"),
            std::string::npos);
}

// A template with a prompt but no sections still yields a title in both texts.
TEST(PromptText, prompt_only_template_without_language_gets_title_line_only) {
  Template t{"n", "d", std::nullopt, "p", {}};
  EXPECT_EQ(build_markdown_skeleton(t), "# <Add Title here>\n\n");
  EXPECT_TRUE(build_section_instructions(t).starts_with("- **For the main title"));
  // An empty language instruction is not the same as none: it still prints its label, followed by
  // nothing.
  t.language_instruction = "";
  EXPECT_TRUE(build_section_instructions(t).starts_with("**Language:** \n\n- **For"));
}

TEST(PromptText, reference_terms_are_trimmed_deduplicated_and_capped) {
  EXPECT_EQ(build_reference_terms_line({}), "");
  // The three spellings of Anna count as one term once trimmed and compared without case, and the
  // first spelling is kept.
  EXPECT_EQ(build_reference_terms_line({" Anna ", "anna", "ANNA", "", "Bob"}),
            "- Spelling reference (names and terms; when one of these is meant in the transcript, spell it exactly "
            "like this. Being listed here is NOT evidence that it was discussed): Anna, Bob\n");
  // 1000 + 2 fits; the next 600-byte term does not and ends the walk, although "x" would fit.
  auto line = build_reference_terms_line({std::string(1000, 'a'), std::string(600, 'b'), "x"});
  // The line break directly after the long term shows that it is the last one on the line.
  EXPECT_NE(line.find(std::string(1000, 'a') + "\n"), std::string::npos);
  EXPECT_EQ(line.find("x\n"), std::string::npos);
}

TEST(PromptText, token_estimate_counts_characters) {
  // At 0.35 tokens per character, 1000 characters give 350, and a single one gives 0.35, rounded
  // up to 1.
  EXPECT_EQ(estimate_tokens(std::string(1000, 'a')), 350u);
  EXPECT_EQ(estimate_tokens("a"), 1u);
  // Three characters give 1.05, rounded up to 2. Counting the six UTF-8 bytes instead would give
  // 2.1 and so 3.
  EXPECT_EQ(estimate_tokens("äöü"), 2u);
  EXPECT_EQ(estimate_tokens(""), 0u);
}

// A chosen language adds its own numbered rule and a separate high-priority block. Without one,
// the model is told to detect the language and that block must be absent.
TEST(PromptText, language_rules_follow_the_chosen_language) {
  auto t = load_template("standard_meeting");
  auto german = build_final_system_prompt(*t, "standard_meeting", "German", "2026-03-05", "");
  EXPECT_NE(german.find("\n9. **IMPORTANT: Write the entire summary in German.** All section headings, content, and "
                        "any generated text must be in German. Translate the template section headings into German."),
            std::string::npos);
  EXPECT_NE(german.find("**LANGUAGE REQUIREMENT (HIGHEST PRIORITY):**\n"), std::string::npos);
  EXPECT_NE(german.find("- Meeting Date: 2026-03-05\n\n**CRITICAL"), std::string::npos);
  // The prompt has to end with the same skeleton that the builder gives on its own, wrapped in
  // template tags.
  EXPECT_TRUE(german.ends_with("\n\n<template>\n" + build_markdown_skeleton(*t) + "\n</template>\n"));

  // This template has its own prompt and no sections, so the text ends with that prompt, stripped
  // of its outer spaces, instead of a skeleton.
  Template simple{"n", "d", "ignored language", "  Summarise briefly.  ", {}};
  auto plain = build_final_system_prompt(simple, "s", std::nullopt, "2026-01-01", "");
  EXPECT_EQ(plain.find("LANGUAGE REQUIREMENT"), std::string::npos);
  EXPECT_NE(plain.find("\n8. **IMPORTANT: Detect the language"), std::string::npos);
  EXPECT_TRUE(plain.ends_with("**USER'S SUMMARY INSTRUCTIONS:**\nSummarise briefly.\n"));
  EXPECT_EQ(language_name_for_code("zh-TW"), "Chinese (Traditional)");
  // Codes are matched exactly, including case, and an unknown code comes back unchanged.
  EXPECT_EQ(language_name_for_code("zh-tw"), "zh-tw");
  EXPECT_EQ(language_name_for_code("de-DE"), "de-DE");
}

}  // namespace
}  // namespace vl::summary
