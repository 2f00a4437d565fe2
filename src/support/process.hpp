#pragma once
// Starting other programs: never through a shell, each child in its own process group (so a kill
// reaches its children too), no descriptors leaked into it, signals reset to their defaults.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace vl::process {

// Error kinds (Error::code) of the operations below.
enum ErrorKind : int {
  kNotFound = 1,    // the program is not on PATH or does not exist
  kTimedOut = 2,    // Child::read_line: no full line within the time-out
  kEndOfOutput = 3  // Child::read_line: the child closed its output
};

using LineCallback = std::function<void(std::string_view line)>;

struct Command {
  // A bare name is looked up with find_program(); a name with a slash is used as it stands
  // (a relative one from our own working folder, not `working_dir`).
  std::string program{};
  std::vector<std::string> args{};  // without the program name itself
  std::optional<std::filesystem::path> working_dir{};
  // Added to (or replacing in) the parent's environment, then `env_remove` is taken out.
  std::vector<std::pair<std::string, std::string>> env_set{};
  std::vector<std::string> env_remove{};
  // Fed to the child's standard input, which is then closed; without it the child reads /dev/null.
  std::optional<std::string> stdin_data{};
  // When set, each output line (without its end: "\n", "\r\n" or a lone "\r", as progress meters
  // write) goes to the callback on the calling thread and is not kept in Output.
  LineCallback on_stdout_line{};
  LineCallback on_stderr_line{};
  // Past this the child's group gets SIGTERM, and SIGKILL after `kill_grace`.
  std::optional<std::chrono::milliseconds> timeout{};
  std::chrono::milliseconds kill_grace{2000};
  // Polled while the child runs; returning true stops it like a time-out does.
  std::function<bool()> cancelled{};
  // Open descriptors handed to the child as its descriptors 3, 4, … in this order (it opens them
  // as "/dev/fd/3", …): files the program opened and checked, given to the child by descriptor
  // rather than by name. Other descriptors are closed in the child as ever.
  std::vector<int> inherit_fds{};
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit code; -1 when a signal ended the child
  int signal = 0;  // the terminating signal; 0 when it exited

  static ExitStatus from_wait_status(int status);
  bool success() const { return signal == 0 && code == 0; }
  // "exited with status 1" or "killed by signal 9".
  std::string text() const;
};

struct Output {
  ExitStatus status;
  bool timed_out = false;
  bool cancelled = false;
  std::string out;  // standard output, unless a line callback took it
  std::string err;  // standard error, likewise
  bool success() const { return !timed_out && !cancelled && status.success(); }
  // status.text(), or "timed out" / "was cancelled" when it was stopped.
  std::string describe() const;
};

// Runs the command to its end, writing its input while reading its outputs (no dead-lock on large
// data). Fails only when the child cannot be started ("Failed to start <program>: <reason>", or
// kind kNotFound "Program not found: <name>"); a non-zero exit, a time-out or a cancel is reported
// in Output. Returns once the child has exited and its outputs are closed (output of detached
// grandchildren after the child's exit is not waited for). Safe from several threads.
Result<Output> run(const Command& command);

// The executable file `name` in the folders of PATH (absolute entries only: never the working
// folder). A name with a slash is returned as it stands when it is an executable file.
Result<std::filesystem::path> find_program(const std::string& name);

// A long-lived child with pipes on its standard input and output (standard error is inherited
// unless captured). One thread may write while another reads; the destructor kills the child's
// group and reaps it when it is still running.
class Child {
 public:
  struct Options {
    bool capture_stderr = false;  // read it with read_stderr_line(); else it is ours
    bool discard_stdout = false;  // standard output goes to /dev/null; read_line() sees its end
  };

  // `stdin_data`, the line callbacks, `timeout` and `cancelled` of the command are not used.
  static Result<std::unique_ptr<Child>> spawn(const Command& command, Options options);
  static Result<std::unique_ptr<Child>> spawn(const Command& command) { return spawn(command, {}); }

  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }

  // Writes all of `data` (blocking while the pipe is full). Fails once the child closed its input.
  Status write(std::string_view data);
  // `line` followed by "\n".
  Status write_line(std::string_view line);
  // Closes the child's standard input (it sees end of file).
  void close_stdin();

  // The next line of standard output without its "\n" (a trailing "\r" is kept). Fails with kind
  // kTimedOut when no full line comes within `timeout` (what was read so far is kept for the next
  // call), or kEndOfOutput once the output is closed and nothing is left (a last unterminated
  // line is returned first).
  Result<std::string> read_line(std::chrono::milliseconds timeout);
  Result<std::string> read_stderr_line(std::chrono::milliseconds timeout);

  bool is_running();
  void terminate();  // SIGTERM to the child's group
  void kill();       // SIGKILL to the child's group
  // Waits until the child ends, at most `timeout` when given; nothing when it is still running.
  std::optional<ExitStatus> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Lets a running child outlive this object: the destructor then neither kills nor waits for it
  // (the system reaps it once this process has ended).
  void disown();

 private:
  struct Reader {
    int fd = -1;
    std::string buffer;
    bool eof = false;
    std::mutex mutex;
  };

  Child() = default;
  Result<std::string> read_line_from(Reader& reader, std::chrono::milliseconds timeout);
  void signal_group(int signal);
  bool reap_locked();

  int pid_ = -1;
  std::mutex write_mutex_;
  int stdin_fd_ = -1;
  Reader stdout_;
  Reader stderr_;
  std::mutex wait_mutex_;
  std::optional<ExitStatus> exit_;
  bool disowned_ = false;
};

}  // namespace vl::process
