#pragma once
// Test helpers: model files in a temporary models folder, and a loopback server that serves
// model files the way the download sources do (ranges, ETag, If-Range), with faults on demand.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.hpp"

namespace vl::builtin_models::test {

namespace fs = std::filesystem;

// A GGUF-looking body: the magic, then bytes that differ from position to position.
inline std::string model_bytes(std::size_t size, const char* magic = "GGUF") {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242U;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  for (std::size_t i = 0; i < 4 && i < size; ++i) out[i] = magic[i];
  return out;
}

// A sparse file of `bytes` whose first four bytes are `magic` (when it has room for them).
inline void sparse_file(const fs::path& path, std::uint64_t bytes, const std::string& magic = "GGUF") {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary);
    out << magic.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, magic.size())));
  }
  fs::resize_file(path, bytes);
}

inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

struct Served {
  std::string content;
  std::string etag = "\"v1\"";
  int status = 0;                   // an answer other than the file, when set
  std::size_t stall_after = 0;      // stop sending (and hold the connection) after these bytes
  std::size_t drop_after = 0;       // close the connection after these bytes
  bool ignore_range = false;        // answer every request with the whole file
  bool hold = false;                // hold after the first chunk until release()
  std::chrono::milliseconds pace{0};  // the wait before each 64 KiB chunk
};

struct Seen {
  std::string path;
  std::string range;
  std::string if_range;
};

class ModelServer {
 public:
  ModelServer() {
    srv_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    srv_.start();
  }
  ~ModelServer() { release(); }

  void serve(const std::string& path, Served file) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(file);
  }
  std::string url(const std::string& base = "") const { return srv_.url(base); }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // True once a held transfer has sent its first chunk.
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    Served file;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.path, req.get_header_value("Range"), req.get_header_value("If-Range")});
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      file = it->second;
    }
    if (file.status != 0) {
      res.status = file.status;
      return;
    }
    if (!file.etag.empty()) res.set_header("ETag", file.etag);
    // The server library cuts the body to the request's range on its own; a request it must
    // answer whole has its range dropped.
    auto& ranges = const_cast<httplib::Request&>(req).ranges;
    const std::string range = req.get_header_value("Range");
    const std::string if_range = req.get_header_value("If-Range");
    const bool ranged = !range.empty() && !file.ignore_range && (if_range.empty() || if_range == file.etag);
    if (ranged) {
      const std::size_t offset = std::stoull(range.substr(6));
      if (offset >= file.content.size()) {
        ranges.clear();
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(file.content.size()));
        return;
      }
      res.status = 206;
    } else {
      ranges.clear();
      res.status = 200;
    }
    res.set_content_provider(
        file.content.size(), "application/octet-stream",
        [this, file, sent = std::size_t{0}](std::size_t offset, std::size_t length, httplib::DataSink& sink) mutable {
          if (file.drop_after != 0 && sent >= file.drop_after) return false;
          if (file.stall_after != 0 && sent >= file.stall_after) {
            srv_.pause(std::chrono::seconds(20));
            return false;
          }
          if (file.pace.count() > 0) std::this_thread::sleep_for(file.pace);
          const std::size_t chunk = std::min<std::size_t>(64 * 1024, length);
          sink.write(file.content.data() + offset, chunk);
          sent += chunk;
          if (file.hold) {
            std::unique_lock lock(mutex_);
            holding_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
            file.hold = false;
          }
          return true;
        });
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  std::map<std::string, Served> files_;
  std::vector<Seen> seen_;
  // Last, so that it stops (and its handlers end) before the members they use go.
  vl::test::LoopbackServer srv_;
};

}  // namespace vl::builtin_models::test
