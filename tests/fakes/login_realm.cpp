/*
 * Runs the login server as a Node child process and plays the person who signs in to it, with
 * plain HTTP requests. start() spawns the child, waits for its ready line and takes the origin
 * from it; the test endpoints and the token endpoint are then addressed under that origin. On the
 * browser side sign_in() calls walk(), which loops over request(). That function sends the
 * matching cookies from the jar and stores the ones the answer sets, so the jar carries the
 * session from one page to the next.
 */
#include "fakes/login_realm.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>

#include "support/test_env.hpp"
#include "support/url.hpp"

namespace vl::test {
namespace {

// The trailing space belongs to the prefix: what follows it on the line is taken as the origin.
constexpr std::string_view kReady = "realm listening ";

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// An address that does not parse counts as "/", so cookie handling still has a path to work with.
std::string path_of(const std::string& address) {
  auto parsed = url::parse(address);
  return parsed ? parsed->path : std::string("/");
}

}  // namespace

Result<std::unique_ptr<LoginRealm>> LoginRealm::start(std::vector<std::string> extra_args) {
  process::Command command;
  command.program = VL_NODE_PROGRAM;
  command.args.push_back((source_dir() / "tests/fakes/realm/server.mjs").string());
  for (auto& arg : extra_args) command.args.push_back(std::move(arg));
  command.working_dir = source_dir() / "tests/fakes/realm";
  auto child = process::Child::spawn(command, {.capture_stderr = true});
  if (!child) return child.error();
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<LoginRealm> realm(new LoginRealm());
  // From here the realm owns the child, so the failure returns below end the process through the
  // destructor.
  realm->child_ = std::move(*child);
  // Node's start on a loaded machine can take a while; the line says when it answers.
  auto line = realm->child_->read_line(std::chrono::seconds(120));
  if (!line) return fail("The login realm did not start: " + line.error_text());
  if (!line->starts_with(kReady)) return fail("The login realm said: " + *line);
  realm->origin_ = trim(std::string_view(*line).substr(kReady.size()));
  return realm;
}

// Closing stdin gives the child end of input and ten seconds to leave by itself; only then is it
// killed.
LoginRealm::~LoginRealm() {
  if (!child_) return;
  child_->close_stdin();
  if (!child_->wait(std::chrono::seconds(10))) child_->kill();
}

// An empty map means the request failed, the status was not 200 or the body was no JSON object. A
// value that is not an integer shows up as -1.
std::map<std::string, int> LoginRealm::handoff_state() const {
  http::Request request;
  request.url = realm_base() + "/test/state";
  request.timeout = std::chrono::seconds(30);
  std::map<std::string, int> state;
  auto response = http::send(request);
  if (!response || response->status != 200) return state;
  // With exceptions turned off a malformed body becomes a discarded value, which is_object()
  // rejects.
  const auto parsed = nlohmann::json::parse(response->body, nullptr, false);
  if (!parsed.is_object()) return state;
  for (const auto& [key, value] : parsed.items()) state[key] = value.is_number_integer() ? value.get<int>() : -1;
  return state;
}

void LoginRealm::spend_tickets() const {
  http::Request request;
  request.method = "POST";
  request.url = realm_base() + "/test/spend-tickets";
  request.timeout = std::chrono::seconds(30);
  (void)http::send(request);
}

// Returns 0 when no response arrived, which cannot be mistaken for an HTTP status. The token is
// percent-encoded because a "&" or "+" in it would change the meaning of the form body.
int LoginRealm::refresh_status(const std::string& refresh_token) const {
  http::Request request;
  request.method = "POST";
  request.url = realm_base() + "/protocol/openid-connect/token";
  request.timeout = std::chrono::seconds(30);
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = "grant_type=refresh_token&client_id=desktop&refresh_token=" + url::encode_component(refresh_token);
  auto response = http::send(request);
  return response ? response->status : 0;
}

Result<http::Response> RealmBrowser::request(const std::string& method, const std::string& address,
                                             const std::string& form) {
  http::Request request;
  request.method = method;
  request.url = address;
  request.timeout = std::chrono::seconds(60);
  // Redirects must come back to the caller: walk() offers each address to its callback first, and
  // cookies set on a redirect answer have to reach the jar.
  request.follow_redirects = false;
  if (auto cookies = cookies_for(address); !cookies.empty()) request.headers.push_back({"Cookie", cookies});
  if (method == "POST") {
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    request.body = form;
  }
  auto response = http::send(request);
  // Cookies are kept whatever the status is, before the caller looks at it.
  if (response) remember(*response, address);
  return response;
}

void RealmBrowser::remember(const http::Response& response, const std::string& address) {
  for (const auto& header : response.headers) {
    std::string name;
    for (char c : header.name) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (name != "set-cookie") continue;
    const std::string& line = header.value;
    const auto eq = line.find('=');
    const auto semi = line.find(';');
    // The name and value pair must come before the first semicolon. In "Secure; Path=/" the "=" is
    // at 12 and the semicolon at 6, so the header is skipped.
    if (eq == std::string::npos || (semi != std::string::npos && eq > semi)) continue;
    // For "sid=abc; Path=/realms" the "=" is at 3 and the semicolon at 7, giving "sid" and the
    // three characters "abc". The path starts as that of the requested address until a Path
    // attribute replaces it.
    Cookie cookie{trim(std::string_view(line).substr(0, eq)), path_of(address),
                  trim(std::string_view(line).substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1))};
    bool expired = false;
    // `at` stands on the semicolon before an attribute; without one it is npos and the loop is
    // skipped.
    for (std::size_t at = semi; at != std::string::npos;) {
      const auto next = line.find(';', at + 1);
      const std::string attribute = trim(std::string_view(line).substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
      std::string lower;
      for (char c : attribute) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      // The value is cut from the original text, since paths are case-sensitive; only the
      // attribute name is compared in lower case.
      if (lower.starts_with("path=")) cookie.path = attribute.substr(5);
      // No dates are compared: an Expires value naming 1970, or a Max-Age beginning with 0, is
      // what marks a deletion.
      if (lower.starts_with("expires=") && lower.find("1970") != std::string::npos) expired = true;
      if (lower.starts_with("max-age=0")) expired = true;
      at = next;
    }
    // Name and path together identify a cookie. The old one goes first, so a new value replaces it
    // and an expired one simply leaves the jar.
    std::erase_if(jar_, [&](const Cookie& c) { return c.name == cookie.name && c.path == cookie.path; });
    if (!expired) jar_.push_back(cookie);
  }
}

std::string RealmBrowser::cookies_for(const std::string& address) const {
  const std::string path = path_of(address);
  std::string out;
  for (const Cookie& c : jar_) {
    // The prefix must end at a path boundary: "/realms" matches "/realms" and "/realms/x" but not
    // "/realmsx". The size test comes before the index, which is then within the string.
    const bool matches = path.starts_with(c.path) &&
                         (path.size() == c.path.size() || c.path.ends_with("/") || path[c.path.size()] == '/');
    if (!matches) continue;
    if (!out.empty()) out += "; ";
    out += c.name + "=" + c.value;
  }
  return out;
}

Result<RealmBrowser::Landing> RealmBrowser::sign_in(const std::string& authorization_url, bool allow) {
  // The walk ends where the pages leave the realm; that address is then opened as a browser would.
  auto left = walk(authorization_url, allow, [this](const std::string& a) { return a.starts_with(origin_ + "/"); });
  if (!left) return left.error();
  auto landed = request("GET", *left, "");
  if (!landed) return landed.error();
  return Landing{*left, std::move(*landed)};
}

Result<std::string> RealmBrowser::walk(const std::string& authorization_url, bool allow,
                                       const std::function<bool(const std::string&)>& navigate) {
  std::string address = authorization_url;
  std::string method = "GET";
  std::string form;
  // Bounds redirect loops and a login page that keeps coming back. One step is one request, so
  // showing a login page and answering it takes two.
  for (int step = 0; step < 20; ++step) {
    // The callback also sees the login address a second time, before the decision is posted to it.
    if (!navigate(address)) return address;
    auto response = request(method, address, form);
    if (!response) return response.error();
    if (response->status >= 300 && response->status < 400) {
      auto location = response->header("Location");
      if (!location) return fail("A redirect without Location from " + address);
      // A location starting with "/" gets the realm's origin; any other is used unchanged, so an
      // address with another scheme reaches the callback as it was sent.
      address = location->starts_with("/") ? origin_ + std::string(*location) : std::string(*location);
      method = "GET";
      form.clear();
    } else if (response->status == 200 && path_of(address).find("/interaction/") != std::string::npos) {
      // The address stays the same, so the next step posts the decision to the page just read.
      method = "POST";
      form = allow ? "decision=allow" : "decision=deny";
    } else {
      return fail("The realm answered " + std::to_string(response->status) + " at " + path_of(address) + ": " +
                  response->body.substr(0, 300));
    }
  }
  return fail("The sign-in pages did not end");
}

}  // namespace vl::test
