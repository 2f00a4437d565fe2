/*
 * Checks the rules that decide whether a local HTTP request may go on. A call must carry the
 * bridge's own host and port, a matching origin and the bearer token; a media request carries a
 * signature of its path in place of the token. A wrong host or origin gives 403, a wrong token or
 * signature 401, and no refusal means accepted. The tables drive one check per row, with the row's
 * name in the failure text.
 */
#include "shell/bridge_guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vl::shell {
namespace {

constexpr int kPort = 43117;
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Case {
  const char* name;
  std::string host;
  // No value means that the header was not sent, which differs from the literal text "null" in one
  // of the rows.
  std::optional<std::string> origin;
  std::string authorization;
  // True for calls and false for the event stream, as browsers may leave the header out of a
  // same-origin GET. An origin that is present must match in either case.
  bool origin_required;
  int expected;  // 0: accepted
};

TEST(BridgeGuard, refuses_foreign_host_origin_and_bad_token) {
  const std::string bearer = std::string("Bearer ") + kToken;
  // Apart from the first two and the stream without an origin, each row spoils one thing, so the
  // status can be traced to it. The prefix row cuts the last character of the token: 70 of the
  // header's 71 characters must not pass.
  const Case cases[] = {
      {"own address", "127.0.0.1:43117", "http://127.0.0.1:43117", bearer, true, 0},
      {"localhost", "localhost:43117", "http://localhost:43117", bearer, true, 0},
      {"missing token", "127.0.0.1:43117", "http://127.0.0.1:43117", "", true, 401},
      {"wrong token", "127.0.0.1:43117", "http://127.0.0.1:43117", "Bearer nope", true, 401},
      {"token prefix only", "127.0.0.1:43117", "http://127.0.0.1:43117", bearer.substr(0, bearer.size() - 1), true, 401},
      {"other scheme", "127.0.0.1:43117", "http://127.0.0.1:43117", std::string("Basic ") + kToken, true, 401},
      {"foreign origin", "127.0.0.1:43117", "http://evil.example", bearer, true, 403},
      {"origin on other port", "127.0.0.1:43117", "http://127.0.0.1:1", bearer, true, 403},
      {"https origin", "127.0.0.1:43117", "https://127.0.0.1:43117", bearer, true, 403},
      {"null origin", "127.0.0.1:43117", "null", bearer, true, 403},
      {"missing origin on a call", "127.0.0.1:43117", std::nullopt, bearer, true, 403},
      {"missing origin on the stream", "127.0.0.1:43117", std::nullopt, bearer, false, 0},
      {"foreign origin on the stream", "127.0.0.1:43117", "http://evil.example", bearer, false, 403},
      {"rebound host name", "evil.example:43117", "http://127.0.0.1:43117", bearer, true, 403},
      {"host without port", "127.0.0.1", "http://127.0.0.1:43117", bearer, true, 403},
      {"foreign host beats a good token", "10.0.0.1:43117", std::nullopt, bearer, false, 403},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> origin;
    // The view points into the row's string, which outlives the call.
    if (c.origin) origin = *c.origin;
    auto refusal = check_call({c.host, origin, c.authorization}, kPort, kToken, c.origin_required);
    EXPECT_EQ(refusal ? refusal->status : 0, c.expected) << c.name;
  }
}

TEST(BridgeGuard, media_requests_need_the_signature_of_their_own_path) {
  const std::string path = "/home/ann/Music/vantiro-log-recordings/Standup/audio.mp4";
  // Depends on both the token and the path, so a signature lets its holder read one file and
  // cannot be moved to another.
  const std::string good = media_signature(kToken, path);
  struct MediaCase {
    const char* name;
    std::string host;
    std::optional<std::string> origin;
    std::string signature;
    int expected;
  };
  // The rows use a signature made for a longer path, one made under another token, and the token
  // itself, each of which must fail like a missing signature.
  const MediaCase cases[] = {
      {"signed, no origin", "127.0.0.1:43117", std::nullopt, good, 0},
      {"signed, own origin", "localhost:43117", "http://localhost:43117", good, 0},
      {"no signature", "127.0.0.1:43117", std::nullopt, "", 401},
      {"signature of another path", "127.0.0.1:43117", std::nullopt, media_signature(kToken, path + ".x"), 401},
      {"signature under another token", "127.0.0.1:43117", std::nullopt, media_signature("other", path), 401},
      {"the token itself", "127.0.0.1:43117", std::nullopt, kToken, 401},
      {"foreign origin", "127.0.0.1:43117", "http://evil.example", good, 403},
      {"rebound host name", "evil.example:43117", std::nullopt, good, 403},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> origin;
    if (c.origin) origin = *c.origin;
    auto refusal = check_media_request(c.host, origin, path, c.signature, kPort, kToken);
    EXPECT_EQ(refusal ? refusal->status : 0, c.expected) << c.name;
  }
  EXPECT_EQ(good.size(), 64u);
  EXPECT_TRUE(check_media_request("127.0.0.1:43117", std::nullopt, path, good, kPort, "").has_value());
}

TEST(BridgeGuard, tokens_are_fresh_and_long) {
  auto a = new_bridge_token(), b = new_bridge_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  // Lower-case hex digits need no escaping in a header or a URL.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace vl::shell
