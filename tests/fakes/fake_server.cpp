#include "fakes/fake_server.hpp"

#include <thread>

namespace vl::test {

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

FakeServer::FakeServer() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  auto& s = server_.server();
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Delete(".*", handler);
  s.Put(".*", handler);
  server_.start();
}

void FakeServer::reply(const std::string& method, const std::string& path, FakeReply r) {
  std::lock_guard lock(mutex_);
  replies_[{method, path}] = std::move(r);
}

void FakeServer::then(const std::string& method, const std::string& path, FakeReply r) {
  std::lock_guard lock(mutex_);
  queued_[{method, path}].push_back(std::move(r));
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeServer::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += r.method == method && r.path == path;
  return n;
}

void FakeServer::handle(const httplib::Request& req, httplib::Response& res) {
  FakeReply reply{404, R"({"error":"not found"})"};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({req.method, req.path, req.body, req.headers});
    const auto key = std::make_pair(req.method, req.path);
    if (auto q = queued_.find(key); q != queued_.end() && !q->second.empty()) {
      reply = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto r = replies_.find(key); r != replies_.end()) {
      reply = r->second;
    }
  }
  if (reply.delay.count() > 0 && !server_.pause(reply.delay)) return;
  res.status = reply.status;
  if (reply.chunks.empty()) {
    res.set_content(reply.body, reply.content_type);
    return;
  }
  res.set_chunked_content_provider(
      reply.content_type, [this, reply](std::size_t, httplib::DataSink& sink) {
        for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
          if (!sink.write(reply.chunks[i].data(), reply.chunks[i].size())) return false;
          const auto gap = i == 0 && reply.stall_after.count() > 0 ? reply.stall_after : std::chrono::milliseconds(20);
          if (!server_.pause(gap)) return false;
        }
        sink.done();
        return true;
      });
}

std::string refused_url() {
  LoopbackServer probe;
  probe.start();
  const std::string url = probe.url();
  probe.stop();
  return url;
}

}  // namespace vl::test
