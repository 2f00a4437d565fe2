#pragma once
// Hands a folder or a link to the desktop's opener program (xdg-open) without waiting for it.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/result.hpp"

namespace vl::process {

class Child;

class SystemOpener {
 public:
  // `program` is looked up on PATH at each open when it is a bare name; a path is used as it is.
  // Without a `desktop` (a session with no display) there is nothing to show a folder on.
  explicit SystemOpener(std::string program = "xdg-open", bool desktop = true);
  // Stops and joins the reaping thread. Openers still running are left to run (the desktop may be
  // showing what they opened); the system reaps them once this process has ended.
  ~SystemOpener();
  SystemOpener(const SystemOpener&) = delete;
  SystemOpener& operator=(const SystemOpener&) = delete;

  // Starts the program with `target` as its one argument and returns without waiting; its exit is
  // collected on this object's own thread. Fails with the start's error ("Program not found:
  // xdg-open", "Failed to start ..."). Safe from several threads.
  Status open(const std::string& target);

  // As open(), then waits up to `within` for the program to end: one that ends so soon having
  // failed (xdg-open with no browser to hand the link to) fails with "<program> exited with
  // status 3". One still running then, or ended well, is ok; its exit is collected as above.
  Status open_and_watch(const std::string& target, std::chrono::milliseconds within);

  // Openers started and not yet reaped.
  std::size_t running() const;

  bool has_desktop() const { return desktop_; }

 private:
  void reap(std::stop_token stop);

  const std::string program_;
  const bool desktop_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::unique_ptr<Child>> children_;
  std::jthread reaper_;  // last: it uses the members above
};

// Opens `folder` with `opener`. Fails with "Failed to open folder: <reason>", the reason being
// "no system opener is registered" when `opener` is null, and saying so when it has no desktop.
Status open_folder(const std::shared_ptr<SystemOpener>& opener, const std::filesystem::path& folder);

// True for links whose scheme (ASCII case aside) is http, https or mailto: the only ones handed
// to the system, because a desktop handler would run or open anything else (files, scripts,
// custom protocols) on a page's word.
bool is_openable_link(std::string_view url);

// Opens the link with `opener` (a link the desktop cannot open is not detected). Fails with
// "Failed to open URL: <reason>" for a link of another scheme, without an opener, or when the
// opener cannot be started.
Status open_link(const std::shared_ptr<SystemOpener>& opener, std::string_view url);

// As open_link, and also fails when the opener ends within `within` having failed, as one with
// no browser to hand the link to does. Blocks for up to `within`.
Status open_link_watched(const std::shared_ptr<SystemOpener>& opener, std::string_view url,
                         std::chrono::milliseconds within);

}  // namespace vl::process
