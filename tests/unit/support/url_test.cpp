/*
 * Checks how URLs are taken apart, refused, put together and tested for loopback hosts. parse()
 * gives either the separate parts or an error that starts with "Invalid URL: ", and parse_http()
 * also turns down schemes such as file. The building functions work on plain strings and need no
 * parsed URL.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>

namespace {

using vl::url::Url;

// Scheme and host come back in lower case, and an empty path becomes "/". A port missing from the
// text is filled in from the scheme, 443 for https, with explicit_port false; a scheme without a
// known default gets 0. IPv6 hosts keep their brackets.
TEST(Url, SplitsPartsAndFillsDefaultPorts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    bool explicit_port;
    const char* path;
    const char* query;
    const char* fragment;
    bool userinfo;
  };
  const Case cases[] = {
      {"https://API.Example.com/v1/listen?model=x&k=1#frag", "https", "api.example.com", 443, false, "/v1/listen",
       "model=x&k=1", "frag", false},
      {"http://localhost:11434", "http", "localhost", 11434, true, "/", "", "", false},
      {"HTTP://user:pw@127.0.0.1:8080/a/b/", "http", "127.0.0.1", 8080, true, "/a/b/", "", "", true},
      {"http://[::1]:5167/docs", "http", "[::1]", 5167, true, "/docs", "", "", false},
      {"vantiro://auth/callback?code=1", "vantiro", "auth", 0, false, "/callback", "code=1", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = vl::url::parse(c.text);
    ASSERT_TRUE(url.ok()) << url.error_text();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->explicit_port, c.explicit_port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
    EXPECT_EQ(url->has_userinfo, c.userinfo);
  }
}

TEST(Url, RefusesMalformedAndNonHttpUrls) {
  // The last one has a port above the 16-bit limit of 65535.
  for (const char* bad : {"", "not a url", "/relative/path", "http://", "http://host:99999/"}) {
    SCOPED_TRACE(bad);
    auto url = vl::url::parse(bad);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error_text().rfind("Invalid URL: ", 0), 0u) << url.error_text();
  }
  EXPECT_TRUE(vl::url::parse("file:///etc/hosts").ok());
  auto file = vl::url::parse_http("file:///etc/hosts");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error_text(), "Unsupported URL scheme: file");
  EXPECT_FALSE(vl::url::parse_http("vantiro://auth/callback").ok());
  EXPECT_TRUE(vl::url::parse_http("https://example.com").ok());
}

TEST(Url, AppendsPathWithOneSlash) {
  EXPECT_EQ(vl::url::append_path("https://api.example.com", "/v1/listen"), "https://api.example.com/v1/listen");
  // A slash on both sides is merged into one, and in the next case a slash missing on both sides
  // is added.
  EXPECT_EQ(vl::url::append_path("http://h:1/api/", "/v1/x"), "http://h:1/api/v1/x");
  EXPECT_EQ(vl::url::append_path("http://h:1/api", "v1/x"), "http://h:1/api/v1/x");
}

TEST(Url, EncodesQueryComponentsInOrder) {
  // Encoding works on UTF-8 bytes, so é becomes %C3%A9, and a space becomes %20 rather than a plus
  // sign.
  EXPECT_EQ(vl::url::encode_component("a b&c=d/é~-._"), "a%20b%26c%3Dd%2F%C3%A9~-._");
  // The plus sign of the time zone must be escaped, since form decoding reads a bare one as a
  // space. An empty value keeps its "e=".
  EXPECT_EQ(vl::url::build_query({{"q", "two words"}, {"from", "2024-01-01T00:00:00+01:00"}, {"e", ""}}),
            "q=two%20words&from=2024-01-01T00%3A00%3A00%2B01%3A00&e=");
  EXPECT_EQ(vl::url::build_query({}), "");
}

TEST(Url, RecognisesLoopbackHostsOnly) {
  for (const char* host : {"localhost", "127.0.0.1", "127.255.0.9", "::1", "[::1]", "[0:0:0:0:0:0:0:1]"})
    EXPECT_TRUE(vl::url::is_loopback_host(host)) << host;
  for (const char* host : {"localhost.example.com", "128.0.0.1", "10.0.0.1", "0.0.0.0", "[::2]", "", "127.0.0.1.nip.io"})
    EXPECT_FALSE(vl::url::is_loopback_host(host)) << host;
  EXPECT_TRUE(vl::url::is_loopback(*vl::url::parse("http://LOCALHOST:11434/api")));
  EXPECT_FALSE(vl::url::is_loopback(*vl::url::parse("https://api.example.com")));
}

}  // namespace
