// The scheduler commands through the program's assembly, against the service's fake: they refuse
// without an account, start one scheduler at a time, stop at once, refresh without announcing, and
// the tray sees the running scheduler's meetings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/assembly.hpp"
#include "app/scheduler_wiring.hpp"
#include "fakes/vantiro_service_fake.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "unit/vantiro/service_fixture.hpp"
#include "vantiro/credentials.hpp"

namespace vl::app {
namespace {

using nlohmann::json;
using test::FakeReply;
using test::VantiroServiceFake;

// The year 2099 keeps the meeting ahead of the real clock, which the tests pass in when they ask
// for upcoming meetings.
constexpr const char* kReview =
    R"([{"eventKey":"g:1","appointmentId":"a 1","title":"Review","start":"2099-03-14T10:00:00+00:00","end":"2099-03-14T11:00:00+00:00","origin":"google"}])";

// Builds the whole program against the fake service for each test. No account is stored until a
// test calls sign_in(), and no scheduler runs until a test starts one.
class SchedulerCommands : public ::testing::Test {
 protected:
  SchedulerCommands() {
    service_.reply("GET", VantiroServiceFake::kCalendarEvents, FakeReply(200, kReview));
    // The list can arrive on another thread than the test's, so it is stored under the mutex and
    // the waiting test is woken.
    updates_ = app_.listen("vantiro-appointments-updated", [this](const json& payload) {
      std::lock_guard lock(mutex_);
      lists_.push_back(payload);
      cv_.notify_all();
    });
  }
  // Shutting down comes before any member is destroyed. The mutex, the condition variable and the
  // lists are declared after the assembly and so die before it, and a late update would otherwise
  // reach a listener whose members are gone.
  ~SchedulerCommands() override { assembly_.shutdown(); }

  // Runs a command as the window "main" would, with no arguments. The name must be a registered
  // one, as the lookup's result is used straight away.
  CommandResult call(const char* name) {
    CommandContext context(app_, name, json::object(), "main");
    return (*assembly_.commands.find(name)->fn)(context);
  }
  void sign_in() {
    ASSERT_TRUE(vantiro::save_credentials(app_, {VantiroServiceFake::kApiKey, VantiroServiceFake::kUserId,
                                                 std::nullopt, std::nullopt}));
  }
  // Gives up after 60 seconds and returns null, whose size is 0, so a list that never comes fails
  // the caller's size check instead of hanging the test.
  json first_list() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return !lists_.empty(); });
    return lists_.empty() ? json() : lists_.front();
  }

  test::TempDir dir_;
  VantiroServiceFake service_;
  // The directory and the service are declared above because their path and origin are read here,
  // and the variables must be set before the app is assembled below.
  test::ScopedEnv data_{"VANTIRO_DATA_DIR", dir_.path().string()};
  test::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", ""};
  test::ScopedEnv api_{"VANTIRO_API_BASE_URL", service_.origin()};
  shell::App app_;
  Assembly assembly_;
  // Assembly happens while members are constructed, so its status is kept for each test to assert
  // first.
  Status made_ = assemble(assembly_, app_);
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json> lists_;
  shell::App::ListenerId updates_ = 0;
};

TEST_F(SchedulerCommands, refuse_without_an_account_and_start_nothing) {
  ASSERT_TRUE(made_) << made_.error_text();
  for (const char* name : {"vantiro_start_scheduler", "vantiro_refresh_appointments"}) {
    auto refused = call(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error_text(), "Not connected to vantiro") << name;
  }
  // This command words its refusal differently from the two above, so it is checked apart from the
  // loop.
  auto today = call("vantiro_get_todays_appointments");
  ASSERT_FALSE(today);
  EXPECT_EQ(today.error_text(), "Not connected to vantiro. Please connect your account first.");
  EXPECT_EQ(*call("vantiro_is_scheduler_running"), false);
  // Stopping needs neither an account nor a running scheduler: it succeeds with null.
  EXPECT_TRUE(call("vantiro_stop_scheduler")->is_null());
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SchedulerCommands, start_once_refresh_without_announcing_and_stop_at_once) {
  ASSERT_TRUE(made_) << made_.error_text();
  sign_in();
  test::LogCapture logs;
  // The same calendar object is asked before the start, while running and after the stop. It has
  // an answer only in the middle phase, so it follows the runner and keeps no list of its own.
  auto calendar = scheduler_calendar(assembly_.scheduler_runner);
  EXPECT_FALSE(calendar->upcoming_meetings(std::chrono::system_clock::now()));

  ASSERT_TRUE(call("vantiro_start_scheduler")->is_null());
  // A second start also succeeds, but it logs that one is running and leaves the count of started
  // lines at 1.
  EXPECT_TRUE(call("vantiro_start_scheduler")->is_null());
  EXPECT_EQ(vantiro::lines_with(logs, "Meeting scheduler already running"), 1u);
  EXPECT_EQ(vantiro::lines_with(logs, "Meeting scheduler started"), 1u);
  EXPECT_EQ(*call("vantiro_is_scheduler_running"), true);

  // The loop's first refresh sends the list; the tray reads the same meetings.
  const json list = first_list();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["title"], "Review");
  auto tray = calendar->upcoming_meetings(std::chrono::system_clock::now());
  ASSERT_TRUE(tray);
  ASSERT_EQ(tray->size(), 1u);
  EXPECT_EQ((*tray)[0].appointment_id, "a 1");

  // The count is taken under the lock because the listener may be adding to the lists.
  const auto lists_before = [this] { std::lock_guard lock(mutex_); return lists_.size(); }();
  auto refreshed = call("vantiro_refresh_appointments");
  ASSERT_TRUE(refreshed) << refreshed.error_text();
  EXPECT_EQ((*refreshed)[0]["eventKey"], "g:1");
  // One request came from the loop's first refresh and one from the manual refresh; reading the
  // tray's meetings sent none.
  EXPECT_EQ(service_.requests_to("GET", VantiroServiceFake::kCalendarEvents).size(), 2u);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(lists_.size(), lists_before) << "a manual refresh emits nothing";
  }

  EXPECT_TRUE(call("vantiro_stop_scheduler")->is_null());
  EXPECT_EQ(*call("vantiro_is_scheduler_running"), false);
  EXPECT_EQ(vantiro::lines_with(logs, "Meeting scheduler stop requested"), 1u);
  // This line is already logged when the stop command returns, and a second stop below adds no
  // other.
  EXPECT_EQ(vantiro::lines_with(logs, "Meeting scheduler stopped"), 1u);
  EXPECT_FALSE(calendar->upcoming_meetings(std::chrono::system_clock::now()));
  EXPECT_TRUE(call("vantiro_stop_scheduler")->is_null());
  EXPECT_EQ(vantiro::lines_with(logs, "Meeting scheduler stopped"), 1u);
}

TEST_F(SchedulerCommands, todays_meetings_come_fresh_and_an_unreachable_service_gives_an_empty_list) {
  ASSERT_TRUE(made_) << made_.error_text();
  sign_in();
  auto today = call("vantiro_get_todays_appointments");
  ASSERT_TRUE(today) << today.error_text();
  // The 2099 meeting comes back although it is not today: the command does not drop it by date.
  ASSERT_EQ(today->size(), 1u);
  EXPECT_EQ(*call("vantiro_is_scheduler_running"), false);

  // The assembled commands pick up the new address, so it is read at the time of a call and not
  // during assembly. With an account stored, a failed connection gives a successful empty array,
  // not an error.
  test::ScopedEnv refused{"VANTIRO_API_BASE_URL", "http://127.0.0.1:9"};
  for (const char* name : {"vantiro_get_todays_appointments", "vantiro_refresh_appointments"}) {
    auto empty = call(name);
    ASSERT_TRUE(empty) << name << ": " << empty.error_text();
    EXPECT_EQ(*empty, nlohmann::ordered_json::array()) << name;
  }
}

}  // namespace
}  // namespace vl::app
