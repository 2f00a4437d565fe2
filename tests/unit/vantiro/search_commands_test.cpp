// The contact and conversation searches against the service's fake: which queries are sent (and
// which are answered empty at once), the request of each search, and what comes back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "unit/vantiro/stored_account.hpp"
#include "vantiro/search_commands.hpp"

namespace vl::vantiro {
namespace {

using test::FakeReply;
using test::VantiroServiceFake;

// The ordered JSON type keeps keys as they were inserted, so the expected texts also fix the order
// of the keys in each hit.
template <class T>
std::string dumped(const std::vector<T>& hits) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const T& h : hits) out.push_back(h.to_json());
  return out.dump();
}

class Searches : public StoredAccountTest {};

TEST(SearchText, short_queries_are_not_sent_and_the_rest_is_trimmed) {
  struct Case {
    const char* query;
    std::optional<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},          {"a", std::nullopt},   {"  a  ", std::nullopt},
      {"\u3000a\n", std::nullopt}, {"ab", "ab"},           {"é", "é"},
      {"  Lee  ", "Lee"},          {"\u00a0Ann Lee\t", "Ann Lee"},
  };
  for (const auto& c : cases) EXPECT_EQ(search_text(c.query), c.sent) << '"' << c.query << '"';
}

// The store here holds no account, which shows the order of the checks: a short query succeeds
// with an empty list before the account is looked up, while "xy" gets as far as the missing
// account and fails.
TEST_F(Searches, a_short_query_asks_neither_the_store_nor_the_service) {
  EmptyStore empty;
  for (const char* query : {"", "x", "  x "}) {
    auto contacts = search_contacts(empty.store, query);
    ASSERT_TRUE(contacts) << contacts.error_text();
    EXPECT_TRUE(contacts->empty());
    auto conversations = search_conversations(empty.store, query);
    ASSERT_TRUE(conversations) << conversations.error_text();
    EXPECT_TRUE(conversations->empty());
  }
  EXPECT_EQ(search_contacts(empty.store, "xy").error_text(), "Not connected to vantiro");
  EXPECT_EQ(search_conversations(empty.store, "xy").error_text(), "Not connected to vantiro");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Searches, contacts_are_asked_for_five_and_reshaped_in_the_services_order) {
  // The three rows differ in where the company comes from. In c1 the name in `crmCompany` wins
  // over `employer`; in c2 that name is blank, which gives null and does not fall back to
  // `employer`; in c3 there is no name, so `employer` is used.
  service_.reply("GET", VantiroServiceFake::kCrm, FakeReply(200, R"({"total":3,"result":[
      {"item":{"id":"c1","firstName":"Ann","lastName":"Lee","email":"ann@x.org","phoneNumber":"+1 5",
               "employer":"Acme","crmCompany":{"name":"Initech"}},"nextAppointmentIso":"2025-03-05T10:00:00Z"},
      {"item":{"id":"c2","lastName":"Lee","employer":"Acme","crmCompany":{"name":"  "}}},
      {"item":{"id":"c3","email":"","employer":"Acme","crmCompany":{}},"nextAppointmentIso":null}]})"));
  test::LogCapture logs;
  auto hits = search_contacts(store_, "  Lee  ");
  ASSERT_TRUE(hits) << hits.error_text();
  // First and last name are joined by a space, or stand alone when one is missing, and the name is
  // an empty text when both are. An empty email becomes null, as c3 shows.
  EXPECT_EQ(dumped(*hits),
            R"([{"id":"c1","name":"Ann Lee","email":"ann@x.org","phone":"+1 5","company":"Initech","nextAppointment":"2025-03-05T10:00:00Z"},)"
            R"({"id":"c2","name":"Lee","email":null,"phone":null,"company":null,"nextAppointment":null},)"
            R"({"id":"c3","name":"","email":null,"phone":null,"company":"Acme","nextAppointment":null}])");
  const auto sent = service_.requests_to("GET", VantiroServiceFake::kCrm);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/crm?searchTerm=Lee&limit=5&page=1");
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + VantiroServiceFake::kApiKey);
  // A GET carries no body, so no content type is sent with it.
  EXPECT_EQ(sent[0].header("Content-Type"), "");
  EXPECT_TRUE(logs.has("app_lib::vantiro::commands|Contact search: 3 result(s)")) << logs.text();

  // A two-byte letter is long enough, and is sent encoded.
  ASSERT_TRUE(search_contacts(store_, "é"));
  // The earlier request for Lee is still recorded, so the newest one is taken.
  EXPECT_EQ(service_.requests_to("GET", VantiroServiceFake::kCrm).back().target, "/crm?searchTerm=%C3%A9&limit=5&page=1");
}

TEST_F(Searches, conversations_are_asked_for_five_and_passed_on_as_sent) {
  // The key `extra` is not part of a hit and is dropped. The second row has only a source and an
  // id, and its other fields come out as null instead of being left out.
  service_.reply("GET", VantiroServiceFake::kConversations, FakeReply(200, R"({"conversations":[
      {"source":"whatsapp","id":"v1","contactName":"Ann","lastMessagePreview":"See you","lastMessageAt":"2025-03-04T09:00:00.123Z",
       "unreadCount":2,"lastMessageDirection":"inbound","extra":true},
      {"source":"email","id":"v2"}]})"));
  test::LogCapture logs;
  // The trailing space is trimmed before sending, so the request below carries q=ann.
  auto hits = search_conversations(store_, "ann ");
  ASSERT_TRUE(hits) << hits.error_text();
  EXPECT_EQ(dumped(*hits),
            R"([{"source":"whatsapp","id":"v1","contactName":"Ann","lastMessagePreview":"See you","lastMessageAt":"2025-03-04T09:00:00.123Z","unreadCount":2,"lastMessageDirection":"inbound"},)"
            R"({"source":"email","id":"v2","contactName":null,"lastMessagePreview":null,"lastMessageAt":null,"unreadCount":null,"lastMessageDirection":null}])");
  const auto sent = service_.requests_to("GET", VantiroServiceFake::kConversations);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/conversations?q=ann&status=all&limit=5");
  EXPECT_TRUE(logs.has("app_lib::vantiro::commands|Conversation search: 2 result(s)")) << logs.text();
}

// Each row sets one reply, runs the search that belongs to its path and checks both the returned
// error and the logged line.
TEST_F(Searches, failures_are_the_clients_texts_and_logged) {
  struct Case {
    const char* name;
    const char* path;
    FakeReply reply;
    // Null means that the search must succeed. An answer without `result` is such a case, whereas
    // one row without its `item` fails the whole search.
    const char* error;  // a prefix of the error text
  };
  const std::vector<Case> cases = {
      {"contacts refused", VantiroServiceFake::kCrm, FakeReply(401, "no"), "vantiro answered 401 Unauthorized for /crm"},
      {"contacts without a result", VantiroServiceFake::kCrm, FakeReply(200, "{}"), nullptr},
      {"a row without an item", VantiroServiceFake::kCrm, FakeReply(200, R"({"result":[{"nextAppointmentIso":"x"}]})"),
       "Unexpected response from /crm: missing field `item`"},
      {"conversations down", VantiroServiceFake::kConversations, FakeReply(503, ""),
       "vantiro answered 503 Service Unavailable for /conversations"},
      {"conversations not JSON", VantiroServiceFake::kConversations, FakeReply(200, "<html>"),
       "Unexpected response from /conversations: "},
  };
  for (const auto& c : cases) {
    service_.then("GET", c.path, c.reply);
    // A new capture for each row keeps a line logged for an earlier row from satisfying this one's
    // check.
    test::LogCapture logs;
    // The path is a plain character pointer, so it is made a string to compare the text and not
    // the address.
    const bool contacts = std::string(c.path) == VantiroServiceFake::kCrm;
    std::optional<std::string> error;
    if (contacts) {
      auto hits = search_contacts(store_, "query");
      if (!hits) error = hits.error_text();
    } else {
      auto hits = search_conversations(store_, "query");
      if (!hits) error = hits.error_text();
    }
    // Rows that expect success end here, as there is no error text to look for in the log.
    if (!c.error) {
      EXPECT_FALSE(error) << c.name << ": " << error.value_or("");
      continue;
    }
    ASSERT_TRUE(error) << c.name;
    // A prefix is enough for the row that is not JSON, where the expected text stops before the
    // parser's own message.
    EXPECT_TRUE(error->starts_with(c.error)) << c.name << ": " << *error;
    // The log is checked against the full error that was returned, not the prefix, so the caller
    // and the log must carry the same text.
    const std::string logged = std::string(contacts ? "Contact" : "Conversation") + " search failed: " + *error;
    EXPECT_TRUE(logs.has("app_lib::vantiro::commands|" + logged)) << c.name << ": " << logs.text();
  }
}

}  // namespace
}  // namespace vl::vantiro
