/*
 * Checks how text typed as a path becomes a file path or a refusal. A table pairs typed texts with
 * the path or message they must give, and one loop runs it against a home folder passed in as an
 * argument. The calls after the loop cover a missing home and a home that is the root folder.
 */
#include <gtest/gtest.h>

#include "import/typed_path.hpp"

namespace vl::test {
namespace {

TEST(TypedPath, home_shorthand_and_local_file_links_name_their_file_and_others_are_refused) {
  // The trailing slash matters: "~" must still come back as "/home/ann", and the Music path must
  // have a single slash after "ann".
  const std::optional<std::filesystem::path> home = std::filesystem::path("/home/ann/");
  struct Case {
    const char* typed;
    const char* expected;  // the path, or "error: " and the text
  };
  // In a link, "%" must be followed by two hex digits: "%20" becomes a space and "%23" becomes
  // "#", while "%2.", "%zz" and a final "%" are refused. "%00" is well formed but refused too.
  const Case cases[] = {
      {"/srv/talk.mp3", "/srv/talk.mp3"},
      {"relative/talk.mp3", "relative/talk.mp3"},
      {"~/Music/talk.mp3", "/home/ann/Music/talk.mp3"},
      {"~", "/home/ann"},
      {"~ann/talk.mp3", "~ann/talk.mp3"},          // another user's home is not guessed
      {"/tmp/~/talk.mp3", "/tmp/~/talk.mp3"},      // only a leading "~" stands for home
      {"file:///home/ann/My%20Talk%20%231.mp3", "/home/ann/My Talk #1.mp3"},
      {"FILE:///srv/a.wav", "/srv/a.wav"},
      {"file://localhost/srv/a.wav", "/srv/a.wav"},
      {"file://LocalHost/srv/a.wav", "/srv/a.wav"},
      {"file:/srv/a.wav", "/srv/a.wav"},
      {"file:///srv/caf%C3%A9.ogg", "/srv/caf\u00e9.ogg"},
      {"file:///srv/100%25.mp3", "/srv/100%.mp3"},
      {"file:///srv/plain name.mp3", "/srv/plain name.mp3"},  // pasted without escapes
      {"file://server/share/a.wav", "error: Only files on this computer can be imported: file://server/share/a.wav"},
      {"file://server", "error: Only files on this computer can be imported: file://server"},
      {"file://", "error: Not a valid file link: file://"},
      {"file:relative.wav", "error: Not a valid file link: file:relative.wav"},
      {"file:///srv/a%2.wav", "error: Not a valid file link: file:///srv/a%2.wav"},
      {"file:///srv/a%zz.wav", "error: Not a valid file link: file:///srv/a%zz.wav"},
      {"file:///srv/a.wav%", "error: Not a valid file link: file:///srv/a.wav%"},
      {"file:///srv/a%00.wav", "error: Not a valid file link: file:///srv/a%00.wav"},
  };
  for (const auto& c : cases) {
    auto expanded = import::expand_typed_path(c.typed, home);
    // Path and refusal share one text column, and the "error: " prefix keeps a refusal from
    // matching an expected path.
    EXPECT_EQ(expanded ? *expanded : "error: " + expanded.error_text(), c.expected) << c.typed;
  }

  // Without a home folder only the shorthand fails; a home of "/" gives no doubled slash.
  EXPECT_EQ(import::expand_typed_path("~/a.mp3", std::nullopt).error_text(),
            "Could not find the home folder: HOME is not set");
  EXPECT_EQ(*import::expand_typed_path("/a.mp3", std::nullopt), "/a.mp3");
  EXPECT_EQ(*import::expand_typed_path("~/a.mp3", std::filesystem::path("/")), "/a.mp3");
}

}  // namespace
}  // namespace vl::test
