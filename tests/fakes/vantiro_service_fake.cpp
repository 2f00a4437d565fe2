/*
 * Plays the scheduling service's HTTP API for tests, with an access check in front of the canned
 * answers. answer_first turns a request away with 401 or returns nullopt to let it through, and
 * unscripted builds the replies that depend on the request itself. An access token, registered by
 * the test or learned from the login realm, buys a personal access token in create_token, which
 * then works as an account key on the other routes. Both token maps and the counter sit behind
 * accounts_mutex_, because const request handlers change them too.
 */
#include "fakes/vantiro_service_fake.hpp"

#include <nlohmann/json.hpp>

#include <set>

#include "support/http_client.hpp"

namespace vl::test {
namespace {

using nlohmann::json;

const char* const kUnauthorized = R"({"error":"unauthorized"})";
const char* const kUserIdHeaderName = "x-vantiro-api-user-id";

// Gives "" when the scheme is missing or spelled differently, since the match is case-sensitive;
// the lookups then treat it like any other key. The 7 is the length of "Bearer ".
std::string bearer(const RecordedRequest& request) {
  const std::string value = request.header("Authorization");
  return value.starts_with("Bearer ") ? value.substr(7) : std::string();
}

// The two prefix tests cover /calendar/v2/{person} and /conversations/unread-summary, while
// /scopes and /crm must match exactly.
bool is_root_path(const std::string& path) {
  return path.starts_with(VantiroServiceFake::kCalendarV2) || path == VantiroServiceFake::kScopes ||
         path == VantiroServiceFake::kCrm || path.starts_with(VantiroServiceFake::kConversations);
}

}  // namespace

// Only routes with a fixed empty answer are registered here. The user record, token creation,
// person calendars and transcript uploads depend on the request, so unscripted handles them.
VantiroServiceFake::VantiroServiceFake() {
  add_account(
      kApiKey,
      R"({"id":"user-1","email":"ada@example.org","givenName":"Ada","familyName":"Lovelace","timezone":"UTC"})");
  reply("GET", kCalendarEvents, FakeReply(200, "[]"));
  reply("GET", kTodayAppointments, FakeReply(200, "[]"));
  reply("GET", kPaginatedAppointments, FakeReply(200, R"({"data":[],"total":0,"page":0,"pageSize":200})"));
  reply("GET", kNotetakerUpcoming, FakeReply(200, "[]"));
  reply("GET", kScopes, FakeReply(200, R"({"user":{"items":[]}})"));
  reply("GET", kCrm, FakeReply(200, R"({"result":[]})"));
  reply("GET", kConversations, FakeReply(200, R"({"conversations":[]})"));
  reply("GET", kUnreadSummary, FakeReply(200, R"({"total":0,"availableSources":[]})"));
}

// Stopping is done here and not left to the base destructor, because request handling uses this
// class's overrides and maps, which no longer exist by then.
VantiroServiceFake::~VantiroServiceFake() { stop(); }

// Text that is not JSON throws. A missing or non-string "id" is stored as "", which answer_first
// refuses everywhere but /v4/user/me. Adding a key again replaces its account.
void VantiroServiceFake::add_account(const std::string& api_key, const std::string& user) {
  const json parsed = json::parse(user);
  std::string id = parsed.contains("id") && parsed["id"].is_string() ? parsed["id"].get<std::string>() : "";
  std::lock_guard lock(accounts_mutex_);
  accounts_[api_key] = Account{std::move(id), user};
}

void VantiroServiceFake::accept_access_token(const std::string& access_token, const std::string& user_id) {
  std::lock_guard lock(accounts_mutex_);
  access_tokens_[access_token] = user_id;
}

void VantiroServiceFake::trust_realm(const std::string& realm_base) {
  std::lock_guard lock(accounts_mutex_);
  realm_base_ = realm_base;
}

void VantiroServiceFake::person_calendar(const std::string& person_id, const std::string& answer) {
  reply("GET", kCalendarV2 + person_id, FakeReply(200, answer));
}

std::vector<RecordedRequest> VantiroServiceFake::requests_to(const std::string& method, const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  return out;
}

std::optional<FakeReply> VantiroServiceFake::answer_first(const RecordedRequest& request) const {
  const std::string key = bearer(request);
  // Must come before the lock below: learn_realm_token takes the same non-recursive mutex itself.
  if (request.path == kPersonalAccessToken) learn_realm_token(key);
  std::lock_guard lock(accounts_mutex_);
  if (request.path == kPersonalAccessToken) {
    if (!access_tokens_.contains(key)) return FakeReply(401, kUnauthorized);
    return std::nullopt;
  }
  // Paths under /v4/inference/ pass without an account check, as do paths outside both route
  // groups.
  const bool v4 = request.path.starts_with("/v4/") && !request.path.starts_with("/v4/inference/");
  if (!v4 && !is_root_path(request.path)) return std::nullopt;
  const auto account = accounts_.find(key);
  if (account == accounts_.end()) return FakeReply(401, kUnauthorized);
  // A client can't know its user id before this call, so a known key is enough.
  if (request.path == kUserMe) return std::nullopt;
  // The empty id is tested on its own so that a request with an empty header cannot match an
  // account without an id.
  if (account->second.user_id.empty() || request.header(kUserIdHeaderName) != account->second.user_id)
    return FakeReply(401, kUnauthorized);
  return std::nullopt;
}

// Asks the realm's userinfo endpoint whose token this is and remembers the subject. Any failure
// just returns, so the token stays unknown and answer_first replies 401.
void VantiroServiceFake::learn_realm_token(const std::string& access_token) const {
  std::string realm;
  {
    // The realm is copied and the lock released before the HTTP call, which may take up to 10
    // seconds and would otherwise block every other user of the maps.
    std::lock_guard lock(accounts_mutex_);
    if (realm_base_.empty() || access_token.empty() || access_tokens_.contains(access_token)) return;
    realm = realm_base_;
  }
  http::Request userinfo;
  userinfo.url = realm + "/protocol/openid-connect/userinfo";
  userinfo.headers.push_back({"Authorization", "Bearer " + access_token});
  userinfo.timeout = std::chrono::seconds(10);
  auto answer = http::send(userinfo);
  if (!answer || answer->status != 200) return;
  const json claims = json::parse(answer->body, nullptr, false);
  if (!claims.is_object() || !claims.contains("sub") || !claims["sub"].is_string()) return;
  std::lock_guard lock(accounts_mutex_);
  access_tokens_[access_token] = claims["sub"].get<std::string>();
}

FakeReply VantiroServiceFake::unscripted(const RecordedRequest& request) const {
  if (request.method == "GET" && request.path == kUserMe) {
    std::lock_guard lock(accounts_mutex_);
    // at() throws for an unknown key, so this relies on answer_first having refused such requests
    // already.
    return FakeReply(200, accounts_.at(bearer(request)).user);
  }
  if (request.method == "POST" && request.path == kPersonalAccessToken) return create_token(request);
  if (request.method == "GET" && request.path.starts_with(kCalendarV2)) return FakeReply(200, R"({"events":[]})");
  if (request.method == "PATCH" && request.path.starts_with("/v4/appointment/") &&
      request.path.ends_with("/transcription"))
    return take_transcription(request);
  return FakeServer::unscripted(request);
}

FakeReply VantiroServiceFake::take_transcription(const RecordedRequest& request) {
  const auto refuse = [](const std::string& message) { return FakeReply(400, json{{"message", message}}.dump()); };
  if (request.header("Content-Type") != "application/json") return refuse("Content-Type must be application/json");
  // With exceptions off, malformed text yields a discarded value, which fails the is_object test
  // and becomes a 400.
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return refuse("The body must be a JSON object");
  static const std::set<std::string> kKeys = {"actualEndAt", "actualStartAt", "summary", "transcription"};
  for (const auto& [key, value] : body.items()) {
    if (!kKeys.contains(key)) return refuse("Unknown field " + key);
    if (!value.is_string()) return refuse(key + " must be a string");
  }
  if (body.contains("actualStartAt") != body.contains("actualEndAt"))
    return refuse("actualStartAt and actualEndAt go together");
  const std::string prefix = "/v4/appointment/";
  // 14 is the length of "/transcription": for /v4/appointment/a1/transcription, 32 - 16 - 14
  // leaves the 2 characters "a1".
  const std::string id = request.path.substr(prefix.size(), request.path.size() - prefix.size() - 14);
  // "updated" is the number of fields sent, so {"summary":"x"} gives 1 and an empty object gives
  // 0.
  return FakeReply(200, json{{"id", id}, {"updated", body.size()}}.dump());
}

FakeReply VantiroServiceFake::create_token(const RecordedRequest& request) const {
  const json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
    return FakeReply(400, R"({"error":"name is required"})");
  std::lock_guard lock(accounts_mutex_);
  const std::string user_id = access_tokens_.at(bearer(request));
  // A user without an account gets a record holding only the id; dump() quotes and escapes it. If
  // several accounts share the id, the last in key order supplies the record.
  std::string user = R"({"id":)" + json(user_id).dump() + "}";
  for (const auto& [key, account] : accounts_)
    if (account.user_id == user_id) user = account.user;
  // The first token is "pat-1". Counting and storing under one lock keeps tokens of simultaneous
  // requests distinct.
  const std::string token = "pat-" + std::to_string(++created_tokens_);
  accounts_[token] = Account{user_id, user};
  return FakeReply(200, json{{"token", token}, {"name", body["name"]}}.dump());
}

}  // namespace vl::test
