/*
 * Tests reading a vocab.txt of "piece id" lines into a table indexed by id, and joining decoded
 * pieces back into text. Malformed lines are skipped, whereas a missing file or an oversized id
 * fails the whole load.
 */
#include "parakeet_engine/vocabulary.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_env.hpp"

namespace vl::parakeet {
namespace {

Result<Vocabulary> read(const std::string& content) {
  test::TempDir dir;
  // Binary mode keeps \r\n as written on each platform. The unnamed stream is flushed and closed
  // at the end of this statement, before the load reads the file.
  std::ofstream(dir / "vocab.txt", std::ios::binary) << content;
  return load_vocabulary(dir.path());
}

TEST(LoadVocabulary, reads_ids_marks_and_blank_and_skips_malformed_lines) {
  // Id 2 is never given and stays an empty piece. "+3" parses as 3 and the text after it is
  // ignored, while "-1", "x" and a lone "+" skip their lines.
  auto v = read("<unk> 0\n\u2581hello 1\r\n<blk> 5  \nsingle\nbad x\nneg -1\nsign +\nplus +3 ignored\n<blk> 4\n");
  ASSERT_TRUE(v.ok()) << v.error_text();
  EXPECT_EQ(v->pieces, (std::vector<std::string>{"<unk>", " hello", "", "plus", "<blk>", "<blk>"}));
  EXPECT_EQ(v->blank_id, 4u) << "the later <blk> line wins";
}

TEST(LoadVocabulary, windows_line_ends_read_like_line_feeds) {
  auto unix_text = read("a 0\nb 1\n");
  auto windows = read("a 0 \r\nb 1\t\r\n");
  ASSERT_TRUE(unix_text.ok() && windows.ok());
  EXPECT_EQ(unix_text->pieces, windows->pieces);
}

TEST(LoadVocabulary, refuses_ids_that_would_size_a_huge_table) {
  // This number is 2^64, one more than 64 bits can hold. The 4000000000 below does parse, so it
  // must be refused before a table of that size is allocated.
  auto v = read("a 0\n<blk> 18446744073709551616\n");
  EXPECT_EQ(v.ok(), true) << "an id that overflows is skipped";
  auto far = read("a 0\n<blk> 4000000000\n");
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.error_text(), "I/O error");
}

TEST(LoadVocabulary, missing_file_is_io_error) {
  test::TempDir dir;
  auto v = load_vocabulary(dir.path());
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error_text(), "I/O error");
}

TEST(JoinTokenPieces, normalises_whitespace_around_words_and_punctuation) {
  // A blank piece adds no second space, and a space before punctuation is removed: " x", " ", " ."
  // gives "x.".
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{" Hello", " world", "."}, "Hello world."},
      {{" it", "'", "s"}, "it's"},
      {{"ok", "  ", " yes"}, "ok yes"},
      {{" a", ",", " b"}, "a, b"},
      {{" x", " ", " ."}, "x."},
      {{}, ""},
  };
  for (const auto& [pieces, text] : cases) EXPECT_EQ(join_token_pieces(pieces), text);
}

}  // namespace
}  // namespace vl::parakeet
