#pragma once
// One running instance per user: the first launch listens on a Unix socket in the runtime folder;
// a later launch hands its arguments and working folder to it and ends. A lock beside the socket
// decides which of two launches at the same moment listens.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/file_lock.hpp"
#include "support/result.hpp"

namespace vl::shell {

// Why a launch cannot go on while the running instance holds its socket without answering.
inline constexpr std::string_view kInstanceNotAnswering =
    "vantiro log is already running but does not answer. Wait a moment and try again; if it stays so, end the "
    "running vantiro log (for example in the system monitor) and start it again.";

class SingleInstance {
 public:
  // Called on the guard's own thread for every later launch.
  using OnSecond = std::function<void(std::vector<std::string> args, std::string cwd)>;

  struct Claim {
    std::unique_ptr<SingleInstance> guard;  // set when this process is the running instance
    bool forwarded = false;                 // another instance took this launch's arguments
  };

  // Takes the lock "<socket stem>.lock" beside `socket`; with it, a stale socket file is replaced
  // and this process listens. Without it, the instance holding it receives `args` and `cwd` and
  // the claim is `forwarded`; one that is still starting or ending is waited for a few seconds.
  // Fails with kInstanceNotAnswering when it takes no arguments. Only peers of the same user are
  // listened to.
  static Result<Claim> claim(const std::filesystem::path& socket, const std::vector<std::string>& args,
                             const std::string& cwd, OnSecond on_second);

  enum class Handover { delivered, nobody_listening, not_answering };
  // Hands `args` and `cwd` to the instance listening on `socket`, when one of this user does and
  // takes them within a few seconds.
  static Handover hand_over(const std::filesystem::path& socket, const std::vector<std::string>& args,
                            const std::string& cwd);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance(fs::FileLock lock, int listen_fd, int stop_fd, std::filesystem::path socket, OnSecond on_second);
  void serve();

  fs::FileLock lock_;  // released last, once the socket file is gone
  int listen_fd_;
  int stop_fd_;
  std::filesystem::path socket_;
  OnSecond on_second_;
  std::thread thread_;
};

}  // namespace vl::shell
