// The meeting lines: which meeting is offered, its caption, the join item and the later lines.
#include "tray/next_meeting.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace vl::tray {
namespace {

using namespace std::chrono_literals;

Instant at(const char* text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(Instant{});
}

TrayMeeting meeting(std::string title, const char* start, const char* end, std::optional<std::string> link = {}) {
  TrayMeeting m;
  m.title = std::move(title);
  m.start_time = start;
  m.end_time = end;
  m.event_key = "key-" + m.title;
  m.meeting_link = std::move(link);
  m.start = at(start);
  m.end = at(end);
  return m;
}

const LocalZone kUtc = fixed_zone(0s);

TEST(NextMeeting, reads_rfc3339_with_any_offset_and_nothing_else) {
  EXPECT_EQ(at("2026-03-01T10:00:00+02:00"), at("2026-03-01T08:00:00Z"));
  EXPECT_EQ(at("2026-03-01T08:00:00.5Z") - at("2026-03-01T08:00:00Z"), 500ms);
  for (const char* bad : {"2026-03-01 08:00", "2026-03-01T08:00:00", "2026-02-30T08:00:00Z", "tomorrow", ""})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(NextMeeting, picks_the_latest_running_else_the_earliest_upcoming) {
  const Instant now = at("2026-03-01T10:30:00Z");
  std::vector<TrayMeeting> two_running = {meeting("A", "2026-03-01T10:00:00Z", "2026-03-01T11:00:00Z"),
                                          meeting("B", "2026-03-01T10:15:00Z", "2026-03-01T11:00:00Z")};
  auto menu = next_meeting_menu_item(two_running, now, kUtc);
  ASSERT_TRUE(menu.next);
  EXPECT_EQ(menu.next->label, "10:15 B \u00B7 now");
  EXPECT_TRUE(menu.later_labels.empty());  // A started before now

  std::vector<TrayMeeting> ended = {meeting("Old", "2026-03-01T09:00:00Z", "2026-03-01T10:29:59Z"),
                                    meeting("Next", "2026-03-01T12:00:00Z", "2026-03-01T13:00:00Z")};
  menu = next_meeting_menu_item(ended, now, kUtc);
  ASSERT_TRUE(menu.next);
  EXPECT_EQ(menu.next->label, "12:00 Next");

  EXPECT_FALSE(next_meeting_menu_item({meeting("Old", "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z")}, now, kUtc).next);
  EXPECT_EQ(next_meeting_menu_item({}, now, kUtc), NextMeetingMenu{});
}

TEST(NextMeeting, offers_the_join_item_for_https_links_or_from_ten_minutes_before) {
  const std::vector<TrayMeeting> no_link = {meeting("Sync", "2026-03-01T11:00:00Z", "2026-03-01T11:30:00Z")};
  EXPECT_FALSE(next_meeting_menu_item(no_link, at("2026-03-01T10:49:00Z"), kUtc).next->joinable);
  EXPECT_TRUE(next_meeting_menu_item(no_link, at("2026-03-01T10:50:00Z"), kUtc).next->joinable);

  const Instant early = at("2026-03-01T06:00:00Z");
  auto https = next_meeting_menu_item({meeting("S", "2026-03-01T11:00:00Z", "2026-03-01T11:30:00Z", " https://meet.example.com/j/1 ")},
                                      early, kUtc);
  EXPECT_TRUE(https.next->joinable);
  EXPECT_EQ(https.next->meeting_link, "https://meet.example.com/j/1");
  auto http = next_meeting_menu_item({meeting("S", "2026-03-01T11:00:00Z", "2026-03-01T11:30:00Z", "http://meet.example.com/j/1")},
                                     early, kUtc);
  EXPECT_FALSE(http.next->joinable);
  EXPECT_FALSE(http.next->meeting_link);
  EXPECT_FALSE(normalize_meeting_link(std::string("not a link")));
}

TEST(NextMeeting, links_are_written_as_the_url_standard_serialises_them) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"HTTPS://Meet.EXAMPLE.com", "https://meet.example.com/"},
      {"https://meet.example.com:443/j/1", "https://meet.example.com/j/1"},
      {"https://meet.example.com:08443/j", "https://meet.example.com:8443/j"},
      {"https://meet.example.com/Team Sync?pwd=a b#x y", "https://meet.example.com/Team%20Sync?pwd=a%20b#x%20y"},
      {"https://meet.example.com/r\u00E4um", "https://meet.example.com/r%C3%A4um"},
      {"https://m.example/a/./b/../c/%2E%2e/d?q=1%20", "https://m.example/a/d?q=1%20"},
      {"https:m.example\\x", "https://m.example/x"},
      {"https://m.example\\x?a\\b#c\\d", "https://m.example/x?a\\b#c\\d"},
      {"https://m.exa\tmple/\nx", "https://m.example/x"},
      {"\u00A0https://m.example/x\u2003", "https://m.example/x"},
      {"https://user:pa ss@m.example/", "https://user:pa%20ss@m.example/"},
      {"https://[::1]:443/x", "https://[::1]/x"},
      {"https://m.example:99999/", std::nullopt},
      {"https://m.example:8a/", std::nullopt},
      {"https:///x", "https://x/"},
      {"https://", std::nullopt},
      {"https://a b/", std::nullopt},
      {"http://m.example/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"m.example/j/1", std::nullopt},
  };
  for (const auto& [link, expected] : cases) EXPECT_EQ(normalize_meeting_link(std::string(link)), expected) << link;
  // A link with a space is still one to join hours ahead.
  auto spaced = next_meeting_menu_item({meeting("S", "2026-03-01T11:00:00Z", "2026-03-01T11:30:00Z", "https://m.example/Team Sync")},
                                       at("2026-03-01T06:00:00Z"), kUtc);
  EXPECT_TRUE(spaced.next->joinable);
  EXPECT_EQ(spaced.next->meeting_link, "https://m.example/Team%20Sync");
}

TEST(NextMeeting, captions_trim_cut_name_blank_titles_and_double_ampersands) {
  const std::string t48(48, 'x');
  const std::string t49 = std::string(48, 'y') + "z";
  EXPECT_EQ(display_meeting_title(t48), t48);
  EXPECT_EQ(display_meeting_title(t49), std::string(47, 'y') + "\u2026");
  // Counted in code points, not bytes.
  std::string e48, e49;
  for (int i = 0; i < 48; ++i) e48 += "\u00E9";
  e49 = e48 + "\u00E9";
  EXPECT_EQ(display_meeting_title(e48), e48);
  EXPECT_EQ(display_meeting_title(e49), e48.substr(0, 94) + "\u2026");
  EXPECT_EQ(display_meeting_title("  \t "), "Meeting");
  const Instant start = at("2026-03-01T09:05:00Z");
  EXPECT_EQ(format_meeting_label(" R&D ", start, false, kUtc), "09:05 R&&D");
  EXPECT_EQ(format_meeting_label("Sync", start, true, fixed_zone(-5h)), "04:05 Sync \u00B7 now");

  TrayMeeting blank = meeting("  ", "2026-03-01T11:00:00Z", "2026-03-01T11:30:00Z");
  auto menu = next_meeting_menu_item({blank}, at("2026-03-01T08:00:00Z"), kUtc);
  EXPECT_EQ(menu.next->label, "11:00 Meeting");
  EXPECT_EQ(menu.next->payload.title, "  ");  // the payload keeps the title as received
  EXPECT_EQ(menu.next->payload.event_key, "key-  ");
}

TEST(NextMeeting, later_lines_are_today_at_most_two_including_an_equal_start) {
  const Instant now = at("2026-03-01T08:00:00Z");
  std::vector<TrayMeeting> list = {
      meeting("First", "2026-03-01T09:00:00Z", "2026-03-01T09:30:00Z"),
      meeting("Same", "2026-03-01T09:00:00Z", "2026-03-01T09:45:00Z"),
      meeting("Noon", "2026-03-01T12:00:00Z", "2026-03-01T12:30:00Z"),
      meeting("Evening", "2026-03-01T18:00:00Z", "2026-03-01T18:30:00Z"),
      meeting("Tomorrow", "2026-03-02T09:00:00Z", "2026-03-02T09:30:00Z"),
  };
  auto menu = next_meeting_menu_item(list, now, kUtc);
  EXPECT_EQ(menu.next->label, "09:00 First");
  EXPECT_EQ(menu.later_labels, (std::vector<std::string>{"09:00 Same", "12:00 Noon"}));
  // Local dates decide "today": at UTC+10 it is 18:00 on the 1st, and 14:30 UTC is already
  // the 2nd there.
  auto east = next_meeting_menu_item({meeting("A", "2026-03-01T09:00:00Z", "2026-03-01T09:30:00Z"),
                                      meeting("B", "2026-03-01T13:00:00Z", "2026-03-01T13:30:00Z"),
                                      meeting("C", "2026-03-01T14:30:00Z", "2026-03-01T15:00:00Z")},
                                     now, fixed_zone(10h));
  EXPECT_EQ(east.later_labels, (std::vector<std::string>{"23:00 B"}));
}

class ListCalendar : public MeetingCalendar {
 public:
  std::optional<std::vector<UpcomingMeeting>> meetings;
  std::optional<std::vector<UpcomingMeeting>> upcoming_meetings(Instant) override { return meetings; }
};

TEST(NextMeeting, computes_from_the_calendar_and_is_empty_without_a_scheduler) {
  const Instant now = at("2026-03-01T08:00:00Z");
  EXPECT_EQ(compute_next_meeting_menu(nullptr, now, kUtc), NextMeetingMenu{});
  ListCalendar stopped;
  EXPECT_EQ(compute_next_meeting_menu(&stopped, now, kUtc), NextMeetingMenu{});

  ListCalendar calendar;
  calendar.meetings = std::vector<UpcomingMeeting>{
      {"Late", "2026-03-01T15:00:00Z", "2026-03-01T16:00:00Z", {}, "k2", std::nullopt, "  "},
      {"Bad", "soon", "2026-03-01T16:00:00Z", {}, "k3", std::nullopt, std::nullopt},
      {"Early", "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z", {"Ana"}, "k1", "apt-1", "https://m.example/1"},
  };
  auto menu = compute_next_meeting_menu(&calendar, now, kUtc);
  ASSERT_TRUE(menu.next);
  EXPECT_EQ(menu.next->label, "09:00 Early");
  EXPECT_EQ(menu.next->payload.appointment_id, "apt-1");
  EXPECT_EQ(menu.next->payload.attendee_names, std::vector<std::string>{"Ana"});
  EXPECT_TRUE(menu.next->joinable);
  EXPECT_EQ(menu.later_labels, std::vector<std::string>{"15:00 Late"});
}

}  // namespace
}  // namespace vl::tray
