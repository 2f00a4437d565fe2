#pragma once
// The scheduling service's own API on 127.0.0.1 (point VANTIRO_API_BASE_URL at origin()):
//   v4 base:   GET /v4/user/me (bearer key only; answers the key's user record),
//              GET /v4/calendar/events, /v4/appointment/today, /v4/appointment/paginated,
//              /v4/notetaker/meetings/upcoming, PATCH /v4/appointment/{id}/transcription (a JSON
//              object of strings among actualEndAt, actualStartAt, summary, transcription, the two
//              times together or not at all; else 400 with a "message");
//   root base: GET /calendar/v2/{person}, /scopes, /crm, /conversations,
//              /conversations/unread-summary; POST /personal-access-token (bearer access token,
//              JSON {"name"}; answers {"token", "name"}, and the token is then a key of that user).
// Every route but those two wants the account headers: a known key as bearer and its user's id in
// x-vantiro-api-user-id, else 401. Unscripted routes answer their empty record; reply()/then()
// script any route's answer, status or delay, and requests() reads what arrived.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_server.hpp"

namespace vl::test {

class VantiroServiceFake : public FakeServer {
 public:
  static constexpr const char* kApiKey = "sk-vantiro-fake-key";
  static constexpr const char* kUserId = "user-1";
  static constexpr const char* kUserMe = "/v4/user/me";
  static constexpr const char* kCalendarEvents = "/v4/calendar/events";
  static constexpr const char* kTodayAppointments = "/v4/appointment/today";
  static constexpr const char* kPaginatedAppointments = "/v4/appointment/paginated";
  static constexpr const char* kNotetakerUpcoming = "/v4/notetaker/meetings/upcoming";
  static constexpr const char* kCalendarV2 = "/calendar/v2/";
  static constexpr const char* kScopes = "/scopes";
  static constexpr const char* kCrm = "/crm";
  static constexpr const char* kConversations = "/conversations";
  static constexpr const char* kUnreadSummary = "/conversations/unread-summary";
  static constexpr const char* kPersonalAccessToken = "/personal-access-token";

  // The decoded path of an appointment's transcript upload.
  static std::string transcription_path(const std::string& appointment_id) {
    return "/v4/appointment/" + appointment_id + "/transcription";
  }

  // One account: kApiKey for user kUserId, "Ada Lovelace" <ada@example.org>.
  VantiroServiceFake();
  ~VantiroServiceFake() override;

  std::string origin() const { return url(); }

  // A key of a user; `user` is the /user/me answer (a JSON object text), whose "id" is the user
  // id the other routes want in x-vantiro-api-user-id (none: no route but /user/me accepts it).
  void add_account(const std::string& api_key, const std::string& user);
  // An access token of the sign-in that may create personal access tokens for `user_id`.
  void accept_access_token(const std::string& access_token, const std::string& user_id);
  // Access tokens of that login realm (its base address) are checked at its userinfo endpoint,
  // as the service does, and may then create personal access tokens for their subject.
  void trust_realm(const std::string& realm_base);
  // The answer of /calendar/v2/{person} (the id as the path carries it, decoded).
  void person_calendar(const std::string& person_id, const std::string& answer);

  // The requests of that method and decoded path, in arrival order.
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const;

 protected:
  std::optional<FakeReply> answer_first(const RecordedRequest& request) const override;
  FakeReply unscripted(const RecordedRequest& request) const override;

 private:
  struct Account {
    std::string user_id;
    std::string user;
  };
  FakeReply create_token(const RecordedRequest& request) const;
  void learn_realm_token(const std::string& access_token) const;
  static FakeReply take_transcription(const RecordedRequest& request);

  mutable std::mutex accounts_mutex_;
  mutable std::map<std::string, Account> accounts_;   // by key; created tokens join at run time
  mutable std::map<std::string, std::string> access_tokens_;  // access token → user id
  std::string realm_base_;
  mutable int created_tokens_ = 0;
};

}  // namespace vl::test
