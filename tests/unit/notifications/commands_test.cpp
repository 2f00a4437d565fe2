// The fourteen commands as the interface calls them: argument refusals, the empty slot, the
// error texts built from the manager's, and the records they answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/handlers/notification_commands.hpp"
#include "notifications/presets.hpp"
#include "notify_fixture.hpp"
#include "support/json.hpp"
#include "support/log_capture.hpp"

namespace vl::notifications {
namespace {

using test::ConfigFolder;
using test::FakeFacility;

// Commands are called here by name, with JSON arguments, against an app that holds a notification
// service built on a fake desktop and a temporary settings folder. Each call looks up the handler,
// runs it and folds the answer into one string, so success and refusal are compared the same way.
// The service starts with no manager; a test has to run one of the two commands that make one
// before the others can succeed. Results are then checked in three places: the answer, the
// notifications the fake desktop was given and the settings stored in the folder.
struct Commands {
  ConfigFolder config;
  std::shared_ptr<FakeFacility> facility = std::make_shared<FakeFacility>();
  // Members are initialised in the order they are declared, so the settings folder and the
  // facility have to stay above the service that is built from them.
  std::shared_ptr<NotificationService> service = std::make_shared<NotificationService>(facility, config.source());
  shell::App app;

  // Handlers get at the service through the app, so it must be registered before the first call.
  Commands() { app.manage(service); }

  CommandResult call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    for (const auto& [command, fn] : notification_commands()) {
      if (command != name) continue;
      CommandContext context(app, std::string(name), std::move(args), "main");
      return fn(context);
    }
    // A misspelt name fails the test at once; the error returned alone could pass for a genuine
    // refusal.
    ADD_FAILURE() << name << " is not a notification command";
    return fail("unknown");
  }
  // A command without a value answers null, so plain success reads "ok: null", and an error is its
  // bare text.
  std::string error_of(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    auto answer = call(name, std::move(args));
    return answer.ok() ? "ok: " + json::dump_compact(*answer) : answer.error_text();
  }
};

// Going through text gives a plain nlohmann::json whatever type to_json returns, and it is the
// form in which the interface would send the settings.
nlohmann::json settings_arg(const NotificationSettings& s) { return {{"settings", nlohmann::json::parse(json::dump_compact(s.to_json()))}}; }

nlohmann::json notification_arg(const char* title, const char* kind = "SystemError") {
  // SystemError carries a detail and is therefore an object with one key; the other kinds are sent
  // as bare strings.
  nlohmann::json type = std::string(kind) == "SystemError" ? nlohmann::json{{"SystemError", "disk"}} : nlohmann::json(kind);
  return {{"notification",
           {{"title", title}, {"body", "b"}, {"notification_type", type}, {"priority", "Normal"},
            {"timeout", {{"Seconds", 2}}}, {"sound", true}, {"actions", nlohmann::json::array()}}}};
}

// Every call has valid arguments, so the refusal can only come from the missing manager. The
// readiness question is the exception: it has an answer without a manager, which is false.
TEST(NotificationCommands, with_the_slot_empty_they_answer_not_initialized_and_the_readiness_false) {
  Commands c;
  vl::test::LogCapture logs;
  const std::pair<const char*, nlohmann::json> calls[] = {
      {"get_notification_settings", nlohmann::json::object()},
      {"set_notification_settings", settings_arg(NotificationSettings{})},
      {"request_notification_permission", nlohmann::json::object()},
      {"show_notification", notification_arg("t")},
      {"show_test_notification", nlohmann::json::object()},
      {"is_dnd_active", nlohmann::json::object()},
      {"get_system_dnd_status", nlohmann::json::object()},
      {"set_manual_dnd", {{"enabled", true}}},
      {"set_notification_consent", {{"consent", true}}},
      {"clear_notifications", nlohmann::json::object()},
      {"get_notification_stats", nlohmann::json::object()},
  };
  for (const auto& [name, args] : calls) EXPECT_EQ(c.error_of(name, args), "Notification manager not initialized") << name;
  EXPECT_EQ(c.error_of("is_notification_system_ready"), "ok: false");
  // The line is written before the slot is looked at, so it appears even though the command was
  // refused.
  EXPECT_TRUE(logs.has("app_lib::notifications::commands|Getting notification settings"));
  // None of these calls made a manager as a side effect.
  EXPECT_FALSE(c.service->read());
}

TEST(NotificationCommands, arguments_are_refused_before_anything_runs) {
  Commands c;
  // With a manager in place, the errors below cannot be the one for an empty slot.
  ASSERT_TRUE(c.call("initialize_notification_manager_manual").ok());
  vl::test::LogCapture logs;
  nlohmann::json without_dnd = settings_arg(NotificationSettings{});
  // One absent field is enough to refuse the whole record; it is not filled in with a default.
  without_dnd["settings"].erase("manual_dnd_mode");
  EXPECT_EQ(c.error_of("set_notification_settings", without_dnd),
            "invalid args `settings` for command `set_notification_settings`: missing field `manual_dnd_mode`");
  EXPECT_EQ(c.error_of("set_notification_consent"),
            "command set_notification_consent missing required key consent");
  // A key that is present but null is a type error, worded differently from the missing key above.
  EXPECT_EQ(c.error_of("set_notification_consent", {{"consent", nullptr}}),
            "invalid args `consent` for command `set_notification_consent`: invalid type: null, expected a boolean");
  EXPECT_EQ(c.error_of("set_manual_dnd", {{"enabled", "yes"}}),
            "invalid args `enabled` for command `set_manual_dnd`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(c.error_of("show_notification"), "command show_notification missing required key notification");
  EXPECT_TRUE(logs.lines().empty()) << "nothing is logged for a refused argument";
  // The refused consent calls left the stored value as it was.
  EXPECT_FALSE(c.config.stored().consent_given);
}

TEST(NotificationCommands, settings_round_trip_and_a_withdrawn_consent_silences_show_notification) {
  Commands c;
  ASSERT_TRUE(c.call("initialize_notification_manager_manual").ok());
  EXPECT_EQ(c.error_of("is_notification_system_ready"), "ok: true");
  NotificationSettings s = test::open_settings();
  // 24 hours are 1440 minutes, and this is the largest reminder accepted; 1441 is refused below.
  s.notification_preferences.meeting_reminder_minutes = {1440};
  EXPECT_EQ(c.error_of("set_notification_settings", settings_arg(s)), "ok: null");
  EXPECT_EQ(c.error_of("get_notification_settings"), "ok: " + json::dump_compact(s.to_json()));
  EXPECT_EQ(c.config.stored(), s);

  s.notification_preferences.meeting_reminder_minutes = {1441};
  EXPECT_EQ(c.error_of("set_notification_settings", settings_arg(s)),
            "Failed to update settings: Meeting reminder cannot be more than 24 hours (1440 minutes)");

  EXPECT_EQ(c.error_of("show_notification", notification_arg("Disk")), "ok: null");
  ASSERT_EQ(c.facility->shown().size(), 1u);
  // The argument asked for {"Seconds": 2}, which reaches the desktop as 2000 ms.
  EXPECT_EQ(c.facility->shown()[0].expire_timeout_ms, 2000);

  vl::test::LogCapture logs;
  EXPECT_EQ(c.error_of("set_notification_consent", {{"consent", false}}), "ok: null");
  // Without consent the command still succeeds; the manager drops the notification and logs it, so
  // the count of shown ones stays at 1.
  EXPECT_EQ(c.error_of("show_notification", notification_arg("Quiet")), "ok: null");
  EXPECT_EQ(c.facility->shown().size(), 1u);
  EXPECT_TRUE(logs.has("app_lib::notifications::commands|Showing custom notification: Quiet"));
  EXPECT_TRUE(logs.has("app_lib::notifications::manager|Skipping notification due to settings: Quiet"));
}

TEST(NotificationCommands, a_desktop_refusal_reaches_the_interface_with_both_prefixes) {
  Commands c;
  // Written before the manager is made, which reads its settings from this folder; consent is then
  // given and the notifications get as far as the desktop.
  c.config.write(test::open_settings());
  ASSERT_TRUE(c.call("initialize_notification_manager_manual").ok());
  c.facility->refuse_with("no daemon");
  // The manager puts its prefix on the desktop's text and the command adds its own. For this
  // command the two read the same, so the words appear twice; the test commands below have a
  // different outer prefix.
  EXPECT_EQ(c.error_of("show_notification", notification_arg("t")),
            "Failed to show notification: Failed to show notification: no daemon");
  EXPECT_EQ(c.error_of("show_test_notification"),
            "Failed to show test notification: Failed to show notification: no daemon");
  EXPECT_EQ(c.error_of("test_notification_with_auto_consent"),
            "Failed to show test notification: Failed to show notification: no daemon");
}

// Nothing is initialised beforehand: the command itself fills the empty slot, and it records
// consent and permission both in the folder and in the running manager.
TEST(NotificationCommands, the_auto_consent_test_makes_a_manager_once_and_records_consent_and_permission) {
  Commands c;
  EXPECT_EQ(c.error_of("test_notification_with_auto_consent"), "ok: null");
  // Kept only to compare identity later; an equal address shows that the second call did not
  // replace the manager.
  NotificationManager* first = c.service->read().manager;
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(c.config.stored().consent_given);
  EXPECT_TRUE(c.config.stored().system_permission_granted);
  EXPECT_TRUE(c.service->read()->get_settings().consent_given);
  EXPECT_EQ(c.error_of("test_notification_with_auto_consent"), "ok: null");
  EXPECT_EQ(c.service->read().manager, first) << "a second call finds the manager";
  ASSERT_EQ(c.facility->shown().size(), 2u);
  EXPECT_EQ(c.facility->shown()[0].body, kTestBody);

  EXPECT_EQ(c.error_of("request_notification_permission"), "ok: true");
  EXPECT_EQ(c.error_of("set_manual_dnd", {{"enabled", true}}), "ok: null");
  // Manual do-not-disturb is enough to make it active, although the desktop's own, asked next, is
  // off.
  EXPECT_EQ(c.error_of("is_dnd_active"), "ok: true");
  EXPECT_EQ(c.error_of("get_system_dnd_status"), "ok: false");
  EXPECT_EQ(c.error_of("clear_notifications"), "ok: null");
  // The figures repeat what the calls above set up: consent and permission from the auto-consent
  // test, and manual do-not-disturb from the switch. The text is compared exactly, so the order of
  // the keys counts as well.
  EXPECT_EQ(c.error_of("get_notification_stats"),
            R"(ok: {"consent_given":true,"manual_dnd_active":true,"meeting_reminders_enabled":true,)"
            R"("recording_notifications_enabled":false,"system_dnd_active":false,"system_permission_granted":true})");
}

}  // namespace
}  // namespace vl::notifications
