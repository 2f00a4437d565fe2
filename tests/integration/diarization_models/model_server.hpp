#pragma once
// A loopback server for diarization model files: each path answers its bytes (generated, so a
// 50 MiB model costs no memory), with or without a length, slowly, or 404.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.hpp"

namespace vl::test {

class ModelServer {
 public:
  enum class Mode { whole, no_length, slow, missing };
  struct File {
    File(std::uint64_t s = 0, std::string c = {}, Mode m = Mode::whole) : size(s), content(std::move(c)), mode(m) {}
    std::uint64_t size;
    std::string content;  // used instead of `size` bytes of 'm' when set
    Mode mode;
  };

  ModelServer() {
    server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    server_.start();
  }
  std::string base() const { return server_.url(); }
  void put(const std::string& path, File file) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(file);
  }
  void put_file(const std::string& path, const std::filesystem::path& from) {
    std::ifstream in(from, std::ios::binary);
    put(path, File{0, std::string(std::istreambuf_iterator<char>(in), {}), Mode::whole});
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Lets a slow transfer go on at full speed.
  void release() { released_ = true; }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    File file;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req.path);
      auto it = files_.find(req.path);
      if (it == files_.end() || it->second.mode == Mode::missing) {
        res.status = 404;
        return;
      }
      file = it->second;
    }
    auto content = std::make_shared<std::string>(file.content);
    const std::uint64_t size = content->empty() ? file.size : content->size();
    auto provide = [content, size, mode = file.mode, this](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= size) {
        sink.done();
        return true;
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(mode == Mode::slow ? 16384 : 1 << 20, size - offset));
      if (mode == Mode::slow && !released_ && !server_.pause(std::chrono::milliseconds(20))) return false;
      if (content->empty()) {
        const std::string block(n, 'm');
        return sink.write(block.data(), n);
      }
      return sink.write(content->data() + offset, n);
    };
    if (file.mode == Mode::no_length) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [provide](std::size_t offset, httplib::DataSink& sink) { return provide(offset, sink); });
      return;
    }
    res.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                             [provide, size](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset >= size) return true;
                               return provide(offset, sink);
                             });
  }

  std::mutex mutex_;
  std::map<std::string, File> files_;
  std::vector<std::string> requests_;
  std::atomic<bool> released_{false};
  // Last, so that it stops (and its handlers end) before the members they use go.
  LoopbackServer server_;
};

}  // namespace vl::test
