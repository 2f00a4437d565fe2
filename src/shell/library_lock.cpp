/*
 * Settles whether this launch owns the data folder or passes its arguments to the process that
 * does. Each round tries the lock before it reads the note in the file, so a launch that finds its
 * holder gone takes the library over instead of failing.
 */
#include "shell/library_lock.hpp"

#include <chrono>
#include <thread>

#include "shell/single_instance.hpp"
#include "support/fs_util.hpp"

namespace vl::shell {
namespace {

constexpr std::chrono::milliseconds kWaitForHolder{5000};
constexpr std::chrono::milliseconds kRetry{20};

}  // namespace

Result<LibraryClaim> claim_library(const std::filesystem::path& data_dir, const std::vector<std::string>& args,
                                   const std::string& cwd) {
  VL_TRY(fs::create_private_dirs(data_dir));
  const auto file = data_dir / kLibraryLockFile;
  const auto deadline = std::chrono::steady_clock::now() + kWaitForHolder;
  for (;;) {
    auto lock = fs::FileLock::try_take(file);
    if (!lock) return lock.error();
    if (*lock) return LibraryClaim{std::move(*lock), false};
    // A missing or empty note goes on to the retry, as does a socket nobody listens on.
    auto socket = fs::FileLock::read_note(file);
    if (socket && !socket->empty()) {
      switch (SingleInstance::hand_over(*socket, args, cwd)) {
        case SingleInstance::Handover::delivered: return LibraryClaim{std::nullopt, true};
        case SingleInstance::Handover::not_answering: return fail(std::string(kInstanceNotAnswering));
        case SingleInstance::Handover::nobody_listening: break;
      }
    }
    // Tested after an attempt, so even a slow first round gets one full try.
    if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(kLibraryInUse));
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace vl::shell
