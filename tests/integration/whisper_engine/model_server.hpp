#pragma once
// A loopback file server for model downloads: "ggml-<name>.bin" answers a 28 MiB model body,
// complete for "tiny-q5_1" and short for the larger ones;
// "base" answers 404, "small" streams slowly (for cancels), "medium" breaks off half-way, and
// "large-v3" sends its head and then holds its body back until release_body().
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "support/loopback_server.hpp"

namespace vl::test {

constexpr std::size_t kSize = 28 << 20;

class ModelServer {
 public:
  ModelServer() : body_(kSize, 'x') {
    body_.replace(0, 4, "\x6c\x6d\x67\x67");
    server_.server().Get(R"(/ggml-(.+)\.bin)", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      if (req.matches[1] == "base") {
        res.status = 404;
        return;
      }
      const bool slow = req.matches[1] == "small", broken = req.matches[1] == "medium";
      const bool held = req.matches[1] == "large-v3";
      res.set_content_provider(body_.size(), "application/octet-stream",
                               [this, slow, broken, held](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (broken && offset >= body_.size() / 2) return false;
                                 while (held && !released_)
                                   if (!server_.pause(std::chrono::milliseconds(10))) return false;
                                 if (slow && !server_.pause(std::chrono::milliseconds(20))) return false;
                                 const std::size_t n = std::min<std::size_t>(64 * 1024, body_.size() - offset);
                                 sink.write(body_.data() + offset, n);
                                 return true;
                               });
    });
    server_.start();
  }
  std::string base() const { return server_.url("/"); }
  int requests() const { return requests_; }
  const std::string& body() const { return body_; }
  void release_body() { released_ = true; }

 private:
  std::string body_;
  test::LoopbackServer server_;
  std::atomic<int> requests_{0};
  std::atomic<bool> released_{false};
};

}  // namespace vl::test
