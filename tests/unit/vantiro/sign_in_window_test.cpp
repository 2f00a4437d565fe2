// The in-app sign-in: the window's navigation rule and its reading of the redirect, the close
// that cancels, and the code exchange and the desktop access token against the OpenID Connect
// realm and the service's fake.
#include "vantiro/sign_in_window.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "fakes/login_realm.hpp"
#include "unit/vantiro/realm_suite.hpp"
#include "fakes/vantiro_service_fake.hpp"
#include "shell/app.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/url.hpp"
#include "unit/vantiro/realm_windows.hpp"
#include "vantiro/credentials.hpp"
#include "vantiro/sign_in.hpp"

namespace vl::vantiro {
namespace {

using namespace std::chrono_literals;

// Points the program at local addresses through environment overrides, then checks each stage of
// an in-app sign-in alone and whole. The navigation handler keeps the redirect out of the window
// and hands it on through a result slot, and read_window_callback checks its state and yields the
// code. The code and its verifier are then exchanged for an access token, which in turn buys the
// desktop token. Rules and addresses are tested as plain calls. The fixture further down lets a
// scripted person walk the realm's pages, so its tests need a running realm.
struct Hosts {
  test::ScopedEnv login{"VANTIRO_LOGIN_BASE_URL", "http://127.0.0.1:4101"};
  test::ScopedEnv api{"VANTIRO_API_BASE_URL", "http://127.0.0.1:4102"};
  test::ScopedEnv web{"VANTIRO_WEB_BASE_URL", "http://127.0.0.1:4103"};
};

TEST(SignInWindowRule, allows_the_services_pages_and_catches_only_the_redirect) {
  Hosts hosts;
  test::LogCapture logs;
  struct Case {
    std::string address;
    bool allowed;
    bool caught;
  };
  // Scheme, host and port all have to match: port 4999 is refused, and so is https on port 4101.
  // The redirect counts as caught even without a query, since judging its fields is left to
  // read_window_callback.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4101/realms/vantiro/protocol/openid-connect/auth?client_id=mobile", true, false},
      {"http://127.0.0.1:4101/realms/vantiro/interaction/abc", true, false},
      {"http://127.0.0.1:4102/terms", true, false},
      {"http://127.0.0.1:4103/signup", true, false},
      {"about:blank", true, false},
      {"http://127.0.0.1:4999/realms/vantiro/interaction/abc", false, false},
      {"https://127.0.0.1:4101/realms/vantiro", false, false},
      {"https://accounts.example.com/o/oauth2/auth?x=1", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"vantiro-desktop://auth/handoff", false, false},
      {"vantiro://auth/callback?code=abc&state=S", false, true},
      {"vantiro://auth/callback", false, true},
  };
  for (const auto& c : cases) {
    // Each case needs a slot of its own, because a slot takes one result and both the handler and
    // the probe below may fill it.
    SignInResultSlot slot;
    EXPECT_EQ(sign_in_navigation_handler(slot, c.address), c.allowed) << c.address;
    // A slot that is already filled refuses another result, so a failed send here shows that the
    // handler has put the redirect in.
    const bool caught = !slot.send(fail("later"));
    EXPECT_EQ(caught, c.caught) << c.address;
  }
  // A refused page names its host only.
  EXPECT_TRUE(logs.has("app_lib::vantiro::sign_in|The sign-in window stays on vantiro's pages; refused a page on "
                       "accounts.example.com"))
      << logs.text();
  // The refused address had a path and a query, and neither may reach the log.
  EXPECT_EQ(logs.text().find("oauth2"), std::string::npos);
}

TEST(SignInWindowRule, reads_the_state_before_the_error_and_the_code) {
  test::LogCapture logs;
  const std::string state = "S7tate";
  const std::string mismatch = "Sign-in response did not match this request. Please try again.";
  struct Case {
    std::string address;
    std::string expected;  // "code:<code>" or the error text
  };
  // The state must match in full and in letter case. The code is form-decoded: "a%2Bb+c#frag"
  // becomes "a+b c", as %2B is a plus, a bare plus is a blank and the fragment is cut off. An
  // empty code is passed on as it is, while an absent one is an error. An error wins over a code
  // in the same answer.
  const std::vector<Case> cases = {
      {"vantiro://auth/callback?code=abc&state=S7tate", "code:abc"},
      {"vantiro://auth/callback?state=S7tate&code=", "code:"},
      {"vantiro://auth/callback?state=S7tate&code=a%2Bb+c#frag", "code:a+b c"},
      {"vantiro://auth/callback", mismatch},
      {"vantiro://auth/callback?code=abc", mismatch},
      {"vantiro://auth/callback?code=abc&state=S7tat", mismatch},
      {"vantiro://auth/callback?code=abc&state=s7tate", mismatch},
      // A wrong state is refused before its error is read.
      {"vantiro://auth/callback?state=forged&error=access_denied&error_description=Go+away", mismatch},
      {"vantiro://auth/callback?state=S7tate", "Sign-in response carried no authorization code"},
      {"vantiro://auth/callback?state=S7tate&error=access_denied", "Sign-in failed: access_denied"},
      {"vantiro://auth/callback?state=S7tate&error=access_denied&error_description=User+cancelled&code=abc",
       "Sign-in failed: User cancelled"},
  };
  for (const auto& c : cases) {
    auto read = read_window_callback(c.address, state);
    // Success gets the "code:" prefix so that a code can never be mistaken for an error text.
    EXPECT_EQ(read ? "code:" + *read : read.error_text(), c.expected) << c.address;
  }
  // The log gets both the error and its description, while the user's text shows the description
  // and falls back to the bare error only without one.
  EXPECT_TRUE(logs.has("app_lib::vantiro::sign_in|vantiro sign-in returned an error: access_denied User cancelled"));
  EXPECT_EQ(logs.text().find("Go away"), std::string::npos) << "a forged answer's error is never read";
}

TEST(SignInWindowAddress, carries_the_fields_in_order_with_the_mobile_client) {
  Hosts hosts;
  const std::string verifier = random_alphanumeric(64);
  const std::string challenge = pkce_challenge(verifier);
  // S256 hashes the verifier to 32 bytes, and base64 without padding writes those 256 bits as 43
  // characters of 6 bits each.
  EXPECT_EQ(challenge.size(), 43u);
  // The URL-safe alphabet lets the challenge go into the query below without any escaping.
  EXPECT_EQ(challenge.find_first_of("=+/"), std::string::npos);
  auto address = build_window_authorization_url("ST", challenge);
  ASSERT_TRUE(address) << address.error_text();
  // Comparing the whole text pins the order of the fields and their escaping: "://" becomes
  // %3A%2F%2F and the blanks between the scopes become plus signs.
  EXPECT_EQ(*address, "http://127.0.0.1:4101/realms/vantiro/protocol/openid-connect/auth?client_id=mobile"
                      "&redirect_uri=vantiro%3A%2F%2Fauth%2Fcallback&response_type=code&scope=openid+profile+email"
                      "&code_challenge=" + challenge + "&code_challenge_method=S256&state=ST");
}

TEST(SignInWindowAddress, names_the_token_after_the_local_time) {
  // The C library keeps the zone it has read, so a changed TZ needs the tzset that follows before
  // local times use it.
  test::ScopedEnv zone("TZ", "Europe/Berlin");
  ::tzset();
  std::tm at{};
  // The year counts from 1900 and the month from zero, so 125 and 2 mean March 2025.
  at.tm_year = 125;
  at.tm_mon = 2;
  at.tm_mday = 7;
  at.tm_hour = 8;
  at.tm_min = 5;
  // timegm takes the fields as UTC. Berlin is one hour ahead on 7 March, before summer time
  // begins, so 08:05 here gives 09:05 in the name.
  const auto instant = std::chrono::system_clock::from_time_t(::timegm(&at));
  EXPECT_EQ(desktop_token_name(instant), "vantiro log desktop 2025-03-07 09:05:00");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(SignInWindowOpening, without_a_window_or_when_the_desktop_refuses_it_says_so) {
  Hosts hosts;
  // This app has no window service registered, so the sign-in has to fail with an error instead of
  // waiting for a window.
  shell::App headless;
  auto signed_in = sign_in_with_window(headless);
  ASSERT_FALSE(signed_in);
  EXPECT_TRUE(signed_in.error_text().starts_with("Could not open the sign-in window: ")) << signed_in.error_text();

  shell::App app;
  auto windows = std::make_shared<RealmWindows>("http://127.0.0.1:4101");
  // The desktop's own reason is appended to the same prefix, so both kinds of failure read alike
  // to the user.
  windows->refuse_open = "no display";
  app.manage<shell::NavigatingWindows>(windows);
  signed_in = sign_in_with_window(app);
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error_text(), "Could not open the sign-in window: no display");
}

TEST(SignInWindowOpening, closing_the_window_or_a_second_sign_in_cancels_the_first) {
  Hosts hosts;
  shell::App app;
  auto windows = std::make_shared<RealmWindows>("http://127.0.0.1:4101");
  // A person who only waits never finishes the pages, so nothing but the second sign-in or the
  // close can end an attempt.
  windows->person = RealmWindows::Person::waits;
  app.manage<shell::NavigatingWindows>(windows);

  // The placeholder text differs from the expected one, so a result that was never written cannot
  // pass.
  Result<WindowSignIn> first = fail("not ended");
  // The sign-in blocks until it ends, hence a thread for each attempt.
  std::jthread waiting([&] { first = sign_in_with_window(app); });
  windows->wait_for_opened(1);
  const auto& options = windows->opened[0];
  EXPECT_EQ(options.label, "vantiro-login");
  EXPECT_EQ(options.title, "Sign in to vantiro");
  EXPECT_EQ(std::make_pair(options.width, options.height), std::make_pair(480, 720));

  Result<WindowSignIn> second = fail("not ended");
  std::jthread again([&] { second = sign_in_with_window(app); });
  // Nothing has closed the first window by hand, so this join returns only if starting the second
  // sign-in ended the first. It also makes reading the result safe from a race.
  waiting.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error_text(), "Sign-in was cancelled");

  // The second window must be open before the close, or there would be nothing under that label to
  // cancel.
  windows->wait_for_opened(2);
  ASSERT_TRUE(windows->close("vantiro-login"));
  again.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error_text(), "Sign-in was cancelled");
}

// Whole window sign-ins against the realm, and the desktop access token at the service's fake.
class WindowSignInFlow : public test::RealmSuite {
 protected:
  // The realm may be absent, and this stops the test before its body uses it. The window service
  // is registered here so that sign_in_with_window finds it in the app.
  void SetUp() override {
    ASSERT_NE(realm_, nullptr);
    service_.trust_realm(realm_->realm_base());
    app_.manage<shell::NavigatingWindows>(windows_);
  }

  test::VantiroServiceFake service_;
  // Members are built before SetUp runs, so the missing realm has to be handled here too. The
  // service is declared above because the next override asks for its origin.
  test::ScopedEnv login_{"VANTIRO_LOGIN_BASE_URL", realm_ ? realm_->origin() : std::string()};
  test::ScopedEnv api_{"VANTIRO_API_BASE_URL", service_.origin()};
  shell::App app_;
  std::shared_ptr<RealmWindows> windows_ = std::make_shared<RealmWindows>(realm_ ? realm_->origin() : "");
};

TEST_F(WindowSignInFlow, follows_the_realms_pages_and_turns_the_code_into_an_api_key) {
  test::LogCapture logs;
  auto signed_in = sign_in_with_window(app_);
  // The walkers are joined before the checks, so that walk_end is final when it is compared or
  // printed.
  windows_->join_walkers();
  ASSERT_TRUE(signed_in) << signed_in.error_text() << " / " << windows_->walk_end;
  EXPECT_TRUE(windows_->walk_end.starts_with("vantiro://auth/callback?")) << windows_->walk_end;
  // The sign-in closes its window itself, and does so once.
  EXPECT_EQ(windows_->closed, std::vector<std::string>{"vantiro-login"});
  // The verifier comes back with the code because the realm accepts the code only with the
  // verifier whose challenge began the sign-in.
  EXPECT_EQ(signed_in->verifier.size(), 64u);

  auto access = exchange_sign_in_code(signed_in->code, signed_in->verifier);
  ASSERT_TRUE(access) << access.error_text();
  auto token = create_desktop_access_token(*access);
  ASSERT_TRUE(token) << token.error_text();
  EXPECT_TRUE(token->starts_with("pat-"));
  const auto created = service_.requests_to("POST", test::VantiroServiceFake::kPersonalAccessToken);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].header("Authorization"), "Bearer " + *access);
  // No user id goes with this request; the bearer token alone tells the service whose account it
  // is.
  EXPECT_TRUE(created[0].header(kUserIdHeader).empty());
  // The token's name ends in the current time, so only the fixed part can be searched for.
  EXPECT_NE(logs.text().find("app_lib::vantiro::sign_in|Created personal access token 'vantiro log desktop "),
            std::string::npos);
  // Code, verifier, access token and key would each grant something, so none of them may show up
  // in the log.
  for (const std::string& secret : {signed_in->code, signed_in->verifier, *access, *token})
    EXPECT_EQ(logs.text().find(secret), std::string::npos);

  // The key is one of the account's: /user/me answers for it.
  http::Request me;
  me.url = service_.origin() + "/v4/user/me";
  me.headers.push_back({"Authorization", "Bearer " + *token});
  auto answer = http::send(me);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  // The code was single-use.
  test::LogCapture again;
  // The same pair worked a moment ago, so the spent code is the only reason for the refusal. The
  // user's text gives the status, and the log line goes on after it.
  auto reused = exchange_sign_in_code(signed_in->code, signed_in->verifier);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error_text(), "Sign-in could not be completed (400 Bad Request)");
  EXPECT_NE(again.text().find("app_lib::vantiro::sign_in|vantiro token exchange failed: 400 Bad Request "),
            std::string::npos);
}

TEST_F(WindowSignInFlow, a_denied_access_ends_with_the_realms_words) {
  windows_->person = RealmWindows::Person::denies;
  auto signed_in = sign_in_with_window(app_);
  windows_->join_walkers();
  ASSERT_FALSE(signed_in);
  // The text after the prefix is the realm's error description, in the form read_window_callback
  // gives it.
  EXPECT_EQ(signed_in.error_text(), "Sign-in failed: End-User aborted interaction");
}

TEST_F(WindowSignInFlow, the_desktop_token_outcomes_follow_the_services_status) {
  const std::string access = "realm-access";
  // The fake is told to accept this made-up token, so the test needs no walk through the realm.
  service_.accept_access_token(access, test::VantiroServiceFake::kUserId);
  const std::string path = test::VantiroServiceFake::kPersonalAccessToken;
  struct Case {
    test::FakeReply reply;
    std::string expected;  // "token:<token>" or the error text
    int code;
    bool warned;
  };
  // Both 201 and 200 are read for a token. Only 401 carries the code that lets callers tell a
  // rejected sign-in from other failures, and only the 500 leaves a warning. In the last case
  // column 12 is the closing brace, where the parser learns that the field is missing.
  const std::vector<Case> cases = {
      {test::FakeReply(201, R"({"token":"pat-x","name":"n"})"), "token:pat-x", 0, false},
      {test::FakeReply(401, "{}"), "vantiro did not accept the sign-in (401 Unauthorized)", kDesktopTokenRejected, false},
      {test::FakeReply(500, "down"), "vantiro did not accept the sign-in (500 Internal Server Error)", 0, true},
      {test::FakeReply(200, R"({"name":"n"})"), "Unexpected response from vantiro: missing field `token` at line 1 column 12",
       0, false},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    service_.then("POST", path, c.reply);
    auto token = create_desktop_access_token(access);
    EXPECT_EQ(token ? "token:" + *token : token.error_text(), c.expected);
    if (!token) {
      EXPECT_EQ(token.error().code, c.code) << c.expected;
    }
    EXPECT_EQ(logs.text().find("app_lib::vantiro::sign_in|Creating the desktop access token failed: ") != std::string::npos,
              c.warned)
        << logs.text();
  }
  // This override hides the fixture's address for the rest of the test. Nothing is expected to
  // answer on that port, so the failure comes from the connection and not from a status.
  test::ScopedEnv nowhere("VANTIRO_API_BASE_URL", "http://127.0.0.1:9");
  auto unreachable = create_desktop_access_token(access);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error_text().starts_with("Could not reach vantiro: ")) << unreachable.error_text();
}

TEST_F(WindowSignInFlow, an_unreadable_token_answer_is_reported) {
  // The login address now leads to the service's fake, which can answer the token request with a
  // 200 that lacks the access token. The code and verifier are arbitrary, as the reply is fixed.
  test::ScopedEnv elsewhere("VANTIRO_LOGIN_BASE_URL", service_.origin());
  service_.reply("POST", "/realms/vantiro/protocol/openid-connect/token", test::FakeReply(200, R"({"token_type":"x"})"));
  auto access = exchange_sign_in_code("c", "v");
  ASSERT_FALSE(access);
  EXPECT_TRUE(access.error_text().starts_with("Unexpected login response: missing field `access_token`"))
      << access.error_text();
}

}  // namespace
}  // namespace vl::vantiro
