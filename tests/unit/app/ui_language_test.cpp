/*
 * Checks that the interface language starts as English and that a reported locale is cut to its
 * lower-cased part before the first hyphen or underscore, even when that part is empty.
 */
#include "app/ui_language.hpp"

#include <gtest/gtest.h>

namespace vl::app {
namespace {

TEST(UiLanguage, is_english_until_the_interface_reports) { EXPECT_EQ(UiLanguage().get(), "en"); }

TEST(UiLanguage, keeps_the_lower_cased_language_part) {
  const std::pair<const char*, const char*> cases[] = {
      {"de-DE", "de"}, {"pt_BR", "pt"}, {"zh-Hans-CN", "zh"}, {"FR", "fr"}, {"en", "en"},
      {"-x", ""},      {"", ""},        {"ÉS-es", "és"},
  };
  UiLanguage language;
  for (const auto& [locale, expected] : cases) {
    language.set(locale);
    EXPECT_EQ(language.get(), expected) << locale;
  }
}

}  // namespace
}  // namespace vl::app
