/*
 * Keeps one listening process by pairing a file lock with a Unix stream socket. claim() either
 * takes the lock, binds the socket and starts a thread running serve(), or passes this launch's
 * arguments on through forward(). The exchange is one line of JSON holding args and cwd, answered
 * by the line "ok", and both ends check that the peer has their own user id. The destructor wakes
 * the thread through an event descriptor and joins it before the descriptors and the socket file
 * go.
 */
#include "shell/single_instance.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/errno_text.hpp"
#include "support/log.hpp"

namespace vl::shell {
namespace {

constexpr int kIoTimeoutMs = 2000;
// Limit on what read_line gathers for one message: 65536 bytes, line break included.
constexpr std::size_t kMaxMessage = 1 << 16;
// How long a launch waits for the lock's holder to listen (or to end), and how often it looks.
constexpr int kWaitForHolderMs = 5000;
constexpr int kRetryMs = 20;

Result<sockaddr_un> address_of(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = socket.native();
  // The array must also hold the closing zero byte, so a path exactly as long as sun_path is
  // refused; with Linux's 108 bytes the longest path has 107.
  if (text.size() >= sizeof addr.sun_path) return fail("Socket path too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// True also when poll reports an error or a hang-up; the send or recv that follows then finds out
// which.
bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int n;
  do n = ::poll(&p, 1, timeout_ms);
  while (n < 0 && errno == EINTR);
  return n > 0;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, kIoTimeoutMs)) return false;
    // Without MSG_NOSIGNAL, writing to a peer that has closed its end would raise SIGPIPE and by
    // default end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first line break.
bool read_line(int fd, std::string& line) {
  char buffer[4096];
  // One deadline covers the whole line, so a peer that sends a byte at a time cannot start the two
  // seconds anew.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !wait_fd(fd, POLLIN, static_cast<int>(left))) return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || line.size() + static_cast<std::size_t>(n) > kMaxMessage) return false;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  line.resize(line.find('\n'));
  return true;
}

using Handover = SingleInstance::Handover;

// The outcome steers claim(): nobody_listening makes it try again, not_answering ends the launch
// with an error.
Handover forward(const sockaddr_un& addr, const std::vector<std::string>& args, const std::string& cwd) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Handover::not_answering;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Kept first, because close() may overwrite errno.
    int error = errno;
    ::close(fd);
    // A refused connection means a socket file with no listener, ENOENT no file at all; both occur
    // while the lock's holder is starting or ending.
    return error == ECONNREFUSED || error == ENOENT ? Handover::nobody_listening : Handover::not_answering;
  }
  // The socket's path may come from a file: the arguments go only to a program of this user.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(fd);
    return Handover::nobody_listening;
  }
  nlohmann::json message = {{"args", args}, {"cwd", cwd}};
  std::string reply;
  // Arguments need not be valid UTF-8, and dump would throw on them without the replace handler.
  // It also escapes line breaks inside strings, so the one added here is the first the reader
  // meets.
  bool ok = send_all(fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n") &&
            read_line(fd, reply) && reply == "ok";
  ::close(fd);
  return ok ? Handover::delivered : Handover::not_answering;
}

std::filesystem::path lock_beside(const std::filesystem::path& socket) {
  return socket.parent_path() / (socket.stem().string() + ".lock");
}

}  // namespace

Result<SingleInstance::Claim> SingleInstance::claim(const std::filesystem::path& socket,
                                                    const std::vector<std::string>& args, const std::string& cwd,
                                                    OnSecond on_second) {
  auto addr = address_of(socket);
  if (!addr) return addr.error();
  // The holder of the lock is the instance, or is about to listen, or is ending: whoever takes
  // the lock alone removes a socket file and binds, so two launches never both listen.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitForHolderMs);
  for (;;) {
    auto lock = fs::FileLock::try_take(lock_beside(socket));
    if (!lock) return lock.error();
    // With the lock held, a socket file still at the path is a leftover. It is unlinked first,
    // since bind fails with EADDRINUSE on a path that exists.
    if (*lock) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return fail(std::string("Failed to create the instance socket: ") + errno_text(errno));
      ::unlink(socket.c_str());
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 8) != 0) {
        int error = errno;
        ::close(fd);
        return fail("Failed to listen on " + socket.string() + ": " + errno_text(error));
      }
      int stop = ::eventfd(0, EFD_CLOEXEC);
      if (stop < 0) {
        ::close(fd);
        return fail(std::string("Failed to create an event descriptor: ") + errno_text(errno));
      }
      // The constructor is private, which puts it out of reach of make_unique.
      std::unique_ptr<SingleInstance> guard(
          new SingleInstance(std::move(**lock), fd, stop, socket, std::move(on_second)));
      return Claim{std::move(guard), false};
    }
    switch (forward(*addr, args, cwd)) {
      case Handover::delivered: return Claim{nullptr, true};
      case Handover::not_answering: return fail(std::string(kInstanceNotAnswering));
      // Leaves the switch, not the loop: after the pause the lock is tried again, so this launch
      // becomes the instance if the holder has ended.
      case Handover::nobody_listening: break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(kInstanceNotAnswering));
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
  }
}

SingleInstance::Handover SingleInstance::hand_over(const std::filesystem::path& socket,
                                                   const std::vector<std::string>& args, const std::string& cwd) {
  auto addr = address_of(socket);
  // claim() refuses such a path too, so no instance can be listening there.
  if (!addr) return Handover::nobody_listening;
  return forward(*addr, args, cwd);
}

SingleInstance::SingleInstance(fs::FileLock lock, int listen_fd, int stop_fd, std::filesystem::path socket,
                               OnSecond on_second)
    : lock_(std::move(lock)),
      listen_fd_(listen_fd),
      stop_fd_(stop_fd),
      socket_(std::move(socket)),
      on_second_(std::move(on_second)) {
  // Started once the other members are set, because serve() reads them from the new thread at
  // once.
  thread_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
  // An eventfd takes a 64-bit value; any count above zero makes it readable and ends the untimed
  // poll in serve().
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  // The join comes before the closes, or the thread could poll descriptor numbers already given to
  // something else. The guard must not be destroyed from within on_second_, which runs on this
  // very thread.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
  ::unlink(socket_.c_str());
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before accepting, so a stop wins over a connection that is ready at the same
    // moment.
    if (fds[1].revents) return;
    int peer = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    std::string line;
    if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid() && read_line(peer, line)) {
      // With exceptions turned off, text that is not JSON gives a discarded value, which is no
      // object. The peer is then closed without an "ok" and its launch reports not_answering.
      auto message = nlohmann::json::parse(line, nullptr, false);
      if (message.is_object() && message.value("args", nlohmann::json()).is_array() && message.value("cwd", nlohmann::json()).is_string()) {
        std::vector<std::string> args;
        for (const auto& a : message["args"])
          if (a.is_string()) args.push_back(a.get<std::string>());
        // Answered before the callback runs, so that a slow callback does not use up the sender's
        // two-second wait.
        send_all(peer, "ok\n");
        if (on_second_) on_second_(std::move(args), message["cwd"].get<std::string>());
      }
    }
    ::close(peer);
  }
}

}  // namespace vl::shell
