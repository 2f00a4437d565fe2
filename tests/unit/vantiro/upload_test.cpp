// The transcript upload against the service's fake: the body the service receives for each mix of
// given texts, the appointment id kept inside its path segment, and what each answer becomes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "unit/vantiro/stored_account.hpp"
#include "vantiro/upload.hpp"

namespace vl::vantiro {
namespace {

using test::FakeReply;
using test::VantiroServiceFake;

// Sends transcript uploads through the client and checks both ends of the exchange: the result
// that comes back and the requests the fake recorded. The uploads are built for appointment a-1,
// the same id that is inside kPath, so scripted replies and request counts keyed on that path meet
// the right upload. A test scripts a reply with service_.then just before the call it should
// answer; with nothing scripted, the fake accepts the upload. Recorded requests add up over a
// whole test, so the counts are running totals. A 409 comes back as a successful result marked
// refused, while the other failing statuses tested here and a lost connection make the result
// itself an error.
const std::string kPath = VantiroServiceFake::transcription_path("a-1");

// The id is fixed to a-1 to match kPath; a test that needs another id overwrites appointment_id
// afterwards. The values fill the aggregate by position, so reordering the fields of
// TranscriptionUpload would silently swap texts of the same type.
TranscriptionUpload upload_of(std::optional<std::string> transcription, std::optional<std::string> summary,
                              std::optional<std::string> start, std::optional<std::string> end) {
  return {"a-1", std::move(transcription), std::move(summary), std::move(start), std::move(end)};
}

class TranscriptUpload : public StoredAccountTest {};

// An absent text leaves its key out, while an empty string is a given value and is sent as "". The
// two times travel as a pair: with a start of 09:00 and no end, neither time key appears and the
// body is just the transcription. The times are not checked for format either, since "9:00" goes
// out unchanged.
TEST_F(TranscriptUpload, the_service_receives_the_given_texts_with_sorted_keys) {
  struct Case {
    const char* name;
    TranscriptionUpload upload;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"everything", upload_of("Hello.", "Short.", "2025-03-14T09:00:00Z", "2025-03-14T09:30:00Z"),
       R"({"actualEndAt":"2025-03-14T09:30:00Z","actualStartAt":"2025-03-14T09:00:00Z","summary":"Short.","transcription":"Hello."})"},
      {"nothing", upload_of(std::nullopt, std::nullopt, std::nullopt, std::nullopt), "{}"},
      {"only the start time", upload_of("T", std::nullopt, "2025-03-14T09:00:00Z", std::nullopt),
       R"({"transcription":"T"})"},
      {"only the end time", upload_of(std::nullopt, "S", std::nullopt, "2025-03-14T09:30:00Z"), R"({"summary":"S"})"},
      {"both times alone", upload_of(std::nullopt, std::nullopt, "9:00", "9:30"),
       R"({"actualEndAt":"9:30","actualStartAt":"9:00"})"},
      {"empty texts are sent", upload_of("", "", "", ""),
       R"({"actualEndAt":"","actualStartAt":"","summary":"","transcription":""})"},
      {"text as received", upload_of("Zoë said \"hi\"\n\tthen left", std::nullopt, std::nullopt, std::nullopt),
       R"({"transcription":"Zoë said \"hi\"\n\tthen left"})"},
  };
  const VantiroClient client = account_client();
  for (const auto& c : cases) {
    EXPECT_EQ(upload_body(c.upload), c.body) << c.name;
    // Every case uses the same path and the fake keeps earlier requests, so the new one is found
    // by comparing with the count before the call. The size check must stay fatal, because back()
    // on an empty list is undefined.
    const std::size_t before = service_.count("PATCH", kPath);
    auto result = sync_transcription(client, c.upload);
    ASSERT_TRUE(result) << c.name << ": " << result.error_text();
    EXPECT_EQ(json::dump_compact(result->to_json()), R"({"ok":true,"refused":false,"message":null})") << c.name;
    const auto sent = service_.requests_to("PATCH", kPath);
    ASSERT_EQ(sent.size(), before + 1) << c.name;
    EXPECT_EQ(sent.back().body, c.body) << c.name;
    EXPECT_EQ(sent.back().header("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(sent.back().header("Authorization"), std::string("Bearer ") + VantiroServiceFake::kApiKey) << c.name;
    EXPECT_EQ(sent.back().header("x-vantiro-api-user-id"), VantiroServiceFake::kUserId) << c.name;
  }
  // This counts requests on every route, unlike the per-path check in the loop, so an extra lookup
  // before or after an upload would show up here: seven cases, seven requests.
  EXPECT_EQ(service_.requests().size(), cases.size()) << "one request per upload, no other";
}

// The id holds the characters that would change the URL if sent raw: each slash would open a new
// segment, ? a query and # a fragment. They must arrive as %2F, %3F and %23, and = as %3D, while
// the dots stay because they no longer stand between real slashes. The log lines keep the id in
// its raw form.
TEST_F(TranscriptUpload, an_outside_id_stays_one_path_segment) {
  const std::string id = "a/../../user/me?x=1#y";
  TranscriptionUpload upload = upload_of("T", std::nullopt, std::nullopt, std::nullopt);
  upload.appointment_id = id;
  test::LogCapture logs;
  auto result = sync_transcription(account_client(), upload);
  ASSERT_TRUE(result) << result.error_text();
  EXPECT_TRUE(result->ok);
  // The path differs from kPath here, so all the requests are read, not those of one route.
  const auto sent = service_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(sent[0].target, "/v4/appointment/a%2F..%2F..%2Fuser%2Fme%3Fx%3D1%23y/transcription");
  EXPECT_TRUE(logs.has("app_lib::vantiro::client|Updating transcription for appointment: " + id)) << logs.text();
  EXPECT_TRUE(logs.has("app_lib::vantiro::client|Transcription updated for appointment: " + id)) << logs.text();
}

// A refusal keeps the service's message whenever it is a string, even an empty one; the fixed
// sentence stands in when the body is empty, is not JSON, or has a message of another type. Error
// texts carry the code and its phrase but not the body, so "db down" does not reach the caller.
TEST_F(TranscriptUpload, answers_become_accepted_refused_or_the_fixed_error) {
  struct Case {
    const char* name;
    FakeReply reply;
    const char* result;  // the result's JSON, or the error text
    bool error;
  };
  // The table stores c_str() pointers into this string, so it has to be declared before the table,
  // outlive it and stay unmodified.
  const std::string fallback = R"({"ok":false,"refused":true,"message":"vantiro refused this upload for this appointment."})";
  const std::vector<Case> cases = {
      {"204 without a body", FakeReply(204, "", ""), R"({"ok":true,"refused":false,"message":null})", false},
      {"202 whose body is not read", FakeReply(202, "not json"), R"({"ok":true,"refused":false,"message":null})",
       false},
      {"409 with the service's reason", FakeReply(409, R"({"message":"This appointment already has a transcript"})"),
       R"({"ok":false,"refused":true,"message":"This appointment already has a transcript"})", false},
      {"409 with an empty reason", FakeReply(409, R"({"message":""})"), R"({"ok":false,"refused":true,"message":""})",
       false},
      {"409 without a body", FakeReply(409, ""), fallback.c_str(), false},
      {"409 not JSON", FakeReply(409, "Conflict", "text/plain"), fallback.c_str(), false},
      {"409 with a reason that is no text", FakeReply(409, R"({"message":["x"]})"), fallback.c_str(), false},
      {"500", FakeReply(500, R"({"error":"db down"})"), "Failed to update transcription (500 Internal Server Error)",
       true},
      {"404", FakeReply(404, ""), "Failed to update transcription (404 Not Found)", true},
      {"a code without a phrase", FakeReply(599, ""), "Failed to update transcription (599 <unknown status code>)",
       true},
  };
  const VantiroClient client = account_client();
  for (const auto& c : cases) {
    service_.then("PATCH", kPath, c.reply);
    auto result = sync_transcription(client, upload_of("T", "S", std::nullopt, std::nullopt));
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error_text(), c.result) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error_text();
      EXPECT_EQ(json::dump_compact(result->to_json()), c.result) << c.name;
    }
  }
}

TEST_F(TranscriptUpload, refusals_and_failures_are_logged_with_the_appointment) {
  const VantiroClient client = account_client();
  test::LogCapture logs;
  service_.then("PATCH", kPath, FakeReply(409, R"({"message":"Locked by the host"})"));
  // The result is truthy although the service refused, because a 409 is an answer and not an
  // error; the 503 below is falsy.
  ASSERT_TRUE(sync_transcription(client, upload_of("T", std::nullopt, std::nullopt, std::nullopt)));
  EXPECT_TRUE(logs.has("app_lib::vantiro::client|Sync refused for a-1: Locked by the host")) << logs.text();

  service_.then("PATCH", kPath, FakeReply(503, "maintenance until 10:00"));
  EXPECT_FALSE(sync_transcription(client, upload_of("T", std::nullopt, std::nullopt, std::nullopt)));
  EXPECT_TRUE(logs.has(
      "app_lib::vantiro::client|Failed to update transcription for a-1: 503 Service Unavailable - maintenance until 10:00"))
      << logs.text();
  // The capture spans both uploads, so neither of them may have logged success.
  EXPECT_EQ(lines_with(logs, "Transcription updated"), 0u);
}

// This overload takes the credential store instead of a ready client, so a missing account has to
// be noticed before any request is made.
TEST_F(TranscriptUpload, the_stored_account_is_loaded_first_and_its_absence_sends_nothing) {
  auto sent = sync_transcription(store_, upload_of("T", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(sent) << sent.error_text();
  EXPECT_TRUE(sent->ok);
  EXPECT_EQ(service_.count("PATCH", kPath), 1u);

  EmptyStore empty;
  auto refused = sync_transcription(empty.store, upload_of("T", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(), "Not connected to vantiro");
  // The total is still the one request from the first upload, which shows that the second sent
  // nothing.
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST(TranscriptUploadReach, no_answer_fails_with_the_transport_error) {
  // The override is in place before the client is constructed and lasts until the end of the test.
  test::ScopedEnv api("VANTIRO_API_BASE_URL", test::refused_url());
  auto result = sync_transcription(VantiroClient("k", "u"), upload_of("T", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error_text().starts_with("Failed to update transcription: ")) << result.error_text();
  // The wording of the transport error depends on the platform, so the test only asks that
  // something follows the prefix.
  EXPECT_GT(result.error_text().size(), std::string("Failed to update transcription: ").size());
}

}  // namespace
}  // namespace vl::vantiro
