#pragma once
// The speech-model downloads the commands have under way, so that the exit path can end them as
// cancelled instead of waiting for a slow or stalled server. Safe from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "command/command.hpp"
#include "runtime/clock.hpp"

namespace vl::app {

class ModelDownloads {
 public:
  // Asks the running download of one model to stop; the download then ends with its own
  // cancellation answer.
  using Cancel = std::function<void(const std::string& model_name)>;

  // The waits of cancel_all() run on `clock`, which must outlive this object.
  explicit ModelDownloads(rt::Clock& clock = rt::default_clock()) : clock_(clock) {}

  // `command` (a download command reading "modelName"), counted while it runs so that
  // cancel_all() can reach it through `cancel`. Once cancel_all() has run it answers
  // "Failed to download model: Download cancelled by user" without starting.
  CommandFn tracked(CommandFn command, Cancel cancel);

  // Refuses later downloads and asks every running one to stop, again while any is still
  // running (one may have been counted before its transfer began), until none runs or `limit` is
  // over. Idempotent.
  void cancel_all(rt::Clock::Duration limit = std::chrono::seconds(2));

  // Downloads running now.
  std::size_t running() const;

 private:
  struct Running {
    std::string model_name;
    Cancel cancel;
  };
  rt::Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool stopping_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Running> running_;
};

}  // namespace vl::app
