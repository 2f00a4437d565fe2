// The account commands' roads against the OpenID Connect realm and the service's fake: the
// browser sign-in turned into an API key, the fall-backs to the in-app window, a refused key, and
// a sign-out whose realm never answers.
#include "vantiro/account_commands.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fakes/login_realm.hpp"
#include "unit/vantiro/realm_suite.hpp"
#include "fakes/vantiro_service_fake.hpp"
#include "shell/app.hpp"
#include "support/log_capture.hpp"
#include "support/secrets.hpp"
#include "support/store_file.hpp"
#include "support/test_env.hpp"
#include "unit/vantiro/realm_windows.hpp"
#include "vantiro/credentials.hpp"
#include "vantiro/desktop_session.hpp"
#include "vantiro/scheduler_state.hpp"

namespace vl::vantiro {
namespace {

using namespace std::chrono_literals;

// The program's account services in an App of the test's own, with the sign-in window walked
// by a person and the system browser played by another.
class AccountRoads {
 public:
  // The members, among them the temporary data directory and its variable, are ready before this
  // body runs. The body first hands the app its stores, lock, scheduler slot and windows, and
  // builds the commands last, since they work on that app.
  AccountRoads(const std::string& realm_origin, DesktopSession::Limits limits = {})
      : windows(std::make_shared<RealmWindows>(realm_origin)), realm_origin_(realm_origin) {
    app.manage(std::make_shared<StoreFiles>());
    // The key is kept in a file in the temporary directory and not in the desktop's secret
    // service, so a test neither reads nor changes the real keyring.
    app.manage(std::make_shared<secrets::KeyStore>(
        secrets::KeyStoreOptions{.key_file = (dir_ / "secret.key").string(), .use_secret_service = false}));
    app.manage(std::make_shared<AccountLock>());
    app.manage(slot);
    app.manage<shell::NavigatingWindows>(windows);
    AccountCommandParts parts;
    parts.open_browser = [this](const std::string& address) -> Status {
      ++browser_opened;
      // The browser gets a thread of its own, so that opening it returns at once and the sign-in
      // can go on to receive the callback. Its own result is dropped, because a failed visit shows
      // up in the status of sign_in. Assigning a new thread first joins an earlier one.
      browsing_ = std::jthread([this, address] { (void)test::RealmBrowser(realm_origin_).sign_in(address); });
      return ok();
    };
    parts.session = std::make_shared<DesktopSession>(app, limits);
    parts.callback = {.overall = 120s, .per_connection = 30s};
    commands = std::make_unique<AccountCommands>(app, std::move(parts));
  }
  // Both players are joined before the members go, so no thread is still walking a page while the
  // app and the windows are destroyed.
  ~AccountRoads() {
    if (browsing_.joinable()) browsing_.join();
    windows->join_walkers();
  }
  CredentialStore store() { return *credential_store(app); }

  test::TempDir dir_;
  // Must stay below dir_, whose path it reads, and above app, so that the variable is set before
  // the app exists and restored only after it is gone.
  test::ScopedEnv data_{"VANTIRO_DATA_DIR", dir_.path().string()};
  shell::App app;
  std::shared_ptr<SchedulerSlot> slot = std::make_shared<SchedulerSlot>();
  std::shared_ptr<RealmWindows> windows;
  std::unique_ptr<AccountCommands> commands;
  int browser_opened = 0;

 private:
  std::string realm_origin_;
  std::jthread browsing_;
};

class AccountSignIn : public test::RealmSuite {
 protected:
  void SetUp() override {
    // The realm can be null here. This check ends the test before its body runs, which is why the
    // member initialisers below have to cope with a null realm themselves.
    ASSERT_NE(realm_, nullptr);
    service_.trust_realm(realm_->realm_base());
  }
  // Counts the requests for an API key, which tells how many roads got as far as a token: one for
  // a plain sign-in, two when the window had to take over.
  std::size_t tokens_asked() {
    return service_.requests_to("POST", test::VantiroServiceFake::kPersonalAccessToken).size();
  }

  // The order of these members matters: the service must exist before its origin is read, and both
  // variables must be set before the roads are built.
  test::VantiroServiceFake service_;
  test::ScopedEnv login_{"VANTIRO_LOGIN_BASE_URL", realm_ ? realm_->origin() : std::string()};
  test::ScopedEnv api_{"VANTIRO_API_BASE_URL", service_.origin()};
  AccountRoads roads_{realm_ ? realm_->origin() : std::string()};
};

// The status each successful sign-in or connection must report, whichever road it took.
const VantiroStatus kAda{true, "ada@example.org", "Ada Lovelace", std::nullopt};

TEST_F(AccountSignIn, the_browser_road_stores_the_key_and_the_refresh_token) {
  test::LogCapture logs;
  auto status = roads_.commands->sign_in();
  ASSERT_TRUE(status) << status.error_text() << "\n" << logs.text();
  EXPECT_EQ(*status, kAda);
  EXPECT_EQ(roads_.browser_opened, 1);
  EXPECT_TRUE(roads_.windows->opened.empty());
  EXPECT_EQ(tokens_asked(), 1u);

  auto stored = load_credentials(roads_.store());
  ASSERT_TRUE(stored && *stored);
  // The prefix shows that the key was issued by the service, and that the realm's own token was
  // not stored in its place.
  EXPECT_TRUE((*stored)->api_key.starts_with("pat-"));
  EXPECT_EQ((*stored)->user_id, "user-1");
  const auto refresh = load_desktop_refresh_token(roads_.store());
  ASSERT_TRUE(refresh);
  // Asks the realm itself, so the stored token is shown to be one it still accepts and not merely
  // some text.
  EXPECT_EQ(realm_->refresh_status(*refresh), 200);
  // No main window here: the hand-off fails, and the sign-in does not.
  EXPECT_TRUE(logs.has("app_lib::vantiro::sign_in|Could not hand the login to the web pages: Main window is not "
                       "available"))
      << logs.text();
  EXPECT_TRUE(logs.has("app_lib::vantiro::commands|Signing in to vantiro..."));
  // Neither secret may turn up anywhere in the captured log, even though the sign-in and its
  // failed hand-off both write lines.
  for (const std::string& secret : {(*stored)->api_key, *refresh}) EXPECT_EQ(logs.text().find(secret), std::string::npos);
}

TEST_F(AccountSignIn, a_refused_browser_token_goes_on_in_the_window_which_stores_no_refresh_token) {
  test::LogCapture logs;
  // This refuses one request only. The browser's token uses it up, and the window's token then
  // gets the normal answer, which makes two requests in all.
  service_.then("POST", test::VantiroServiceFake::kPersonalAccessToken, test::FakeReply(401, "{}"));
  auto status = roads_.commands->sign_in();
  ASSERT_TRUE(status) << status.error_text() << "\n" << logs.text();
  EXPECT_EQ(*status, kAda);
  EXPECT_EQ(roads_.browser_opened, 1);
  EXPECT_EQ(roads_.windows->opened.size(), 1u);
  EXPECT_EQ(tokens_asked(), 2u);
  EXPECT_TRUE(logs.has("app_lib::vantiro::sign_in|vantiro did not accept the desktop sign-in; using the login window"));
  // The refresh token comes with the browser road alone, so after the fall-back there is none, and
  // no hand-off to the web pages is tried or reported.
  EXPECT_FALSE(load_desktop_refresh_token(roads_.store()));
  EXPECT_EQ(logs.text().find("Web pages will ask"), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find("Could not hand the login"), std::string::npos) << logs.text();
}

TEST_F(AccountSignIn, the_window_chosen_by_the_person_is_used_without_the_browser) {
  // The argument asks for the window directly, so the browser is not opened even though this realm
  // would allow that road.
  auto status = roads_.commands->sign_in(true);
  ASSERT_TRUE(status) << status.error_text();
  EXPECT_EQ(*status, kAda);
  EXPECT_EQ(roads_.browser_opened, 0);
  ASSERT_EQ(roads_.windows->opened.size(), 1u);
  EXPECT_NE(roads_.windows->opened[0].url.find("client_id=mobile"), std::string::npos);
  EXPECT_FALSE(load_desktop_refresh_token(roads_.store()));
}

TEST_F(AccountSignIn, a_window_token_refused_too_ends_the_sign_in_and_stores_nothing) {
  // Unlike the single refusal above, this answer stays in force, so the browser's token and the
  // window's token are both refused.
  service_.reply("POST", test::VantiroServiceFake::kPersonalAccessToken, test::FakeReply(401, "{}"));
  auto status = roads_.commands->sign_in();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error_text(), "vantiro did not accept the sign-in (401 Unauthorized)");
  EXPECT_EQ(tokens_asked(), 2u);
  auto stored = load_credentials(roads_.store());
  // The outer value says whether the store could be read, the inner one whether it holds an
  // account. Reading must succeed here and find nothing.
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
}

TEST_F(AccountSignIn, another_failure_of_the_browser_token_ends_the_sign_in_with_its_text) {
  // Only a refusal with 401 leads on to the window. A 503 would meet the window's token just as
  // well, so the sign-in ends with the service's answer and no window is opened.
  service_.then("POST", test::VantiroServiceFake::kPersonalAccessToken, test::FakeReply(503, "busy"));
  auto status = roads_.commands->sign_in();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error_text(), "vantiro did not accept the sign-in (503 Service Unavailable)");
  EXPECT_TRUE(roads_.windows->opened.empty());
}

TEST_F(AccountSignIn, a_refused_key_leaves_the_stored_account_and_a_good_one_replaces_it) {
  ASSERT_TRUE(save_credentials(roads_.store(), {"old-key", "user-0", "old@example.org", "Old Name"}));
  // The new key is tried against the service before anything is saved, so a refusal leaves the
  // earlier account in place.
  auto refused = roads_.commands->connect("not-a-key");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(), "Authentication failed (401 Unauthorized). Please check your API key.");
  auto stored = load_credentials(roads_.store());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->api_key, "old-key");

  auto connected = roads_.commands->connect(test::VantiroServiceFake::kApiKey);
  ASSERT_TRUE(connected) << connected.error_text();
  EXPECT_EQ(*connected, kAda);
  EXPECT_EQ((*load_credentials(roads_.store()))->api_key, test::VantiroServiceFake::kApiKey);
}

TEST(AccountSignInWithoutLoopback, the_probe_sends_the_sign_in_to_the_window_without_a_browser) {
  // Starts a realm of its own, because the suite's shared one does accept the loopback address and
  // would send the sign-in to the browser.
  auto realm = test::LoginRealm::start({"--no-loopback"});
  ASSERT_TRUE(realm) << realm.error_text();
  test::VantiroServiceFake service;
  service.trust_realm((*realm)->realm_base());
  test::ScopedEnv login("VANTIRO_LOGIN_BASE_URL", (*realm)->origin());
  test::ScopedEnv api("VANTIRO_API_BASE_URL", service.origin());
  AccountRoads roads((*realm)->origin());
  // Left from an earlier browser sign-in. The window road brings no refresh token and must not
  // erase or replace this one.
  ASSERT_TRUE(save_desktop_refresh_token(roads.store(), "earlier-token"));

  auto status = roads.commands->sign_in();
  ASSERT_TRUE(status) << status.error_text();
  EXPECT_EQ(*status, kAda);
  EXPECT_EQ(roads.browser_opened, 0);
  EXPECT_EQ(roads.windows->opened.size(), 1u);
  EXPECT_EQ(load_desktop_refresh_token(roads.store()), "earlier-token");
}

TEST(AccountSignInHeadless, without_a_window_the_fallback_says_it_cannot_open_one) {
  auto realm = test::LoginRealm::start({"--no-loopback"});
  ASSERT_TRUE(realm) << realm.error_text();
  test::ScopedEnv login("VANTIRO_LOGIN_BASE_URL", (*realm)->origin());
  test::TempDir dir;
  test::ScopedEnv data("VANTIRO_DATA_DIR", dir.path().string());
  shell::App app;
  // The app has no windows registered and the session is null. As this realm rules out the browser
  // road, the sign-in goes to the window and has to report that it cannot open one.
  AccountCommands commands(app, {.open_browser = [](const std::string&) { return ok(); }, .session = nullptr, .callback = {}});
  auto status = commands.sign_in();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error_text().starts_with("Could not open the sign-in window: ")) << status.error_text();
}

// A realm that takes connections and never answers.
class SilentRealm {
 public:
  // Listens but does not accept. The kernel completes the connection from the backlog, so a client
  // connects without trouble and then waits for an answer that does not come, which a closed port
  // would not bring about.
  SilentRealm() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port is left at zero, so the system picks a free one; getsockname reads it back for the
    // origin.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The fatal checks of GoogleTest return from the function and cannot be used in a constructor,
    // so these are the non-fatal ones.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    origin = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  ~SilentRealm() { ::close(fd_); }
  std::string origin;

 private:
  int fd_ = -1;
};

TEST(AccountDisconnect, a_silent_realm_is_abandoned_at_the_limit_and_everything_local_is_cleared) {
  SilentRealm silent;
  test::ScopedEnv login("VANTIRO_LOGIN_BASE_URL", silent.origin);
  // The sign-out limit of 400 ms lies far below the 30 s allowed to a request, so the time taken
  // shows which of the two ended the wait.
  AccountRoads roads(silent.origin, DesktopSession::Limits{.request = 30s, .handoff_wait = 20s, .sign_out = 400ms});
  ASSERT_TRUE(save_credentials(roads.store(), {"key", "user-1", "ada@example.org", "Ada"}));
  ASSERT_TRUE(save_desktop_refresh_token(roads.store(), "refresh"));
  ASSERT_TRUE(set_auto_start(roads.store(), false));
  // Installed as running, so that the checks below can see both that the slot was emptied and that
  // the state itself was told to stop.
  auto running = std::make_shared<SchedulerState>(VantiroClient("key", "user-1"));
  running->running = true;
  roads.slot->install(running);
  int modules_signed_out = 0;
  // Counts its calls, so the test can see that the modules are signed out once for each
  // disconnect.
  roads.commands->sign_out_modules = [&](shell::App&) { ++modules_signed_out; };

  test::LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(roads.commands->disconnect());
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the realm was really waited for, and that the sign-out was not
  // skipped.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 20s) << "the request's own 30 s limit must not count";

  EXPECT_TRUE(logs.has("app_lib::vantiro::desktop_session|Desktop sign-out timed out; signing out locally"))
      << logs.text();
  EXPECT_TRUE(logs.has("app_lib::vantiro::commands|vantiro disconnected and scheduler stopped"));
  EXPECT_EQ(roads.slot->current(), nullptr);
  EXPECT_FALSE(running->running);
  auto stored = load_credentials(roads.store());
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
  EXPECT_FALSE(load_desktop_refresh_token(roads.store()));
  // False was saved explicitly above, so finding it again shows that clearing the account does not
  // touch this setting.
  EXPECT_EQ(*get_auto_start(roads.store()), false) << "the preference outlives the account";
  EXPECT_EQ(modules_signed_out, 1);

  // Without an account every step runs again and it still succeeds.
  EXPECT_TRUE(roads.commands->disconnect());
  EXPECT_EQ(modules_signed_out, 2);
}

}  // namespace
}  // namespace vl::vantiro
