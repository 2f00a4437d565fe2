/*
 * Starts other programs and exchanges data with them over pipes. Both ways in share one start
 * routine, which sets up descriptors, environment and signals and makes the child the leader of
 * its own process group, so that a signal can reach its descendants too. The one-shot call feeds
 * input, collects both outputs and watches for exit, time-out and cancel in a single loop. The
 * long-lived child object instead leaves the pace to its caller, with separate locks for writing,
 * for each output stream and for the exit state. An exit status can be collected only once, so
 * both keep the first result and do not ask again.
 */
#include "support/process.hpp"

#include "support/beneath.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <system_error>
#include <thread>

#include "support/errno_text.hpp"

extern char** environ;

namespace vl::process {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long run() keeps reading after the child has exited, for output still on its way from
// grandchildren: the pipes may stay open for as long as a detached one lives.
constexpr milliseconds kDrainIdle{100};
// Upper limit on that reading, for a grandchild that keeps writing and so never lets the idle
// limit pass.
constexpr milliseconds kDrainMax{1000};
// How often a running child is checked for exit, time-out and cancel.
constexpr milliseconds kTick{25};

// Setting the variable to -1 makes a second close harmless and doubles as the mark for a closed
// stream.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The flag belongs to our end of the pipe only; the child's end keeps blocking as programs expect.
void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A write to a pipe whose reader is gone raises SIGPIPE, which would end this whole process.
// Block it on this thread for the write and swallow the one the write raised.
ssize_t write_no_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours to swallow, so it is noted first and
  // then left in place.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  // The signal calls below may change errno, while callers decide by the write's own error, so it
  // is kept here and put back at the end.
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
  return n;
}

// The regular file test matters because a folder can pass the execute check too.
bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Inherited entries come first, without those the command sets or removes, then the command's own.
// Removal wins: a name in both env_set and env_remove is absent from the result.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> env;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto replaced = [&](std::string_view name) {
    for (const auto& [key, value] : command.env_set)
      if (key == name) return true;
    for (const auto& key : command.env_remove)
      if (key == name) return true;
    return false;
  };
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (!replaced(name_of(text))) env.emplace_back(text);
  }
  for (const auto& [key, value] : command.env_set) {
    bool removed = false;
    for (const auto& gone : command.env_remove) removed = removed || gone == key;
    if (!removed) env.push_back(key + "=" + value);
  }
  return env;
}

// The pointers refer into the given strings, so these must stay alive and unchanged until the
// spawn call returns. The closing null marks the end of the list for posix_spawn.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// What a child's standard stream is joined to: /dev/null, a pipe to us, or this process's own
// stream, for which no file action is added.
enum class Stream { null, pipe, inherit };

// A stream without a pipe stays -1. Nothing here closes the descriptors, so whoever receives this
// must take them over.
struct Spawned {
  pid_t pid = -1;
  int in = -1;   // our end of the child's standard input
  int out = -1;  // our end of its standard output
  int err = -1;  // our end of its standard error
};

// Closes whichever ends are still held, so every early return in start() releases the pipes; an
// end handed on must be replaced by -1.
class Pipe {
 public:
  ~Pipe() {
    close_fd(fds[0]);
    close_fd(fds[1]);
  }
  // Close-on-exec keeps these ends out of programs started meanwhile by other threads. The copy
  // that dup2 makes in the child does not carry the flag.
  bool open() { return ::pipe2(fds, O_CLOEXEC) == 0; }
  int fds[2] = {-1, -1};
};

// Ties the spawn settings to a scope, so that they are destroyed on the failing paths of start()
// as well.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Starts the command and returns our ends of the requested pipes. Fails with kNotFound when the
// program is missing; argv[0] stays the name as the command wrote it, not the resolved path.
Result<Spawned> start(const Command& command, Stream in, Stream out, Stream err) {
  std::filesystem::path program;
  if (command.program.find('/') != std::string::npos) {
    std::error_code ec;
    // A relative program path is meant from our working folder. It is made absolute because the
    // child changes to working_dir before it executes the program.
    program = std::filesystem::absolute(command.program, ec);
    if (ec || !std::filesystem::exists(program, ec))
      return fail(fmt::format("Program not found: {}", command.program), kNotFound);
  } else {
    auto found = find_program(command.program);
    VL_TRY(found);
    program = *found;
  }

  Pipe pipes[3];
  const Stream modes[3] = {in, out, err};
  SpawnSetup setup;
  for (int target = 0; target < 3; ++target) {
    if (modes[target] == Stream::pipe) {
      if (!pipes[target].open())
        return fail(fmt::format("Failed to start {}: {}", command.program, errno_text(errno)));
      // The child reads its input from the read end and writes its outputs to the write ends.
      const int child_end = target == 0 ? pipes[target].fds[0] : pipes[target].fds[1];
      ::posix_spawn_file_actions_adddup2(&setup.actions, child_end, target);
    } else if (modes[target] == Stream::null) {
      ::posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                         target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // Applies in the child alone; this process keeps its working folder.
  if (command.working_dir)
    ::posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir->c_str());
  // Copies above the numbers the child gets, so that no hand-over overwrites another's source.
  const int handed = static_cast<int>(command.inherit_fds.size());
  // The copies must stay open until posix_spawn has run, and close themselves when this function
  // returns.
  std::vector<fs::Fd> copies;
  for (int i = 0; i < handed; ++i) {
    // With two descriptors to hand over, the targets are 3 and 4 and the copies start at 5, so
    // filling 3 cannot destroy the source meant for 4.
    fs::Fd copy(::fcntl(command.inherit_fds[static_cast<std::size_t>(i)], F_DUPFD_CLOEXEC, 3 + handed));
    if (!copy.valid()) return fail(fmt::format("Failed to start {}: {}", command.program, errno_text(errno)));
    ::posix_spawn_file_actions_adddup2(&setup.actions, copy.get(), 3 + i);
    copies.push_back(std::move(copy));
  }
  // Descriptors other libraries opened without O_CLOEXEC must not reach the child either.
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3 + handed);

  // The child starts with no signal blocked and default handling for all, whatever this process
  // has set. Process group 0 means a new group numbered like the child's pid, which signal_group()
  // relies on.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&setup.attr, 0);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr, &all);

  std::vector<std::string> argv_texts;
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_texts = child_environment(command);
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<char*> envp = pointers_to(env_texts);

  Spawned spawned;
  const int rc = ::posix_spawn(&spawned.pid, program.c_str(), &setup.actions, &setup.attr,
                               argv.data(), envp.data());
  // posix_spawn returns the error number itself, so errno is not used here.
  if (rc != 0) {
    // A missing working folder gives the same ENOENT as a missing program, so the folder is tested
    // to name the real cause.
    if (rc == ENOENT && command.working_dir && !std::filesystem::is_directory(*command.working_dir))
      return fail(fmt::format("Failed to start {}: working folder {} does not exist",
                              command.program, command.working_dir->string()));
    return fail(fmt::format("Failed to start {}: {}", command.program, errno_text(rc)),
                rc == ENOENT ? kNotFound : 0);
  }
  // The swap leaves -1 in the pipe object, so its destructor closes only the child's end. If we
  // kept a write end open, reading would never reach the end of the output.
  if (in == Stream::pipe) std::swap(spawned.in, pipes[0].fds[1]);
  if (out == Stream::pipe) std::swap(spawned.out, pipes[1].fds[0]);
  if (err == Stream::pipe) std::swap(spawned.err, pipes[2].fds[0]);
  return spawned;
}

// Cuts a stream into lines at "\n", "\r\n" or a lone "\r".
class LineSplitter {
 public:
  // The callback is held by reference and must outlive the splitter.
  explicit LineSplitter(const LineCallback& callback) : callback_(callback) {}

  void feed(std::string_view data) {
    while (!data.empty()) {
      // The two halves of "\r\n" may arrive in separate reads: after "a\r" the line "a" is
      // reported at once, and a "\n" opening the next piece is dropped rather than reported as an
      // empty line.
      if (skip_lf_) {
        skip_lf_ = false;
        if (data.front() == '\n') {
          data.remove_prefix(1);
          continue;
        }
      }
      const size_t end = data.find_first_of("\r\n");
      if (end == std::string_view::npos) {
        // An unfinished line waits here for the next piece.
        line_.append(data);
        return;
      }
      line_.append(data.substr(0, end));
      skip_lf_ = data[end] == '\r';
      callback_(line_);
      line_.clear();
      data.remove_prefix(end + 1);
    }
  }

  // Reports a last line that had no line ending; if nothing is left over, there is no call.
  void finish() {
    if (!line_.empty()) callback_(line_);
    line_.clear();
  }

 private:
  const LineCallback& callback_;
  std::string line_;
  bool skip_lf_ = false;
};

// One output stream of run(): either kept whole or cut into lines for a callback.
class Sink {
 public:
  // Takes over the descriptor. With a callback set, the text goes only to it and the kept string
  // stays empty.
  Sink(int fd, std::string& keep, const LineCallback& callback)
      : fd(fd), keep_(keep), lines_(callback), use_lines_(static_cast<bool>(callback)) {}
  ~Sink() { close_fd(fd); }

  // Reads what is there; returns whether anything came.
  bool drain() {
    // Reads until the pipe is empty for now, so the descriptor must be non-blocking or run() would
    // hang here. End of file and read errors both close it, which tells run() that this stream is
    // done.
    bool got = false;
    char buffer[65536];
    while (fd >= 0) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        got = true;
        if (use_lines_)
          lines_.feed(std::string_view(buffer, static_cast<size_t>(n)));
        else
          keep_.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      close_fd(fd);
    }
    return got;
  }

  void finish() {
    if (use_lines_) lines_.finish();
  }

  int fd;

 private:
  std::string& keep_;
  LineSplitter lines_;
  bool use_lines_;
};

// A negative number addresses the whole group. The guard matters because 0 would reach our own
// group and an unset -1 would turn into process 1.
void signal_group(pid_t pid, int signal) {
  if (pid > 0) ::kill(-pid, signal);
}

// Never negative, which poll would take as no limit. Rounding up turns a remaining 0.4 ms into 1
// ms, where 0 would make the loop spin.
milliseconds until(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return milliseconds(0);
  return std::chrono::ceil<milliseconds>(when - now);
}

}  // namespace

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

std::string ExitStatus::text() const {
  if (signal != 0) return fmt::format("killed by signal {}", signal);
  return fmt::format("exited with status {}", code);
}

// Time-out and cancel come first, because the status would then often show only the signal we sent
// ourselves.
std::string Output::describe() const {
  if (timed_out) return "timed out";
  if (cancelled) return "was cancelled";
  return status.text();
}

// A name with a slash is taken as a path and not searched for; other names are tried in each
// absolute PATH folder in order, and the first executable regular file wins.
Result<std::filesystem::path> find_program(const std::string& name) {
  if (name.empty()) return fail("Program not found: (empty name)", kNotFound);
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return std::filesystem::path(name);
    return fail(fmt::format("Program not found: {}", name), kNotFound);
  }
  std::string search;
  if (const char* path = std::getenv("PATH")) {
    search = path;
  } else {
    // Without PATH the system's default search path is used. The reported size includes the
    // closing null, which the last resize cuts off.
    const size_t size = ::confstr(_CS_PATH, nullptr, 0);
    search.resize(size);
    if (size > 0) ::confstr(_CS_PATH, search.data(), size);
    search.resize(std::strlen(search.c_str()));
  }
  size_t begin = 0;
  // The comparison includes the end so that an empty last entry is still visited; begin then
  // becomes size + 1 and the loop ends.
  while (begin <= search.size()) {
    size_t end = search.find(':', begin);
    if (end == std::string::npos) end = search.size();
    const std::filesystem::path folder(search.substr(begin, end - begin));
    // Empty and relative entries would mean the working folder.
    if (folder.is_absolute()) {
      auto candidate = folder / name;
      if (is_executable_file(candidate)) return candidate;
    }
    begin = end + 1;
  }
  return fail(fmt::format("Program not found: {}", name), kNotFound);
}

// Blocks until the child is done. Both outputs are read in the same loop that feeds the input, so
// a child that fills one pipe cannot lock up with us. It fails only when the start fails: a
// time-out, a cancel or a non-zero exit comes back inside the output, and the caller must look
// there.
Result<Output> run(const Command& command) {
  const bool feed = command.stdin_data.has_value();
  auto started = start(command, feed ? Stream::pipe : Stream::null, Stream::pipe, Stream::pipe);
  VL_TRY(started);
  const pid_t pid = started->pid;
  int in = started->in;
  Output output;
  Sink out(started->out, output.out, command.on_stdout_line);
  Sink err(started->err, output.err, command.on_stderr_line);
  std::string_view pending = feed ? std::string_view(*command.stdin_data) : std::string_view();
  if (in >= 0) {
    set_nonblocking(in);
    // Empty input is still a pipe, closed at once so that the child reads end of file.
    if (pending.empty()) close_fd(in);
  }
  set_nonblocking(out.fd);
  set_nonblocking(err.fd);

  const auto began = Clock::now();
  const std::optional<Clock::time_point> deadline =
      command.timeout ? std::optional(began + *command.timeout) : std::nullopt;
  std::optional<Clock::time_point> kill_at;
  bool killed = false;
  std::optional<ExitStatus> wait_status;
  Clock::time_point exited_at{}, last_data{};

  for (;;) {
    if (!wait_status) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno == ECHILD)) {
        // ECHILD: reaped elsewhere, so the status is lost and must not read as success.
        wait_status = r == pid ? ExitStatus::from_wait_status(status) : ExitStatus{};
        // Both drain limits count from here; later output moves only last_data.
        exited_at = last_data = Clock::now();
        close_fd(in);
      }
    }
    auto now = Clock::now();
    if (wait_status) {
      if (out.fd < 0 && err.fd < 0) break;
      // If a grandchild stays silent, reading ends about 100 ms after the exit; if it writes every
      // 50 ms, the idle limit never passes and the 1000 ms limit ends it.
      if (now - last_data >= kDrainIdle || now - exited_at >= kDrainMax) break;
    }
    // Checked only until the first hit and while the child runs, so at most one of the two flags
    // is set and the time-out wins over a cancel seen in the same round.
    if (!kill_at && !wait_status) {
      if (deadline && now >= *deadline) {
        output.timed_out = true;
      } else if (command.cancelled && command.cancelled()) {
        output.cancelled = true;
      }
      if (output.timed_out || output.cancelled) {
        signal_group(pid, SIGTERM);
        kill_at = now + command.kill_grace;
      }
    }
    if (kill_at && !killed && now >= *kill_at) {
      // Also reaches grandchildren that outlived a child which obeyed SIGTERM.
      signal_group(pid, SIGKILL);
      killed = true;
    }

    // The wait is the shortest of the tick and the next due moment: with 10 ms left to the
    // time-out, poll waits 10 ms rather than 25.
    milliseconds wait = kTick;
    if (wait_status) wait = std::min(wait, until(last_data + kDrainIdle, now));
    if (deadline && !kill_at) wait = std::min(wait, until(*deadline, now));
    if (kill_at && !killed) wait = std::min(wait, until(*kill_at, now));

    // Only open descriptors are listed. With none left, poll merely sleeps for the wait time, and
    // the checks above run again.
    pollfd fds[3];
    nfds_t count = 0;
    if (in >= 0) fds[count++] = {in, POLLOUT, 0};
    if (out.fd >= 0) fds[count++] = {out.fd, POLLIN, 0};
    if (err.fd >= 0) fds[count++] = {err.fd, POLLIN, 0};
    const int ready = ::poll(count ? fds : nullptr, count, static_cast<int>(wait.count()));
    if (ready <= 0) continue;

    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in) {
        if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
          close_fd(in);  // the child stopped reading; the rest is not wanted
          continue;
        }
        // The pipe may take only part of a piece, so pending advances by what was written. A full
        // pipe leaves it unchanged for the next round, while other errors end the feeding.
        const size_t chunk = std::min<size_t>(pending.size(), 65536);
        const ssize_t n = write_no_sigpipe(in, pending.data(), chunk);
        if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
        if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || pending.empty()) close_fd(in);
      } else {
        Sink& sink = fds[i].fd == out.fd ? out : err;
        if (sink.drain() && wait_status) last_data = Clock::now();
      }
    }
  }
  close_fd(in);
  // Passes on a last line without a line ending, which must happen before the result is returned.
  out.finish();
  err.finish();
  // The loop is left only after the exit status was set, so there is a value here.
  output.status = *wait_status;
  return output;
}

// Input is always a pipe, and it stays blocking, so write() waits when the child reads slowly.
// Error output goes to this process's own stream unless it is captured.
Result<std::unique_ptr<Child>> Child::spawn(const Command& command, Options options) {
  auto started = start(command, Stream::pipe, options.discard_stdout ? Stream::null : Stream::pipe,
                       options.capture_stderr ? Stream::pipe : Stream::inherit);
  VL_TRY(started);
  std::unique_ptr<Child> child(new Child());
  child->pid_ = started->pid;
  child->stdin_fd_ = started->in;
  child->stdout_.fd = started->out;
  child->stderr_.fd = started->err;
  if (child->stdout_.fd >= 0) set_nonblocking(child->stdout_.fd);
  if (child->stderr_.fd >= 0) set_nonblocking(child->stderr_.fd);
  // A stream without a pipe counts as ended, so reading from it fails at once with kEndOfOutput
  // instead of polling an invalid descriptor.
  child->stdout_.eof = child->stdout_.fd < 0;
  child->stderr_.eof = child->stderr_.fd < 0;
  return child;
}

// Unless disowned, a child still running is killed with its group and waited for, so that no
// zombie remains.
Child::~Child() {
  close_stdin();
  if (!disowned_ && is_running()) {
    kill();
    wait();
  }
  close_fd(stdout_.fd);
  close_fd(stderr_.fd);
}

Status Child::write(std::string_view data) {
  // Held for the whole text, so that texts from several threads do not mix. close_stdin() takes
  // the same lock and therefore waits for a write in progress.
  std::lock_guard lock(write_mutex_);
  if (stdin_fd_ < 0) return fail("Failed to write to child: its input is closed");
  while (!data.empty()) {
    const ssize_t n = write_no_sigpipe(stdin_fd_, data.data(), data.size());
    if (n < 0) return fail(fmt::format("Failed to write to child: {}", errno_text(errno)));
    if (n == 0) return fail("Failed to write to child: nothing was written");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// The newline joins the line before the single write(), since with two calls another thread's text
// could land between them.
Status Child::write_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  return write(text);
}

void Child::close_stdin() {
  std::lock_guard lock(write_mutex_);
  close_fd(stdin_fd_);
}

Result<std::string> Child::read_line(milliseconds timeout) { return read_line_from(stdout_, timeout); }

Result<std::string> Child::read_stderr_line(milliseconds timeout) {
  return read_line_from(stderr_, timeout);
}

// Returns the next line without its "\n"; a "\r" before it stays. Each stream has its own lock and
// buffer, so two threads can read output and errors side by side. The time-out starts once the
// lock is held.
Result<std::string> Child::read_line_from(Reader& reader, milliseconds timeout) {
  std::lock_guard lock(reader.mutex);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const size_t end = reader.buffer.find('\n');
    if (end != std::string::npos) {
      std::string line = reader.buffer.substr(0, end);
      reader.buffer.erase(0, end + 1);
      return line;
    }
    if (reader.eof) {
      if (reader.buffer.empty()) return fail("The child closed its output", kEndOfOutput);
      // Text after the last newline is handed out once as a line; the call after that reports
      // kEndOfOutput.
      return std::exchange(reader.buffer, std::string());
    }
    pollfd fd{reader.fd, POLLIN, 0};
    // The remaining time is worked out anew on each round, so interruptions and partial lines do
    // not extend the time-out.
    const int ready = ::poll(&fd, 1, static_cast<int>(until(deadline, Clock::now()).count()));
    if (ready < 0 && errno == EINTR) continue;
    // A partial line stays in the buffer, and a later call carries on from it.
    if (ready == 0) return fail("Timed out waiting for a line from the child", kTimedOut);
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(reader.fd, buffer, sizeof buffer);
      if (n > 0) {
        reader.buffer.append(buffer, static_cast<size_t>(n));
        // One newline is enough to return a line, so a child that writes without pause cannot hold
        // the loop here.
        if (std::memchr(buffer, '\n', static_cast<size_t>(n))) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // An empty pipe only means going back to poll; end of file or another error marks the stream
      // as ended.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) reader.eof = true;
      break;
    }
  }
}

// The caller must hold wait_mutex_. Once the exit is stored, waitpid is not called again, because
// the system may have given the pid to another process.
bool Child::reap_locked() {
  if (exit_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    exit_ = ExitStatus::from_wait_status(status);
  } else if (r < 0) {
    exit_ = ExitStatus{};  // reaped elsewhere: the status is lost
  }
  return exit_.has_value();
}

// Also collects the exit status if the child has just ended.
bool Child::is_running() {
  std::lock_guard lock(wait_mutex_);
  return !reap_locked();
}

// The lock covers both the check and the signal, so no other thread can reap the child in between
// and free its number.
void Child::signal_group(int signal) {
  std::lock_guard lock(wait_mutex_);
  // Once reaped, the group id may belong to someone else.
  if (!reap_locked()) process::signal_group(pid_, signal);
}

void Child::terminate() { signal_group(SIGTERM); }

void Child::kill() { signal_group(SIGKILL); }

// Changes only what the destructor does; signals and waiting work as before.
void Child::disown() {
  std::lock_guard lock(wait_mutex_);
  disowned_ = true;
}

// Without a time-out this waits until the child ends; with zero it checks once and returns nothing
// if the child still runs. The lock is released before each sleep so that other threads can signal
// the child meanwhile.
std::optional<ExitStatus> Child::wait(std::optional<milliseconds> timeout) {
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    {
      std::lock_guard lock(wait_mutex_);
      if (reap_locked()) return exit_;
    }
    if (deadline && Clock::now() >= *deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

}  // namespace vl::process
