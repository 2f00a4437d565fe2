// Browser sign-in: the callback reading and the authorization address, the loopback listener
// against raw sockets (paths, states, stalled and split requests, its overall limit), and whole
// sign-ins against the OpenID Connect realm with a browser that walks its pages.
#include "vantiro/sign_in.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fakes/fake_server.hpp"
#include "fakes/login_realm.hpp"
#include "unit/vantiro/realm_suite.hpp"
#include "runtime/cancel_token.hpp"
#include "shell/app.hpp"
#include "support/crypto.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "support/url.hpp"

namespace vl::vantiro {
namespace {

using namespace std::chrono_literals;

// A client socket connected to the listener; -1 when the port refuses.
int connect_to_listener(std::uint16_t port) {
  // Address and port go in network byte order, hence htons and htonl. On success the caller owns
  // the descriptor and has to close it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until recv gives 0 for an orderly close or -1 for an error, so it returns only when the
// other side ends the connection. A connection closed without an answer gives an empty text, which
// the stall test relies on.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Sends the chunks one after another and reads the whole answer.
std::string raw_request(std::uint16_t port, const std::vector<std::string>& chunks, bool close_sending = false) {
  const int fd = connect_to_listener(port);
  // The word stands in for an answer; it holds no line break, so `status_line` passes it on whole
  // and a failed comparison shows it.
  if (fd < 0) return "refused";
  // MSG_NOSIGNAL turns a write to a connection the listener has already closed into an error
  // return; without it SIGPIPE would end the test program. That can happen with the request that
  // is longer than the listener's buffer.
  for (const auto& chunk : chunks) ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
  // Closes only the sending half: the listener sees the end of the request, while the answer can
  // still be read.
  if (close_sending) ::shutdown(fd, SHUT_WR);
  std::string answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

// Without a line break `find` gives npos and the whole text is returned, so an empty answer stays
// empty.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(SignInCallback, reads_each_answer_as_the_sign_in_expects) {
  test::LogCapture logs;
  const std::string state = "S7tate";
  struct Case {
    std::string query;
    std::string expected;  // "mismatch", "code:<code>" or the user's message
  };
  // The state is judged first and must match exactly: a shorter, longer or differently cased one
  // is a mismatch, and of two the last counts. After that an error outranks a code, and its
  // description outranks its name, except that access_denied has its own message. The expected
  // text with the accent is split in two literals because the `c` after \xA9 would otherwise be
  // read as another hex digit.
  const std::vector<Case> cases = {
      {"", "mismatch"},
      {"code=abc", "mismatch"},
      {"state=S7tat&code=abc", "mismatch"},
      {"state=S7tatex&code=abc", "mismatch"},
      {"state=s7tate&code=abc", "mismatch"},
      {"state=S7tate&code=abc", "code:abc"},
      {"state=other&state=S7tate&code=abc", "code:abc"},
      {"state=S7tate&code=", "Sign-in response carried no authorization code"},
      {"state=S7tate", "Sign-in response carried no authorization code"},
      {"state=S7tate&error=access_denied&error_description=User+said+no", "Sign-in was cancelled"},
      {"state=S7tate&error=invalid_request", "Sign-in failed: invalid_request"},
      {"state=S7tate&error=invalid_request&error_description=Bad+scope", "Sign-in failed: Bad scope"},
      {"state=S7tate&error=server_error&error_description=%C3%A9chec%21", "Sign-in failed: \xC3\xA9" "chec!"},
      {"state=S7tate&code=abc&error=temporarily_unavailable", "Sign-in failed: temporarily_unavailable"},
  };
  for (const auto& c : cases) {
    const CallbackOutcome outcome = parse_callback(parse_form(c.query), state);
    // Stays unless the outcome holds a code or a failure; `get_if` gives null for the alternative
    // that is not held.
    std::string got = "mismatch";
    if (const auto* code = std::get_if<CallbackCode>(&outcome)) got = "code:" + code->code;
    if (const auto* failed = std::get_if<CallbackFailed>(&outcome)) got = failed->message;
    EXPECT_EQ(got, c.expected) << c.query;
  }
  EXPECT_TRUE(logs.has("app_lib::vantiro::desktop_session|vantiro browser sign-in returned an error: invalid_request Bad scope"))
      << logs.text();
  EXPECT_EQ(logs.text().find("S7tate"), std::string::npos) << "the state is never logged";
}

TEST(SignInCallback, authorization_address_carries_the_form_encoded_fields_in_order) {
  // The base address ends in a slash, and the expected address must still have a single one before
  // `realms`.
  test::ScopedEnv realm("VANTIRO_LOGIN_BASE_URL", "https://login.example.test/");
  auto address = build_authorization_url("http://127.0.0.1:5123/callback", "st", "ch-_");
  ASSERT_TRUE(address) << address.error_text();
  // Spaces between scopes become plus signs and the redirect address is percent-encoded, while the
  // challenge keeps its `-` and `_`. The whole text is compared, so the order of the fields counts
  // too.
  EXPECT_EQ(*address,
            "https://login.example.test/realms/vantiro/protocol/openid-connect/auth?client_id=desktop&"
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A5123%2Fcallback&response_type=code&"
            "scope=openid+profile+email+offline_access&code_challenge=ch-_&code_challenge_method=S256&state=st");
}

TEST(SignInCallback, verifier_and_state_are_alphanumeric_and_the_challenge_is_s256) {
  const std::string verifier = random_alphanumeric(64);
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  EXPECT_NE(random_alphanumeric(32), random_alphanumeric(32));
  // Every one of the 62 characters turns up.
  const std::string many = random_alphanumeric(6200);
  // Nine samples from the three ranges stand for the 62 characters. With even draws each turns up
  // about 100 times in 6200, so a miss by chance is practically ruled out.
  for (char c : std::string("AZaz09Mm5")) EXPECT_NE(many.find(c), std::string::npos) << c;
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // SHA-256 gives 32 bytes, 256 bits; at 6 bits a character that is 43 characters of base64url
  // without padding, whatever the length of the verifier.
  EXPECT_EQ(pkce_challenge(verifier).size(), 43u);
}

TEST(SignInCallback, result_pages_are_small_documents_that_close_themselves) {
  // The beginning, the heading with its sentence and the closing script are compared as exact
  // text; of the style between them only the font rule is.
  const std::string done = callback_page(true);
  EXPECT_TRUE(done.starts_with("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                               "content=\"width=device-width,initial-scale=1\"><title>Signed in to vantiro</title>\n<style>"))
      << done;
  EXPECT_NE(done.find("<h1>Signed in to vantiro</h1><p>You can close this tab and go back to the vantiro app.</p>"),
            std::string::npos);
  EXPECT_TRUE(done.ends_with("</main><script>setTimeout(function(){window.close()},800)</script></body></html>"));
  EXPECT_NE(done.find("font:15px/1.5 -apple-system,BlinkMacSystemFont,\"Segoe UI\",sans-serif}"), std::string::npos);
  EXPECT_NE(callback_page(false).find("<h1>Sign-in did not finish</h1><p>Go back to the vantiro app and try again.</p>"),
            std::string::npos);
}

// Runs one listener per test, with its wait on a second thread so that the test can play the
// client. The order is `SetUp`, `start`, requests to `port_`, then `finish` for the result. Tests
// connect right after `start` without waiting for the thread, so the port has to take connections
// from `open` on.
class CallbackListening : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = CallbackListener::open();
    ASSERT_TRUE(opened) << opened.error_text();
    listener_ = std::move(*opened);
    // A missing port becomes 0, which the next assertion refuses, so no test goes on to connect to
    // port 0.
    port_ = listener_->port().value_or(0);
    ASSERT_NE(port_, 0);
  }
  void start(CallbackLimits limits) {
    // The wait accepts only the state `good`, which the requests in the tests have to carry. The
    // thread takes no stop token, so it ends only with a callback or the overall limit.
    waiter_ = std::jthread([this, limits] { outcome_ = listener_->wait_for_callback("good", limits); });
  }
  Result<std::string> finish() {
    // The join is what makes `outcome_` readable without a lock: the thread writes it just before
    // it ends. It needs a running thread, so `start` comes first and `finish` is called once.
    waiter_.join();
    return outcome_;
  }

  std::unique_ptr<CallbackListener> listener_;
  std::uint16_t port_ = 0;
  // Holds a failure from the beginning, so a result read before the wait has ended cannot pass for
  // a code.
  Result<std::string> outcome_ = fail("not finished");
  // Declared last and so destroyed first: its destructor joins the thread while the listener and
  // the outcome it uses still exist, even if an assertion leaves the test early.
  std::jthread waiter_;
};

TEST_F(CallbackListening, answers_everything_but_the_callback_and_keeps_waiting) {
  // Both limits are far longer than the test should take, so that no request is dropped for time
  // and every answer comes from its content.
  start({.overall = 120s, .per_connection = 60s});
  struct Case {
    std::vector<std::string> chunks;
    bool close_sending;
    std::string status;
  };
  // Only a GET for exactly `/callback` counts as the callback: a trailing slash or a POST gets 404
  // even with the right state. A missing or wrong state gets 400, as does a target that cannot be
  // read. None of them may end the wait, because the same listener still has to take the real
  // callback after the loop.
  const std::vector<Case> cases = {
      {{"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"}, false, "HTTP/1.1 404 Not Found"},
      {{"GET / HTTP/1.1\r\n\r\n"}, false, "HTTP/1.1 404 Not Found"},
      {{"GET /callback/?state=good&code=c HTTP/1.1\r\n\r\n"}, false, "HTTP/1.1 404 Not Found"},
      {{"POST /callback?state=good&code=c HTTP/1.1\r\n\r\n"}, false, "HTTP/1.1 404 Not Found"},
      {{"GET :notaport/callback HTTP/1.1\r\n\r\n"}, false, "HTTP/1.1 400 Bad Request"},
      {{"GET /callback HTTP/1.1\r\n\r\n"}, false, "HTTP/1.1 400 Bad Request"},
      {{"GET /callback?code=c HTTP/1.1\r\n\r\n"}, false, "HTTP/1.1 400 Bad Request"},
      {{"GET /callback?state=bad&code=c HTTP/1.1\r\n\r\n"}, false, "HTTP/1.1 400 Bad Request"},
      // Headers that never end are read until the client stops sending.
      {{"GET /callback?state=bad HTTP/1.1\r\nX-A: 1"}, true, "HTTP/1.1 400 Bad Request"},
      // More than the buffer holds is read up to it.
      {{"GET /nowhere HTTP/1.1\r\nX-Long: " + std::string(9000, 'a')}, false, "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    const std::string answer = raw_request(port_, c.chunks, c.close_sending);
    // The message is cut to 60 characters because one request carries 9000 letters of header.
    EXPECT_EQ(status_line(answer), c.status) << c.chunks.front().substr(0, 60);
    // Refused with headers only: nothing in the body.
    EXPECT_TRUE(answer.ends_with("Content-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n")) << answer;
  }
  // The real callback, split across writes, still ends the wait.
  const std::string answer =
      raw_request(port_, {"GET /callback?state=go", "od&code=the+code HTTP/1.1\r\nHost: 127.0.0.1\r", "\n\r\n"});
  // The request was cut inside the state and again inside the blank line that ends the headers, so
  // the listener has to collect pieces until the headers are complete.
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("Signed in to vantiro"), std::string::npos);
  auto code = finish();
  ASSERT_TRUE(code) << code.error_text();
  // The plus sign in the query was decoded to a space.
  EXPECT_EQ(*code, "the code");
}

TEST_F(CallbackListening, a_stalled_connection_neither_blocks_the_callback_nor_stays_open) {
  // Only the limit per connection is short, so the connections are dropped after 300 ms while the
  // wait as a whole goes on.
  start({.overall = 120s, .per_connection = 300ms});
  const int stalled = connect_to_listener(port_);
  ASSERT_GE(stalled, 0);
  const int second = connect_to_listener(port_);
  ::send(second, "GET /call", 9, MSG_NOSIGNAL);  // starts a request and stops
  // The stalled ones are dropped unanswered once their own limit has passed.
  EXPECT_EQ(read_to_end(stalled), "");
  EXPECT_EQ(read_to_end(second), "");
  ::close(stalled);
  ::close(second);

  const int waiting = connect_to_listener(port_);  // connects and sends nothing while the answer arrives
  const std::string answer = raw_request(port_, {"GET /callback?state=good&code=c1 HTTP/1.1\r\n\r\n"});
  // The callback was answered while `waiting` was still open and silent, so connections cannot be
  // served strictly one after another to their end.
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  auto code = finish();
  ASSERT_TRUE(code) << code.error_text();
  EXPECT_EQ(*code, "c1");
  ::close(waiting);
}

TEST_F(CallbackListening, a_denied_sign_in_shows_the_unfinished_page_and_ends) {
  start({.overall = 120s, .per_connection = 60s});
  const std::string answer = raw_request(port_, {"GET /callback?state=good&error=access_denied HTTP/1.1\r\n\r\n"});
  // The status is 200 although the sign-in failed: the state matched, so this is the real
  // callback, and the browser is shown a page instead of a bare refusal.
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("Sign-in did not finish"), std::string::npos);
  auto outcome = finish();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error_text(), "Sign-in was cancelled");
}

TEST_F(CallbackListening, gives_up_after_the_overall_limit_and_stops_answering) {
  // The limit per connection is longer than the overall one, so only the overall limit can end
  // this wait.
  start({.overall = 200ms, .per_connection = 60s});
  auto outcome = finish();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error_text(), "Sign-in timed out. Please try again.");
  // Closed after `finish`, when the thread no longer uses the listener. The port must then refuse
  // connections, which `connect_to_listener` reports as -1.
  listener_->close();
  EXPECT_EQ(connect_to_listener(port_), -1);
}

// Whole sign-ins against the realm. The realm starts once for the suite.
class BrowserSignInFlow : public test::RealmSuite {
 protected:
  // Ends the test here if the realm did not start, before its body uses `realm_`.
  void SetUp() override { ASSERT_NE(realm_, nullptr); }

  // The test's browser: `before` runs first with the listener's port, then the realm's pages
  // are walked until the redirect reaches the listener.
  OpenUrl browser(bool allow, std::function<void(std::uint16_t port)> before = {}) {
    // The pages are walked on a thread of their own and the opener returns at once, so the sign-in
    // can go on to its wait while the browser works its way to the listener. `allow` and `before`
    // are captured by value because they have to outlive the call to `browser`.
    return [this, allow, before](const std::string& address) -> Status {
      opened_ = address;
      browsing_ = std::jthread([this, allow, before, address] {
        auto parsed = url::parse(address);
        // The listener's port is known only from the address: `parse_form` decodes the
        // `redirect_uri` field, which is then parsed as an address itself. If either step fails,
        // `before` is skipped.
        const auto redirect = url::parse(parse_form(parsed ? parsed->query : "")["redirect_uri"]);
        if (before && redirect) before(redirect->port);
        test::RealmBrowser person(realm_->origin());
        landing_ = person.sign_in(address, allow);
      });
      return ok();
    };
  }
  // Has to run before `landing_` or anything set by `before` is read, because the browser's thread
  // writes them. The check covers a sign-in that ended without opening a browser, where no thread
  // was started.
  void join_browser() {
    if (browsing_.joinable()) browsing_.join();
  }

  // Initialised before `SetUp` runs, so it has to cope with a realm that did not start.
  test::ScopedEnv login_{"VANTIRO_LOGIN_BASE_URL", realm_ ? realm_->origin() : std::string()};
  shell::App app_;
  std::string opened_;
  std::jthread browsing_;
  Result<test::RealmBrowser::Landing> landing_ = fail("no landing");
  BrowserSignInOptions options_{.callback = {.overall = 120s, .per_connection = 60s}};
};

TEST_F(BrowserSignInFlow, completes_with_the_realms_tokens_and_logs_no_secret) {
  test::LogCapture logs;
  auto signed_in = sign_in_with_browser(app_, browser(true), options_);
  join_browser();
  ASSERT_TRUE(signed_in) << signed_in.error_text();
  // The result has three outcomes: an error, success with tokens, and success without a value,
  // which the test without loopback shows to mean the login window.
  ASSERT_TRUE(signed_in->has_value());
  const TokenResponse& tokens = **signed_in;
  EXPECT_FALSE(tokens.access_token.empty());
  ASSERT_TRUE(tokens.refresh_token.has_value()) << "offline_access gives a refresh token";
  ASSERT_TRUE(landing_) << landing_.error_text();
  EXPECT_EQ(landing_->page.status, 200);
  EXPECT_NE(landing_->page.body.find("Signed in to vantiro"), std::string::npos);
  EXPECT_TRUE(logs.has("app_lib::vantiro::desktop_session|Signed in to vantiro through the browser")) << logs.text();

  const auto query = parse_form(url::parse(opened_)->query);
  EXPECT_EQ(query.at("code_challenge_method"), "S256");
  EXPECT_EQ(query.at("state").size(), 32u);
  // The browser's last address is the callback itself, so the code can be taken from its query.
  const auto code = parse_form(url::parse(landing_->url)->query).at("code");
  // Looks for the actual values of this run, so a leak is found in whatever log line it might
  // stand.
  for (const std::string& secret : {tokens.access_token, *tokens.refresh_token, query.at("state"), code}) {
    EXPECT_EQ(logs.text().find(secret), std::string::npos);
  }
  // The realm's tokens are real: the refresh token is good at the token endpoint.
  EXPECT_EQ(realm_->refresh_status(*tokens.refresh_token), 200);
}

TEST_F(BrowserSignInFlow, a_wrong_state_and_other_paths_are_refused_and_the_real_redirect_still_completes) {
  // The requests run on the browser's thread before it walks the pages, so the forged callback
  // reaches the listener ahead of the real one.
  auto signed_in = sign_in_with_browser(app_, browser(true, [](std::uint16_t port) {
                                          const std::string forged = raw_request(
                                              port, {"GET /callback?state=forged&code=stolen HTTP/1.1\r\n\r\n"});
                                          EXPECT_EQ(status_line(forged), "HTTP/1.1 400 Bad Request");
                                          EXPECT_EQ(status_line(raw_request(port, {"GET /favicon.ico HTTP/1.1\r\n\r\n"})),
                                                    "HTTP/1.1 404 Not Found");
                                        }),
                                        options_);
  join_browser();
  ASSERT_TRUE(signed_in) << signed_in.error_text();
  EXPECT_TRUE(signed_in->has_value());
}

TEST_F(BrowserSignInFlow, a_stalled_connection_does_not_hold_up_the_redirect) {
  int stalled = -1;
  // `stalled` is written on the browser's thread and read only after `join_browser`. It stays open
  // through the whole sign-in, so the redirect has to be served beside it.
  auto signed_in = sign_in_with_browser(app_, browser(true, [&stalled](std::uint16_t port) {
                                          stalled = connect_to_listener(port);
                                          EXPECT_GE(stalled, 0);
                                        }),
                                        options_);
  join_browser();
  if (stalled >= 0) ::close(stalled);
  ASSERT_TRUE(signed_in) << signed_in.error_text();
  EXPECT_TRUE(signed_in->has_value());
}

TEST_F(BrowserSignInFlow, a_denied_access_ends_with_cancelled) {
  test::LogCapture logs;
  auto signed_in = sign_in_with_browser(app_, browser(false), options_);
  join_browser();
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error_text(), "Sign-in was cancelled");
  ASSERT_TRUE(landing_) << landing_.error_text();
  EXPECT_NE(landing_->page.body.find("Sign-in did not finish"), std::string::npos);
  // The log keeps the realm's error and description, while the user gets only the short text.
  EXPECT_TRUE(logs.has("app_lib::vantiro::desktop_session|vantiro browser sign-in returned an error: access_denied "
                       "End-User aborted interaction"))
      << logs.text();
}

TEST(BrowserSignInWithoutLoopback, falls_back_to_the_window_without_opening_the_browser) {
  // This realm refuses the loopback redirect, so the sign-in has to find that out by asking the
  // login before it opens a browser.
  auto realm = test::LoginRealm::start({"--no-loopback"});
  ASSERT_TRUE(realm) << realm.error_text();
  test::ScopedEnv login("VANTIRO_LOGIN_BASE_URL", (*realm)->origin());
  test::LogCapture logs;
  shell::App app;
  bool opened = false;
  auto signed_in = sign_in_with_browser(app, [&opened](const std::string&) {
    opened = true;
    return ok();
  });
  ASSERT_TRUE(signed_in) << signed_in.error_text();
  // Success without a value and not an error: the caller is to go on with the login window.
  EXPECT_FALSE(signed_in->has_value());
  EXPECT_FALSE(opened);
  EXPECT_TRUE(logs.has("app_lib::vantiro::desktop_session|vantiro login has no loopback redirect for the desktop app yet; "
                       "using the login window"));
}

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so bind picks a free one and getsockname reads back which. The socket never
  // listens and is closed at the end, so a connection to that port is refused.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(BrowserSignInUnreachable, a_login_that_cannot_be_reached_ends_at_once_without_a_browser_or_a_wait) {
  test::LogCapture logs;
  shell::App app;
  // Neither flag is reset between the two halves of the test, so the checks at the end cover both
  // sign-ins.
  bool opened = false;
  bool told = false;
  const OpenUrl browser = [&opened](const std::string&) {
    opened = true;
    return ok();
  };
  BrowserSignInOptions options{.callback = {.overall = 120s, .per_connection = 60s},
                               .waiting = [&told](const SignInWaiting&) { told = true; }};

  test::ScopedEnv login("VANTIRO_LOGIN_BASE_URL", "http://127.0.0.1:" + std::to_string(closed_port()));
  const auto started = std::chrono::steady_clock::now();
  auto refused = sign_in_with_browser(app, browser, options);
  // Half of the overall limit: a sign-in that had waited for a callback would have taken the full
  // 120 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "not the whole wait";
  ASSERT_FALSE(refused);
  // `rfind` with position 0 matches only at the beginning, so this checks the prefix and leaves
  // the system's own reason open.
  EXPECT_EQ(refused.error_text().rfind("Could not reach vantiro login: ", 0), 0u) << refused.error_text();
  EXPECT_FALSE(opened);
  EXPECT_FALSE(told);
  EXPECT_NE(logs.text().find("app_lib::vantiro::desktop_session|vantiro login cannot be reached: "), std::string::npos)
      << logs.text();
  EXPECT_EQ(logs.text().find("state="), std::string::npos) << "the address with its state is never logged";

  // A login that takes the connection and never answers: a cancel ends the probe.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections to a listening socket even though accept is never called, so
  // the probe connects, sends its request and gets no answer.
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t size = sizeof address;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size);
  test::ScopedEnv quiet("VANTIRO_LOGIN_BASE_URL", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  rt::CancelToken cancel;
  // The same options are used again, now with a token; the sign-in holds only a pointer, so
  // `cancel` must outlive the call.
  options.cancel = &cancel;
  std::jthread person([&cancel](std::stop_token stop) {
    // Waits 5 times 20 ms, about 100 ms, so that the probe is under way when the cancel comes; a
    // stop request only shortens the wait.
    for (int i = 0; i < 5 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(20ms);
    cancel.cancel();
  });
  auto cancelled = sign_in_with_browser(app, browser, options);
  ::close(silent);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error_text(), "Sign-in was cancelled");
  EXPECT_FALSE(opened);
  // `waiting` was not called in either half, so the user is told to wait only once the login has
  // answered.
  EXPECT_FALSE(told);
}

TEST(BrowserSignInWithoutBrowser, a_browser_that_cannot_open_leaves_the_address_to_open_by_hand_until_the_limit_or_a_cancel) {
  // A login that answers the probe (404 here) is reachable: the sign-in goes on.
  test::FakeServer login_host;
  test::ScopedEnv login("VANTIRO_LOGIN_BASE_URL", login_host.url());
  shell::App app;
  std::vector<SignInWaiting> told;
  BrowserSignInOptions options{.callback = {.overall = 300ms, .per_connection = 100ms},
                               .waiting = [&told](const SignInWaiting& w) { told.push_back(w); }};
  // A browser that fails to open does not end the sign-in: the address is handed to `waiting` and
  // the listener waits on, here until the 300 ms have passed.
  auto signed_in = sign_in_with_browser(app, [](const std::string&) { return Status(fail("Failed to open URL: no")); }, options);
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error_text(), "Sign-in timed out. Please try again.");
  // Reported exactly once, with the overall limit and the full address, which is what the user
  // needs to open it by hand.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0].browser_opened);
  EXPECT_EQ(told[0].limit, 300ms);
  EXPECT_EQ(told[0].address.rfind(login_host.url("/realms/vantiro/"), 0), 0u) << told[0].address;

  rt::CancelToken cancel;
  // The limit is raised to 120 s so that the cancel, and not the timeout, ends this second
  // sign-in; the differing error texts tell the two apart.
  options.callback.overall = 120s;
  options.cancel = &cancel;
  // Cancels from inside the callback, before the wait has received anything, so the token must be
  // noticed even when it is set this early and no second thread is needed.
  options.waiting = [&cancel](const SignInWaiting&) { cancel.cancel(); };
  auto cancelled = sign_in_with_browser(app, [](const std::string&) { return Status(fail("Failed to open URL: no")); }, options);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error_text(), "Sign-in was cancelled");
}

}  // namespace
}  // namespace vl::vantiro
