/*
 * Keeps a table of the download commands that are running, so that an exit can cancel them and
 * wait a bounded time. Wrapped commands enter themselves in the table before they start and leave
 * it when they end, while cancel_all() closes the table to newcomers and waits for it to empty.
 * One mutex guards the table, the id counter and the stopping flag.
 */
#include "app/model_downloads.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "support/log.hpp"

namespace vl::app {

CommandFn ModelDownloads::tracked(CommandFn command, Cancel cancel) {
  // The wrapper captures this object by pointer, so the object must outlive every call of the
  // returned command.
  return [this, command = std::move(command), cancel = std::move(cancel)](CommandContext& context) -> CommandResult {
    auto name = context.arg<std::string>("modelName");
    if (!name) return name.error();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return fail("Failed to download model: Download cancelled by user");
      id = next_++;
      // Keyed by a fresh id, not the model name, so two commands for one model have separate
      // entries and the end of one leaves the other counted.
      running_.emplace(id, Running{*name, cancel});
    }
    // Its destructor runs on each way out of the command, an exception included, so no entry is
    // left behind to hold up cancel_all().
    struct Forget {
      ModelDownloads& downloads;
      std::uint64_t id;
      ~Forget() {
        {
          std::lock_guard lock(downloads.mutex_);
          downloads.running_.erase(id);
        }
        downloads.ended_.notify_all();
      }
    } forget{*this, id};
    return command(context);
  };
}

void ModelDownloads::cancel_all(rt::Clock::Duration limit) {
  const auto deadline = clock_.deadline_after(limit);
  std::unique_lock lock(mutex_);
  stopping_ = true;
  while (!running_.empty() && clock_.now() < deadline) {
    // The entries are copied so that the cancel callbacks run without the mutex; a command that
    // ends meanwhile needs it to erase itself.
    std::vector<Running> asked;
    for (const auto& [id, running] : running_) asked.push_back(running);
    lock.unlock();
    for (const auto& running : asked) {
      log::info("app_lib", "Cancelling the download of {} before exit", running.model_name);
      running.cancel(running.model_name);
    }
    lock.lock();
    // Wakes when the table empties, or after 250 ms to ask again. With a limit of 2 s that makes
    // about eight rounds, and the last wait is cut at the deadline.
    clock_.wait_until(lock, ended_, std::min(deadline, clock_.deadline_after(std::chrono::milliseconds(250))),
                      [this] { return running_.empty(); });
  }
}

std::size_t ModelDownloads::running() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

}  // namespace vl::app
