// The REST client against the service's fake: which base and headers each way of asking uses, how
// query pairs are encoded, the generic GET's error texts, the time-out, the client made from the
// stored account, and a contact search row turned into a hit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "support/secrets.hpp"
#include "support/store_file.hpp"
#include "unit/vantiro/service_fixture.hpp"
#include "vantiro/calendar_event.hpp"
#include "vantiro/client.hpp"
#include "vantiro/credentials.hpp"
#include "vantiro/search.hpp"

namespace vl::vantiro {
namespace {

using test::FakeReply;
using test::VantiroServiceFake;

// Runs VantiroClient against the fake service and checks both ends of an exchange: what the caller
// gets back and what the fake recorded. A test on this fixture sets a reply where it needs one,
// makes the call, then reads the recorded requests. The plain TEST cases work without the fake:
// they cover the two encoders, a refused connection, an account read from a temporary store, and
// the mapping of a decoded row to a hit. Fixed error texts are compared whole; those that end in a
// transport message or a parser's detail are compared by their beginning.
class RestClient : public ServiceFakeTest {};

TEST_F(RestClient, request_goes_to_the_v4_base_with_the_account_headers_in_order) {
  // No reply is set here, so the 200 and the empty list are the fake's own answer. The path is
  // given without a version; the client puts /v4 in front, as the recorded target shows, and the
  // slash in the zone name travels as %2F.
  auto answer = account_client().request("GET", "/appointment/today").add_query("timezone", "Europe/Berlin").send();
  ASSERT_TRUE(answer) << answer.error_text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body_or_empty(), "[]");
  const auto sent = service_.requests_to("GET", VantiroServiceFake::kTodayAppointments);
  // An ASSERT, not an EXPECT: the lines below index sent[0], which must not run on an empty list.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v4/appointment/today?timezone=Europe%2FBerlin");
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + VantiroServiceFake::kApiKey);
  EXPECT_EQ(sent[0].header("x-vantiro-api-user-id"), VantiroServiceFake::kUserId);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

  // This request is inspected without send(). The recorded one is looked up by header name and
  // cannot show the order, while the prepared one holds its headers as a list whose positions can
  // be checked.
  const ServiceRequest prepared = account_client().request("POST", "/appointment/a-1/transcription");
  EXPECT_EQ(prepared.http.url, service_.origin() + "/v4/appointment/a-1/transcription");
  ASSERT_EQ(prepared.http.headers.size(), 3u);
  EXPECT_EQ(prepared.http.headers[0].name, "Authorization");
  EXPECT_EQ(prepared.http.headers[1].name, "x-vantiro-api-user-id");
  EXPECT_EQ(prepared.http.headers[2].name, "Content-Type");
  EXPECT_EQ(prepared.http.timeout, kRequestTimeout);
}

TEST_F(RestClient, get_json_goes_to_the_root_base_without_a_content_type) {
  // The row carries nothing but an id, so the decode also shows that the other item fields may be
  // missing.
  service_.reply("GET", "/crm", FakeReply(200, R"({"result":[{"item":{"id":"c-1"}}]})"));
  auto crm =
      account_client().get_json<CrmResponse>("/crm", {{"searchTerm", "Ada Lovelace"}, {"limit", "5"}, {"page", "1"}});
  ASSERT_TRUE(crm) << crm.error_text();
  ASSERT_EQ(crm->result.size(), 1u);
  EXPECT_EQ(crm->result[0].item.id, "c-1");
  const auto sent = service_.requests_to("GET", "/crm");
  ASSERT_EQ(sent.size(), 1u);
  // The pairs keep the order of the call; sorted by name, limit would come first. The target has
  // no /v4, unlike the one request() builds.
  EXPECT_EQ(sent[0].target, "/crm?searchTerm=Ada+Lovelace&limit=5&page=1");
  EXPECT_EQ(sent[0].header("x-vantiro-api-user-id"), VantiroServiceFake::kUserId);
  // Counted rather than read, so a Content-Type sent with an empty value would fail as well.
  EXPECT_FALSE(sent[0].headers.count("Content-Type"));
}

TEST(RestClientQuery, pairs_are_form_encoded_in_the_callers_order) {
  struct Case {
    QueryPairs pairs;
    std::string encoded;
  };
  // Letters, digits and the four marks * - . _ pass through, a space becomes +, and other bytes
  // become % with two upper-case hex digits. A literal plus must turn into %2B, or the +01:00
  // offset would be read back as a space. Encoding works on bytes: the two bytes C3 A9 of one
  // accented letter give %C3%A9. Names are encoded like values, and no pairs give an empty string.
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"start", "2025-03-14T00:00:00+01:00"}}, "start=2025-03-14T00%3A00%3A00%2B01%3A00"},
      {{{"tz", "America/Sao_Paulo"}, {"q", "a b"}}, "tz=America%2FSao_Paulo&q=a+b"},
      {{{"keep", "*-._"}, {"escape", "~&=?#%"}}, "keep=*-._&escape=%7E%26%3D%3F%23%25"},
      {{{"name with space", "\xC3\xA9"}}, "name+with+space=%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.pairs), c.encoded);
}

// Differs from the query encoding in two ways: ~ stays as it is, and a space becomes %20, because
// + in a path is a plain plus. Dots are kept, but with / ? and # escaped an id such as ../x cannot
// add segments or start a query.
TEST(RestClientQuery, an_outside_id_stays_one_path_segment) {
  EXPECT_EQ(path_segment("user-1_a.b~c"), "user-1_a.b~c");
  EXPECT_EQ(path_segment("../x/y?z#w"), "..%2Fx%2Fy%3Fz%23w");
  EXPECT_EQ(path_segment("a b%"), "a%20b%25");
}

TEST_F(RestClient, get_json_failures_have_the_fixed_texts) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string error;
    std::string warning;  // "" when none is logged
  };
  // A refused status puts the response body in the log line only; the caller's error has the
  // status and path. 599 has no standard phrase, hence the placeholder, and its empty body leaves
  // the log line ending in a blank. Decode errors give a position: in the wrong record, column 10
  // is the colon just before the map, and in the trailing case column 4 is the x.
  const std::vector<Case> cases = {
      {"refused", FakeReply(401, "bad key"), "vantiro answered 401 Unauthorized for /crm",
       "app_lib::vantiro::client|GET /crm failed: 401 Unauthorized bad key"},
      {"no phrase", FakeReply(599, ""), "vantiro answered 599 <unknown status code> for /crm",
       "app_lib::vantiro::client|GET /crm failed: 599 <unknown status code> "},
      {"empty body", FakeReply(200, ""), "Unexpected response from /crm: EOF while parsing a value at line 1 column 0",
       ""},
      {"wrong record", FakeReply(200, R"({"result":{}})"),
       "Unexpected response from /crm: invalid type: map, expected a sequence at line 1 column 10", ""},
      {"trailing", FakeReply(200, R"({} x)"), "Unexpected response from /crm: trailing characters at line 1 column 4",
       ""},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the count below sees only the lines of this call.
    test::LogCapture logs;
    service_.then("GET", "/crm", c.reply);
    auto crm = account_client().get_json<CrmResponse>("/crm", {{"searchTerm", "x"}});
    ASSERT_FALSE(crm) << c.name;
    EXPECT_EQ(crm.error_text(), c.error) << c.name;
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs.has(c.warning)) << c.name << "\n" << logs.text();
    }
    // One line for a refused status, none for a 200 whose body does not decode. The count also
    // catches a warning logged twice, which has() would let pass.
    EXPECT_EQ(lines_with(logs, "GET /crm failed"), c.warning.empty() ? 0u : 1u) << c.name;
  }

  // The fake refuses a key it does not know, and a user id that is not the key's.
  auto wrong_key = VantiroClient("sk-other", VantiroServiceFake::kUserId).get_json<ScopesResponse>("/scopes");
  EXPECT_EQ(wrong_key.error_text(), "vantiro answered 401 Unauthorized for /scopes");
  auto wrong_user = VantiroClient(VantiroServiceFake::kApiKey, "user-2").get_json<ScopesResponse>("/scopes");
  EXPECT_EQ(wrong_user.error_text(), "vantiro answered 401 Unauthorized for /scopes");
}

TEST(RestClientReach, no_answer_is_failed_to_reach) {
  // Set before either client is built, so both get_json and the request builder go to an address
  // that refuses the connection.
  test::ScopedEnv api("VANTIRO_API_BASE_URL", test::refused_url());
  auto scopes = VantiroClient("k", "u").get_json<ScopesResponse>("/scopes");
  ASSERT_FALSE(scopes);
  EXPECT_TRUE(scopes.error_text().starts_with("Failed to reach vantiro: ")) << scopes.error_text();
  auto answer = VantiroClient("k", "u").request("GET", "/calendar/events").send();
  EXPECT_FALSE(answer);
}

TEST_F(RestClient, an_answer_past_the_time_out_fails_with_the_librarys_text) {
  // A late head is no answer; a body cut off by the limit is an unexpected response.
  const VantiroClient impatient(VantiroServiceFake::kApiKey, VantiroServiceFake::kUserId, std::chrono::seconds(2));
  // The reply is held for 20 seconds against a limit of 2, a gap wide enough that a slow machine
  // does not change the outcome.
  service_.then("GET", "/scopes", FakeReply(200, "{}", "application/json", {}, std::chrono::seconds(20)));
  auto late = impatient.get_json<ScopesResponse>("/scopes");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error_text(), "Failed to reach vantiro: Request timed out after 2s");

  // The status arrives in time and the wait falls between the two body pieces. Joined, they form a
  // complete JSON document, so the failure comes from the limit and not from the content; the
  // limit therefore covers reading the body too.
  service_.then(
      "GET", "/scopes",
      FakeReply(200, "", "application/json", {R"({"user":)", R"({"items":[]}})"}, {}, std::chrono::seconds(20)));
  auto cut = impatient.get_json<ScopesResponse>("/scopes");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error_text(), "Unexpected response from /scopes: Request timed out after 2s");
}

TEST(RestClientAccount, the_client_comes_from_the_stored_account) {
  test::TempDir dir;
  StoreFiles stores;
  secrets::KeyStore keys({.key_file = (dir / "secret.key").string(), .use_secret_service = false});
  const CredentialStore store{stores, &keys, dir / kCredentialsStore};

  // No file exists yet. That gives the same text as a file without a full account, while a damaged
  // file further down gets an error of its own.
  auto none = VantiroClient::from_credentials(store);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error_text(), "Not connected to vantiro");

  // The unnamed stream is closed at the end of the statement, so the text is on disk before the
  // next store opens it. A key without a user id does not make an account.
  std::ofstream(dir / kCredentialsStore) << R"({"api_key":"sk-plain","user_email":"ada@example.org"})";
  StoreFiles fresh;
  auto without_user = VantiroClient::from_credentials(CredentialStore{fresh, &keys, dir / kCredentialsStore});
  EXPECT_EQ(without_user.error_text(), "Not connected to vantiro");

  ASSERT_TRUE(save_credentials(store, {"sk-stored", "user-9", std::nullopt, std::nullopt}));
  auto client = VantiroClient::from_credentials(store);
  ASSERT_TRUE(client) << client.error_text();
  EXPECT_EQ(client->api_key(), "sk-stored");
  EXPECT_EQ(client->user_id(), "user-9");

  // A file that cannot be read is left as it is and named: no account is made up.
  std::ofstream(dir / "broken.json") << "{ not json";
  StoreFiles other;
  auto broken = VantiroClient::from_credentials(CredentialStore{other, &keys, dir / "broken.json"});
  EXPECT_TRUE(broken.error_text().starts_with("Failed to open credential store: " + (dir / "broken.json").string() +
                                              ": the file is not valid JSON"))
      << broken.error_text();
}

// The name is built from the name parts that are present, joined by one space: "Ada" and "
// Lovelace" give two spaces between them. Only a wholly empty result falls back to the e-mail
// address, then the phone number, then "". Two empty parts still join to " ", which counts as a
// name, whereas a single empty first name falls through to the phone.
TEST(ContactHits, a_crm_row_becomes_the_hit_the_interface_shows) {
  struct Case {
    const char* name;
    const char* row;
    const char* hit;
  };
  // A company name that is present wins over the employer even when blank: "  " beside Acme gives
  // null. Only a company without a name lets the employer in. Blank results become null, others
  // keep their spaces; an empty e-mail address or phone number becomes null as well.
  const std::vector<Case> cases = {
      // Names are used as the service holds them, untrimmed; a blank one is still a name.
      {"first name untrimmed", R"({"item":{"id":"c1","firstName":"  Ada ","email":"ada@x.org"}})",
       R"({"id":"c1","name":"  Ada ","email":"ada@x.org","phone":null,"company":null,"nextAppointment":null})"},
      {"both names",
       R"({"item":{"id":"c2","firstName":"Ada","lastName":" Lovelace"},"nextAppointmentIso":"2025-03-14T10:00:00Z"})",
       R"({"id":"c2","name":"Ada  Lovelace","email":null,"phone":null,"company":null,"nextAppointment":"2025-03-14T10:00:00Z"})"},
      {"last name only", R"({"item":{"id":"c10","lastName":"Lee","email":"l@x.org"}})",
       R"({"id":"c10","name":"Lee","email":"l@x.org","phone":null,"company":null,"nextAppointment":null})"},
      {"a blank first name is a name", R"({"item":{"id":"c3","firstName":" ","phoneNumber":"+44 1"}})",
       R"({"id":"c3","name":" ","email":null,"phone":"+44 1","company":null,"nextAppointment":null})"},
      {"two empty names join to a blank", R"({"item":{"id":"c11","firstName":"","lastName":"","email":"e@x.org"}})",
       R"({"id":"c11","name":" ","email":"e@x.org","phone":null,"company":null,"nextAppointment":null})"},
      {"phone only", R"({"item":{"id":"c12","firstName":"","phoneNumber":"+44 1"}})",
       R"({"id":"c12","name":"+44 1","email":null,"phone":"+44 1","company":null,"nextAppointment":null})"},
      {"e-mail before phone", R"({"item":{"id":"c4","email":"a@x.org","phoneNumber":"+44 1"}})",
       R"({"id":"c4","name":"a@x.org","email":"a@x.org","phone":"+44 1","company":null,"nextAppointment":null})"},
      {"nothing", R"({"item":{"id":"c5","email":"","phoneNumber":""}})",
       R"({"id":"c5","name":"","email":null,"phone":null,"company":null,"nextAppointment":null})"},
      {"blank company name hides the employer", R"({"item":{"id":"c6","employer":"Acme","crmCompany":{"name":"  "}}})",
       R"({"id":"c6","name":"","email":null,"phone":null,"company":null,"nextAppointment":null})"},
      {"company name untrimmed", R"({"item":{"id":"c7","employer":"Acme","crmCompany":{"name":" Initech "}}})",
       R"({"id":"c7","name":"","email":null,"phone":null,"company":" Initech ","nextAppointment":null})"},
      {"company without a name falls to the employer", R"({"item":{"id":"c8","employer":" Acme ","crmCompany":{}}})",
       R"({"id":"c8","name":"","email":null,"phone":null,"company":" Acme ","nextAppointment":null})"},
      {"blank employer", R"({"item":{"id":"c9","employer":"   "}})",
       R"({"id":"c9","name":"","email":null,"phone":null,"company":null,"nextAppointment":null})"},
  };
  for (const auto& c : cases) {
    auto row = json::decode_text<CrmRow>(c.row);
    ASSERT_TRUE(row) << c.name << ": " << row.error_text();
    // Compared as text, so the order of the keys is checked too, and missing values must appear as
    // null instead of being left out.
    EXPECT_EQ(contact_hit_from_row(*row).to_json().dump(), c.hit) << c.name;
  }
}

}  // namespace
}  // namespace vl::vantiro
