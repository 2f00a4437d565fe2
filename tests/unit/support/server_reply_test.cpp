/*
 * Checks how a failed HTTP reply becomes one readable line and how endpoint addresses are joined
 * with operation paths. server_message looks for a usable sentence in the reply body, and
 * refusal_text puts it behind the status code and its standard phrase, or leaves it out when there
 * is none.
 */
#include <gtest/gtest.h>

#include "support/server_reply.hpp"

namespace vl::http {
namespace {

TEST(ServerReply, finds_the_servers_own_message_in_the_shapes_servers_use) {
  // The shapes overlap: an error object without a message lets the outer "message" count. A body
  // that is not JSON is used only as a single trimmed line; markup, several lines and JSON that
  // breaks off give nothing.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"error":{"message":" Incorrect API key ","type":"invalid_request_error"}})", "Incorrect API key"},
      {R"({"error":"model 'x' not found"})", "model 'x' not found"},
      {R"({"message":"Unauthorized"})", "Unauthorized"},
      {R"({"detail":"Not Found"})", "Not Found"},
      {R"({"error":{"code":500},"message":"outer"})", "outer"},
      {R"({"error":{"message":""}})", std::nullopt},
      {R"({"status":"bad"})", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"({"error":{"message":)", std::nullopt},
      {"  upstream timed out \n", "upstream timed out"},
      {"<html><body>Bad gateway</body></html>", std::nullopt},
      {"line one\nline two", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, message] : cases) EXPECT_EQ(server_message(body), message) << body;
  // One line of 301 characters is too long to pass as a message.
  EXPECT_EQ(server_message(std::string(301, 'x')), std::nullopt);
  EXPECT_EQ(refusal_text(501, R"({"error":{"message":"No audio input."}})"), "501 Not Implemented: No audio input.");
  EXPECT_EQ(refusal_text(502, "<html></html>"), "502 Bad Gateway");
}

TEST(ServerReply, an_endpoint_holding_the_operation_path_is_not_given_it_twice) {
  // Trailing slashes go first; the path is then added unless the endpoint already ends with it.
  // "/inference" does not, so it gets the whole path.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"http://h:1/v1", "/chat/completions", "http://h:1/v1/chat/completions"},
      {"http://h:1/v1///", "/chat/completions", "http://h:1/v1/chat/completions"},
      {"http://h:1/v1/chat/completions", "/chat/completions", "http://h:1/v1/chat/completions"},
      {"http://h:1/v1/chat/completions/", "/chat/completions", "http://h:1/v1/chat/completions"},
      {"http://h:1/v1/audio/transcriptions", "/audio/transcriptions", "http://h:1/v1/audio/transcriptions"},
      {"http://h:1/inference", "/audio/transcriptions", "http://h:1/inference/audio/transcriptions"},
      {"", "/chat/completions", "/chat/completions"},
  };
  for (const auto& [endpoint, path, url] : cases) EXPECT_EQ(endpoint_with_path(endpoint, path), url) << endpoint;
  EXPECT_EQ(endpoint_without_path("http://h:1/v1/chat/completions/", "/chat/completions"), "http://h:1/v1");
  // The inverse strips slashes, then the path if it is there; "/api" does not end in "/v1" and
  // stays whole.
  EXPECT_EQ(endpoint_without_path("http://h:1/v1/", "/v1"), "http://h:1");
  EXPECT_EQ(endpoint_without_path("http://h:1/api", "/v1"), "http://h:1/api");
}

}  // namespace
}  // namespace vl::http
