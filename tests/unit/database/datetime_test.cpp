/*
 * Checks how DateTimeUtc reads text, Unix seconds and Julian days into UTC and writes them back.
 * Parsed values are compared through to_plain, so the reading cases also depend on the plain
 * writer. The writer's fraction widths are tested on their own by setting nanos directly on one
 * parsed time.
 */
#include "database/datetime.hpp"

#include <gtest/gtest.h>

namespace vl::database {
namespace {

TEST(DateTimeUtc, ReadsEveryAcceptedFormIntoUtc) {
  struct Case {
    const char* text;
    const char* plain;  // expected value, plain form
  };
  // An offset is subtracted to reach UTC: 12:34 at -01:30 becomes 14:04, and 00:30 at +01:00 falls
  // on the day before. Text without an offset counts as UTC already, and missing seconds read as
  // 0.
  const Case cases[] = {
      {"2025-03-04T12:00:00+02:00", "2025-03-04 10:00:00"},
      {"2025-03-04T12:00:00.5Z", "2025-03-04 12:00:00.500"},
      {"2025-03-04t12:00:00z", "2025-03-04 12:00:00"},
      {"2025-03-04 12:34:56", "2025-03-04 12:34:56"},
      {"2025-03-04 12:34:56.123456789", "2025-03-04 12:34:56.123456789"},
      {"2025-03-04 12:34", "2025-03-04 12:34:00"},
      {"2025-03-04 12:34Z", "2025-03-04 12:34:00"},
      {"2025-03-04 12:34-01:30", "2025-03-04 14:04:00"},
      {"2025-03-04 12:34:56.1Z", "2025-03-04 12:34:56.100"},
      {"2025-03-04 00:30:00+01:00", "2025-03-03 23:30:00"},
      {"2025-03-04T12:34", "2025-03-04 12:34:00"},
      {"2025-03-04T12:34Z", "2025-03-04 12:34:00"},
      {"2025-03-04T12:34+05:00", "2025-03-04 07:34:00"},
      {"2025-03-04T12:34:56.25", "2025-03-04 12:34:56.250"},
  };
  for (const Case& c : cases) {
    auto parsed = DateTimeUtc::parse(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error_text();
    EXPECT_EQ(parsed->to_plain(), c.plain) << c.text;
  }
}

TEST(DateTimeUtc, RefusesWhatFitsNoForm) {
  // The limits sit next to accepted forms: nine fraction digits read above, ten do not. A date
  // alone, a trailing space, unpadded month or day and a day the month lacks are refused too.
  for (const char* text : {"yesterday", "2025-02-30 10:00:00", "2025-03-04", "2025-03-04 25:00",
                           "2025-03-04 12:34:56.1234567891", "2025-03-04 12:34:56 ", "2025-3-4 12:34"}) {
    auto parsed = DateTimeUtc::parse(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error_text(), std::string("invalid datetime: ") + text);
  }
}

TEST(DateTimeUtc, WritesFewestFractionDigitsThatShowTheValue) {
  DateTimeUtc at = *DateTimeUtc::parse("2025-01-02 03:04:05");
  struct Case {
    std::uint32_t nanos;
    const char* plain;
    const char* rfc3339;
  };
  // Fractions are written with 0, 3, 6 or 9 digits. 123'456'700 ns does not fit in six digits
  // without losing 700 ns, so it takes nine, with zeros at the end.
  const Case cases[] = {
      {0, "2025-01-02 03:04:05", "2025-01-02T03:04:05+00:00"},
      {120'000'000, "2025-01-02 03:04:05.120", "2025-01-02T03:04:05.120+00:00"},
      {123'456'000, "2025-01-02 03:04:05.123456", "2025-01-02T03:04:05.123456+00:00"},
      {123'456'700, "2025-01-02 03:04:05.123456700", "2025-01-02T03:04:05.123456700+00:00"},
  };
  for (const Case& c : cases) {
    at.nanos = c.nanos;
    EXPECT_EQ(at.to_plain(), c.plain);
    EXPECT_EQ(at.to_rfc3339(), c.rfc3339);
  }
}

TEST(DateTimeUtc, NumbersAreUnixSecondsOrJulianDays) {
  EXPECT_EQ(DateTimeUtc::from_unix_seconds(86400).to_plain(), "1970-01-02 00:00:00");
  // Julian days begin at noon, so the Unix epoch is day 2440587.5. 2440589.0 is 1.5 days later,
  // noon on January 2, and 2440587.75 is a quarter day later, 06:00.
  EXPECT_EQ(DateTimeUtc::from_julian_day(2440589.0).to_plain(), "1970-01-02 12:00:00");
  EXPECT_EQ(DateTimeUtc::from_julian_day(2440587.75).to_plain(), "1970-01-01 06:00:00");
}

}  // namespace
}  // namespace vl::database
