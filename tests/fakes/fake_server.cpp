/*
 * Answers HTTP requests from replies that a test scripts, and keeps each request for the test to
 * inspect. Catch-all routes for five methods lead to handle(), which stores the request, then
 * takes the first reply it finds: answer_first(), the route's queue, its standing reply,
 * unscripted(). Requests are served on the server's threads while the test scripts and reads, so
 * one mutex guards the replies, the queues and the record.
 */
#include "fakes/fake_server.hpp"

#include <thread>

namespace vl::test {

namespace {

RecordedRequest record(const httplib::Request& req) {
  // The values follow the order of the struct's fields, so a field added in between shifts them.
  // For "/a?x=%20b" the query becomes "x=%20b"; without a "?" it stays empty.
  RecordedRequest r{req.method, req.path, req.body, req.headers, "", req.params, {}, req.target};
  if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
  return r;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::vector<std::string> RecordedRequest::header_values(const std::string& name) const {
  std::vector<std::string> out;
  auto [first, last] = headers.equal_range(name);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

std::string RecordedRequest::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

const RecordedPart* RecordedRequest::part(const std::string& name) const {
  // The pointer leads into this request's own parts: keep the copy that requests() returned for as
  // long as it is used.
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

std::vector<std::string> RecordedRequest::part_names() const {
  std::vector<std::string> out;
  for (const auto& p : parts) out.push_back(p.name);
  return out;
}

FakeServer::FakeServer() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, record(req)); };
  auto& s = server_.server();
  s.Get(".*", handler);
  // POST bodies are read here so that multipart parts keep their order.
  s.Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    RecordedRequest r = record(req);
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& f) {
            r.parts.push_back({f.name, f.filename, f.content_type, {}});
            return true;
          },
          [&](const char* data, std::size_t n) {
            // A part's data may come in several pieces; each belongs to the part whose header came
            // last.
            if (!r.parts.empty()) r.parts.back().data.append(data, n);
            return true;
          });
    } else {
      reader([&](const char* data, std::size_t n) {
        r.body.append(data, n);
        return true;
      });
    }
    handle(req, res, std::move(r));
  });
  s.Delete(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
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

FakeReply FakeServer::unscripted(const RecordedRequest&) const { return FakeReply{404, R"({"error":"not found"})"}; }

void FakeServer::handle(const httplib::Request& req, httplib::Response& res, RecordedRequest recorded) {
  // Called before the lock is taken, so an override may use requests() or count(), which lock the
  // same mutex.
  std::optional<FakeReply> chosen = answer_first(recorded);
  {
    std::lock_guard lock(mutex_);
    // Stored before any delay, so a test can see a request whose reply is still held back.
    requests_.push_back(recorded);
    const auto key = std::make_pair(req.method, req.path);
    auto q = queued_.find(key);
    auto r = replies_.find(key);
    if (chosen) {
      // Answered before any script: a queued reply stays for the next request.
    } else if (q != queued_.end() && !q->second.empty()) {
      // Taken and removed under one lock, so two requests at once never get the same queued reply.
      // Once the queue is empty, the standing reply serves again.
      chosen = std::move(q->second.front());
      q->second.pop_front();
    } else if (r != replies_.end()) {
      chosen = r->second;
    }
  }
  // The lock is released by now: a slow reply holds up neither other requests nor the test.
  FakeReply reply = chosen ? std::move(*chosen) : unscripted(recorded);
  if (reply.delay.count() > 0 && !server_.pause(reply.delay)) return;
  res.status = reply.status;
  if (reply.chunks.empty()) {
    res.set_content(reply.body, reply.content_type);
    return;
  }
  // The provider runs after handle() has returned, so it holds its own copy of the reply.
  res.set_chunked_content_provider(
      reply.content_type, [this, reply](std::size_t, httplib::DataSink& sink) {
        if (reply.head_then.count() > 0 && !server_.pause(reply.head_then)) return false;
        for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
          if (!sink.write(reply.chunks[i].data(), reply.chunks[i].size())) return false;
          // With three pieces, a stall of 300 ms and a gap of 20 ms, the pauses are 300, 20 and
          // 20: one follows the last piece too, before the body is ended.
          const auto gap = i == 0 && reply.stall_after.count() > 0 ? reply.stall_after : reply.gap;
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
