/*
 * Checks that apply_replacements turns heard phrases into their corrected spelling, matching whole
 * words without regard to letter case and going over the text once. Table rows give the phrases in
 * stored order, and replacement_list turns them into the list the function takes. The last test
 * shows that one unusable phrase switches off the whole list for that call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dictation/replacements.hpp"

namespace vl::dictation {
namespace {

struct ReplacementCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> phrases;  // heard, corrected in stored order
  std::string text;
  std::string expected;
};

std::vector<Replacement> replacement_list(const std::vector<std::pair<std::string, std::string>>& phrases) {
  std::vector<Replacement> out;
  for (const auto& [heard, corrected] : phrases) out.push_back({"id-" + heard, heard, corrected, false});
  return out;
}

TEST(DictationReplacements, rewrites_whole_words_in_one_pass) {
  // At one starting place the longer phrase wins, but an earlier start beats length: in "new york
  // city", NY uses up york, so "york city" no longer matches. A phrase ending in a non-word
  // character needs a word character right after it, which is why q++x changes and "a.m. " does
  // not. A deleted phrase leaves the spaces on both its sides. STRASSE stays as it is, because
  // ignoring case does not stretch ß to ss.
  const std::vector<ReplacementCase> cases = {
      {"no phrases", {}, "open ai", "open ai"},
      {"blank phrases only", {{"  ", "x"}, {"\u00a0\t", "y"}}, "open ai", "open ai"},
      {"longer phrase wins where both start", {{"open", "Open"}, {"open ai", "OpenAI"}},
       "we use open AI and open source", "we use OpenAI and Open source"},
      {"any letter case", {{"open ai", "OpenAI"}}, "Open AI or OPEN AI", "OpenAI or OpenAI"},
      {"stored case at a sentence start", {{"gonna", "going to"}}, "Gonna try", "going to try"},
      {"not inside a longer word", {{"cat", "dog"}}, "concatenate cats cat's", "concatenate cats dog's"},
      {"digits and underscore are word characters", {{"mp3", "MP3"}}, "mp3_file mp3", "mp3_file MP3"},
      {"non-word edge needs a word beside it", {{"q++", "Q"}}, "q++x q++ code", "Qx q++ code"},
      {"a.m. before a space", {{"a.m.", "AM"}}, "at 9 a.m. today", "at 9 a.m. today"},
      {"one space matches one space", {{"open ai", "OpenAI"}}, "open  ai open\nai", "open  ai open\nai"},
      {"new york city by the longer phrase", {{"new york", "NY"}, {"new york city", "NYC"}}, "new york city", "NYC"},
      {"earlier start wins", {{"new york", "NY"}, {"york city", "YC"}}, "new york city", "NY city"},
      {"first stored of equal spellings", {{"Teh", "first"}, {"teh", "second"}}, "teh TEH", "first first"},
      {"inserted text is not searched again", {{"a b", "c d"}, {"c d", "x"}}, "a b", "c d"},
      {"empty corrected deletes the phrase", {{"um", ""}}, "so um yes", "so  yes"},
      {"dot is literal", {{"node.js", "Node.js"}}, "node.js nodexjs", "Node.js nodexjs"},
      {"hyphen is literal", {{"e-mail", "email"}}, "E-Mail e mail", "email e mail"},
      {"pattern characters are literal", {{"a|b", "x"}, {"(c)", "y"}, {"[d]", "z"}}, "a|b x(c)y z[d]e a", "x xyy zze a"},
      {"Unicode case", {{"straße", "Strasse"}, {"émile", "Émile"}}, "STRASSE Straße ÉMILE", "STRASSE Strasse Émile"},
      {"Cyrillic word bounds", {{"мир", "Мир"}}, "мир мировой", "Мир мировой"},
      // A combining mark is a word character: the vowel sign keeps the phrase inside its word.
      {"Devanagari marks keep the word whole", {{"कम", "X"}}, "कमल कम कमी", "कमल X कमी"},
      {"superscript two is no word character", {{"m", "metre"}}, "5 m² m", "5 metre² metre"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_replacements(c.text, replacement_list(c.phrases)), c.expected) << c.name;
  }
}

TEST(DictationReplacements, a_pattern_the_engine_refuses_leaves_the_text) {
  // Ill-formed UTF-8 in a phrase makes the pattern fail to compile.
  const std::vector<Replacement> list = {{"r1", "ok", "OK", false}, {"r2", std::string("bad\xff"), "x", false}};
  // Alone, ok would have become OK; it shares one pattern with the broken phrase, so neither is
  // applied.
  EXPECT_EQ(apply_replacements("ok then", list), "ok then");
}

}  // namespace
}  // namespace vl::dictation
