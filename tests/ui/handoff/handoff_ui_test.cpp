// The hand-off through the toolkit's own web views: after a browser sign-in at the test realm,
// the desktop module's hidden web view opens the ticket, follows the realm's redirect and its
// navigation rule ends the hand-off at the end address; a spent ticket stops on the login page.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/login_realm.hpp"
#include "shell/app.hpp"
#include "shell/desktop.hpp"
#include "support/log_capture.hpp"
#include "support/secrets.hpp"
#include "support/store_file.hpp"
#include "support/test_env.hpp"
#include "unit/shell/fake_window.hpp"
#include "vantiro/desktop_session.hpp"
#include "vantiro/sign_in.hpp"

namespace vl::vantiro {
namespace {

using namespace std::chrono_literals;

// The toolkit's loop runs on the test's thread while a worker makes the blocking sign-in and both
// hand-offs, so the web view can load pages while the worker waits for it.
TEST(GtkHandoff, the_hidden_web_view_follows_the_ticket_to_the_end_of_the_hand_off) {
  ASSERT_TRUE(shell::display_available());
  auto desktop = shell::load_desktop({});
  ASSERT_TRUE(desktop) << desktop.error_text();
  auto loop = (*desktop)->create_loop({});
  ASSERT_TRUE(loop);
  auto views = (*desktop)->child_webviews();
  ASSERT_TRUE(views);

  auto realm = test::LoginRealm::start();
  ASSERT_TRUE(realm) << realm.error_text();
  test::TempDir dir;
  test::ScopedEnv data("VANTIRO_DATA_DIR", dir.path().string());
  // The realm's origin is known only once it has started, hence the order.
  test::ScopedEnv login("VANTIRO_LOGIN_BASE_URL", (*realm)->origin());
  shell::App app;
  app.manage(std::make_shared<StoreFiles>());
  app.manage(std::make_shared<secrets::KeyStore>(
      secrets::KeyStoreOptions{.key_file = (dir / "secret.key").string(), .use_secret_service = false}));
  app.add_window(std::make_shared<test::FakeWindow>("main"));
  // The app gets the same views object that the test asks at the end whether the hand-off view
  // still exists.
  app.manage<shell::ChildWebViews>(views);

  test::LogCapture logs;
  // Both results start as failures, so a sign-in that fails and skips the hand-offs fails the test
  // with "not run".
  Result<bool> finished = fail("not run");
  Result<bool> spent = fail("not run");
  std::jthread worker([&] {
    std::jthread person;
    auto signed_in = sign_in_with_browser(app, [&](const std::string& address) {
      // The address is copied because this thread goes on after the callback has returned;
      // `person` is declared outside the callback so that returning does not join it.
      person = std::jthread([&, address] { (void)test::RealmBrowser((*realm)->origin()).sign_in(address); });
      return ok();
    });
    if (person.joinable()) person.join();
    if (signed_in && signed_in->has_value()) {
      DesktopSession session(app, {.handoff_wait = 60s});
      finished = session.hand_off_web_login((**signed_in).access_token);
      (*realm)->spend_tickets();
      spent = session.hand_off_web_login((**signed_in).access_token);
    }
    // Reached after a failed sign-in too; without it `run()` below would keep waiting.
    loop->quit(0);
  });
  loop->run();
  // The worker writes both results without a lock, so they are read only after this join.
  worker.join();

  ASSERT_TRUE(finished) << finished.error_text();
  EXPECT_FALSE(*finished) << "the hand-off reached its end address";
  // Still 1 after two hand-offs: the spent ticket was not redeemed.
  EXPECT_EQ((*realm)->handoff_state()["ticketsRedeemed"], 1);
  EXPECT_FALSE(views->exists("vantiro-handoff")) << "the view is closed afterwards";
  ASSERT_TRUE(spent) << spent.error_text();
  EXPECT_TRUE(*spent) << "a spent ticket stops on the login page";
  EXPECT_TRUE(logs.has("app_lib::vantiro::desktop_session|Desktop handoff stopped on a login page; using the login window"))
      << logs.text();
}

}  // namespace
}  // namespace vl::vantiro
