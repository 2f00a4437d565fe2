#pragma once
// A scripted HTTP peer on 127.0.0.1 for the provider fakes: every request is recorded (with its
// query and, for multipart/form-data, its parts in order), and the reply scripted for its method
// and path (exact, query excluded) is sent, as a whole body or as separate chunks, optionally
// after a stall. Unscripted routes answer 404 with a JSON error.
#include <httplib.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_server.hpp"

namespace vl::test {

// One part of a multipart/form-data body as it arrived.
struct RecordedPart {
  std::string name;
  std::string filename;      // "" when the part carried none
  std::string content_type;  // "" when the part carried none
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;  // empty for multipart/form-data: see parts
  httplib::Headers headers;
  std::string query;        // raw, as sent (still percent-encoded), without the "?"
  httplib::Params params;   // the query decoded
  std::vector<RecordedPart> parts;  // multipart/form-data parts in body order
  std::string target;       // path and query as sent, still percent-encoded

  std::string header(const std::string& name) const;  // "" when absent
  std::vector<std::string> header_values(const std::string& name) const;  // every value, in order
  std::string param(const std::string& name) const;  // decoded query value; "" when absent
  const RecordedPart* part(const std::string& name) const;  // first part of that name, or null
  std::vector<std::string> part_names() const;
};

struct FakeReply {
  FakeReply(int status_code = 200, std::string text = "", std::string type = "application/json",
            std::vector<std::string> pieces = {}, std::chrono::milliseconds wait = {},
            std::chrono::milliseconds stall = {})
      : status(status_code), body(std::move(text)), content_type(std::move(type)), chunks(std::move(pieces)),
        delay(wait), stall_after(stall) {}

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::string> chunks;          // non-empty: streamed in these pieces, `gap` apart
  std::chrono::milliseconds delay{0};       // before the head is sent
  std::chrono::milliseconds stall_after{0}; // streamed replies: pause after the first piece
  std::chrono::milliseconds head_then{0};   // streamed replies: pause after the head, before the first piece
  std::chrono::milliseconds gap{20};        // streamed replies: pause between the other pieces
};

class FakeServer {
 public:
  FakeServer();
  virtual ~FakeServer() = default;

  // The reply for every later request of that route; queued replies (then()) go first.
  void reply(const std::string& method, const std::string& path, FakeReply r);
  // One reply for the next request of that route only.
  void then(const std::string& method, const std::string& path, FakeReply r);

  std::vector<RecordedRequest> requests() const;
  std::size_t count(const std::string& method, const std::string& path) const;
  std::string url(const std::string& path = "") const { return server_.url(path); }
  void stop() { server_.stop(); }

 protected:
  // A reply that goes before the scripted ones (a refused credential, say); none by default.
  // A subclass that overrides these stops the server in its own destructor.
  virtual std::optional<FakeReply> answer_first(const RecordedRequest&) const { return std::nullopt; }
  // The reply when nothing is scripted for the route: 404 with a JSON error by default.
  virtual FakeReply unscripted(const RecordedRequest&) const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res, RecordedRequest recorded);

  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, FakeReply> replies_;
  std::map<std::pair<std::string, std::string>, std::deque<FakeReply>> queued_;
  std::vector<RecordedRequest> requests_;
};

// The address of a port that nothing listens on (a server bound and stopped).
std::string refused_url();

}  // namespace vl::test
