// The slot's creators and the recording notifications, with the manager and without one.
#include <gtest/gtest.h>

#include "notifications/presets.hpp"
#include "notify_fixture.hpp"
#include "support/log_capture.hpp"

namespace vl::notifications {
namespace {

using test::ConfigFolder;
using test::FakeFacility;

// The service is built from the facility and the folder's source, so those two must be declared
// before it: members are initialized in the order of their declaration.
struct Rig {
  ConfigFolder config;
  std::shared_ptr<FakeFacility> facility = std::make_shared<FakeFacility>();
  NotificationService service{facility, config.source()};

  bool has_manager() { return static_cast<bool>(service.read()); }
  // Needs a manager in the slot, since the result of read() is dereferenced; tests check
  // has_manager() first.
  NotificationSettings in_memory() { return service.read()->get_settings(); }
};

// Both values are tried because with true alone, a start that always granted consent would pass
// unnoticed. The permission, in contrast, is granted at every start, and in memory as well as in
// the file, which initialize() of the manager alone does not do.
TEST(NotificationStartup, applies_the_stored_consent_instead_of_granting_it_at_every_start) {
  for (bool stored_consent : {false, true}) {
    Rig rig;
    NotificationSettings s;
    s.consent_given = stored_consent;
    rig.config.write(s);
    rig.service.init_notifications_at_startup();
    ASSERT_TRUE(rig.has_manager());
    EXPECT_EQ(rig.in_memory().consent_given, stored_consent);
    EXPECT_EQ(rig.config.stored().consent_given, stored_consent);
    EXPECT_TRUE(rig.in_memory().system_permission_granted) << "the permission is recorded in memory too";
    EXPECT_TRUE(rig.config.stored().system_permission_granted);
  }
}

TEST(NotificationStartup, a_manager_that_cannot_be_made_leaves_the_slot_empty) {
  // The source's own text, "no HOME", does not appear in any error below; the store replaces it
  // with its own.
  NotificationService service(std::make_shared<FakeFacility>(),
                              []() -> Result<std::filesystem::path> { return fail("no HOME"); });
  vl::test::LogCapture logs;
  // The start returns nothing to check, so its failure shows only in the log and in the empty
  // slot. The manual creation returns the same prefixed text, while showing a start, which tries
  // to make a manager itself, returns the error without the prefix.
  service.init_notifications_at_startup();
  EXPECT_FALSE(service.read());
  EXPECT_TRUE(logs.has("app_lib|Failed to initialize notification manager: Could not find config directory"));
  auto manual = service.initialize_manual();
  ASSERT_FALSE(manual.ok());
  EXPECT_EQ(manual.error_text(), "Failed to initialize notification manager: Could not find config directory");
  auto started = service.show_recording_started_notification(std::nullopt);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error_text(), "Could not find config directory");
}

TEST(NotificationStartup, the_manual_creation_does_nothing_when_a_manager_is_there) {
  Rig rig;
  ASSERT_TRUE(rig.service.initialize_manual().ok());
  ASSERT_TRUE(rig.has_manager());
  EXPECT_FALSE(rig.in_memory().consent_given) << "neither consent nor permission is recorded";
  // The capture begins after the first creation. Comparing the complete list shows that the second
  // call logs the request and does nothing else worth a line.
  vl::test::LogCapture logs;
  ASSERT_TRUE(rig.service.initialize_manual().ok());
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "app_lib::notifications::commands|Manual initialization of notification manager requested"});
}

TEST(RecordingNotifications, the_first_start_makes_a_manager_and_shows_through_it) {
  Rig rig;
  vl::test::LogCapture logs;
  // The call succeeds although nothing is shown: the manager it has just made refuses the
  // notification, and a refusal is no error.
  ASSERT_TRUE(rig.service.show_recording_started_notification("Weekly sync").ok());
  EXPECT_TRUE(rig.has_manager());
  EXPECT_TRUE(rig.facility->shown().empty()) << "a first launch has no consent and the switch is off";
  EXPECT_TRUE(logs.has("app_lib::notifications::commands|Attempting to show recording started notification for "
                       "meeting: Some(\"Weekly sync\")"));

  Rig open;
  open.config.write(test::open_settings());
  // The first call makes the manager from the open settings, the second uses the one already in
  // the slot. A name is added to the body; without one the fixed text is used.
  ASSERT_TRUE(open.service.show_recording_started_notification("Weekly sync").ok());
  ASSERT_TRUE(open.service.show_recording_started_notification(std::nullopt).ok());
  const auto shown = open.facility->shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "vantiro log");
  EXPECT_EQ(shown[0].body, "Recording started for meeting: Weekly sync");
  EXPECT_EQ(shown[0].expire_timeout_ms, 5000);
  EXPECT_EQ(shown[1].body, kRecordingStartedBody);
}

TEST(RecordingNotifications, the_stop_shows_through_the_manager_and_not_under_do_not_disturb) {
  Rig rig;
  rig.config.write(test::open_settings());
  rig.service.init_notifications_at_startup();
  ASSERT_TRUE(rig.service.show_recording_stopped_notification().ok());
  ASSERT_EQ(rig.facility->shown().size(), 1u);
  // This text and the 3000 ms belong to the path through the manager. The fallback without a
  // manager says "Recording has stopped", so the body tells which path was taken.
  EXPECT_EQ(rig.facility->shown()[0].body, "Recording has been stopped and saved");
  EXPECT_EQ(rig.facility->shown()[0].expire_timeout_ms, 3000);

  // The count keeps running from the first stop, so staying at 1 means that neither the start nor
  // the second stop was shown. Both still return ok.
  ASSERT_TRUE(rig.service.read()->set_manual_dnd(true).ok());
  ASSERT_TRUE(rig.service.show_recording_started_notification(std::nullopt).ok());
  ASSERT_TRUE(rig.service.show_recording_stopped_notification().ok());
  EXPECT_EQ(rig.facility->shown().size(), 1u);
}

// Without a manager the stop falls back to the desktop service directly; it never makes a
// manager, and the settings file's consent, permission and do-not-disturb hold there too.
TEST(RecordingNotifications, the_stop_fallback_goes_through_the_same_filter) {
  struct Case {
    const char* name;
    bool consent, permission, manual_dnd, stop_switch;
    bool shown;
  };
  // After the first row, each row takes away exactly one condition, so every refusal has a single
  // cause.
  const Case cases[] = {
      {"everything given", true, true, false, true, true},
      {"switch off", true, true, false, false, false},
      {"no consent", false, true, false, true, false},
      {"no permission", true, false, false, true, false},
      {"do not disturb", true, true, true, true, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    NotificationSettings s;
    s.consent_given = c.consent;
    s.system_permission_granted = c.permission;
    s.manual_dnd_mode = c.manual_dnd;
    s.notification_preferences.show_recording_stopped = c.stop_switch;
    rig.config.write(s);
    ASSERT_TRUE(rig.service.show_recording_stopped_notification().ok()) << c.name;
    // Checked after the notification, since a start in the same state would have filled the slot.
    EXPECT_FALSE(rig.has_manager()) << c.name;
    const auto shown = rig.facility->shown();
    ASSERT_EQ(shown.size(), c.shown ? 1u : 0u) << c.name;
    if (c.shown) {
      EXPECT_EQ(shown[0].title, "vantiro log");
      EXPECT_EQ(shown[0].body, "Recording has stopped");
    }
  }

  // With no settings file the defaults apply, and their stop switch is off. The skip is logged and
  // returned as a success.
  Rig fresh;
  vl::test::LogCapture logs;
  ASSERT_TRUE(fresh.service.show_recording_stopped_notification().ok());
  EXPECT_TRUE(logs.has("app_lib::notifications::commands|Recording stopped notification is disabled in settings, "
                       "skipping fallback"));
  EXPECT_FALSE(fresh.has_manager());

  Rig refused;
  refused.config.write(test::open_settings());
  // The settings let the stop through, so the facility's refusal comes back as an error with the
  // same prefix as on the path through the manager.
  refused.facility->refuse_with("no daemon");
  auto stopped = refused.service.show_recording_stopped_notification();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error_text(), "Failed to show notification: no daemon");
}

}  // namespace
}  // namespace vl::notifications
