// The tray menu for every recording state and model readiness, with and without meeting lines.
#include "tray/tray_menu.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vl::tray {
namespace {

using S = TrayRecordingState;

// One line per entry: "id|label" for enabled items, "-|label" for disabled ones, "---" for a
// separator.
std::vector<std::string> lines(const shell::MenuModel& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) {
    if (e.kind == shell::MenuEntry::Kind::separator) {
      out.push_back("---");
      continue;
    }
    // An id and the enabled flag must go together in each menu that passes through here. A
    // disabled entry prints "-" in place of its id, so without this check an id left on a disabled
    // entry would vanish from the text unnoticed.
    EXPECT_EQ(e.enabled, !e.id.empty()) << e.label;
    out.push_back((e.enabled ? e.id : "-") + "|" + e.label);
  }
  return out;
}

// The part below the recording section, the same in each case here. Whole lists are compared, so a
// fixed item that is added, renamed or moved must be changed here too. The leading separator
// belongs to this list, so the sections below are written without one.
const std::vector<std::string> kTail = {"---",
                                        "dictate|Dictate (toggle)",
                                        "paste_last_dictation|Paste Last Dictation",
                                        "open_window|Open Main Window",
                                        "settings|Settings",
                                        "check_updates|Check for Updates",
                                        "---",
                                        "quit|Quit"};

TEST(TrayMenu, every_state_and_readiness_gives_its_recording_section) {
  const std::string stop = "stop_recording|\u23F9 Stop Recording";
  struct Case {
    S state;
    bool can_record;
    std::vector<std::string> section;
  };
  const std::vector<std::string> download = {"-|\u23F3 Downloading transcription model..."};
  // can_record is true in each row; the loop passes false itself for its second check. Stop is
  // offered while recording, pausing, paused and resuming, and is gone once stopping begins.
  const Case cases[] = {
      {S::stopped, true, {"toggle_recording|Start Recording"}},
      {S::starting, true, {"-|\U0001F504 Starting Recording..."}},
      {S::recording, true, {"pause_recording|\u23F8 Pause Recording", stop}},
      {S::pausing, true, {"-|\u23F8 Pausing...", stop}},
      {S::paused, true, {"resume_recording|\u25B6 Resume Recording", stop}},
      {S::resuming, true, {"-|\u25B6 Resuming...", stop}},
      {S::stopping, true, {"-|\u23F9 Stopping..."}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want = c.section;
    // For paused this gives two section lines and the eight of the tail, ten in all.
    want.insert(want.end(), kTail.begin(), kTail.end());
    EXPECT_EQ(lines(build_tray_menu(c.state, c.can_record, {})), want) << tray_recording_state_fmt(c.state);
    // Without a model every state shows only the download line, never pause, resume or stop.
    std::vector<std::string> without = download;
    without.insert(without.end(), kTail.begin(), kTail.end());
    EXPECT_EQ(lines(build_tray_menu(c.state, false, {})), without) << tray_recording_state_fmt(c.state);
  }
}

TEST(TrayMenu, meeting_lines_come_first_with_their_separator) {
  NextMeetingMenu joinable;
  joinable.next = NextMeetingEntry{"09:00 R&&D sync \u00B7 now", {}, "https://meet.example/x", true};
  joinable.later_labels = {"11:00 Review", "14:30 Retro"};
  NextMeetingMenu not_joinable;
  // With no link and the flag false, the meeting keeps its own disabled line but no join_meeting
  // line follows it.
  not_joinable.next = NextMeetingEntry{"16:00 Planning", {}, std::nullopt, false};
  not_joinable.later_labels = {"17:00 Wrap-up"};
  NextMeetingMenu only_later;
  only_later.later_labels = {"18:00 Late"};

  struct Case {
    const char* name;
    NextMeetingMenu meetings;
    std::vector<std::string> head;
  };
  // The separator belongs to the meeting lines: a head with at least one line ends with it, and
  // the empty row expects none, so that the menu does not open with a stray separator.
  const Case cases[] = {
      {"joinable",
       joinable,
       {"-|09:00 R&&D sync \u00B7 now", "join_meeting|Join and take notes", "-|11:00 Review", "-|14:30 Retro", "---"}},
      {"not joinable", not_joinable, {"-|16:00 Planning", "-|17:00 Wrap-up", "---"}},
      {"only later labels", only_later, {"-|18:00 Late", "---"}},
      {"empty", NextMeetingMenu{}, {}},
  };
  for (const Case& c : cases) {
    auto got = lines(build_tray_menu(S::stopped, true, c.meetings));
    std::vector<std::string> want = c.head;
    want.push_back("toggle_recording|Start Recording");
    want.insert(want.end(), kTail.begin(), kTail.end());
    EXPECT_EQ(got, want) << c.name;
  }
  // The menu keeps the doubled "&"; the person reads one.
  EXPECT_EQ(shell::displayed_label("09:00 R&&D && more"), "09:00 R&D & more");
}

TEST(TrayMenu, start_notes_payload_keeps_its_keys_in_order) {
  // Comparing the dumped text instead of parsed values also fixes the key order. The blank title
  // is passed on untouched, and the missing appointment id is written as null instead of being
  // left out.
  TrayStartNotesPayload p{"  ", "k1", std::nullopt, "2026-01-01T09:00:00Z", "2026-01-01T10:00:00Z", {"Ana", "Bo"}};
  EXPECT_EQ(to_json(p).dump(),
            R"({"title":"  ","eventKey":"k1","appointmentId":null,"startTime":"2026-01-01T09:00:00Z",)"
            R"("endTime":"2026-01-01T10:00:00Z","attendeeNames":["Ana","Bo"]})");
}

}  // namespace
}  // namespace vl::tray

namespace vl::tray {
namespace {

TEST(TrayMenu, unread_counts_are_read_from_the_badges_and_what_is_not_a_count_reads_zero) {
  EXPECT_EQ(unread_counts_of(nlohmann::json::parse(R"({"inbox":3,"chat":2,"needsWebLogin":false})")),
            (UnreadCounts{3, 2}));
  // A negative number and a number in quotes both become zero; neither is an error.
  EXPECT_EQ(unread_counts_of(nlohmann::json::parse(R"({"inbox":-1,"chat":"2"})")), (UnreadCounts{0, 0}));
  // 99999999999 is above the largest 32-bit value, 4294967295, so it is held at that limit and
  // does not wrap; the absent chat key reads as zero.
  EXPECT_EQ(unread_counts_of(nlohmann::json::parse(R"({"inbox":99999999999})")), (UnreadCounts{UINT32_MAX, 0}));
  EXPECT_EQ(unread_counts_of(nlohmann::json::array()), (UnreadCounts{0, 0}));
}

}  // namespace
}  // namespace vl::tray
