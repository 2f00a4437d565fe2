/*
 * Shows the process's log in a terminal window by sending standard error through a pipe. A thread
 * copies the pipe to the old standard error and to a file, and the terminal runs `tail` on that
 * file. Console drives both halves under one mutex, with log_file_ recording whether a console
 * exists. The copy starts before the terminal, which needs the file's path, and release() ends
 * them in reverse order.
 */
#include "app/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

#include "support/paths.hpp"
#include "support/process.hpp"

namespace vl::app {
namespace {

constexpr const char* kAllocationFailed = "Failed to allocate console";

// A terminal emulator running `tail` over the log file.
class XTerminal : public Terminal {
 public:
  Status open(const std::filesystem::path& log_file) override {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as no display.
    if ((!x || !*x) && (!wayland || !*wayland)) return fail("no display");
    for (const char* program : {"x-terminal-emulator", "xterm"}) {
      auto found = process::find_program(program);
      if (!found) continue;
      process::Command command;
      command.program = found->string();
      // `-n +1` prints from the first line; by default tail would show only the last ten.
      command.args = {"-e", "tail", "-n", "+1", "-f", log_file.string()};
      auto child = process::Child::spawn(command);
      // Only a program that was not found leads on to the next one; a failed start ends the
      // search.
      if (!child) return child.error();
      child_ = std::move(child).value();
      return ok();
    }
    return fail("no terminal program found");
  }

  bool is_open() override { return child_ && child_->is_running(); }

  void close() override {
    if (!child_) return;
    child_->terminate();
    child_->wait(std::chrono::milliseconds(2000));
    child_.reset();
  }

 private:
  std::unique_ptr<process::Child> child_;
};

// Standard error becomes a pipe; a thread copies what arrives to the old standard error and to
// the file, so the terminal and the original output both see every record.
class StderrCopy : public LogCopy {
 public:
  // Destroying a std::thread that is still joinable terminates the process, so the copier has to
  // be joined first.
  ~StderrCopy() override { stop(); }

  Result<std::filesystem::path> start() override {
    auto dir = paths::runtime_dir();
    if (!dir) return dir.error();
    auto file = *dir / "console.log";
    // Each start empties the file, and only its owner may read it.
    int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return fail("cannot create the console file");
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      ::close(out);
      return fail("cannot create a pipe");
    }
    // Saved before dup2 replaces descriptor 2. A value of 0 or more also marks the copy as
    // running.
    original_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (original_ < 0 || ::dup2(pipe_fds[1], STDERR_FILENO) < 0) {
      for (int fd : {out, pipe_fds[0], pipe_fds[1], original_})
        if (fd >= 0) ::close(fd);
      // Tells stop() that there is nothing to undo.
      original_ = -1;
      return fail("cannot redirect standard error");
    }
    ::close(pipe_fds[1]);
    file_ = file;
    // The thread owns `in` and `out` and closes both when it ends.
    copier_ = std::thread([in = pipe_fds[0], out, original = original_] {
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero means that every write end of the pipe is closed.
        if (n <= 0) break;
        [[maybe_unused]] auto a = ::write(original, buffer, static_cast<size_t>(n));
        [[maybe_unused]] auto b = ::write(out, buffer, static_cast<size_t>(n));
      }
      ::close(in);
      ::close(out);
    });
    return file;
  }

  void stop() override {
    // Makes a second stop(), such as the destructor's, do nothing.
    if (original_ < 0) return;
    // Putting the old standard error back closes the pipe's last writer: the copier sees its end.
    ::dup2(original_, STDERR_FILENO);
    ::close(original_);
    original_ = -1;
    if (copier_.joinable()) copier_.join();
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }

 private:
  int original_ = -1;
  std::thread copier_;
  std::filesystem::path file_;
};

}  // namespace

Console::Console(std::unique_ptr<Terminal> terminal, std::unique_ptr<LogCopy> log_copy)
    : terminal_(std::move(terminal)), log_copy_(std::move(log_copy)) {}

Console::~Console() { release(); }

std::shared_ptr<Console> Console::for_this_desktop() {
  return std::make_shared<Console>(std::make_unique<XTerminal>(), std::make_unique<StderrCopy>());
}

Result<std::string> Console::show() {
  std::lock_guard lock(mutex_);
  return show_locked();
}

Result<std::string> Console::hide() {
  std::lock_guard lock(mutex_);
  return hide_locked();
}

// Tests log_file_, not the window, so toggling after hide() hides again. The mutex is not
// recursive, hence the _locked helpers.
Result<std::string> Console::toggle() {
  std::lock_guard lock(mutex_);
  return log_file_.empty() ? show_locked() : hide_locked();
}

Result<std::string> Console::show_locked() {
  if (!log_file_.empty()) {
    // The copy has kept running, so only a window that was hidden or closed needs opening again.
    if (!terminal_->is_open() && !terminal_->open(log_file_)) return fail(kAllocationFailed);
    return std::string("Console shown");
  }
  auto file = log_copy_->start();
  if (!file) return fail(kAllocationFailed);
  if (!terminal_->open(*file)) {
    // A failed allocation leaves the process as it was.
    log_copy_->stop();
    return fail(kAllocationFailed);
  }
  // Set only once both halves work, so a non-empty path means that a console exists.
  log_file_ = *file;
  return std::string("Console shown");
}

Result<std::string> Console::hide_locked() {
  if (log_file_.empty()) return fail("No console window found");
  // log_file_ stays set, so the copy goes on collecting while no window is open.
  terminal_->close();
  return std::string("Console hidden");
}

void Console::release() {
  std::lock_guard lock(mutex_);
  if (log_file_.empty()) return;
  terminal_->close();
  log_copy_->stop();
  log_file_.clear();
}

namespace {
CommandResult as_answer(Result<std::string> r) {
  if (!r) return r.error();
  return std::move(r).value();
}

// Looks up the Console for all three commands; the pointer held here keeps it alive during the
// action.
template <typename Action>
CommandResult with_console(CommandContext& context, Action action) {
  auto console = context.app().try_state<Console>();
  if (!console) return fail("The console is not available in this build");
  return as_answer(action(*console));
}
}  // namespace

CommandResult show_console(CommandContext& context) {
  return with_console(context, [](Console& c) { return c.show(); });
}
CommandResult hide_console(CommandContext& context) {
  return with_console(context, [](Console& c) { return c.hide(); });
}
CommandResult toggle_console(CommandContext& context) {
  return with_console(context, [](Console& c) { return c.toggle(); });
}

}  // namespace vl::app
