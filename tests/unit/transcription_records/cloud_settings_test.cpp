// What the cloud endpoint settings become before any request: the endpoint check, the account's
// inference endpoint and its credentials, the language and model sent, and the WAV encoding.
#include <gtest/gtest.h>

#include <cstring>

#include "transcription/cloud_credentials.hpp"
#include "transcription/cloud_provider.hpp"
#include "transcription/wav_buffer.hpp"
#include "support/wav.hpp"
#include "shell/app.hpp"
#include "unit/whisper_engine/log_capture.hpp"

namespace vl::transcription {
namespace {

using database::CustomTranscriptConfig;

CustomTranscriptConfig config(std::string endpoint, std::string protocol = "openai") {
  CustomTranscriptConfig c;
  c.endpoint = std::move(endpoint);
  c.protocol = std::move(protocol);
  return c;
}

TEST(EndpointCheck, names_the_first_problem) {
  const struct {
    std::string endpoint;
    std::string protocol;
    std::string error;  // empty: accepted
  } cases[] = {
      {"  https://stt.example/v1 ", "openai", ""},
      {"http://127.0.0.1:9000", "deepgram", ""},
      {"   ", "openai", "Endpoint URL is required"},
      {"ftp://stt.example", "openai", "Endpoint must start with http:// or https://"},
      {"HTTPS://stt.example", "openai", "Endpoint must start with http:// or https://"},
      {"https://stt.example", "Deepgram", "Unknown protocol 'Deepgram'. Use 'openai' or 'deepgram'."},
      {"https://stt.example", "", "Unknown protocol ''. Use 'openai' or 'deepgram'."},
  };
  for (const auto& c : cases) {
    auto r = validate_endpoint_url(config(c.endpoint, c.protocol));
    if (c.error.empty())
      EXPECT_TRUE(r) << c.endpoint << ": " << r.error_text();
    else
      EXPECT_EQ(r ? std::string() : r.error_text(), c.error) << c.endpoint;
  }
}

TEST(InferenceEndpoint, is_only_the_services_https_address) {
  const struct {
    const char* endpoint;
    bool expected;
  } cases[] = {
      {"https://api.vantiro.app/v4/inference/v1", true},
      {"https://api.vantiro.app/v4/inference/v1/", true},
      {"https://api.vantiro.app/v4/inference/v1///", true},
      {"HTTPS://API.VANTIRO.APP/v4/inference/v1", true},
      {"  https://api.vantiro.app/v4/inference/v1  ", true},
      {"https://api.vantiro.app/v4/inference/v1?x=1", true},
      {"https://api.vantiro.app:443/v4/inference/v1", true},
      {"http://api.vantiro.app/v4/inference/v1", false},
      {"https://api.vantiro.app:8443/v4/inference/v1", false},
      {"https://api.vantiro.app/v4/inference/v1/audio", false},
      {"https://api.vantiro.app/v4/inference", false},
      {"https://example.com/v4/inference/v1", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_vantiro_inference_endpoint(c.endpoint), c.expected) << c.endpoint;
}

TEST(CloudCredentials, come_from_the_account_for_the_inference_endpoint_only) {
  shell::App app;
  test::LogCapture logs;
  auto stored = config("https://api.vantiro.app/v4/inference/v1/");
  stored.api_key = "typed-key";
  stored.extra_headers = std::map<std::string, std::string>{{"X-Mine", "1"}};

  auto none = stored;
  resolve_cloud_credentials(none, app, nullptr);
  EXPECT_FALSE(none.api_key);
  EXPECT_FALSE(none.extra_headers);
  EXPECT_TRUE(logs.contains("vantiro cloud endpoint configured but no account connected; request will 401"));

  const AccountAuthResolver account = [](shell::App&) {
    return std::optional<AccountAuth>(AccountAuth{"account-key", {{"x-vantiro-api-user-id", "u-1"}}});
  };
  auto signed_in = stored;
  resolve_cloud_credentials(signed_in, app, account);
  EXPECT_EQ(signed_in.api_key, "account-key");
  EXPECT_EQ(signed_in.extra_headers, (std::map<std::string, std::string>{{"x-vantiro-api-user-id", "u-1"}}));
  EXPECT_TRUE(logs.contains("Resolved current vantiro cloud credentials"));

  auto other = stored;
  other.endpoint = "https://stt.example/v1";
  resolve_cloud_credentials(other, app, account);
  EXPECT_EQ(other.api_key, "typed-key");
  EXPECT_EQ(other.extra_headers, stored.extra_headers);
}

TEST(CloudProvider, sends_short_letter_codes_and_the_model_as_stored) {
  const struct {
    std::optional<std::string> in;
    std::optional<std::string> sent;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"auto", std::nullopt}, {"", std::nullopt},    {"en-US", std::nullopt},
      {" DE ", "de"},               {"fil", "fil"},         {"abcd", std::nullopt}, {"e1", std::nullopt},
      {"é", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CustomTranscriptionProvider::language_to_send(c.in), c.sent) << c.in.value_or("<none>");

  auto c = config("https://stt.example");
  c.model = " nova-2 ";
  CustomTranscriptionProvider with_model(c);
  EXPECT_EQ(with_model.get_current_model(), " nova-2 ");
  EXPECT_TRUE(with_model.is_model_loaded());
  EXPECT_EQ(with_model.provider_name(), "Custom endpoint");
  c.model = "   ";
  EXPECT_EQ(CustomTranscriptionProvider(c).get_current_model(), std::nullopt);
}

TEST(WavBuffer, has_the_16k_mono_header_and_clamped_truncated_samples) {
  EXPECT_EQ(wav::to_pcm16(1.5f), 32767);
  EXPECT_EQ(wav::to_pcm16(-1.0f), -32767);
  EXPECT_EQ(wav::to_pcm16(-3.0f), -32767);
  EXPECT_EQ(wav::to_pcm16(0.5f), 16383);
  EXPECT_EQ(wav::to_pcm16(-0.5f), -16383);
  EXPECT_EQ(wav::to_pcm16(std::nanf("")), 0);

  const std::vector<float> samples{0.5f, -1.0f, 0.0f};
  const std::string wav = encode_wav_16k_mono(samples);
  ASSERT_EQ(wav.size(), 44u + 6u);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(wav[at + static_cast<std::size_t>(i)]);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(wav[at]) | (static_cast<unsigned char>(wav[at + 1]) << 8));
  };
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(4), 36u + 6u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1u);
  EXPECT_EQ(u16(22), 1u);
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(u16(32), 2u);
  EXPECT_EQ(u16(34), 16u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 6u);
  EXPECT_EQ(static_cast<std::int16_t>(u16(44)), 16383);
  EXPECT_EQ(static_cast<std::int16_t>(u16(46)), -32767);
  EXPECT_EQ(static_cast<std::int16_t>(u16(48)), 0);
}

}  // namespace
}  // namespace vl::transcription
