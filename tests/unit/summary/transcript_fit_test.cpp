/*
 * Checks how a transcript is fitted to a model's token limit and how the model's reply is tidied.
 * Token counts are first turned into character or byte counts; chunking then cuts overlapping
 * windows in characters, and truncation keeps a head and a tail in bytes. The reply tests cover
 * removing a wrapping fence, finding the title and stripping it. Most inputs are sized right at a
 * limit, so an off-by-one shows.
 */
#include <gtest/gtest.h>

#include "summary/service.hpp"
#include "summary/transcript_fit.hpp"
#include "support/text.hpp"

namespace vl::summary {
namespace {

// Rebuilds the source text by dropping the repeated characters at the start of each later chunk.
// The overlap is counted in characters but substr takes bytes, so the byte length of the truncated
// prefix is used as the offset. Needs at least one chunk.
std::string joined_without_overlap(const std::vector<std::string>& chunks, std::size_t overlap_chars) {
  std::string out = chunks.front();
  for (std::size_t i = 1; i < chunks.size(); ++i) out += chunks[i].substr(text::truncate_chars(chunks[i], overlap_chars).size());
  return out;
}

// The same 100 tokens give 286 for chunks and 285 for truncation, so the two conversions round
// differently. The largest input stays at the maximum instead of wrapping to a small size.
TEST(Chunking, token_sizes_become_characters_by_multiplying) {
  EXPECT_EQ(chunk_chars_for_tokens(21), 60u);
  EXPECT_EQ(chunk_chars_for_tokens(100), 286u);
  EXPECT_EQ(truncate_bytes_for_tokens(1), 2u);
  EXPECT_EQ(truncate_bytes_for_tokens(100), 285u);
  EXPECT_EQ(chunk_chars_for_tokens(UINT64_MAX), UINT64_MAX);
}

TEST(Chunking, empty_short_and_zero_size) {
  EXPECT_TRUE(chunk_text("", 10, 1).empty());
  // A size of zero yields no chunks, since a window of no characters could never advance.
  EXPECT_TRUE(chunk_text("abc", 0, 0).empty());
  EXPECT_EQ(chunk_text("short text", 21, 5), std::vector<std::string>{"short text"});
}

TEST(Chunking, windows_end_after_sentence_else_space_else_hard) {
  // 21 tokens: windows of 60 characters; overlap 2 tokens: 6 characters.
  const std::string text = std::string(30, 'a') + ". " + std::string(10, 'b') + " " + std::string(40, 'c');
  // The sentence ends at character 32 and the space at 43, both inside the 60-character window.
  // The second chunk starts at 32 - 6 = 26, which leaves four letters and the ". ".
  auto chunks = chunk_text(text, 21, 2);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], std::string(30, 'a') + ". ");  // the sentence wins over the later space
  EXPECT_TRUE(chunks[1].starts_with(std::string(4, 'a') + ". "));  // the next starts overlap characters back

  const std::string no_space(150, 'x');
  auto hard = chunk_text(no_space, 21, 2);
  EXPECT_EQ(hard[0].size(), 60u);
  EXPECT_EQ(hard[1].size(), 60u);
  // Full windows start every 60 - 6 = 54 characters, at 0, 54 and 108, so the last holds 42.
  EXPECT_EQ(hard.back().size(), 150u - 2 * 54);  // the last chunk is never shortened

  // A ". " inside the overlap does not qualify; the later space does.
  const std::string early = "ab. " + std::string(40, 'd') + " " + std::string(40, 'e');
  // Cutting after "ab. " would end the chunk at 4, and stepping back 6 would land before the start
  // of the text.
  EXPECT_EQ(chunk_text(early, 21, 2)[0], "ab. " + std::string(40, 'd') + " ");
}

TEST(Chunking, counts_characters_and_never_splits_one) {
  std::string text;
  // Each pair is two characters but five bytes, so a window measured in bytes would come out
  // shorter and could cut inside a character.
  for (int i = 0; i < 100; ++i) text += "ä日";
  auto chunks = chunk_text(text, 21, 2);
  for (const auto& c : chunks) {
    EXPECT_TRUE(text::is_valid_utf8(c));
    EXPECT_LE(text::char_count(c), 60u);
  }
  EXPECT_EQ(text::char_count(chunks[0]), 60u);
  EXPECT_EQ(joined_without_overlap(chunks, 6), text);
}

TEST(Chunking, overlap_at_least_chunk_moves_one_character_at_a_time) {
  auto chunks = chunk_text("a b c d e f g h i j k", 2, 5);  // 6-character windows, 15-character overlap
  ASSERT_GE(chunks.size(), 2u);
  // Stepping back 15 from the end at 6 would never advance, so the start moves from 0 to 1.
  EXPECT_EQ(chunks[0], "a b c ");
  EXPECT_EQ(chunks[1], " b c d");
}

TEST(Truncation, keeps_head_and_tail_around_the_marker) {
  const std::string exact(285, 'x');
  EXPECT_EQ(truncate_to_token_budget(exact, 100), exact);
  auto cut = truncate_to_token_budget(exact + "y", 100);
  // Of 285 bytes, 171 go to the head and 114 to the tail; the marker comes on top of the budget.
  EXPECT_EQ(cut, std::string(171, 'x') + std::string(kTruncationMarker) + std::string(113, 'x') + "y");
  EXPECT_EQ(kTruncationMarker.size(), 68u);
  EXPECT_EQ(truncate_to_token_budget("abc", 0), std::string(kTruncationMarker));
  // The budget is 2 bytes, one for each end. In the Japanese text every character takes 3 bytes,
  // so neither end can keep one.
  EXPECT_EQ(truncate_to_token_budget("abcd", 1), "a" + std::string(kTruncationMarker) + "d");
  // Characters cut by either limit are dropped, not split.
  EXPECT_EQ(truncate_to_token_budget("日本語", 1), std::string(kTruncationMarker));
}

TEST(SummaryReply, unwraps_one_exact_fence) {
  EXPECT_EQ(clean_summary_markdown("```markdown\n# T\n\nbody\n```"), "# T\n\nbody");
  EXPECT_EQ(clean_summary_markdown("<think>hmm</think>\n```\n# T\n```"), "# T");
  EXPECT_EQ(clean_summary_markdown("```\n```"), "");
  // A lone fence cannot serve as both opening and closing, so it is left alone, as are other
  // language tags and a carriage return after the tag.
  EXPECT_EQ(clean_summary_markdown("```"), "```");
  EXPECT_EQ(clean_summary_markdown("```md\n# T\n```"), "```md\n# T\n```");
  EXPECT_EQ(clean_summary_markdown("```markdown\r\n# T\n```"), "```markdown\r\n# T\n```");
}

TEST(SummaryReply, title_is_the_first_level_one_heading) {
  EXPECT_EQ(extract_markdown_title("## Sub\n# Main title \r\nrest"), "Main title");
  EXPECT_EQ(extract_markdown_title("# # Twice  \r\n"), "Twice");
  // A heading without text is an empty title, which differs from no title at all.
  EXPECT_EQ(extract_markdown_title("# "), "");
  EXPECT_FALSE(extract_markdown_title(" # Indented\n#NoSpace\n## Two"));
}

TEST(SummaryReply, title_rule_cuts_everything_up_to_the_title_line) {
  EXPECT_EQ(strip_title("# Title\n\n## Part\ntext  "), "## Part\ntext  ");
  // Blank lines after the title go too, even those holding spaces, but trailing spaces of the body
  // stay.
  EXPECT_EQ(strip_title("Preamble\n# Title\n  \n\nBody"), "Body");
  EXPECT_EQ(strip_title("# Only"), "");
}

}  // namespace
}  // namespace vl::summary
