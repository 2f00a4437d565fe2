// Endpoint records and webhooks.json over a real file: defaults, conversion errors, the
// validation rules in their order, protected secrets and header values, and a failed write that
// leaves the store as it was.
#include "webhooks/endpoint.hpp"
#include "webhooks/store.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <vector>

#include "support/fs_util.hpp"
#include "support/json.hpp"
#include "support/secrets.hpp"
#include "support/store_file.hpp"
#include "support/test_env.hpp"

namespace vl::webhooks {
namespace {

using nlohmann::json;

// Decodes one record by itself, without a file or key store, so the tests below see the conversion
// errors without the prefix that a load adds.
Result<WebhookEndpoint> endpoint_of(const json& v) { return vl::json::decode<WebhookEndpoint>(v); }

TEST(WebhookEndpointJson, absent_keys_take_the_defaults_and_output_writes_every_key_in_order) {
  // Only id and url have to be present. The unknown key is ignored and does not come back in the
  // output.
  auto e = endpoint_of(json{{"id", "a"}, {"url", "https://h/x"}, {"unknown", 5}});
  ASSERT_TRUE(e) << e.error_text();
  EXPECT_EQ(e->label, "");
  EXPECT_EQ(e->secret, "");
  EXPECT_TRUE(e->enabled);
  EXPECT_TRUE(e->autoSend);
  EXPECT_TRUE(e->headers.empty());
  // Written out in full so that a renamed, moved or missing key fails here. The output has nine
  // keys, and needsSecret is the last.
  EXPECT_EQ(e->to_json().dump(),
            R"({"id":"a","label":"","url":"https://h/x","enabled":true,"secret":"","headers":[],)"
            R"("includes":{"summary":true,"transcript":true,"segments":false,"vantiroMetadata":true,"actionItems":true},)"
            R"("autoSend":true,"needsSecret":false})");

  // A partial includes object is completed key by key. Segments is the one part that is off by
  // default, so switching it on leaves all five on.
  auto only_segments = endpoint_of(json{{"id", "a"}, {"url", "u"}, {"includes", {{"segments", true}}}});
  ASSERT_TRUE(only_segments);
  const auto& i = only_segments->includes;
  EXPECT_TRUE(i.summary && i.transcript && i.segments && i.vantiroMetadata && i.actionItems);
}

// The messages matter because a failed load passes them on as the reason why the list could not be
// read.
TEST(WebhookEndpointJson, wrong_shapes_are_errors_that_name_the_field_or_record) {
  struct Case {
    json value;
    std::string expected_part;
  };
  // Null is not the same as absent: a label of null is an error, while a missing label takes its
  // default. A record may also be an array read by position, with exactly eight elements. One
  // element is too few, and the nine in the last row are too many, although the object form writes
  // nine keys.
  const std::vector<Case> cases = {
      {json{{"url", "u"}}, "missing field `id`"},
      {json{{"id", "a"}}, "missing field `url`"},
      {json{{"id", "a"}, {"url", "u"}, {"label", nullptr}}, "invalid type: null"},
      {json{{"id", "a"}, {"url", "u"}, {"enabled", "yes"}}, "invalid type: string"},
      {json{{"id", "a"}, {"url", "u"}, {"headers", json::array({json{{"name", "X"}}})}}, "missing field `value`"},
      {json("text"), "struct WebhookEndpoint"},
      {json{{"id", "a"}, {"url", "u"}, {"includes", 3}}, "struct WebhookIncludes"},
      {json::array({"a"}), "expected struct WebhookEndpoint with 8 elements"},
      {json::array({"a", "", "u", true, "", json::array(), json::object(), true, false}), "fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto e = endpoint_of(c.value);
    ASSERT_FALSE(e) << c.value.dump();
    // Only a part of the message is compared, and a mismatch prints the value together with the
    // full text.
    EXPECT_NE(e.error_text().find(c.expected_part), std::string::npos) << c.value.dump() << " -> " << e.error_text();
  }
}

TEST(WebhookValidation, first_broken_rule_decides_the_message) {
  struct Case {
    std::string url;
    std::vector<WebhookHeader> headers;
    std::string secret;
    std::string expected;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"", {{"  ", "v"}}, "", "Webhook URL is required"},
      {" \t ", {}, "", "Webhook URL is required"},
      {"example.org/hook", {}, "", "Invalid webhook URL: relative URL without a base"},
      {"https://", {}, "", "Invalid webhook URL: empty host"},
      {"https://h:99999/x", {}, "", "Invalid webhook URL: invalid port number"},
      {"https://h:8a/x", {}, "", "Invalid webhook URL: invalid port number"},
      {"https://a b/x", {}, "", "Invalid webhook URL: invalid domain character"},
      {"ftp://example.org/x", {}, "", "Webhook URL must use http or https, got 'ftp'"},
      // Hosts are read as the URL Standard reads them: escapes decoded, a numeric last label an IPv4 address.
      {"https://exa%41mple.org/hook", {}, "", ""},
      {"https://%zz.example/", {}, "", "Invalid webhook URL: invalid domain character"},
      {"https://a%2Fb.example/", {}, "", "Invalid webhook URL: invalid domain character"},
      {"https://256.1.1.1/hook", {}, "", "Invalid webhook URL: invalid IPv4 address"},
      {"https://1.2.3.4.5/hook", {}, "", "Invalid webhook URL: invalid IPv4 address"},
      {"https://1.2.3.09/hook", {}, "", "Invalid webhook URL: invalid IPv4 address"},
      {"https://1..2/hook", {}, "", "Invalid webhook URL: invalid IPv4 address"},
      {"https://4294967296/hook", {}, "", "Invalid webhook URL: invalid IPv4 address"},
      {"http://0x7f.1/hook", {}, "", ""},
      {"http://4294967295/hook", {}, "", ""},
      {"http://10.0.0.255./hook", {}, "", ""},
      {"http://v1.2.example/hook", {}, "", ""},
      {"  https://example.org/hook  ", {}, "", ""},
      {"HTTPS://Example.org/hook", {}, "", ""},
      {"https://example.org/hook", {{"   ", "v"}}, "", "Custom header names cannot be empty"},
      {"https://example.org/hook", {{"X-Empty", ""}}, "", ""},
      {"http://[::1]:8080/hook", {}, "s", ""},
      {"http://127.0.0.1:9/hook", {{"Authorization", "Bearer t"}}, "s", ""},
      {"http://example.org/hook", {}, "", ""},
      // A secret or custom headers go over plain http to another computer too (a receiver of one's own network).
      {"http://example.org/hook", {}, "s", ""},
      {"http://192.168.1.20:8080/hook", {{"Authorization", "Bearer t"}}, "", ""},
      {"http://example.org/hook", {}, "   ", ""},
  };
  for (const auto& c : cases) {
    WebhookEndpoint e;
    e.id = "x";
    e.url = c.url;
    e.headers = c.headers;
    e.secret = c.secret;
    // The endpoint goes in as typed, with outer spaces and capital letters in the scheme, and both
    // are accepted.
    auto v = validate_webhook_endpoint(e);
    if (c.expected.empty())
      EXPECT_TRUE(v) << c.url << ": " << v.error_text();
    else
      EXPECT_EQ(v ? std::string("accepted") : v.error_text(), c.expected) << c.url;
  }
}

// Stores made by store() share one StoreFiles and so the same in-memory file. A test that has to
// start from the disk builds a WebhookStore with a StoreFiles of its own.
class WebhookFile : public ::testing::Test {
 protected:
  WebhookStore store(std::shared_ptr<secrets::KeyStore> keys) {
    return WebhookStore(stores_, std::move(keys), [this]() -> Result<std::filesystem::path> { return folder_; });
  }
  // Writes past the store, as another program or a user would. The temporary stream is closed at
  // the end of the statement, so the text is complete for the next read.
  void write_file(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string file_text() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The order of the members counts: folder_, path_ and the key file are all built from dir_, so
  // it has to come first.
  test::TempDir dir_;
  std::filesystem::path folder_ = dir_.path();
  std::filesystem::path path_ = dir_ / kWebhooksStore;
  std::shared_ptr<StoreFiles> stores_ = std::make_shared<StoreFiles>();
  std::shared_ptr<secrets::KeyStore> keys_ = std::make_shared<secrets::KeyStore>(
      secrets::KeyStoreOptions{.key_file = (dir_ / "secret.key").string(), .use_secret_service = false});
};

// A list that cannot be read fails every load with the reason, and the file stays as it is: no
// endpoint is dropped, also for one webhook whose secret is not text among intact ones.
TEST_F(WebhookFile, no_file_or_no_key_reads_as_empty_and_an_unreadable_list_is_refused_and_kept) {
  auto s = store(keys_);
  auto none = s.load_webhook_endpoints();
  ASSERT_TRUE(none) << none.error_text();
  EXPECT_TRUE(none->empty());
  write_file(R"({"other":1})");
  // A new StoreFiles is used because the load above already went through the shared one, before
  // this text was written.
  auto no_key = WebhookStore(std::make_shared<StoreFiles>(), keys_, [this]() -> Result<std::filesystem::path> { return folder_; })
                    .load_webhook_endpoints();
  ASSERT_TRUE(no_key) << no_key.error_text();
  EXPECT_TRUE(no_key->empty());

  // A sound first record for the rows below. The second record is broken each time, and the load
  // must fail as a whole instead of returning this one alone.
  const std::string intact = R"({"id":"a","url":"https://h/a","secret":"s"})";
  // A missing endpoints key reads as an empty list, but a key set to null does not: it is refused
  // like any other value that is not a list.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"other":1,"endpoints":null})", "invalid type: null, expected a sequence"},
      {R"({"endpoints":{"id":"a"}})", "invalid type: map, expected a sequence"},
      {R"({"endpoints":[{"id":"a","url":"u"},{"id":"b"}]})", "missing field `url`"},
      {R"({"endpoints":[)" + intact + R"(,{"id":"b","url":"https://h/b","secret":12}]})", "invalid type: integer `12`"},
      {R"({"endpoints":[)" + intact + R"(,{"id":"b","url":"https://h/b","secret":null}]})", "invalid type: null"},
      {R"({"endpoints":[)" + intact + R"(,{"id":"b","url":"https://h/b","secret":{}}]})", "invalid type: map"},
      {R"({"endpoints":[)", "the file is not valid JSON ("},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    write_file(text);
    auto reading = WebhookStore(std::make_shared<StoreFiles>(), keys_, [this]() -> Result<std::filesystem::path> {
      return folder_;
    });
    // The second round uses the same store object. It catches a store that reports the error once
    // and then serves an empty list from memory.
    for (int load = 0; load < 2; ++load) {
      auto loaded = reading.load_webhook_endpoints();
      ASSERT_FALSE(loaded);
      EXPECT_TRUE(loaded.error_text().starts_with("Failed to read webhook configuration: " + reason)) << loaded.error_text();
    }
    // The callback would empty the list. If edit ran it on a list that failed to load and then
    // saved, every endpoint in the file would be lost.
    auto edited = reading.edit([](std::vector<WebhookEndpoint>& list) { list.clear(); });
    ASSERT_FALSE(edited) << "a change loads first, and fails the same way";
    EXPECT_EQ(file_text(), text) << "the file is unchanged";
    // The folder is searched as well, since moving the bad file aside under another name would
    // also take the list away from the user.
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
      EXPECT_FALSE(entry.path().filename().string().starts_with("webhooks.json.damaged-")) << "nothing set aside";
  }
}

TEST_F(WebhookFile, secret_and_header_values_are_stored_protected_and_clear_ones_are_still_read) {
  // Holds clear values, an unknown key beside the endpoints and another one inside an endpoint.
  // The two unknown keys are treated differently on save.
  write_file(R"({"keep":"me","endpoints":[{"id":"a","url":"https://h/x","secret":"plain-secret","odd":1,)"
             R"("headers":[{"name":"Authorization","value":"Bearer plain-token"}]}]})");
  auto s = store(keys_);
  auto loaded = s.load_webhook_endpoints();
  ASSERT_TRUE(loaded) << loaded.error_text();
  ASSERT_EQ(loaded->size(), 1u);
  // Clear text is accepted on load and returned as it stands. It becomes protected only when the
  // list is saved.
  EXPECT_EQ((*loaded)[0].secret, "plain-secret");
  EXPECT_EQ((*loaded)[0].headers[0].value, "Bearer plain-token");

  ASSERT_TRUE(s.save_webhook_endpoints(*loaded));
  // The raw text is searched first, so a clear copy under any key would be found, not just one in
  // the expected fields.
  const std::string text = file_text();
  EXPECT_EQ(text.find("plain-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("plain-token"), std::string::npos) << text;
  EXPECT_EQ(text.find("odd"), std::string::npos) << "unknown keys are dropped on save";
  const json stored = json::parse(text);
  // Keys beside endpoints belong to the file and survive a save. The records themselves are
  // written anew from their known fields, which is why odd is gone.
  EXPECT_EQ(stored["keep"], "me");
  EXPECT_TRUE(secrets::is_protected(stored["endpoints"][0]["secret"].get<std::string>()));
  EXPECT_TRUE(secrets::is_protected(stored["endpoints"][0]["headers"][0]["value"].get<std::string>()));
  // Only the value of a header is protected; its name stays readable in the file.
  EXPECT_EQ(stored["endpoints"][0]["headers"][0]["name"], "Authorization");

  // A fresh program reads the clear values back.
  WebhookStore reopened(std::make_shared<StoreFiles>(), keys_, [this]() -> Result<std::filesystem::path> { return folder_; });
  auto again = reopened.load_webhook_endpoints();
  ASSERT_TRUE(again) << again.error_text();
  EXPECT_EQ((*again)[0].secret, "plain-secret");
  EXPECT_EQ((*again)[0].headers[0].value, "Bearer plain-token");

  // Without a key store a secret is never written in the clear.
  auto keyless = store(nullptr).save_webhook_endpoints(*loaded);
  ASSERT_FALSE(keyless);
  EXPECT_TRUE(keyless.error_text().starts_with("Failed to serialize webhook configuration: ")) << keyless.error_text();
  EXPECT_EQ(file_text(), text);
}

// The store is shared by everyone in the program: a write that fails must not leave the new list
// in memory for the next load to find.
TEST_F(WebhookFile, a_failed_write_leaves_the_store_as_it_was) {
  auto s = store(keys_);
  WebhookEndpoint first;
  first.id = "first";
  first.url = "https://h/1";
  // This save succeeds, so there is a good list both on disk and in memory before the folder is
  // taken away.
  ASSERT_TRUE(s.save_webhook_endpoints({first}));
  auto held = stores_->open(path_);  // keeps the in-memory store while its folder is replaced
  ASSERT_TRUE(held);
  // With a plain file in place of the folder, no file can be created below that path, so the next
  // write must fail whatever rights the user has.
  std::filesystem::remove_all(dir_.path());
  std::ofstream(dir_.path()) << "a file where the folder was";

  WebhookEndpoint second = first;
  second.id = "second";
  // The failure is reported as one of saving, not of serializing: the records were converted and
  // only the write went wrong.
  auto saved = s.save_webhook_endpoints({first, second});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error_text().starts_with("Failed to save webhook configuration: ")) << saved.error_text();
  // There is no webhooks.json on disk any more, so this list can only come from memory. One entry
  // means that the failed save put the earlier list back.
  auto loaded = s.load_webhook_endpoints();
  ASSERT_TRUE(loaded) << loaded.error_text();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].id, "first");

  // An edit changes a list and saves it in one step, so it needs the same way back: its added
  // entry may not stay in memory either.
  auto edited = s.edit([&second](std::vector<WebhookEndpoint>& list) { list.push_back(second); });
  EXPECT_FALSE(edited);
  EXPECT_EQ(s.load_webhook_endpoints()->size(), 1u);
  // Turns the path into a folder again, so that the temporary directory is in its usual state when
  // the fixture is torn down.
  std::filesystem::remove(dir_.path());
  std::filesystem::create_directories(dir_.path());
}

}  // namespace
}  // namespace vl::webhooks
