/*
 * Checks that secrets are kept out of text in two ways: redact_secrets replaces known keys and
 * key-shaped words within free text, and names_a_secret judges an argument by its name alone,
 * never seeing its value.
 */
#include "support/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vl::text {
namespace {

TEST(Redact, hides_known_keys_and_key_shaped_words) {
  // Only the first entry is fit to be searched for; the other two must be ignored, which "abc def"
  // coming back whole shows.
  const std::vector<std::string> keys{"wrong-key-1234", "  ", "abc"};
  struct Case {
    const char* text;
    const char* redacted;
  };
  for (const Case& c : std::vector<Case>{
           {"Incorrect API key provided: sk-wrong. You can find yours", "Incorrect API key provided: [redacted]. You can find yours"},
           {"401: {\"error\":\"bad key wrong-key-1234\"}", "401: {\"error\":\"bad key [redacted]\"}"},
           {"Authorization: Bearer eyJhbGciOi.x-y_z", "Authorization: Bearer [redacted]"},
           {"header bearer gsk_abc", "header bearer [redacted]"},
           {"gsk_live1 and xai-1234 but not task-sk-abc or sk-", "[redacted] and [redacted] but not task-sk-abc or sk-"},
           // Short or blank known keys would hide ordinary words.
           {"abc def", "abc def"},
           {"nothing secret here", "nothing secret here"},
       })
    EXPECT_EQ(redact_secrets(c.text, keys), c.redacted) << c.text;
}

TEST(Redact, names_arguments_that_hold_secrets) {
  // Camel case, snake case and a leading capital must all be recognised.
  for (const char* name : {"apiKey", "api_key", "token", "clientSecret", "Password"}) EXPECT_TRUE(names_a_secret(name)) << name;
  for (const char* name : {"endpoint", "model", "meetingId"}) EXPECT_FALSE(names_a_secret(name)) << name;
}

}  // namespace
}  // namespace vl::text
