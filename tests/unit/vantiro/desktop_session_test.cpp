// The desktop session against the OpenID Connect realm: the refresh token exchanged and rotated
// (the old one refused afterwards), the hand-off walked by web views that follow the realm's
// redirects as a browser would, and sign-out that ends the web sessions and revokes the token.
#include "vantiro/desktop_session.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "fakes/login_realm.hpp"
#include "unit/vantiro/realm_suite.hpp"
#include "shell/app.hpp"
#include "shell/child_webview.hpp"
#include "support/json.hpp"
#include "support/log_capture.hpp"
#include "support/secrets.hpp"
#include "support/store_file.hpp"
#include "support/test_env.hpp"
#include "support/url.hpp"
#include "unit/shell/fake_window.hpp"
#include "vantiro/credentials.hpp"
#include "vantiro/sign_in.hpp"

namespace vl::vantiro {
namespace {

using namespace std::chrono_literals;

// Child web views that walk an address with plain requests: each navigation is put to the rule
// first, redirects are followed, and a page that answers is reported loaded. `hold` keeps a new
// view from loading until release(); `spend_ticket_first` loads the address once beforehand, as a
// ticket already used would be.
class WalkingWebViews : public shell::ChildWebViews {
 public:
  // Refuses a second view with the same label, so a view left over from an earlier hand-off makes
  // this fail unless it is closed first. Otherwise it records the request, remembers the address
  // and rules in held_, and starts the walk itself unless hold is set.
  Status add(std::string_view parent, const shell::ChildWebViewOptions& options, shell::ChildWebViewRules rules) override {
    std::unique_lock lock(mutex_);
    if (views_.contains(options.label)) return fail("A web view labelled " + options.label + " exists");
    views_.insert(options.label);
    added.push_back({std::string(parent), options});
    held_ = {options.url, std::move(rules)};
    // Wakes wait_for_view(), which lets a test know that a hand-off has got as far as its view
    // before it does anything else.
    changed_.notify_all();
    if (!hold) start_locked();
    return ok();
  }
  bool exists(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return views_.contains(std::string(label));
  }
  Status close(std::string_view label) override {
    // Declared outside the locked block so that its destructor joins the walk after mutex_ is
    // released. The walk takes the same mutex to record a refused address, so joining it under the
    // lock could deadlock.
    std::jthread walker;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the lookup, so a close of a label that does not exist shows up here too
      // and a test that counts closes would notice it.
      closed.push_back(std::string(label));
      if (!views_.erase(std::string(label))) return fail("No web view labelled " + std::string(label));
      walker = std::move(walker_);
    }
    return ok();
  }
  // Starts the walk that add() left waiting under hold. It needs an earlier add(), because the
  // walk uses whatever held_ carries.
  void release() {
    std::lock_guard lock(mutex_);
    start_locked();
  }
  void wait_for_view() {
    std::unique_lock lock(mutex_);
    // Waits on added and not on views_, because a label put in by preexisting() is in views_
    // without any hand-off having asked for it. There is no time limit here.
    changed_.wait(lock, [this] { return !added.empty(); });
  }
  std::vector<std::string> refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  // Puts a label in place without a walk or an entry in added. It takes no lock, so call it before
  // another thread uses the views.
  void preexisting(std::string label) { views_.insert(std::move(label)); }

  bool hold = false;
  // Read by the walk on its own thread, so set it before the hand-off begins and reset it only
  // after the call has returned.
  bool spend_ticket_first = false;
  std::vector<std::pair<std::string, shell::ChildWebViewOptions>> added;
  std::vector<std::string> closed;

 private:
  struct Load {
    std::string url;
    shell::ChildWebViewRules rules;
  };

  // Call with mutex_ held. The thread gets its own copy of held_, so the walk needs the lock only
  // to record a refusal. Assigning to walker_ would join a walk still stored there; close() moves
  // it out beforehand.
  void start_locked() {
    walker_ = std::jthread([this, load = held_] {
      if (spend_ticket_first) (void)fetch(load.url);
      std::string address = load.url;
      // Ten steps bound a redirect loop. A walk that uses them up reports nothing, which the
      // session sees as a view that never finishes.
      for (int step = 0; step < 10; ++step) {
        // The rule is asked about the first address and about each redirect target before it is
        // fetched. That is how the custom-scheme end address can be seen and refused without a
        // request ever being made for it.
        if (!load.rules.allow_navigation(address)) {
          std::lock_guard lock(mutex_);
          refused_.push_back(address);
          return;
        }
        auto response = fetch(address);
        // A failed request reports neither a refusal nor a loaded page, so the session is left to
        // its own time limit.
        if (!response) return;
        auto location = response->header("Location");
        // The Location value becomes the next address unchanged, so the realm has to send absolute
        // addresses. A 3xx answer without a Location counts as a loaded page.
        if (response->status >= 300 && response->status < 400 && location) {
          address = std::string(*location);
          continue;
        }
        load.rules.page_loaded(address);
        return;
      }
    });
  }
  static Result<http::Response> fetch(const std::string& address) {
    http::Request request;
    request.url = address;
    request.timeout = 30s;
    // With redirects followed inside the client, the hops would never reach allow_navigation and
    // the end address would not be noticed.
    request.follow_redirects = false;
    return http::send(request);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> views_;
  std::vector<std::string> refused_;
  Load held_;
  // Declared last so that it is destroyed, and therefore joined, before the mutex and containers
  // the walk uses.
  std::jthread walker_;
};

// The member order matters: the temporary directory exists before the environment names it, and
// both variables are set before the app is built. Destruction runs the other way, so the
// environment is restored only after the app is gone.
class DesktopSessionFlow : public test::RealmSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(realm_, nullptr);
    app_.manage(std::make_shared<StoreFiles>());
    // The key is kept in a file under the test's own directory with the secret service switched
    // off, so a run neither needs nor touches the user's keyring.
    app_.manage(std::make_shared<secrets::KeyStore>(
        secrets::KeyStoreOptions{.key_file = (dir_ / "secret.key").string(), .use_secret_service = false}));
    app_.add_window(std::make_shared<test::FakeWindow>("main"));
    // The explicit type registers the fake as the interface the session works with, not as
    // WalkingWebViews.
    app_.manage<shell::ChildWebViews>(views_);
  }

  // A real browser sign-in; the tokens the realm gave.
  TokenResponse sign_in() {
    // The browser runs on its own thread so that the callback can return at once while
    // sign_in_with_browser goes on to wait for the answer. It stays unjoinable if the callback was
    // never called, hence the check before the join.
    std::jthread person;
    auto signed_in = sign_in_with_browser(app_, [&person](const std::string& address) {
      person = std::jthread([address] { (void)test::RealmBrowser(realm_->origin()).sign_in(address); });
      return ok();
    });
    if (person.joinable()) person.join();
    // There are three outcomes to tell apart: an error, a sign-in that ended without tokens, and
    // tokens. On the first two the caller gets an empty TokenResponse, so its own assertion on
    // refresh_token stops the test.
    EXPECT_TRUE(signed_in && signed_in->has_value()) << (signed_in ? "no tokens" : signed_in.error_text());
    return signed_in && signed_in->has_value() ? **signed_in : TokenResponse{};
  }
  std::optional<std::string> stored() { return load_desktop_refresh_token(app_); }
  // Tests read a counter before and after the step and compare the difference, so the tickets and
  // logouts of earlier steps do not matter.
  int counter(const std::string& name) { return realm_->handoff_state()[name]; }

  test::TempDir dir_;
  test::ScopedEnv data_{"VANTIRO_DATA_DIR", dir_.path().string()};
  // Members are built before SetUp runs its check, so a null realm_ has to be tolerated here.
  test::ScopedEnv login_{"VANTIRO_LOGIN_BASE_URL", realm_ ? realm_->origin() : std::string()};
  shell::App app_;
  std::shared_ptr<WalkingWebViews> views_ = std::make_shared<WalkingWebViews>();
};

TEST_F(DesktopSessionFlow, refresh_rotates_the_token_and_hands_the_login_to_the_web_pages) {
  const TokenResponse tokens = sign_in();
  ASSERT_TRUE(tokens.refresh_token);
  ASSERT_TRUE(save_desktop_refresh_token(app_, *tokens.refresh_token));
  const int redeemed = counter("ticketsRedeemed");
  // Capturing starts after the sign-in, so the checks below see only what the session itself logs.
  test::LogCapture logs;

  DesktopSession session(app_);
  EXPECT_TRUE(session.refresh_desktop_session());
  const auto rotated = stored();
  ASSERT_TRUE(rotated);
  EXPECT_NE(*rotated, *tokens.refresh_token);
  EXPECT_EQ(counter("ticketsRedeemed"), redeemed + 1);
  EXPECT_TRUE(logs.has("app_lib::vantiro::desktop_session|Handed the vantiro login to the app's web pages")) << logs.text();

  // A hidden view of the main window, gone afterwards; the end address was refused, never loaded.
  ASSERT_EQ(views_->added.size(), 1u);
  EXPECT_EQ(views_->added[0].first, "main");
  const auto& view = views_->added[0].second;
  EXPECT_EQ(view.label, "vantiro-handoff");
  EXPECT_EQ(std::tie(view.x, view.y, view.width, view.height), std::make_tuple(-10000, -10000, 10, 10));
  EXPECT_EQ(views_->closed, std::vector<std::string>{"vantiro-handoff"});
  EXPECT_EQ(views_->refused(), std::vector<std::string>{"vantiro-desktop://auth/handoff"});
  // Neither refresh token, old or new, nor the ticket address may appear in the log, since each of
  // them could be used to sign in.
  for (const std::string& secret : {*tokens.refresh_token, *rotated, view.url}) {
    EXPECT_EQ(logs.text().find(secret), std::string::npos);
  }

  // The rotated token works once more; the one it replaced is refused.
  EXPECT_TRUE(session.refresh_exchange().has_value());
  EXPECT_EQ(realm_->refresh_status(*tokens.refresh_token), 400);
}

TEST_F(DesktopSessionFlow, a_refused_refresh_token_is_forgotten_and_an_unanswered_one_kept) {
  DesktopSession session(app_);
  EXPECT_FALSE(session.refresh_desktop_session()) << "nothing stored";
  EXPECT_TRUE(views_->added.empty());

  test::LogCapture logs;
  // The realm answers and refuses this token, so it is dropped. Further down nothing answers on
  // the loopback port, which says nothing about the token, so that one stays stored.
  ASSERT_TRUE(save_desktop_refresh_token(app_, "not-a-token-the-realm-gave"));
  EXPECT_FALSE(session.refresh_desktop_session());
  EXPECT_FALSE(stored());
  EXPECT_TRUE(logs.has("app_lib::vantiro::desktop_session|The desktop sign-in is no longer valid; the app will ask "
                       "again when it needs it"));

  test::ScopedEnv away("VANTIRO_LOGIN_BASE_URL", "http://127.0.0.1:9");
  ASSERT_TRUE(save_desktop_refresh_token(app_, "kept-token"));
  EXPECT_FALSE(session.refresh_desktop_session());
  EXPECT_EQ(stored(), "kept-token");
  EXPECT_TRUE(views_->added.empty());
}

// The result has three meanings: false when the web pages are logged in, true when they still need
// the login window, and an error when the hand-off could not be carried out at all.
TEST_F(DesktopSessionFlow, hand_off_outcomes_the_callers_tell_apart) {
  const TokenResponse tokens = sign_in();
  test::LogCapture logs;
  {
    DesktopSession session(app_);
    auto refused = session.hand_off_web_login("not-an-access-token");
    ASSERT_TRUE(refused) << refused.error_text();
    EXPECT_TRUE(*refused);
    EXPECT_TRUE(logs.has("app_lib::vantiro::desktop_session|Desktop handoff was refused (401 Unauthorized)"));
  }
  {
    // A ticket already used shows the login page: the pages still need a login, well before the limit.
    views_->spend_ticket_first = true;
    DesktopSession session(app_, {.handoff_wait = 60s});
    auto outcome = session.hand_off_web_login(tokens.access_token);
    ASSERT_TRUE(outcome) << outcome.error_text();
    EXPECT_TRUE(*outcome);
    // Reaching the time limit also gives true, so only this record shows that the login page ended
    // the wait.
    EXPECT_TRUE(logs.has("app_lib::vantiro::desktop_session|Desktop handoff stopped on a login page; using the login window"));
    views_->spend_ticket_first = false;
  }
  {
    // A view that never reports anything runs into the limit.
    views_->hold = true;
    DesktopSession session(app_, {.handoff_wait = 200ms});
    auto outcome = session.hand_off_web_login(tokens.access_token);
    ASSERT_TRUE(outcome) << outcome.error_text();
    EXPECT_TRUE(*outcome);
    EXPECT_TRUE(logs.has("app_lib::vantiro::desktop_session|Desktop handoff did not finish in time"));
    views_->hold = false;
  }
  {
    shell::App headless;
    DesktopSession session(headless);
    auto outcome = session.hand_off_web_login(tokens.access_token);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error_text(), "Main window is not available");
  }
  {
    // The same port under the name localhost still reaches the realm, but the ticket address it
    // returns is on the realm's own origin. The two differ, so the session refuses to open it.
    test::ScopedEnv elsewhere("VANTIRO_LOGIN_BASE_URL", "http://localhost:" + std::to_string(url::parse(realm_->origin())->port));
    DesktopSession session(app_);
    auto outcome = session.hand_off_web_login(tokens.access_token);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error_text(), "Handoff URL is not on the vantiro login");
  }
  EXPECT_EQ(logs.text().find(tokens.access_token), std::string::npos);
}

TEST_F(DesktopSessionFlow, one_hand_off_at_a_time_and_a_leftover_view_is_closed_first) {
  const TokenResponse tokens = sign_in();
  views_->preexisting("vantiro-handoff");
  views_->hold = true;
  // The long limit keeps the first hand-off waiting for its view while the second call is made; a
  // short one could let it time out first.
  DesktopSession session(app_, {.handoff_wait = 120s});
  // Starts as an error so that a hand-off that never ran cannot pass for a result.
  Result<bool> first = fail("not run");
  // The thread is declared after everything it captures by reference, so if an assertion leaves
  // the test early it is joined before those locals are destroyed.
  std::jthread running([&] { first = session.hand_off_web_login(tokens.access_token); });
  views_->wait_for_view();

  auto second = session.hand_off_web_login(tokens.access_token);
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second) << "the second gives way at once";
  views_->release();
  running.join();
  ASSERT_TRUE(first) << first.error_text();
  EXPECT_FALSE(*first) << "the first still finishes";
  // The first close removes the leftover view, the second the hand-off's own. The call that gave
  // way neither closed nor added anything.
  EXPECT_EQ(views_->closed, (std::vector<std::string>{"vantiro-handoff", "vantiro-handoff"}));
  EXPECT_EQ(views_->added.size(), 1u);

  // The flag was cleared: the next one runs.
  views_->hold = false;
  auto again = session.hand_off_web_login(tokens.access_token);
  ASSERT_TRUE(again) << again.error_text();
  EXPECT_FALSE(*again);
}

TEST_F(DesktopSessionFlow, sign_out_ends_the_web_sessions_revokes_the_token_and_forgets_it) {
  const TokenResponse tokens = sign_in();
  ASSERT_TRUE(tokens.refresh_token);
  ASSERT_TRUE(save_desktop_refresh_token(app_, *tokens.refresh_token));
  const int logouts = counter("logouts");
  const int revoked = counter("refreshTokensRevoked");
  test::LogCapture logs;

  DesktopSession session(app_);
  session.end_desktop_session();
  EXPECT_FALSE(stored());
  EXPECT_EQ(counter("logouts"), logouts + 1);
  EXPECT_EQ(counter("refreshTokensRevoked"), revoked + 1);
  EXPECT_TRUE(logs.has("app_lib::vantiro::desktop_session|Ended the web pages' vantiro sessions")) << logs.text();
  EXPECT_EQ(realm_->refresh_status(*tokens.refresh_token), 400);

  // Nothing stored: nothing is sent and the store stays clear.
  session.end_desktop_session();
  EXPECT_EQ(counter("logouts"), logouts + 1);
}

TEST_F(DesktopSessionFlow, sign_out_with_a_refused_token_revokes_the_one_it_had) {
  // The realm refuses to exchange this token, so the session has no access token to end the web
  // sessions with, yet the stored token must still go.
  ASSERT_TRUE(save_desktop_refresh_token(app_, "stale-token"));
  const int logouts = counter("logouts");
  DesktopSession session(app_);
  session.end_desktop_session();
  EXPECT_FALSE(stored());
  EXPECT_EQ(counter("logouts"), logouts) << "no access token, no web sign-out";
}

// Binds to loopback with port 0, so the system picks a free port, and reads the choice back with
// getsockname. Connections complete from the listen queue without accept being called, so a client
// connects and then waits for an answer that never comes. The caller closes the descriptor; on
// failure the result is -1 and port is left as it was.
int silent_listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

TEST_F(DesktopSessionFlow, sign_out_against_a_realm_that_never_answers_is_bounded_and_local) {
  std::uint16_t port = 0;
  const int never = silent_listener(port);  // accepts connections into its queue and never answers
  ASSERT_GE(never, 0);
  test::ScopedEnv silent("VANTIRO_LOGIN_BASE_URL", "http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(save_desktop_refresh_token(app_, "token"));
  test::LogCapture logs;
  // The short limit covers the sign-out against the silent realm, so the test ends soon after 300
  // ms instead of waiting for a request timeout.
  DesktopSession session(app_, {.sign_out = 300ms});
  session.end_desktop_session();
  ::close(never);
  EXPECT_FALSE(stored());
  EXPECT_TRUE(logs.has("app_lib::vantiro::desktop_session|Desktop sign-out timed out; signing out locally")) << logs.text();

  test::ScopedEnv away("VANTIRO_LOGIN_BASE_URL", "http://127.0.0.1:9");
  ASSERT_TRUE(save_desktop_refresh_token(app_, "token"));
  test::LogCapture unreachable;
  // A failed connection is a different path from a timeout, with its own record, but it also
  // clears the store. A refresh against the same address keeps the token.
  DesktopSession(app_).end_desktop_session();
  EXPECT_FALSE(stored());
  EXPECT_NE(unreachable.text().find("Could not revoke the desktop sign-in: "), std::string::npos) << unreachable.text();
}

TEST(RealmRecords, token_and_ticket_answers_read_with_the_record_rules) {
  struct Case {
    std::string text;
    std::string expected;  // "ok:<access>|<refresh or ->" or the error
  };
  // An object is read by field name and an array by position, and a null refresh token equals an
  // absent one. The columns show where reading stopped: 21 is the closing brace, where
  // access_token is known to be missing, and 34 is the end of the repeated key, before its value
  // is read.
  const std::vector<Case> cases = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":300})", "ok:a|r"},
      {R"({"access_token":"a"})", "ok:a|-"},
      {R"({"access_token":"a","refresh_token":null})", "ok:a|-"},
      {R"(["a","r"])", "ok:a|r"},
      {R"({"refresh_token":"r"})", "missing field `access_token` at line 1 column 21"},
      {R"({"access_token":"a","access_token":"b"})", "duplicate field `access_token` at line 1 column 34"},
      {R"(["a"])", "invalid length 1, expected struct TokenResponse with 2 elements at line 1 column 5"},
      {R"("a")", "invalid type: string \"a\", expected struct TokenResponse at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto read = json::decode_text<TokenResponse>(c.text);
    const std::string got =
        read ? "ok:" + read->access_token + "|" + read->refresh_token.value_or("-") : read.error_text();
    EXPECT_EQ(got, c.expected) << c.text;
  }
  auto ticket = json::decode_text<TicketResponse>(R"({"url":"https://login.example/t"})");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->url, "https://login.example/t");
  EXPECT_EQ(json::decode_text<TicketResponse>("[]").error_text(),
            "invalid length 0, expected struct TicketResponse with 1 element at line 1 column 2");
}

}  // namespace
}  // namespace vl::vantiro
