// The settings file's exact layout and the readers' error texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "notifications/records.hpp"
#include "support/json.hpp"

namespace vl::notifications {
namespace {

// The expected bytes are spelled out here, not built from the fields, so a renamed key, a changed
// order, indentation or default shows up as a difference. The closing quote follows the last brace
// directly because the file has no final line feed.
const char* const kDefaultFile = R"({
  "recording_notifications": true,
  "time_based_reminders": true,
  "meeting_reminders": true,
  "respect_do_not_disturb": true,
  "notification_sound": true,
  "system_permission_granted": false,
  "consent_given": false,
  "manual_dnd_mode": false,
  "notification_preferences": {
    "show_recording_started": false,
    "show_recording_stopped": false,
    "show_recording_paused": true,
    "show_recording_resumed": true,
    "show_transcription_complete": true,
    "show_meeting_reminders": true,
    "show_system_errors": true,
    "meeting_reminder_minutes": [
      15,
      5
    ]
  }
})";

TEST(NotificationRecords, default_settings_make_the_file_of_23_lines_and_603_bytes) {
  // The 107 bytes between the file's 603 and the compact form's 496 are layout alone: 22 line
  // feeds, 17 spaces after colons and 68 of indentation.
  const std::string text = settings_file_text(NotificationSettings{});
  EXPECT_EQ(text, kDefaultFile);
  EXPECT_EQ(text.size(), 603u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 22) << "23 lines, no final line feed";
  EXPECT_EQ(json::dump_compact(NotificationSettings{}.to_json()).size(), 496u);
}

TEST(NotificationRecords, a_file_in_the_written_layout_reads_back_and_rewrites_byte_for_byte) {
  // Each changed field differs from its default, so a reader that dropped one and fell back to the
  // default would fail the comparison.
  NotificationSettings changed;
  changed.consent_given = true;
  changed.notification_sound = false;
  changed.notification_preferences.show_recording_stopped = true;
  changed.notification_preferences.meeting_reminder_minutes = {};
  const std::string text = settings_file_text(changed);
  // An empty list stays on one line as [], unlike a filled one, which takes a line for each
  // element. No comma follows, since it is the last key of its object.
  EXPECT_NE(text.find("\"meeting_reminder_minutes\": []\n"), std::string::npos) << text;
  auto read = settings_from_text(text);
  ASSERT_TRUE(read.ok()) << read.error_text();
  EXPECT_EQ(*read, changed);
  EXPECT_EQ(settings_file_text(*read), text);

  auto defaults = settings_from_text(kDefaultFile);
  ASSERT_TRUE(defaults.ok()) << defaults.error_text();
  EXPECT_EQ(settings_file_text(*defaults), kDefaultFile);
}

TEST(NotificationRecords, settings_text_errors_name_the_fault_and_its_place) {
  std::string without_dnd = kDefaultFile;
  without_dnd.erase(without_dnd.find("  \"manual_dnd_mode\": false,\n"), 29);
  std::string twice = kDefaultFile;
  twice.insert(twice.find("  \"notification_sound\""), "  \"consent_given\": true,\n");
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {without_dnd, "missing field `manual_dnd_mode` at line 22 column 1"},
      {twice, "duplicate field `consent_given` at line 9 column 17"},
      {std::string(kDefaultFile) + " \n\t", ""},
      {std::string(kDefaultFile) + "x", "trailing characters at line 23 column 2"},
      {R"([true, true, true])", "invalid length 3, expected struct NotificationSettings with 9 elements at line 1 column 18"},
      {R"("settings")", "invalid type: string \"settings\", expected struct NotificationSettings at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto read = settings_from_text(c.text);
    EXPECT_EQ(read.ok() ? "" : read.error_text(), c.error) << c.text;
  }
}

TEST(NotificationRecords, settings_read_as_an_array_of_their_fields_and_refuse_bad_reminders) {
  // Without keys, the position decides the field: the second value sets time_based_reminders, and
  // the ninth is the preferences, themselves an array whose second value sets
  // show_recording_stopped. Both values are the opposite of the defaults, so a shifted reader is
  // caught.
  auto array = json::decode<NotificationSettings>(nlohmann::json::parse(
      R"([true, false, true, true, true, true, true, false,
          [false, true, true, true, true, true, true, [30]]])"));
  ASSERT_TRUE(array.ok()) << array.error_text();
  EXPECT_FALSE(array->time_based_reminders);
  EXPECT_TRUE(array->notification_preferences.show_recording_stopped);
  EXPECT_EQ(array->notification_preferences.meeting_reminder_minutes, std::vector<std::uint64_t>{30});

  nlohmann::json value = NotificationSettings{}.to_json();
  // The unknown key stays in the value for the loop below, whose errors must therefore come from
  // the reminders alone.
  value["unknown"] = {1, 2};
  EXPECT_TRUE(json::decode<NotificationSettings>(value).ok()) << "an unknown key is skipped";
  // A negative number is an integer with a value out of range, a fraction is the wrong type, and
  // the two texts differ accordingly. They name no line or column because decode() works on parsed
  // JSON, where places in the text are gone.
  for (const auto& [reminder, error] : std::vector<std::pair<nlohmann::json, std::string>>{
           {-5, "invalid value: integer `-5`, expected u64"},
           {15.5, "invalid type: floating point `15.5`, expected u64"}}) {
    value["notification_preferences"]["meeting_reminder_minutes"] = nlohmann::json::array({reminder});
    auto read = json::decode<NotificationSettings>(value);
    EXPECT_EQ(read.ok() ? "" : read.error_text(), error);
  }
}

// Builds a valid notification and changes a single key, so an error can be traced to that key. A
// discarded value serves as the sign to remove the key, since null is itself a value under test.
// The optional id and icon are absent from the start.
nlohmann::json notification_with(const char* key, nlohmann::json v) {
  nlohmann::json n = {{"title", "t"}, {"body", "b"}, {"notification_type", "Test"}, {"priority", "Normal"},
                      {"timeout", "Default"}, {"sound", false}, {"actions", nlohmann::json::array()}};
  if (v.is_discarded()) n.erase(key);
  else n[key] = std::move(v);
  return n;
}

TEST(NotificationRecords, notification_kinds_priorities_and_time_outs_read_in_their_tagged_forms) {
  const nlohmann::json gone(nlohmann::json::value_t::discarded);
  // A kind or time-out without data may be written as a string or as an object with one key and
  // null. One that carries data, such as MeetingReminder or Seconds, needs the object form, and an
  // object must have exactly one key.
  const struct {
    const char* key;
    nlohmann::json value;
    std::string error;
  } cases[] = {
      {"notification_type", "RecordingStopped", ""},
      {"notification_type", {{"MeetingReminder", 10}}, ""},
      {"notification_type", {{"SystemError", "disk full"}}, ""},
      {"notification_type", {{"Test", nullptr}}, ""},
      {"notification_type", "MeetingReminder", "invalid type: unit variant, expected newtype variant"},
      {"notification_type", "SystemError", "invalid type: unit variant, expected newtype variant"},
      {"notification_type", nlohmann::json::object(), "invalid value: map, expected map with a single key"},
      {"notification_type", {{"Test", nullptr}, {"RecordingStarted", nullptr}},
       "invalid value: map, expected map with a single key"},
      {"notification_type", 3, "invalid type: integer `3`, expected string or map"},
      {"timeout", {{"Seconds", 7}}, ""},
      {"timeout", "Never", ""},
      {"timeout", {{"Default", nullptr}}, ""},
      {"timeout", "Seconds", "invalid type: unit variant, expected newtype variant"},
      {"timeout", {{"Seconds", -1}}, "invalid value: integer `-1`, expected u64"},
      {"priority", "Critical", ""},
      {"priority", "normal", "unknown variant `normal`, expected one of `Low`, `Normal`, `High`, `Critical`"},
      {"actions", {{{"id", "a"}, {"title", "A"}, {"action_type", "Tap"}}},
       "unknown variant `Tap`, expected `Button` or `Reply`"},
      {"actions", gone, "missing field `actions`"},
      {"id", nullptr, ""},
      {"icon", gone, ""},
      {"sound", nullptr, "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto read = json::decode<Notification>(notification_with(c.key, c.value));
    EXPECT_EQ(read.ok() ? "" : read.error_text(), c.error) << c.key << " = " << c.value.dump();
  }
  // The table checks only whether a value reads, so this looks at where the data lands: the 10
  // must end up in minutes, and the absent id and icon must stay empty instead of becoming empty
  // strings.
  auto read = json::decode<Notification>(notification_with("notification_type", {{"MeetingReminder", 10}}));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->notification_type.kind, NotificationType::Kind::MeetingReminder);
  EXPECT_EQ(read->notification_type.minutes, 10u);
  EXPECT_FALSE(read->id.has_value());
  EXPECT_FALSE(read->icon.has_value());
}

TEST(NotificationRecords, statistics_come_out_with_their_keys_sorted) {
  NotificationStats stats;
  stats.consent_given = true;
  stats.meeting_reminders_enabled = true;
  // The key order here is alphabetical, unlike the settings file, which keeps an order of its own.
  // Comparing the whole string catches a change of order as well as a wrong value.
  EXPECT_EQ(json::dump_compact(stats.to_json()),
            R"({"consent_given":true,"manual_dnd_active":false,"meeting_reminders_enabled":true,)"
            R"("recording_notifications_enabled":false,"system_dnd_active":false,"system_permission_granted":false})");
}

}  // namespace
}  // namespace vl::notifications
