/*
 * Starts an external program on a folder or link and collects its exit in the background. The free
 * functions check the request and then call the opener, which spawns a child and adds it to a list
 * guarded by one mutex. A single thread drops children from that list once they have ended,
 * sleeping while it is empty and polling while it is not.
 */
#include "support/system_opener.hpp"

#include <chrono>
#include <utility>

#include "support/process.hpp"
#include "support/text.hpp"

namespace vl::process {
namespace {

// How often a running opener is checked for its exit. An opener usually hands over to the
// desktop and ends at once; one that shows the folder itself runs for as long as its window.
constexpr std::chrono::milliseconds kReapInterval{50};

}  // namespace

SystemOpener::SystemOpener(std::string program, bool desktop)
    : program_(std::move(program)), desktop_(desktop), reaper_([this](std::stop_token stop) { reap(std::move(stop)); }) {}

SystemOpener::~SystemOpener() {
  // The stop request also wakes the thread from either of its waits, as both are given the stop
  // token.
  reaper_.request_stop();
  // Joined before the mutex is taken: the thread must regain that mutex to leave its wait, so
  // holding it here would deadlock.
  if (reaper_.joinable()) reaper_.join();
  std::lock_guard lock(mutex_);
  for (auto& child : children_) child->disown();
}

Status SystemOpener::open(const std::string& target) {
  // Spawned outside the lock, so a slow start does not hold up running() or the reaping thread.
  auto child = Child::spawn(Command{.program = program_, .args = {target}}, {.discard_stdout = true});
  if (!child) return child.error();
  (*child)->close_stdin();
  {
    std::lock_guard lock(mutex_);
    children_.push_back(std::move(child).value());
  }
  // Wakes the reaping thread if it was waiting on an empty list; that wait has no timeout.
  changed_.notify_all();
  return ok();
}

Status SystemOpener::open_and_watch(const std::string& target, std::chrono::milliseconds within) {
  auto child = Child::spawn(Command{.program = program_, .args = {target}}, {.discard_stdout = true});
  if (!child) return child.error();
  (*child)->close_stdin();
  // The child is not yet in children_, so the reaping thread cannot collect its exit before this
  // wait sees it. An empty result means it is still running after `within`.
  if (auto ended = (*child)->wait(within)) {
    if (ended->success()) return ok();
    return fail(program_ + " " + ended->text());
  }
  {
    std::lock_guard lock(mutex_);
    children_.push_back(std::move(child).value());
  }
  changed_.notify_all();
  return ok();
}

std::size_t SystemOpener::running() const {
  std::lock_guard lock(mutex_);
  return children_.size();
}

void SystemOpener::reap(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // Runs with the mutex held, and erasing an entry destroys its Child. running() can therefore
    // still count an opener that ended since the last pass.
    std::erase_if(children_, [](const std::unique_ptr<Child>& child) { return !child->is_running(); });
    if (children_.empty()) {
      changed_.wait(lock, stop, [&] { return !children_.empty(); });
    } else {
      // The predicate is always false, so a newly added child does not cut the pause short; only
      // the interval or a stop request ends it.
      changed_.wait_for(lock, stop, kReapInterval, [] { return false; });
    }
  }
}

Status open_folder(const std::shared_ptr<SystemOpener>& opener, const std::filesystem::path& folder) {
  if (!opener) return fail("Failed to open folder: no system opener is registered");
  // The opener would start and end without showing anything: say so rather than succeed.
  if (!opener->has_desktop())
    return fail("Failed to open folder: the program runs without a desktop, so there is no file manager to show it in");
  if (auto started = opener->open(folder.string()); !started) return fail("Failed to open folder: " + started.error_text());
  return ok();
}

bool is_openable_link(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = text::ascii_lower(url.substr(0, colon));
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto") return !rest.empty();
  if (scheme == "http" || scheme == "https") return rest.size() > 2 && rest.substr(0, 2) == "//";
  return false;
}

Status open_link(const std::shared_ptr<SystemOpener>& opener, std::string_view url) {
  // The scheme is checked before the opener, so an unsuitable link gets this reason even when no
  // opener is registered.
  if (!is_openable_link(url)) return fail("Failed to open URL: only http, https and mailto links can be opened");
  if (!opener) return fail("Failed to open URL: no system opener is registered");
  if (auto started = opener->open(std::string(url)); !started) return fail("Failed to open URL: " + started.error_text());
  return ok();
}

Status open_link_watched(const std::shared_ptr<SystemOpener>& opener, std::string_view url,
                         std::chrono::milliseconds within) {
  if (!is_openable_link(url)) return fail("Failed to open URL: only http, https and mailto links can be opened");
  if (!opener) return fail("Failed to open URL: no system opener is registered");
  if (auto opened = opener->open_and_watch(std::string(url), within); !opened)
    return fail("Failed to open URL: " + opened.error_text());
  return ok();
}

}  // namespace vl::process
