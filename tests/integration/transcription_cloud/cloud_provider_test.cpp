// The custom cloud endpoint against a loopback speech service: what arrives in each wire style,
// and how every kind of failed exchange is reported without the key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "transcription/cloud_provider.hpp"
#include "transcription/transcript_channel.hpp"
#include "transcription/wav_buffer.hpp"
#include "fakes/provider_wire.hpp"
#include "fakes/transcription_fake.hpp"
#include "unit/whisper_engine/log_capture.hpp"

namespace vl::transcription {
namespace {

using database::CustomTranscriptConfig;
using test::TranscriptionFake;

constexpr const char* kKey = "sk-test-0123456789abcdef";

// 8000 samples are 0.5 s at 16 kHz with a peak of 0.5, well past both limits of the gate (4800
// samples, peak 0.002), so a default tone is sent.
std::vector<float> tone(std::size_t n = 8000, float amplitude = 0.5f) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = amplitude * std::sin(static_cast<float>(i) * 0.05f);
  return s;
}

// The provider's own message inside "Transcription engine failed: {}".
std::string cause_of(const Error& error) {
  // A wrong prefix is reported without ending the test. The min() keeps substr() from throwing on
  // a message shorter than the prefix; such a message gives an empty cause.
  const std::string prefix = "Transcription engine failed: ";
  EXPECT_EQ(error.message.rfind(prefix, 0), 0u) << error.message;
  return error.message.substr(std::min(prefix.size(), error.message.size()));
}

CustomTranscriptConfig config(std::string endpoint, std::string protocol) {
  CustomTranscriptConfig c;
  c.endpoint = std::move(endpoint);
  c.protocol = std::move(protocol);
  return c;
}

TEST(OpenAiStyle, sends_the_wav_and_form_fields_in_order_with_a_bearer_key) {
  TranscriptionFake fake;
  // The two slashes at the end must not show up in the request path checked below.
  auto c = config(fake.openai_endpoint() + "//", "openai");
  c.api_key = kKey;
  c.model = "whisper-1";
  CustomTranscriptionProvider provider(c);
  const auto samples = tone();
  // The language is trimmed and put in lower case: " DE " arrives as "de".
  auto r = provider.transcribe(samples, " DE ");
  ASSERT_TRUE(r) << r.error_text();
  EXPECT_EQ(r->text, "hello from the fake");
  // The reply states no confidence, and the provider leaves it empty and makes up no value.
  EXPECT_FALSE(r->confidence);
  EXPECT_TRUE(r->words.empty());
  EXPECT_FALSE(r->is_partial);

  auto req = fake.last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, TranscriptionFake::kOpenAiPath);
  EXPECT_EQ(req.part_names(), (std::vector<std::string>{"file", "response_format", "model", "language"}));
  const auto* file = req.part("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->filename, "audio.wav");
  EXPECT_EQ(file->content_type, "audio/wav");
  EXPECT_EQ(file->data, encode_wav_16k_mono(samples));
  EXPECT_EQ(req.part("response_format")->data, "json");
  EXPECT_EQ(req.part("model")->data, "whisper-1");
  EXPECT_EQ(req.part("language")->data, "de");
  EXPECT_EQ(req.header_values("Authorization"), (std::vector<std::string>{std::string("Bearer ") + kKey}));
  EXPECT_EQ(req.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
}

// The timed call asks for the service's segments and keeps those it can place; a plain answer
// gives none, and a Deepgram style endpoint is asked as before.
TEST(OpenAiStyle, the_timed_call_gives_the_services_segments) {
  TranscriptionFake fake;
  CustomTranscriptionProvider provider(config(fake.openai_endpoint(), "openai"));
  // Of the four segments two are kept: the second has a start that is no number and the third has
  // no text. The last one therefore ends up at index 1.
  fake.then("POST", TranscriptionFake::kOpenAiPath,
            test::FakeReply(200, R"({"text":" one two","segments":[{"start":0.0,"end":1.2,"text":" one"},)"
                                 R"({"start":"x","end":2.0,"text":" lost"},{"start":1.5,"end":2.5},)"
                                 R"({"start":1.4,"end":2.6,"text":" two"}]})"));
  auto timed = provider.transcribe_timed(tone(), std::nullopt);
  ASSERT_TRUE(timed) << timed.error_text();
  EXPECT_EQ(fake.last().part("response_format")->data, "verbose_json");
  EXPECT_EQ(timed->text, " one two");
  ASSERT_EQ(timed->segments.size(), 2u);
  EXPECT_EQ(timed->segments[1].text, " two");
  EXPECT_EQ(timed->segments[1].start, 1.4);
  EXPECT_EQ(timed->segments[1].end, 2.6);

  auto plain = provider.transcribe_timed(tone(), std::nullopt);
  ASSERT_TRUE(plain) << plain.error_text();
  EXPECT_EQ(plain->text, "hello from the fake");
  EXPECT_TRUE(plain->segments.empty());

  CustomTranscriptionProvider deepgram(config(fake.deepgram_endpoint(), "deepgram"));
  ASSERT_TRUE(deepgram.transcribe_timed(tone(), std::nullopt));
  EXPECT_EQ(fake.last().path, TranscriptionFake::kDeepgramPath);
  EXPECT_EQ(fake.last().param("smart_format"), "true");
}

TEST(OpenAiStyle, leaves_out_blank_model_and_key_and_unsendable_languages) {
  TranscriptionFake fake;
  // Each of the five gives a request without a language part: none given, "auto", a code with a
  // region, an empty one and one with a digit. The call succeeds all the same.
  for (const std::optional<std::string>& language :
       {std::optional<std::string>(), std::optional<std::string>("auto"), std::optional<std::string>("en-US"),
        std::optional<std::string>(""), std::optional<std::string>("e1")}) {
    auto c = config(fake.openai_endpoint(), "openai");
    // Spaces alone count as not set, for the key as well as for the model.
    c.api_key = "   ";
    c.model = "  ";
    CustomTranscriptionProvider provider(c);
    ASSERT_TRUE(provider.transcribe(tone(), language));
    auto req = fake.last();
    EXPECT_EQ(req.part_names(), (std::vector<std::string>{"file", "response_format"})) << language.value_or("<none>");
    EXPECT_TRUE(req.header_values("Authorization").empty());
  }
}

TEST(OpenAiStyle, adds_extra_headers_after_its_own_without_replacing_them) {
  TranscriptionFake fake;
  auto c = config(fake.openai_endpoint(), "openai");
  c.api_key = kKey;
  // The entry with the blank name does not stop the request, unlike the malformed name and value
  // in the next test.
  c.extra_headers = std::map<std::string, std::string>{{"Authorization", "Extra one"}, {"X-Team", "blue"}, {"  ", "x"}};
  CustomTranscriptionProvider provider(c);
  ASSERT_TRUE(provider.transcribe(tone(), std::nullopt));
  auto req = fake.last();
  EXPECT_EQ(req.header_values("Authorization"),
            (std::vector<std::string>{std::string("Bearer ") + kKey, "Extra one"}));
  EXPECT_EQ(req.header("X-Team"), "blue");
}

TEST(OpenAiStyle, refuses_a_header_that_would_split_the_request_before_sending) {
  TranscriptionFake fake;
  auto c = config(fake.openai_endpoint(), "openai");
  // A line break ends a header line in HTTP/1.1, so sent as it is this value would put a second
  // header, X-Injected, on the wire.
  c.extra_headers = std::map<std::string, std::string>{{"X-Bad", "a\r\nX-Injected: 1"}};
  CustomTranscriptionProvider provider(c);
  auto r = provider.transcribe(tone(), std::nullopt);
  ASSERT_FALSE(r);
  // The message names the header but not its value, which may itself be a secret.
  EXPECT_EQ(r.error_text(), "Transcription engine failed: Request failed: invalid value for HTTP header X-Bad");
  c.extra_headers = std::map<std::string, std::string>{{"Bad Name", "v"}};
  EXPECT_FALSE(CustomTranscriptionProvider(c).transcribe(tone(), std::nullopt));
  EXPECT_TRUE(fake.requests().empty());
}

TEST(OpenAiStyle, reads_a_reply_without_text_as_an_empty_transcript) {
  TranscriptionFake fake;
  // A JSON object without "text" counts as a success with nothing said; a body that is not JSON is
  // a failure, as the Exchange tests show.
  fake.reply("POST", TranscriptionFake::kOpenAiPath, test::FakeReply(200, R"({"duration":1.2})"));
  auto r = CustomTranscriptionProvider(config(fake.openai_endpoint(), "openai")).transcribe(tone(), std::nullopt);
  ASSERT_TRUE(r) << r.error_text();
  EXPECT_EQ(r->text, "");
}

TEST(DeepgramStyle, posts_the_wav_body_with_the_query_and_a_token_key) {
  TranscriptionFake fake;
  auto c = config(fake.deepgram_endpoint() + "/", "deepgram");
  c.api_key = kKey;
  c.model = "nova-2";
  CustomTranscriptionProvider provider(c);
  const auto samples = tone();
  auto r = provider.transcribe(samples, "EN");
  ASSERT_TRUE(r) << r.error_text();
  EXPECT_EQ(r->text, "hello from the fake");
  ASSERT_TRUE(r->confidence);
  EXPECT_FLOAT_EQ(*r->confidence, 0.93f);

  auto req = fake.last();
  EXPECT_EQ(req.path, TranscriptionFake::kDeepgramPath);
  EXPECT_EQ(req.query, "smart_format=true&model=nova-2&language=en");
  EXPECT_EQ(req.header("Content-Type"), "audio/wav");
  EXPECT_EQ(req.header_values("Authorization"), (std::vector<std::string>{std::string("Token ") + kKey}));
  // The body is the bare WAV with no form around it, which is why model and language travel in the
  // query.
  EXPECT_EQ(req.body, encode_wav_16k_mono(samples));
}

TEST(DeepgramStyle, uses_an_endpoint_that_already_names_listen_as_it_stands) {
  TranscriptionFake fake;
  fake.reply("POST", "/custom/listen", test::FakeReply(200, test::wire::deepgram_listen("custom", 0.5)));
  struct {
    std::string endpoint;
    std::string path;
    std::string query;
  } cases[] = {
      {fake.url("/v1/listen/"), "/v1/listen", "smart_format=true"},
      {fake.url("/custom/listen"), "/custom/listen", "smart_format=true"},
      {fake.url("/v1/listen?tier=enhanced"), "/v1/listen", "tier=enhanced&smart_format=true"},
  };
  // "/listen" is not appended a second time, a slash at the end is dropped, and a query already in
  // the endpoint stays in front: "tier=enhanced" is followed by "&smart_format=true". The language
  // "en-US" is left out in all three.
  for (const auto& c : cases) {
    auto r = CustomTranscriptionProvider(config(c.endpoint, "deepgram")).transcribe(tone(), "en-US");
    ASSERT_TRUE(r) << c.endpoint << ": " << r.error_text();
    auto req = fake.last();
    EXPECT_EQ(req.path, c.path) << c.endpoint;
    EXPECT_EQ(req.query, c.query) << c.endpoint;
  }
}

TEST(DeepgramStyle, percent_encodes_query_values) {
  TranscriptionFake fake;
  auto c = config(fake.deepgram_endpoint(), "deepgram");
  // Put in unencoded, the "&" would start a second language parameter and the "#" would cut off
  // the rest of the query, the real language with it. Encoded, the fake reads back the model
  // unchanged and finds language once.
  c.model = "nova 2&language=xx#frag";
  ASSERT_TRUE(CustomTranscriptionProvider(c).transcribe(tone(), "de"));
  auto req = fake.last();
  EXPECT_EQ(req.query, "smart_format=true&model=nova%202%26language%3Dxx%23frag&language=de");
  EXPECT_EQ(req.param("model"), "nova 2&language=xx#frag");
  EXPECT_EQ(req.params.count("language"), 1u);
  EXPECT_EQ(req.param("language"), "de");
}

TEST(DeepgramStyle, reads_integer_confidence_and_a_missing_alternative) {
  TranscriptionFake fake;
  const std::string path = TranscriptionFake::kDeepgramPath;
  // The confidence is written as an integer, which has to be read as 1.0 and not be dropped for
  // its type.
  fake.then("POST", path,
            test::FakeReply(200, R"({"results":{"channels":[{"alternatives":[{"transcript":"one","confidence":1}]}]}})"));
  // With no channel there is no alternative to read, and the result is an empty text without
  // confidence, not an error.
  fake.then("POST", path, test::FakeReply(200, R"({"results":{"channels":[]}})"));
  CustomTranscriptionProvider provider(config(fake.deepgram_endpoint(), "deepgram"));
  auto one = provider.transcribe(tone(), std::nullopt);
  ASSERT_TRUE(one) << one.error_text();
  EXPECT_EQ(one->text, "one");
  EXPECT_EQ(one->confidence, 1.0f);
  auto none = provider.transcribe(tone(), std::nullopt);
  ASSERT_TRUE(none) << none.error_text();
  EXPECT_EQ(none->text, "");
  EXPECT_FALSE(none->confidence);
}

TEST(Gate, refuses_short_or_silent_segments_without_a_request) {
  TranscriptionFake fake;
  CustomTranscriptionProvider provider(config(fake.openai_endpoint(), "openai"));
  // One sample below the minimum of 4800, which is 0.3 s at 16 kHz.
  auto short_one = provider.transcribe(tone(4799), std::nullopt);
  ASSERT_FALSE(short_one);
  EXPECT_EQ(TranscriptionError::kind_of(short_one.error()), TranscriptionError::Kind::AudioTooShort);
  EXPECT_EQ(short_one.error_text(), "Audio too short: 4799 samples (minimum 4800)");

  std::vector<float> quiet(4800, 0.0f);
  // The peak is taken from absolute values: a single sample of -0.0019 gives 0.0019, just under
  // the limit.
  quiet[100] = -0.0019f;
  auto silent = provider.transcribe(quiet, std::nullopt);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error_text(), "Silent audio: 4800 samples (peak 0.0019), nothing to transcribe");
  EXPECT_TRUE(TranscriptionError::nothing_sent(silent.error()));
  EXPECT_TRUE(fake.requests().empty());

  // The limit itself passes: a peak of 0.002 is sent, and it is the first request this fake sees.
  quiet[100] = -0.002f;
  EXPECT_TRUE(provider.transcribe(quiet, std::nullopt));
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(Exchange, reports_each_failure_as_an_engine_failure) {
  TranscriptionFake fake;
  const std::string path = TranscriptionFake::kOpenAiPath;
  const std::string url = fake.openai_endpoint() + "/audio/transcriptions";
  const std::string long_body(2000, 'x');
  // Each with the reason a stretch it leaves without transcript is kept with.
  struct {
    test::FakeReply reply;
    std::string expected;
    const char* reason;
  } cases[] = {
      {test::FakeReply(401, long_body, "text/plain"), "HTTP 401 Unauthorized from " + url + ": " + std::string(300, 'x'),
       kKeyRefusedReason},
      {test::FakeReply(403, "", "text/plain"), "HTTP 403 Forbidden from ", kKeyRefusedReason},
      {test::FakeReply(404, "", "text/plain"), "HTTP 404 Not Found from ", kNotFoundReason},
      {test::FakeReply(429, "", "text/plain"), "HTTP 429 Too Many Requests from ", kBusyReason},
      {test::FakeReply(413, "", "text/plain"), "HTTP 413 Payload Too Large from ", kRefusedReason},
      {test::FakeReply(500, "<html>oops</html>", "text/html"), "HTTP 500 Internal Server Error from " + url + ": <html>oops</html>",
       kServerErrorReason},
      {test::FakeReply(599, "", "text/plain"), "HTTP 599 <unknown status code> from " + url + ": ", kServerErrorReason},
      {test::FakeReply(200, "not json", "text/plain"), "Invalid JSON response: ", kUnreadableReason},
  };
  CustomTranscriptionProvider provider(config(fake.openai_endpoint(), "openai"));
  // One provider serves all cases, so a failed exchange must leave it fit for the next. Each reply
  // is queued just before the request that uses it up.
  for (const auto& c : cases) {
    fake.then("POST", path, c.reply);
    auto r = provider.transcribe(tone(), std::nullopt);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(TranscriptionError::kind_of(r.error()), TranscriptionError::Kind::EngineFailed);
    // Only the start is compared, so a case may leave out the URL or the JSON parser's own
    // wording.
    EXPECT_EQ(cause_of(r.error()).rfind(c.expected, 0), 0u) << r.error_text();
    // The reason follows the status: 401 and 403 share one, 404 and 429 have their own, 413 counts
    // as refused, and 500 and the unnamed 599 are both server errors.
    EXPECT_EQ(TranscriptionError::missing_reason(r.error()), c.reason) << c.expected;
  }
}

TEST(Exchange, counts_characters_not_bytes_in_the_body_excerpt) {
  TranscriptionFake fake;
  std::string body;
  // Each "é" is two bytes in UTF-8, so the body has 400 characters in 800 bytes. The excerpt of
  // 300 characters is the 600 bytes compared below; a cut at 300 bytes would keep 150 characters.
  for (int i = 0; i < 400; ++i) body += "é";
  fake.then("POST", TranscriptionFake::kDeepgramPath, test::FakeReply(400, body, "text/plain; charset=utf-8"));
  auto r = CustomTranscriptionProvider(config(fake.deepgram_endpoint(), "deepgram")).transcribe(tone(), std::nullopt);
  ASSERT_FALSE(r);
  const std::string m = cause_of(r.error());
  // The first ": " is the one behind the URL, since the colons inside the URL have no space after
  // them.
  EXPECT_EQ(m.substr(m.find(": ") + 2), body.substr(0, 600));
  EXPECT_NE(m.find("?smart_format=true: "), std::string::npos) << m;
}

TEST(Exchange, decodes_the_body_by_its_declared_charset) {
  TranscriptionFake fake;
  // The byte e9 is "é" in ISO-8859-1 but on its own not valid UTF-8, so the body has to be
  // converted by its charset before the JSON is parsed.
  fake.then("POST", TranscriptionFake::kOpenAiPath,
            test::FakeReply(200, "{\"text\":\"caf\xe9\"}", "application/json; charset=ISO-8859-1"));
  auto r = CustomTranscriptionProvider(config(fake.openai_endpoint(), "openai")).transcribe(tone(), std::nullopt);
  ASSERT_TRUE(r) << r.error_text();
  EXPECT_EQ(r->text, "café");
}

TEST(Exchange, reports_a_time_out_and_a_refused_connection_and_stays_usable) {
  TranscriptionFake fake;
  fake.then("POST", TranscriptionFake::kOpenAiPath,
            test::FakeReply(200, "{}", "application/json", {}, std::chrono::milliseconds(5000)));
  // 300 ms / 12 is 25 ms per second of audio; 8000 samples are 0.5 s and add 12.5 ms, which gives
  // the 312 ms in the message. The reply's 5 s is far beyond it.
  CustomTranscriptionProvider slow(config(fake.openai_endpoint(), "openai"), std::chrono::milliseconds(300));
  auto timed_out = slow.transcribe(tone(), std::nullopt);
  ASSERT_FALSE(timed_out);
  // The limit grows with the piece: 300 ms and a twelfth of it for each of its 0.5 s.
  EXPECT_EQ(cause_of(timed_out.error()), "Request failed: Request timed out after 312ms");
  EXPECT_EQ(TranscriptionError::missing_reason(timed_out.error()), kTimedOutReason);
  auto next = slow.transcribe(tone(), std::nullopt);
  EXPECT_TRUE(next) << next.error_text();

  auto refused = CustomTranscriptionProvider(config(test::refused_url() + "/v1", "openai")).transcribe(tone(), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(cause_of(refused.error()).rfind("Request failed: ", 0), 0u) << refused.error_text();
  EXPECT_EQ(TranscriptionError::missing_reason(refused.error()), kUnreachableReason);
}

// A speech server writes its whole answer before it sends a byte: that wait is no stall, and its
// limit is generous and grows with the piece's length.
TEST(Exchange, a_slow_whole_answer_is_waited_for_past_the_stall_limit) {
  TranscriptionFake fake;
  fake.then("POST", TranscriptionFake::kOpenAiPath,
            test::FakeReply(200, R"({"text":"slow but sure"})", "application/json", {}, std::chrono::milliseconds(1000)));
  // The reply's 1000 ms lie between the two limits: past the 200 ms stall limit and within the 20
  // s for the whole answer.
  CustomTranscriptionProvider provider(config(fake.openai_endpoint(), "openai"), std::chrono::milliseconds(20000),
                                       std::chrono::milliseconds(200));
  auto r = provider.transcribe(tone(), std::nullopt);
  ASSERT_TRUE(r) << r.error_text();
  EXPECT_EQ(r->text, "slow but sure");

  using std::chrono::seconds;
  // The limit is 120 s plus a twelfth of that, 10 s, for each second of audio: 5 s give 120 + 50 =
  // 170 and 25 s give 120 + 250 = 370. The function takes samples, hence the factor 16000.
  for (const auto& [audio_seconds, limit] : {std::pair{0, seconds(120)}, {5, seconds(170)}, {25, seconds(370)}})
    EXPECT_EQ(CustomTranscriptionProvider::answer_limit(static_cast<std::size_t>(audio_seconds) * 16000), limit)
        << audio_seconds;
}

TEST(Secrets, never_appear_in_error_texts_or_logs) {
  TranscriptionFake fake;
  test::LogCapture logs;
  const std::string header_secret = "hdr-secret-987654321";
  for (const char* protocol : {"openai", "deepgram"}) {
    const std::string path = std::string(protocol) == "openai" ? TranscriptionFake::kOpenAiPath : TranscriptionFake::kDeepgramPath;
    // The service repeats the key and the header value in its own error, so they would reach the
    // message through the body excerpt if they were not redacted.
    fake.then("POST", path,
              test::FakeReply(401, std::string("{\"error\":\"Invalid API key: ") + kKey + " / " + header_secret + "\"}"));
    auto c = config(std::string(protocol) == "openai" ? fake.openai_endpoint() : fake.deepgram_endpoint(), protocol);
    // The key is set with spaces around it but comes back without them, so the redaction must look
    // for the trimmed form.
    c.api_key = std::string(" ") + kKey + " ";
    c.extra_headers = std::map<std::string, std::string>{{"X-Api-Secret", header_secret}};
    auto r = CustomTranscriptionProvider(c).transcribe(tone(), "en");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error_text().find(kKey), std::string::npos) << r.error_text();
    EXPECT_EQ(r.error_text().find(header_secret), std::string::npos) << r.error_text();
    EXPECT_NE(r.error_text().find("Invalid API key: [redacted]"), std::string::npos) << r.error_text();
  }
  // A password written into the endpoint is left out of the URL the error shows.
  fake.then("POST", TranscriptionFake::kOpenAiPath, test::FakeReply(403, "no"));
  const std::string with_password = "http://user:pw-secret-1@" + fake.openai_endpoint().substr(7);
  auto r = CustomTranscriptionProvider(config(with_password, "openai")).transcribe(tone(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(cause_of(r.error()), "HTTP 403 Forbidden from " + fake.openai_endpoint() + "/audio/transcriptions: no");

  // Shows that the failures were logged at all; without it the search below could pass on an empty
  // log.
  EXPECT_TRUE(logs.contains("☁️ Cloud transcription failed: HTTP 401 Unauthorized"));
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    EXPECT_EQ(line.find(header_secret), std::string::npos) << line;
    EXPECT_EQ(line.find("pw-secret-1"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vl::transcription
