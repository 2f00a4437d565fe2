/*
 * Serves in-memory content over real HTTP so that download code meets a genuine peer on the
 * loopback interface. put() fills a map, and one catch-all GET handler logs each request, copies
 * the matching entry out under the mutex and answers as its mode says. Replies that misbehave
 * midway use content providers, which run after the handler has returned. The constructor returns
 * only once the server is running, so base() can be used at once. An atomic flag keeps the slow
 * replies going until the destructor clears it.
 */
#pragma once
// A loopback file server for model downloads: each path has its content and a behaviour (honour
// ranges, ignore them, refuse them with 416, answer 404, drop the connection after some bytes,
// stall, or trickle a KiB every 100 ms). Records the Range header of every request.
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vl::test {

class FileServer {
 public:
  enum class Mode { ranges, ignore_range, refuse_range, missing, drop, stall, trickle };
  struct File {
    std::string content;
    Mode mode = Mode::ranges;
    std::size_t drop_after = 0;  // Mode::drop
  };

  FileServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    // Binding comes before the listening thread starts, so port_ is already known when base() is
    // first called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~FileServer() {
    // Must come first: a stalled provider loops on this flag and keeps its worker busy, and
    // listening ends only after the workers finish, so join() would otherwise hang.
    stalling_ = false;
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void put(const std::string& path, File file) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(file);
  }
  // "path range" of every request, in order ("-" without a Range header).
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    // A copy, so the reply is built outside the lock and a later put() on the same path cannot
    // change it.
    File file;
    {
      std::lock_guard lock(mutex_);
      const std::string range = req.has_header("Range") ? req.get_header_value("Range") : "-";
      requests_.push_back(req.path + " " + range);
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      file = it->second;
    }
    const bool ranged = req.has_header("Range");
    switch (file.mode) {
      case Mode::missing: res.status = 404; return;
      case Mode::refuse_range:
        if (ranged) {
          res.status = 416;
          return;
        }
        break;
      case Mode::ignore_range:
        // The server library would answer the range itself; this peer pretends not to know ranges.
        const_cast<httplib::Request&>(req).ranges.clear();
        res.set_content(file.content, "application/octet-stream");
        return;
      case Mode::drop: {
        // Shared ownership, because the provider still runs after serve() has returned and `file`
        // is gone.
        auto content = std::make_shared<std::string>(file.content);
        const std::size_t cut = file.drop_after;
        res.set_content_provider(content->size(), "application/octet-stream",
                                 [content, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   // With a cut of 1000 the first call writes bytes 0 to 999; the
                                   // next comes with offset 1000 and returns false, which closes
                                   // the connection short of the announced length. The cut must
                                   // not exceed the content's size.
                                   if (offset >= cut) return false;
                                   sink.write(content->data() + offset, cut - offset);
                                   return true;
                                 });
        return;
      }
      case Mode::stall:
        res.set_content_provider(file.content.size(), "application/octet-stream",
                                 [this](std::size_t, std::size_t, httplib::DataSink&) {
                                   while (stalling_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                   return false;
                                 });
        return;
      case Mode::trickle: {
        auto content = std::make_shared<std::string>(file.content);
        res.set_content_provider(content->size(), "application/octet-stream",
                                 [this, content](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                   if (!stalling_) return false;
                                   // The last piece is shorter: 2500 bytes go out as 1024, 1024
                                   // and 452.
                                   sink.write(content->data() + offset, std::min<std::size_t>(1024, content->size() - offset));
                                   return true;
                                 });
        return;
      }
      case Mode::ranges: break;
    }
    // httplib answers ranges itself (206 with Content-Range).
    res.set_content(file.content, "application/octet-stream");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, File> files_;
  std::vector<std::string> requests_;
  std::atomic<bool> stalling_{true};
};

}  // namespace vl::test
