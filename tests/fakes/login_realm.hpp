#pragma once
// The scheduling service's login realm for tests: tests/fakes/realm/server.mjs (an OpenID Connect
// provider) on a loopback port the system picks, and a browser that walks its sign-in pages with
// plain HTTP requests and a cookie jar, as a person's browser would.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/result.hpp"

namespace vl::test {

class LoginRealm {
 public:
  // Starts the realm and waits for its ready line. `extra_args` go to the server script
  // ("--no-loopback": the desktop client has no loopback redirect; "--auto-allow": the login page
  // answers "allow" by itself).
  static Result<std::unique_ptr<LoginRealm>> start(std::vector<std::string> extra_args = {});
  ~LoginRealm();

  // "http://127.0.0.1:PORT", the value for VANTIRO_LOGIN_BASE_URL.
  const std::string& origin() const { return origin_; }
  std::string realm_base() const { return origin_ + "/realms/vantiro"; }

  // What the hand-off endpoints saw: ticketsIssued, ticketsRedeemed, logouts, refusedBearers,
  // refreshTokensRevoked.
  std::map<std::string, int> handoff_state() const;

  // Every ticket issued from now on is already spent (its page is the login page).
  void spend_tickets() const;

  // A refresh-token grant at the token endpoint; the status the realm answers.
  int refresh_status(const std::string& refresh_token) const;

 private:
  LoginRealm() = default;
  std::unique_ptr<process::Child> child_;
  std::string origin_;
};

// A browser: follows redirects itself, keeps cookies by path, and answers the realm's login page
// with "allow" or "deny". Stops at the first address outside the realm (the loopback redirect)
// and requests it as it stands.
class RealmBrowser {
 public:
  explicit RealmBrowser(std::string realm_origin) : origin_(std::move(realm_origin)) {}

  struct Landing {
    std::string url;      // the address outside the realm
    http::Response page;  // what it answered
  };
  Result<Landing> sign_in(const std::string& authorization_url, bool allow = true);

  // Walks the pages as a web view would: every address, the first included, is given to
  // `navigate` before it is requested, and a false answer ends the walk there. Gives that address.
  Result<std::string> walk(const std::string& authorization_url, bool allow,
                           const std::function<bool(const std::string&)>& navigate);

 private:
  Result<http::Response> request(const std::string& method, const std::string& url, const std::string& form);
  void remember(const http::Response& response, const std::string& url);
  std::string cookies_for(const std::string& url) const;

  struct Cookie {
    std::string name;
    std::string path;
    std::string value;
  };
  std::string origin_;
  std::vector<Cookie> jar_;
};

}  // namespace vl::test
