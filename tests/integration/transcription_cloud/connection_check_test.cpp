// The connection check of a transcription service against a loopback speech service: the test
// clip travels as a recording's segment would, and every failure reads as plain words that hold
// neither the server's text nor the key.
#include <gtest/gtest.h>

#include "fakes/provider_wire.hpp"
#include "fakes/transcription_fake.hpp"
#include "shell/app.hpp"
#include "support/http_client.hpp"
#include "transcription/connection_check.hpp"

namespace vl::transcription {
namespace {

using test::FakeReply;
using test::TranscriptionFake;

constexpr const char* kKey = "sk-check-5a5a5a5a5a";

CustomEndpointInput input(std::string endpoint, std::string protocol, std::optional<std::string> model = {}) {
  return {std::move(endpoint), kKey, std::move(model), std::move(protocol)};
}

TEST(ConnectionCheck, the_clip_reaches_the_service_in_both_styles_with_key_and_model) {
  TranscriptionFake fake;
  shell::App app;
  fake.openai_answers("");  // a tone holds no words: an empty text passes
  auto openai = test_custom_transcript_connection(app, {}, input(" " + fake.openai_endpoint() + "/ ", "openai", "whisper-1"));
  ASSERT_TRUE(openai) << openai.error_text();
  auto sent = fake.last();
  EXPECT_EQ(sent.path, TranscriptionFake::kOpenAiPath);
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kKey);
  ASSERT_NE(sent.part("model"), nullptr);
  EXPECT_EQ(sent.part("model")->data, "whisper-1");
  ASSERT_NE(sent.part("file"), nullptr);
  EXPECT_EQ(sent.part("file")->data.size(), 44u + 2u * connection_check_clip().size());

  // The whole operation address pasted as the endpoint is used as it stands.
  for (const char* tail : {"", "/"}) {
    auto full = test_custom_transcript_connection(
        app, {}, input(fake.url(TranscriptionFake::kOpenAiPath) + tail, "openai", "whisper-1"));
    ASSERT_TRUE(full) << full.error_text();
    EXPECT_EQ(fake.last().path, TranscriptionFake::kOpenAiPath);
  }

  EXPECT_EQ(openai->form, "transcriptions");
  EXPECT_EQ(openai->address, fake.url(TranscriptionFake::kOpenAiPath));

  // A speech server's own form, /inference with the same fields, is used as it stands and named.
  fake.reply("POST", "/inference", {200, test::wire::openai_transcription("")});
  for (const char* tail : {"", "/"}) {
    auto inference = test_custom_transcript_connection(app, {}, input(fake.url("/inference") + tail, "openai"));
    ASSERT_TRUE(inference) << inference.error_text();
    EXPECT_EQ(inference->form, "inference");
    EXPECT_EQ(inference->address, fake.url("/inference"));
    sent = fake.last();
    EXPECT_EQ(sent.path, "/inference");
    EXPECT_EQ(sent.part_names(), (std::vector<std::string>{"file", "response_format"}));
  }

  auto deepgram = test_custom_transcript_connection(app, {}, input(fake.deepgram_endpoint(), "deepgram", "nova-3"));
  ASSERT_TRUE(deepgram) << deepgram.error_text();
  sent = fake.last();
  EXPECT_EQ(sent.path, TranscriptionFake::kDeepgramPath);
  EXPECT_EQ(sent.header("Authorization"), std::string("Token ") + kKey);
  EXPECT_EQ(sent.param("model"), "nova-3");
}

TEST(ConnectionCheck, failures_are_told_in_plain_words) {
  struct Case {
    FakeReply reply;
    std::string words;
  };
  // Each server text echoes the key, as careless services do.
  const std::string echo = std::string("{\"error\":\"bad key ") + kKey + "\"}";
  const std::vector<Case> cases = {
      {{401, echo}, "The service refused the API key (401 Unauthorized). Check the key."},
      {{403, echo}, "The service refused the API key (403 Forbidden). Check the key."},
      {{404, echo},
       "The service has no transcription interface at this address (404 Not Found). Check the address and the "
       "request style."},
      {{400, echo},
       "The service turned the test recording down (400 Bad Request). Check the model name and the request style."},
      {{429, echo}, "The service is busy or the account's limit is reached (429 Too Many Requests). Try again later."},
      // A server that names its own problem is quoted, its echo of the key still hidden.
      {{503, echo}, "The service could not transcribe the test recording (503 Service Unavailable): bad key [redacted]"},
      {{501, R"({"error":{"code":501,"message":"The current model does not support audio input.","type":"not_supported_error"}})"},
       "The service could not transcribe the test recording (501 Not Implemented): The current model does not support "
       "audio input."},
      {{502, "<html><body>Bad gateway</body></html>", "text/html"},
       "The service had a problem of its own (502 Bad Gateway). Try again later."},
      {{500, ""}, "The service had a problem of its own (500 Internal Server Error). Try again later."},
      {{200, "<html>welcome</html>", "text/html"},
       "The service answered, but not as a transcription service does. Check the address and the request style."},
  };
  TranscriptionFake fake;
  shell::App app;
  for (const auto& c : cases) {
    fake.reply("POST", TranscriptionFake::kOpenAiPath, c.reply);
    auto checked = test_custom_transcript_connection(app, {}, input(fake.openai_endpoint(), "openai"));
    ASSERT_FALSE(checked) << c.reply.status;
    EXPECT_EQ(checked.error_text(), c.words);
  }
  // With no key given, a 401 or 403 is the service asking for one.
  for (const int status : {401, 403}) {
    fake.reply("POST", TranscriptionFake::kOpenAiPath, {status, R"({"error":"missing key"})"});
    CustomEndpointInput keyless = input(fake.openai_endpoint(), "openai");
    keyless.api_key = std::nullopt;
    auto checked = test_custom_transcript_connection(app, {}, keyless);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error_text(), "The service asks for an API key (" + http::status_text(status) +
                                        "). Enter the key it gave you.");
  }
  auto unreachable = test_custom_transcript_connection(app, {}, input(test::refused_url(), "openai"));
  ASSERT_FALSE(unreachable);
  // A service on this computer is not looked for on the internet.
  EXPECT_EQ(unreachable.error_text(),
            "No service answered at this address on this computer. Check that the service is running, and its port "
            "in the address.");
}

// A speech server's bare address (no path) answers only at its own /inference: the check finds it
// there and names the address to keep; one that has neither gets the 404 sentence.
TEST(ConnectionCheck, a_bare_address_is_tried_at_its_inference_form_before_404) {
  TranscriptionFake fake;
  shell::App app;
  fake.reply("POST", TranscriptionFake::kOpenAiPath, {404, R"({"error":"File Not Found"})"});
  fake.reply("POST", "/audio/transcriptions", {404, R"({"error":"File Not Found"})"});
  fake.reply("POST", "/inference", {200, test::wire::openai_transcription("")});
  for (const char* tail : {"", "/"}) {
    auto checked = test_custom_transcript_connection(app, {}, input(fake.url() + tail, "openai"));
    ASSERT_TRUE(checked) << checked.error_text();
    EXPECT_EQ(checked->form, "inference");
    EXPECT_EQ(checked->address, fake.url("/inference"));
    EXPECT_EQ(checked->use_endpoint, fake.url("/inference"));
    EXPECT_EQ(fake.last().path, "/inference");
  }
  // An address with a path of its own is not changed.
  auto pathed = test_custom_transcript_connection(app, {}, input(fake.openai_endpoint(), "openai"));
  ASSERT_FALSE(pathed);
  EXPECT_EQ(pathed.error_text(),
            "The service has no transcription interface at this address (404 Not Found). Check the address and the "
            "request style.");
  fake.reply("POST", "/inference", {404, R"({"error":"File Not Found"})"});
  auto neither = test_custom_transcript_connection(app, {}, input(fake.url(), "openai"));
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error_text(), pathed.error_text());
}

TEST(ConnectionCheck, refuses_what_a_save_refuses_and_sends_nothing) {
  TranscriptionFake fake;
  shell::App app;
  const std::vector<std::pair<CustomEndpointInput, std::string>> cases = {
      {input("   ", "openai"), "Endpoint URL is required"},
      {input("HTTPS://api.example/v1", "openai"), "Endpoint must start with http:// or https://"},
      {input(fake.deepgram_endpoint(), "Deepgram"), "Unknown protocol 'Deepgram'. Use 'openai' or 'deepgram'."},
  };
  for (const auto& [fields, text] : cases) {
    auto checked = test_custom_transcript_connection(app, {}, fields);
    ASSERT_FALSE(checked) << fields.endpoint;
    EXPECT_EQ(checked.error_text(), text);
  }
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace vl::transcription
