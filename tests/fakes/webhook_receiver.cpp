/*
 * Records webhook deliveries for a test and answers them from a queue. The POST handler checks the
 * signature, then stores the delivery and takes the next queued reply in one locked step, so the
 * nth delivery gets the nth reply if all were queued beforehand. The test thread reaches the same
 * state through then(), received() and count(), which take the same mutex.
 */
#include "fakes/webhook_receiver.hpp"

#include <openssl/evp.h>

#include <cstdio>

namespace vl::test {
namespace {

std::string expected_signature(const std::string& secret, const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
            reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, sizeof digest, &length);
  std::string out = "sha256=";
  // Two hex digits and the terminating NUL; byte 0x0a becomes "0a".
  char hex[3];
  for (std::size_t i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

}  // namespace

// Names match regardless of case, as httplib::Headers compares them. For a repeated header use
// header_values.
std::string ReceivedWebhook::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

std::vector<std::string> ReceivedWebhook::header_values(const std::string& name) const {
  std::vector<std::string> out;
  auto [begin, end] = headers.equal_range(name);
  for (auto it = begin; it != end; ++it) out.push_back(it->second);
  return out;
}

WebhookReceiver::WebhookReceiver(std::string secret) : secret_(std::move(secret)) {
  server_.server().Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    ReceivedWebhook got{req.path, req.body, req.headers, false};
    // Without a secret no delivery counts as signed, whatever its header says.
    got.signature_valid = !secret_.empty() && got.header("X-Vantiro-Signature") == expected_signature(secret_, req.body);
    // Stays at the default, 200 with an empty body, when the queue is empty.
    ReceiverReply reply;
    {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(got));
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    res.status = reply.status;
    if (!reply.location.empty()) res.set_header("Location", reply.location);
    res.set_content(reply.body, reply.content_type);
  });
  // Started last, so the handler is in place before the first request.
  server_.start();
}

void WebhookReceiver::then(ReceiverReply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

std::vector<ReceivedWebhook> WebhookReceiver::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t WebhookReceiver::count() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

}  // namespace vl::test
