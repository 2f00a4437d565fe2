#pragma once
// The real vantiro_log started as a child with temporary XDG folders, reached over its bridge.
// Header-only so that the window test and the start-up benchmark can use it too.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/stall_guard.hpp"
#include "support/test_env.hpp"

namespace vl::test {

class RunningApp {
 public:
  struct Options {
    bool headless = true;  // no DISPLAY or WAYLAND_DISPLAY
    std::vector<std::pair<std::string, std::string>> env{};
    std::vector<std::string> args{};
    bool wait_for_bridge = true;
    // The folders of an earlier launch to start in again (its data survives); empty for new ones.
    std::filesystem::path reuse_dir{};
  };

  static std::filesystem::path program() { return binary_dir() / "bin" / "vantiro_log"; }

  explicit RunningApp(Options options)
      : options_(std::move(options)), root_(options_.reuse_dir.empty() ? dir_.path() : options_.reuse_dir) {
    for (const char* d : {"run", "data", "config", "home", "appdata"}) std::filesystem::create_directories(root_ / d);
    child_ = spawn(options_.args);
    if (child_ && options_.wait_for_bridge) read_bridge_file(std::chrono::seconds(20) * kStallFactor);
  }
  RunningApp() : RunningApp(Options{}) {}

  ~RunningApp() { stop(); }

  // The same environment as the running program, for a second launch.
  process::Command command(const std::vector<std::string>& args) const { return command_in(root_, options_, args); }

  // The program's launch in the folders under `root` (which must hold those the constructor makes).
  static process::Command command_in(const std::filesystem::path& root, const Options& options,
                                     const std::vector<std::string>& args) {
    process::Command c;
    c.program = program().string();
    c.args = args;
    c.env_set = {{"XDG_RUNTIME_DIR", (root / "run").string()},       {"XDG_DATA_HOME", (root / "data").string()},
                 {"XDG_CONFIG_HOME", (root / "config").string()},    {"HOME", (root / "home").string()},
                 {"VANTIRO_DATA_DIR", (root / "appdata").string()},  {"NO_AT_BRIDGE", "1"},
                 {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
    // A variable of the options replaces the default of the same name.
    for (const auto& kv : options.env) {
      std::erase_if(c.env_set, [&](const auto& set) { return set.first == kv.first; });
      c.env_set.push_back(kv);
    }
    if (options.headless) c.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
    return c;
  }

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& dir() const { return root_; }
  std::filesystem::path bridge_file() const { return root_ / "run" / "vantiro-log" / "bridge.json"; }
  int pid() const { return child_ ? child_->pid() : -1; }

  // Good headers unless replaced.
  httplib::Headers headers() const { return {{"Authorization", "Bearer " + token_}, {"Origin", origin()}}; }

  httplib::Result call(const std::string& command, const std::string& body = "{}") const {
    return client().Post("/invoke/" + command, headers(), body, "application/json");
  }
  httplib::Result call(const std::string& command, const std::string& body, const httplib::Headers& h) const {
    return client().Post("/invoke/" + command, h, body, "application/json");
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20 * kStallFactor, 0);
    return c;
  }

  // True once a log line containing `text` has been written.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(log_mutex_);
    return log_changed_.wait_for(lock, timeout, [&] { return log_.find(text) != std::string::npos; });
  }
  // True once a line containing `then` has been written after the first line containing `first`.
  bool wait_for_log_after(const std::string& first, const std::string& then,
                          std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(log_mutex_);
    return log_changed_.wait_for(lock, timeout, [&] {
      const auto at = log_.find(first);
      return at != std::string::npos && log_.find(then, at + first.size()) != std::string::npos;
    });
  }
  std::string log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  // SIGTERM, then the exit status (-1 when it had to be killed).
  int stop() {
    if (!child_) return exit_code_;
    child_->terminate();
    auto status = child_->wait(std::chrono::seconds(20));
    if (!status) {
      child_->kill();
      child_->wait();
    }
    if (reader_.joinable()) reader_.join();
    child_.reset();
    exit_code_ = status ? status->code : -1;
    return exit_code_;
  }

  // Waits for the program to end by itself.
  int wait_exit(std::chrono::milliseconds timeout) {
    if (!child_) return exit_code_;
    auto status = child_->wait(timeout);
    if (!status) return stop();
    if (reader_.joinable()) reader_.join();
    child_.reset();
    exit_code_ = status->code;
    return exit_code_;
  }

 private:
  std::unique_ptr<process::Child> spawn(const std::vector<std::string>& args) {
    auto child = process::Child::spawn(command(args), process::Child::Options{true});
    if (!child) {
      log_ = child.error_text();
      return nullptr;
    }
    auto* raw = child->get();
    reader_ = std::thread([this, raw] {
      for (;;) {
        auto line = raw->read_stderr_line(std::chrono::seconds(60));
        if (!line) {
          if (line.error().code == process::kTimedOut) continue;
          break;
        }
        std::lock_guard lock(log_mutex_);
        log_ += *line + "\n";
        log_changed_.notify_all();
      }
    });
    return std::move(child).value();
  }

  void read_bridge_file(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(bridge_file());
      if (in) {
        auto doc = nlohmann::json::parse(in, nullptr, false);
        if (doc.is_object() && doc.contains("port")) {
          port_ = doc["port"].get<int>();
          token_ = doc["token"].get<std::string>();
          return;
        }
      }
      if (!child_->is_running()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  Options options_;
  TempDir dir_;
  std::filesystem::path root_;
  std::unique_ptr<process::Child> child_;
  std::thread reader_;
  std::mutex log_mutex_;
  std::condition_variable log_changed_;
  std::string log_;
  int port_ = 0;
  std::string token_;
  int exit_code_ = -1;
};

}  // namespace vl::test
