// The manager: its filter as a table, the records it keeps in the file and in memory, and the
// notifications it hands to the desktop's service.
#include <gtest/gtest.h>

#include "notifications/presets.hpp"
#include "notify_fixture.hpp"
#include "support/log_capture.hpp"

namespace vl::notifications {
namespace {

using test::ConfigFolder;
using test::FakeFacility;
using Kind = NotificationType::Kind;
using P = NotificationPriority;

// Gives a test a manager over its own folder and fake facility, taken through make() and
// initialize() before the test body runs. Members are destroyed in reverse order, so the manager
// handle goes before the facility handle and the folder its settings live in.
struct Made {
  ConfigFolder config;
  std::shared_ptr<FakeFacility> facility = std::make_shared<FakeFacility>();
  std::shared_ptr<NotificationManager> manager;

  // The settings must be on disk before make(), because that is when the manager reads them. With
  // no argument there is no file, and the manager starts from the defaults as on a first launch.
  // The checks here are EXPECT because the fatal ASSERT forms return from the function, which a
  // constructor does not allow.
  explicit Made(std::optional<NotificationSettings> stored = std::nullopt) {
    if (stored) config.write(*stored);
    auto made = NotificationManager::make(facility, config.source());
    EXPECT_TRUE(made.ok()) << made.error_text();
    manager = *made;
    EXPECT_TRUE(manager->initialize().ok());
  }
};

// Title and priority are set after the preset has built the notification, so whatever the preset
// chose for them is overwritten. The fixed title is what the refusal test looks for at the end of
// the log line.
Notification of(Kind kind, P priority) {
  Notification n = new_app_notification("body", kind);
  n.title = "title";
  n.priority = priority;
  return n;
}

// Each row gets a fresh folder, facility and manager, so no row sees what an earlier one showed. A
// row is checked twice: by the filter's answer from should_show() and by what reached the
// facility.
TEST(NotificationFilter, consent_permission_do_not_disturb_and_the_kinds_switch_decide_as_a_table) {
  struct Row {
    bool consent, permission, manual_dnd, respect_dnd;
    Kind kind;
    P priority;
    bool kind_switch;
    bool shown;
  };
  const Row rows[] = {
      // consent and the recorded permission come first, for every kind, Test included
      {false, true, false, false, Kind::Test, P::Critical, true, false},
      {true, false, false, false, Kind::Test, P::Critical, true, false},
      {false, false, false, false, Kind::SystemError, P::Critical, true, false},
      // a Test has no switch of its own
      {true, true, false, false, Kind::Test, P::Low, false, true},
      // manual do-not-disturb lets only Critical through, which its switch then decides
      {true, true, true, false, Kind::RecordingStopped, P::Critical, true, true},
      {true, true, true, false, Kind::RecordingStopped, P::Critical, false, false},
      {true, true, true, false, Kind::RecordingStopped, P::High, true, false},
      {true, true, true, true, Kind::Test, P::Normal, true, false},
      // respecting the system's do-not-disturb changes nothing: Linux reports none
      {true, true, false, true, Kind::RecordingStarted, P::High, true, true},
      {true, true, false, true, Kind::MeetingReminder, P::Low, true, true},
      // each kind follows its own switch
      {true, true, false, false, Kind::RecordingStarted, P::Normal, false, false},
      {true, true, false, false, Kind::RecordingPaused, P::Normal, false, false},
      {true, true, false, false, Kind::RecordingResumed, P::Normal, true, true},
      {true, true, false, false, Kind::TranscriptionComplete, P::Normal, false, false},
      {true, true, false, false, Kind::MeetingReminder, P::Normal, false, false},
      {true, true, false, false, Kind::SystemError, P::Normal, true, true},
  };
  for (const Row& row : rows) {
    NotificationSettings s;
    s.consent_given = row.consent;
    s.system_permission_granted = row.permission;
    s.manual_dnd_mode = row.manual_dnd;
    s.respect_do_not_disturb = row.respect_dnd;
    NotificationPreferences& p = s.notification_preferences;
    // The kind's number is used as an index below, so this order must match the order of the
    // enumerators in Kind. A switch listed out of place would make rows test the wrong preference.
    bool* switches[] = {&p.show_recording_started, &p.show_recording_stopped, &p.show_recording_paused,
                        &p.show_recording_resumed, &p.show_transcription_complete, &p.show_meeting_reminders,
                        &p.show_system_errors};
    // For RecordingPaused with its switch off, all seven are first set to true and then the third
    // alone to false. A filter that read any other switch would answer true and fail the row. For
    // a Test nothing is put back, so all seven stay opposite to the row's value.
    for (bool* each : switches) *each = !row.kind_switch;  // only the kind's own switch may matter
    if (row.kind != Kind::Test) *switches[static_cast<int>(row.kind)] = row.kind_switch;
    // The fields that drive nothing are set against the outcome.
    s.recording_notifications = s.meeting_reminders = s.time_based_reminders = !row.shown;
    // The second row has consent but no recorded permission and must still be refused after
    // initialize(), which therefore must not grant the permission in memory.
    Made made(s);
    const Notification n = of(row.kind, row.priority);
    // The row number comes from pointer arithmetic, which works only because row is a reference
    // into the array and not a copy.
    const std::string label = "row " + std::to_string(&row - rows);
    EXPECT_EQ(made.manager->should_show(n), row.shown) << label;
    // A refused notification also returns ok, so the status alone cannot tell the two outcomes
    // apart; the facility's count on the next line does.
    ASSERT_TRUE(made.manager->show_notification(n).ok()) << label;
    EXPECT_EQ(made.facility->shown().size(), row.shown ? 1u : 0u) << label;
  }
}

TEST(NotificationManager, a_refused_notification_is_a_logged_success_and_the_test_notification_skips_the_filter) {
  NotificationSettings s;
  // Consent is false by default, so even a Critical notification, which do-not-disturb would let
  // through, is refused here.
  s.manual_dnd_mode = true;
  Made made(s);
  // Capturing starts after the manager is set up, so the log holds only what the calls below
  // write.
  vl::test::LogCapture logs;
  ASSERT_TRUE(made.manager->show_notification(of(Kind::Test, P::Critical)).ok());
  EXPECT_TRUE(logs.has("app_lib::notifications::manager|Skipping notification due to settings: title"));
  ASSERT_TRUE(made.manager->show_test_notification().ok());
  // The count must be exactly one: the refused notification left nothing, and the test
  // notification arrived despite missing consent and do-not-disturb. It is an ASSERT because the
  // lines below index the first element.
  ASSERT_EQ(made.facility->shown().size(), 1u);
  EXPECT_EQ(made.facility->shown()[0].title, "vantiro log");
  EXPECT_EQ(made.facility->shown()[0].body, kTestBody);
  EXPECT_EQ(made.facility->shown()[0].expire_timeout_ms, 5000);
}

TEST(NotificationManager, a_refusal_by_the_desktop_service_is_prefixed_once_by_the_system_layer) {
  Made made(test::open_settings());
  // The open settings let a SystemError through the filter, so the failure can only come from the
  // facility. Its text must carry the prefix a single time, which means the manager passes the
  // error on without adding its own.
  made.facility->refuse_with("The name org.freedesktop.Notifications was not provided");
  auto shown = made.manager->show_notification(of(Kind::SystemError, P::Normal));
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error_text(), "Failed to show notification: The name org.freedesktop.Notifications was not provided");
}

TEST(NotificationManager, first_launch_records_the_permission_in_the_file_only_and_writes_every_key) {
  ConfigFolder config;
  vl::test::LogCapture logs;
  // make() is called directly instead of through Made, so that the file can be looked at between
  // making the manager and initializing it.
  auto manager = *NotificationManager::make(std::make_shared<FakeFacility>(), config.source());
  EXPECT_EQ(config.stored(), NotificationSettings{}) << "the defaults are written at once";
  ASSERT_TRUE(manager->initialize().ok());
  EXPECT_TRUE(logs.has("app_lib::notifications::manager|First launch detected, notification consent will be requested by UI"));
  EXPECT_TRUE(config.stored().system_permission_granted);
  // File and memory differ on purpose at this point: initialize() stored the permission, while the
  // running manager still holds false and would refuse notifications.
  EXPECT_FALSE(manager->get_settings().system_permission_granted);
  EXPECT_TRUE(manager->is_initialized());

  const auto before = logs.lines().size();
  ASSERT_TRUE(manager->initialize().ok());
  EXPECT_EQ(logs.lines().size(), before) << "a second initialization logs nothing";

  // The first star unwraps the result and ASSERT_TRUE then checks the answer itself. After this
  // call the memory agrees with the file.
  ASSERT_TRUE(*manager->request_permission());
  EXPECT_TRUE(manager->get_settings().system_permission_granted);
}

TEST(NotificationManager, an_unreadable_file_is_replaced_by_the_defaults_when_a_manager_is_made) {
  ConfigFolder config;
  std::filesystem::create_directories(config.folder);
  // This is valid JSON but lacks the other fields, so it does not count as settings. The consent
  // it holds is not carried over: the manager ends with consent false, and the file is rewritten
  // in full.
  ASSERT_TRUE(fs::write_file_atomic(config.file, R"({"consent_given": true})").ok());
  auto manager = *NotificationManager::make(std::make_shared<FakeFacility>(), config.source());
  EXPECT_EQ(manager->get_settings(), NotificationSettings{});
  EXPECT_EQ(*fs::read_file(config.file), settings_file_text(NotificationSettings{}));
}

TEST(NotificationManager, settings_changes_go_to_the_file_first_and_reminders_are_bounded_by_a_day) {
  Made made;
  NotificationSettings s = test::open_settings();
  // The limit is inclusive: 1440 minutes are 24 hours and pass, 1441 do not. One value over it
  // refuses the whole list, even beside a valid 5, while an empty list is fine.
  for (auto [minutes, accepted] : std::vector<std::pair<std::vector<std::uint64_t>, bool>>{
           {{1440}, true}, {{}, true}, {{5, 1441}, false}}) {
    // Taken anew in each round, because a refused update must leave both memory and file at the
    // last accepted settings, here those with the empty list.
    const NotificationSettings before = made.manager->get_settings();
    s.notification_preferences.meeting_reminder_minutes = minutes;
    auto updated = made.manager->update_settings(s);
    EXPECT_EQ(updated.ok(), accepted);
    if (accepted) {
      EXPECT_EQ(made.manager->get_settings(), s);
      EXPECT_EQ(made.config.stored(), s);
    } else {
      EXPECT_EQ(updated.error_text(), kReminderTooLong);
      EXPECT_EQ(made.manager->get_settings(), before);
      EXPECT_EQ(made.config.stored(), before);
    }
  }

  // Without its folder the file cannot be written, so each change must fail before it touches
  // memory. The last accepted settings had consent true and do-not-disturb off, and both must
  // still be so.
  std::filesystem::remove_all(made.config.folder);
  EXPECT_FALSE(made.manager->set_consent(false).ok());
  EXPECT_TRUE(made.manager->get_settings().consent_given) << "memory unchanged when the file cannot be written";
  EXPECT_FALSE(made.manager->set_manual_dnd(true).ok());
  EXPECT_FALSE(made.manager->is_dnd_active());
}

TEST(NotificationManager, statistics_and_do_not_disturb_answers_read_the_switches_not_the_kept_flags) {
  NotificationSettings s;
  // Both flags are false while the switches are on, so the true answers below can only come from
  // the preferences. The meeting reminder switch is on by default and needs no line here.
  s.recording_notifications = false;
  s.meeting_reminders = false;
  s.notification_preferences.show_recording_started = true;
  s.respect_do_not_disturb = true;
  Made made(s);
  NotificationStats stats = made.manager->get_stats();
  EXPECT_TRUE(stats.recording_notifications_enabled);
  EXPECT_TRUE(stats.meeting_reminders_enabled);
  EXPECT_FALSE(stats.system_dnd_active);
  EXPECT_FALSE(made.manager->is_dnd_active());
  EXPECT_FALSE(made.manager->get_system_dnd_status());
  ASSERT_TRUE(made.manager->set_manual_dnd(true).ok());
  EXPECT_TRUE(made.manager->is_dnd_active());
  EXPECT_TRUE(made.manager->get_stats().manual_dnd_active);
  EXPECT_TRUE(made.config.stored().manual_dnd_mode);
}

}  // namespace
}  // namespace vl::notifications
