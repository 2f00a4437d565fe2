#pragma once
// A webhook receiver on 127.0.0.1: takes POSTs on any path, checks "X-Vantiro-Signature" against
// its own HMAC-SHA-256 of the raw body with the shared secret, records every delivery, and
// answers with the statuses it was given in turn (200 once they run out).
#include <httplib.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace vl::test {

struct ReceivedWebhook {
  std::string path;
  std::string body;  // raw, byte for byte as received
  httplib::Headers headers;
  bool signature_valid = false;  // the header matched the body under the receiver's secret

  std::string header(const std::string& name) const;  // "" when absent
  std::vector<std::string> header_values(const std::string& name) const;
};

struct ReceiverReply {
  ReceiverReply(int code = 200, std::string text = "", std::string to = "")
      : status(code), body(std::move(text)), location(std::move(to)) {}
  int status = 200;
  std::string body;
  std::string location;  // sent as Location when not empty
  std::string content_type = "text/plain; charset=utf-8";
};

class WebhookReceiver {
 public:
  explicit WebhookReceiver(std::string secret = "");

  void then(ReceiverReply reply);
  std::vector<ReceivedWebhook> received() const;
  std::size_t count() const;
  std::string url(const std::string& path = "/hook") const { return server_.url(path); }

 private:
  std::string secret_;
  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::deque<ReceiverReply> replies_;
  std::vector<ReceivedWebhook> received_;
};

}  // namespace vl::test
