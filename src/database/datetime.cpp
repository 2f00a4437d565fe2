/*
 * Converts time stamps between text, Unix seconds, Julian days and DateTimeUtc. Reading tries
 * parse_form with one accepted layout after another, and each attempt starts afresh at the
 * beginning of the text. Writing goes through format_with, which both text forms share. Values are
 * whole seconds rounded down plus a non-negative nanosecond part, so that times before 1970 also
 * compare and print correctly.
 */
#include "database/datetime.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>

namespace vl::database {
namespace {

using namespace std::chrono;

// A reading position in the text. A failed take or digits leaves `pos` where it was, and `pos`
// never passes the end, so the subtraction in digits cannot wrap.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool done() const { return pos == text.size(); }
  bool take(char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  std::optional<int> digits(std::size_t count) {
    if (text.size() - pos < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
  }
};

enum class Separator { space, t, t_any_case };
enum class TimeForm { minutes, seconds };

struct Form {
  Separator separator;
  TimeForm time;
  bool zone_lower_z_allowed = false;
};

// One accepted form: date, separator, time, then an optional zone. `zone` tells whether a zone
// must follow (true), must not (false).
std::optional<DateTimeUtc> parse_form(std::string_view text, Separator separator, TimeForm time_form,
                                      std::optional<bool> zone, bool lenient_letters) {
  // Fields have fixed widths, so "2025-1-2" is refused rather than guessed at.
  Cursor c{text};
  auto year = c.digits(4);
  if (!year || !c.take('-')) return std::nullopt;
  auto month = c.digits(2);
  if (!month || !c.take('-')) return std::nullopt;
  auto day = c.digits(2);
  if (!day) return std::nullopt;

  bool separated = false;
  switch (separator) {
    case Separator::space: separated = c.take(' '); break;
    case Separator::t: separated = c.take('T'); break;
    case Separator::t_any_case: separated = c.take('T') || c.take('t') || c.take(' '); break;
  }
  if (!separated) return std::nullopt;

  auto hour = c.digits(2);
  if (!hour || !c.take(':')) return std::nullopt;
  auto minute = c.digits(2);
  if (!minute) return std::nullopt;
  int second = 0;
  std::uint32_t nanos = 0;
  if (time_form == TimeForm::seconds) {
    if (!c.take(':')) return std::nullopt;
    auto s = c.digits(2);
    if (!s) return std::nullopt;
    second = *s;
    if (c.take('.')) {
      std::size_t count = 0;
      std::uint32_t fraction = 0;
      while (!c.done() && c.text[c.pos] >= '0' && c.text[c.pos] <= '9') {
        // A tenth digit refuses the whole text instead of being cut off. Nine digits reach at most
        // 999'999'999, which fits 32 bits.
        if (count == 9) return std::nullopt;
        fraction = fraction * 10 + static_cast<std::uint32_t>(c.text[c.pos] - '0');
        ++count;
        ++c.pos;
      }
      if (count == 0) return std::nullopt;
      // Scales the digits read to nanoseconds: ".25" gives fraction 25 and count 2, and seven
      // multiplications by ten make 250'000'000.
      for (std::size_t i = count; i < 9; ++i) fraction *= 10;
      nanos = fraction;
    }
  }

  int offset_minutes = 0;
  bool has_zone = false;
  if (c.take('Z') || (lenient_letters && c.take('z'))) {
    has_zone = true;
  } else if (!c.done() && (c.text[c.pos] == '+' || c.text[c.pos] == '-')) {
    int sign = c.text[c.pos] == '-' ? -1 : 1;
    ++c.pos;
    auto oh = c.digits(2);
    if (!oh || !c.take(':')) return std::nullopt;
    auto om = c.digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // The sign covers hours and minutes alike: "-05:30" becomes -(5 * 60 + 30) = -330.
    offset_minutes = sign * (*oh * 60 + *om);
    has_zone = true;
  }
  // Nothing may follow the zone, not even a blank.
  if (!c.done()) return std::nullopt;
  if (zone && *zone != has_zone) return std::nullopt;

  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  // date.ok() refuses days the month does not have, such as 30 February. A leap second written as
  // 60 is refused too.
  if (!date.ok() || *hour > 23 || *minute > 59 || second > 59) return std::nullopt;
  // Local time minus its offset is UTC, and the day may change with it: 02:00 at +05:30 becomes
  // 20:30 on the day before.
  sys_seconds at = sys_days(date) + hours(*hour) + minutes(*minute) + std::chrono::seconds(second) -
                   minutes(offset_minutes);
  return DateTimeUtc{at, nanos};
}

// Picks the shortest of the widths 0, 3, 6 and 9 that loses nothing: 250'000'000 gives ".250",
// while 1'500 needs all nine digits, ".000001500".
std::string fraction_text(std::uint32_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

std::string format_with(const DateTimeUtc& value, char separator, std::string_view zone) {
  // Rounding down matters before 1970: second -1 belongs to 1969-12-31, with 23:59:59 left as the
  // time. Truncating would give 1970-01-01 and a negative time.
  sys_days day = floor<days>(value.seconds);
  year_month_day date{day};
  hh_mm_ss time{value.seconds - day};
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}{}{}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), separator,
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     fraction_text(value.nanos), zone);
}

}  // namespace

DateTimeUtc DateTimeUtc::now() {
  auto at = system_clock::now();
  auto secs = floor<std::chrono::seconds>(at);
  auto nanos = duration_cast<nanoseconds>(at - secs).count();
  return DateTimeUtc{sys_seconds(secs.time_since_epoch()), static_cast<std::uint32_t>(nanos)};
}

DateTimeUtc DateTimeUtc::from_unix_seconds(std::int64_t seconds) {
  return DateTimeUtc{sys_seconds(std::chrono::seconds(seconds)), 0};
}

DateTimeUtc DateTimeUtc::from_julian_day(double day) {
  long double total = (static_cast<long double>(day) - 2440587.5L) * 86400.0L;
  // floor keeps the remainder from going negative: a total of -0.25 becomes second -1 and
  // 750'000'000 nanoseconds.
  long double whole = std::floor(total);
  auto nanos = static_cast<std::int64_t>(std::llround((total - whole) * 1e9L));
  auto secs = static_cast<std::int64_t>(whole);
  // Rounding can reach a full second, as with a remainder of 0.9999999999; carrying it keeps
  // `nanos` below 1'000'000'000.
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    ++secs;
  }
  return DateTimeUtc{sys_seconds(std::chrono::seconds(secs)), static_cast<std::uint32_t>(nanos)};
}

Result<DateTimeUtc> DateTimeUtc::parse(std::string_view text) {
  // Only this attempt accepts a lower-case "t" or "z". It needs both seconds and a zone, so
  // "2025-01-02T03:04" falls through to the forms below and matches the "T" form with minutes and
  // no zone.
  if (auto rfc = parse_form(text, Separator::t_any_case, TimeForm::seconds, true, true)) return *rfc;
  static constexpr struct {
    Separator separator;
    TimeForm time;
  } kForms[] = {
      {Separator::space, TimeForm::seconds}, {Separator::space, TimeForm::minutes},
      {Separator::t, TimeForm::minutes},     {Separator::t, TimeForm::seconds},
  };
  // Each pattern comes in three zone forms (none, "Z", "%:z"); every one of them is tried first
  // with its zone and then without, which together accept exactly the union below.
  for (const auto& form : kForms) {
    if (auto zoned = parse_form(text, form.separator, form.time, true, false)) return *zoned;
    if (auto naive = parse_form(text, form.separator, form.time, false, false)) return *naive;
  }
  return fail(fmt::format("invalid datetime: {}", text));
}

// Leaves out the zone, which parse reads as UTC, so the value survives the round trip for years 0
// to 9999.
std::string DateTimeUtc::to_plain() const { return format_with(*this, ' ', ""); }

std::string DateTimeUtc::to_rfc3339() const { return format_with(*this, 'T', "+00:00"); }

}  // namespace vl::database
