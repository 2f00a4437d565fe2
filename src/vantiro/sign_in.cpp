/*
 * Signs a person in through the system browser with the OAuth authorization code flow and PKCE.
 * sign_in_with_browser opens a loopback listener first, because its port is part of the redirect
 * address, then probes the login, opens the browser and waits. The wait is a poll loop on one
 * thread over non-blocking sockets; complete requests are checked against this sign-in's random
 * state, and requests that do not match leave it waiting. The code that arrives is exchanged for
 * tokens together with the verifier, whose hash went out in the authorization address.
 */
#include "vantiro/sign_in.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "runtime/cancel_token.hpp"
#include "shell/app.hpp"
#include "support/crypto.hpp"
#include "support/errno_text.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/system_opener.hpp"
#include "support/url.hpp"

namespace vl::vantiro {
namespace {

constexpr std::string_view kTarget = "app_lib::vantiro::desktop_session";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Both the most bytes kept for a connection and the size at which its request is taken as complete
// without a blank line.
constexpr std::size_t kRequestBuffer = 8192;
constexpr std::size_t kMostConnections = 32;
constexpr std::string_view kTimedOut = "Sign-in timed out. Please try again.";

using SteadyClock = std::chrono::steady_clock;

std::string system_error(int error) { return errno_text(error); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one name or value of a form: "a+b%21" becomes "a b!". A '%' without two hex digits after
// it stays as it is, so "100%" comes back unchanged and malformed text is never an error.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Title and message are inserted without escaping, so they must already be valid HTML text;
// callback_page passes fixed sentences.
std::string page(std::string_view title, std::string_view message) {
  std::string html = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                     "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>";
  html += title;
  html += "</title>\n<style>"
          "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
          "background:#faf8f4;color:#111827;font:15px/1.5 -apple-system,BlinkMacSystemFont,\"Segoe UI\",sans-serif}"
          "main{max-width:22rem;padding:2rem;text-align:center}"
          "h1{font-size:1.25rem;margin:0 0 .5rem}"
          "p{margin:0;color:#5b6170}"
          "@media (prefers-color-scheme:dark){body{background:#121417;color:#f8fafc}p{color:#a3a8b3}}"
          "</style>\n</head><body><main><h1>";
  html += title;
  html += "</h1><p>";
  html += message;
  html += "</p></main>";
  html += "<script>setTimeout(function(){window.close()},800)</script>";
  html += "</body></html>";
  return html;
}

// Writes everything before `deadline`, then shuts the sending side; failures are ignored.
void write_http_response(int fd, int status, std::string_view body, SteadyClock::time_point deadline) {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Bad Request";
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" +
                     "Content-Type: text/html; charset=utf-8\r\n" + "Content-Length: " + std::to_string(body.size()) +
                     "\r\n" + "Cache-Control: no-store\r\n" + "Connection: close\r\n" + "\r\n";
  text += body;
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a browser that has already gone into an EPIPE error; without it the
    // SIGPIPE signal would by default end the process.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket is non-blocking, so a full send buffer shows up here. The wait for room is
    // limited to what is left of the connection's time, and the rest of the answer is given up
    // after that.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      continue;
    }
    break;
  }
  ::shutdown(fd, SHUT_WR);
}

// Owns its descriptor by convention only: there is no destructor, so whoever removes a connection
// from the list must close fd, and copying or moving the struct leaves the number valid in both.
struct Connection {
  int fd = -1;
  std::string data;
  SteadyClock::time_point deadline;
};

bool request_complete(const std::string& data) {
  // The blank line ends the headers, and a GET needs nothing after it, so no body is waited for.
  return data.size() >= kRequestBuffer || (data.size() >= 4 && data.find("\r\n\r\n") != std::string::npos);
}

// The request target of a GET; empty for anything else.
std::string request_target(std::string_view request) {
  // Works on the first line alone: "GET /x?a=1 HTTP/1.1" gives "/x?a=1". The method is matched
  // with its capitals and the space after it, and the HTTP version is not looked at.
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with("GET ")) return {};
  line.remove_prefix(4);
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  std::size_t begin = 0;
  while (begin < line.size() && is_space(line[begin])) ++begin;
  std::size_t end = begin;
  while (end < line.size() && !is_space(line[end])) ++end;
  return std::string(line.substr(begin, end - begin));
}

// The outcome has meaning only when ends is true; otherwise its initial failure is just a filler,
// since the Result needs some content.
struct Answered {
  bool ends = false;
  Result<std::string> outcome = fail("");
};

// Answers one complete request; `ends` when it was this sign-in's callback.
Answered answer(const Connection& connection, std::string_view expected_state) {
  const CallbackReply reply = read_callback_request(connection.data, expected_state);
  // A request that is not this sign-in's callback gets an empty body and its status, and the
  // listener goes on waiting.
  if (!reply.ends) {
    write_http_response(connection.fd, reply.status, "", connection.deadline);
    return {};
  }
  // A refused sign-in is still answered with 200, because the browser's request itself was valid;
  // the page text tells the person it did not finish.
  if (const auto* failed = std::get_if<CallbackFailed>(&reply.outcome)) {
    write_http_response(connection.fd, 200, callback_page(false), connection.deadline);
    return {true, fail(failed->message)};
  }
  write_http_response(connection.fd, 200, callback_page(true), connection.deadline);
  return {true, std::get<CallbackCode>(reply.outcome).code};
}

// Reads what is waiting; true once the request is complete (or the peer stopped sending).
bool read_more(Connection& connection) {
  char buffer[kRequestBuffer];
  for (;;) {
    // Never reads past the limit: with 8000 bytes held, at most 192 more are taken.
    const std::size_t room = kRequestBuffer - connection.data.size();
    if (room == 0) return true;
    const ssize_t n = ::recv(connection.fd, buffer, room, 0);
    if (n > 0) {
      connection.data.append(buffer, static_cast<std::size_t>(n));
      if (request_complete(connection.data)) return true;
      continue;
    }
    // A peer that has finished sending can add nothing, so what has arrived is judged as it
    // stands, even without the blank line. Hard errors below end the reading in the same way.
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // Nothing more is waiting; the connection stays in the list until poll reports it again or its
    // deadline passes.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    return true;
  }
}

}  // namespace

std::string random_alphanumeric(std::size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    const std::string bytes = crypto::random_bytes(4);
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    // The top six bits give 0 to 63, but the alphabet has 62 characters, so 62 and 63 are thrown
    // away and drawn again. Taking a remainder instead would favour the first characters. For
    // example, 0x04000000 gives 1, which is 'B', and 0xF8000000 gives 62, which is skipped.
    const std::uint32_t index = value >> 26;
    if (index < kAlphabet.size()) out.push_back(kAlphabet[index]);
  }
  return out;
}

// The S256 form of PKCE: the hash of the verifier's text, in base64url. It can be sent ahead
// openly, since the verifier cannot be worked out from it.
std::string pkce_challenge(std::string_view verifier) {
  const crypto::Sha256Digest digest = crypto::sha256(verifier);
  return crypto::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<std::string> build_authorization_url(std::string_view redirect_uri, std::string_view state,
                                            std::string_view challenge) {
  auto endpoint = url::parse(realm_auth_endpoint());
  if (!endpoint) return endpoint.error();
  std::string address = endpoint->text;
  // Parameters added after a '#' would belong to the fragment, which browsers do not send to the
  // server, so the fragment is cut off first.
  if (const auto hash = address.find('#'); hash != std::string::npos) address.resize(hash);
  // An endpoint that already carries a query such as "?a=1" keeps it, and the new parameters
  // follow after "&".
  address += endpoint->query.empty() ? "?" : "&";
  address += form_body({{"client_id", kDesktopClientId},
                        {"redirect_uri", redirect_uri},
                        {"response_type", "code"},
                        {"scope", kSignInScope},
                        {"code_challenge", challenge},
                        {"code_challenge_method", "S256"},
                        {"state", state}});
  return address;
}

http::Request sign_in_http_client(std::string method, std::string url) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = std::chrono::seconds(30);
  return request;
}

CallbackReply read_callback_request(std::string_view request, std::string_view expected_state) {
  // The target is only a path and query, so a loopback origin is put in front to let the URL
  // parser split it. The port does not matter here, as only path and query are used.
  auto address = url::parse_http("http://127.0.0.1" + request_target(request));
  if (!address) return {400, false, CallbackMismatch{}};
  if (address->path != kCallbackPath) return {404, false, CallbackMismatch{}};
  CallbackOutcome outcome = parse_callback(parse_form(address->query), expected_state);
  // Wrong or missing state leaves ends false, so a stray request to the port cannot finish the
  // sign-in. A reported error with the right state does finish it, as a failure.
  if (std::holds_alternative<CallbackMismatch>(outcome)) return {400, false, std::move(outcome)};
  return {200, true, std::move(outcome)};
}

// Empty pairs are skipped and a name without '=' gets an empty value: "a=1&&b" gives a as "1" and
// b as empty. When a name is repeated, the last value wins.
std::map<std::string, std::string> parse_form(std::string_view query) {
  std::map<std::string, std::string> fields;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string name = form_decode(pair.substr(0, eq));
    fields[name] = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return fields;
}

CallbackOutcome parse_callback(const std::map<std::string, std::string>& parameters, std::string_view expected_state) {
  const auto state = parameters.find("state");
  // The state is checked before error and code are looked at, so neither is believed from a
  // request that does not belong to this sign-in. The comparison takes constant time to avoid
  // telling how much of the state matched.
  if (parameters.empty() || state == parameters.end() || !crypto::constant_time_equal(state->second, expected_state)) {
    return CallbackMismatch{};
  }
  if (const auto error = parameters.find("error"); error != parameters.end()) {
    const auto found = parameters.find("error_description");
    const std::string description = found == parameters.end() ? std::string() : found->second;
    log::warn(kTarget, "vantiro browser sign-in returned an error: {} {}", error->second, description);
    if (error->second == "access_denied") return CallbackFailed{"Sign-in was cancelled"};
    // Prefers the readable description and falls back to the error code, so the message is not
    // left without a reason when only the code was sent.
    return CallbackFailed{"Sign-in failed: " + (description.empty() ? error->second : description)};
  }
  if (const auto code = parameters.find("code"); code != parameters.end() && !code->second.empty()) {
    return CallbackCode{code->second};
  }
  return CallbackFailed{"Sign-in response carried no authorization code"};
}

std::string callback_page(bool signed_in) {
  if (signed_in) return page("Signed in to vantiro", "You can close this tab and go back to the vantiro app.");
  return page("Sign-in did not finish", "Go back to the vantiro app and try again.");
}


Result<std::unique_ptr<CallbackListener>> CallbackListener::open() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("Could not prepare the sign-in: " + system_error(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the system pick a free one; port() reads back which it was.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return fail("Could not prepare the sign-in: " + system_error(error));
  }
  return std::unique_ptr<CallbackListener>(new CallbackListener(fd));
}

CallbackListener::~CallbackListener() { close(); }

// Can be called repeatedly: fd_ becomes -1, so the destructor after an explicit close does nothing
// and cannot close a descriptor number that has since been reused.
void CallbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::uint16_t> CallbackListener::port() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return fail(system_error(errno));
  return static_cast<std::uint16_t>(ntohs(address.sin_port));
}

// Returns the authorization code, or a failure on cancellation, time-out, a socket error or a
// refused sign-in. Each of these exits closes the accepted connections, while the listening socket
// stays open for the caller to close.
Result<std::string> CallbackListener::wait_for_callback(std::string_view expected_state, const CallbackLimits& limits,
                                                        const rt::CancelToken* cancel) {
  // Fixed once at entry, so stray requests cannot prolong the wait.
  const auto overall = SteadyClock::now() + limits.overall;
  std::vector<Connection> connections;
  const auto close_all = [&connections] {
    for (const Connection& c : connections) ::close(c.fd);
    connections.clear();
  };
  for (;;) {
    if (cancel && cancel->is_cancelled()) {
      close_all();
      return fail("Sign-in was cancelled");
    }
    auto now = SteadyClock::now();
    if (now >= overall) {
      close_all();
      return fail(std::string(kTimedOut));
    }
    // Connections past their own limit are dropped unanswered.
    std::erase_if(connections, [now](const Connection& c) {
      if (now < c.deadline) return false;
      ::close(c.fd);
      return true;
    });

    auto wake = overall;
    for (const Connection& c : connections) wake = std::min(wake, c.deadline);
    // Sleeps until the earliest deadline. The cast drops fractions, so with 0.4 ms left it gives 0
    // and poll would return at once, over and over; the added millisecond prevents that.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now) + std::chrono::milliseconds(1);
    // Poll does not watch the token, so sleeps are cut to 100 ms to notice a cancellation soon.
    if (cancel) wait = std::min(wait, std::chrono::milliseconds(100));

    std::vector<pollfd> polled;
    // With the list full, the listening socket is left out of the poll. New connections then wait
    // in its backlog until a place is free, instead of waking the loop without being accepted.
    const bool accepting = connections.size() < kMostConnections;
    if (accepting) polled.push_back({fd_, POLLIN, 0});
    for (const Connection& c : connections) polled.push_back({c.fd, POLLIN, 0});
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
      const int error = errno;
      close_all();
      return fail(system_error(error));
    }
    // A time-out or an interrupting signal starts a new round, which checks cancellation and the
    // deadlines again.
    if (ready <= 0) continue;

    std::size_t first_connection = 0;
    if (accepting) {
      first_connection = 1;
      if (polled[0].revents & POLLIN) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client >= 0) {
          // Each connection gets its own time from now, so a silent one is dropped without using
          // up a place for the whole sign-in.
          connections.push_back({client, {}, SteadyClock::now() + limits.per_connection});
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED &&
                   errno != EPROTO) {
          const int error = errno;
          close_all();
          return fail(system_error(error));
        }
      }
    }
    // Only those polled above; one accepted just now waits for the next round.
    std::vector<std::size_t> finished;
    for (std::size_t i = first_connection; i < polled.size(); ++i) {
      // Tests for any event, not just POLLIN, so a hang-up or error also reaches read_more, where
      // recv reports it and the connection is finished.
      if (polled[i].revents == 0) continue;
      Connection& c = connections[i - first_connection];
      if (read_more(c)) finished.push_back(i - first_connection);
    }
    // Goes from the back so that erasing does not shift the indexes still to come: with 0 and 2
    // finished, 2 is removed first and 0 still names the same connection.
    for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
      Connection done = std::move(connections[*it]);
      connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(*it));
      Answered answered = answer(done, expected_state);
      ::close(done.fd);
      if (answered.ends) {
        // The answered connection has already left the list and been closed, so this closes the
        // remaining ones and none twice.
        close_all();
        return std::move(answered.outcome);
      }
    }
  }
}

void focus_main_window(shell::App& app) {
  auto window = app.window("main");
  if (!window) return;
  // The window is captured by copy because the task may run after this function has returned.
  app.post_to_main([window] {
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
  });
}

Result<std::optional<TokenResponse>> sign_in_with_browser(shell::App& app, const OpenUrl& open_url,
                                                          const BrowserSignInOptions& options) {
  auto listener = CallbackListener::open();
  if (!listener) return listener.error();
  auto port = (*listener)->port();
  if (!port) return port.error();
  // The same string goes into the authorization address and the token request; OAuth requires the
  // two to match, so it is built once.
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(*port) + std::string(kCallbackPath);
  // PKCE allows verifiers of 43 to 128 characters, and 64 lies within that.
  const std::string verifier = random_alphanumeric(64);
  const std::string state = random_alphanumeric(32);
  const std::string challenge = pkce_challenge(verifier);
  auto address = build_authorization_url(redirect_uri, state, challenge);
  if (!address) return address.error();

  // The probe also tells whether the login can be reached at all: when it cannot, the code could
  // never be exchanged, so the person is told at once instead of after the whole wait.
  http::Request probe_request = realm_request("GET", *address);
  if (options.cancel) probe_request.cancelled = [cancel = options.cancel] { return cancel->is_cancelled(); };
  auto probe = http::send(probe_request);
  if (!probe) {
    if (options.cancel && options.cancel->is_cancelled()) return fail("Sign-in was cancelled");
    log::warn(kTarget, "vantiro login cannot be reached: {}", probe.error_text());
    return fail("Could not reach vantiro login: " + probe.error_text());
  }
  // A 400 is taken as the login refusing the loopback redirect. The empty optional is not an
  // error: it tells the caller to use another way of signing in.
  if (probe->status == 400) {
    log::info(kTarget, "vantiro login has no loopback redirect for the desktop app yet; using the login window");
    return std::optional<TokenResponse>();
  }
  const Status opened = open_url(*address);
  // Not fatal: the listener is still waited on, and the waiting callback receives the address and
  // whether a browser was opened.
  if (!opened) log::warn(kTarget, "No browser was opened for the sign-in: {}", opened.error_text());
  if (options.waiting) options.waiting({*address, opened.ok(), options.callback.overall});

  auto code = (*listener)->wait_for_callback(state, options.callback, options.cancel);
  (*listener)->close();
  if (!code) return code.error();
  focus_main_window(app);

  http::Request exchange = realm_request("POST", realm_token_endpoint());
  exchange.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // Sending the verifier itself lets the login hash it and compare the result with the earlier
  // challenge, so a code alone is not enough to get tokens.
  exchange.body = form_body({{"grant_type", "authorization_code"},
                             {"code", *code},
                             {"redirect_uri", redirect_uri},
                             {"client_id", kDesktopClientId},
                             {"code_verifier", verifier}});
  auto response = http::send(exchange);
  if (!response) return fail("Could not reach vantiro login: " + response.error_text());
  if (response->status < 200 || response->status > 299) {
    log::warn(kTarget, "vantiro token exchange failed: {} {}", http::status_text(response->status), response->body);
    return fail("Sign-in could not be completed (" + http::status_text(response->status) + ")");
  }
  auto tokens = json::decode_text<TokenResponse>(response->body);
  if (!tokens) return fail("Unexpected login response: " + tokens.error_text());
  log::info(kTarget, "Signed in to vantiro through the browser");
  return std::optional<TokenResponse>(std::move(tokens).value());
}

Result<std::optional<TokenResponse>> BrowserSignIn::sign_in(const rt::CancelToken* cancel) {
  // Captures this, which is enough because sign_in_with_browser runs to its end within this call.
  const OpenUrl open = [this](const std::string& address) {
    return process::open_link_watched(app_.try_state<process::SystemOpener>(), address, kOpenerWatch);
  };
  return sign_in_with_browser(app_, open, {.callback = {}, .cancel = cancel, .waiting = {}});
}

}  // namespace vl::vantiro
