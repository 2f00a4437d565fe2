#pragma once
// The console: a terminal window that follows the process's log. The log goes to standard error;
// once a console is allocated it also goes into a file that the terminal shows from its start.
// Hiding ends the terminal window but keeps the console (and its file), so showing it again shows
// everything it held. Without a display, or without a terminal program, no console can be
// allocated. Thread-safe.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "command/command.hpp"
#include "support/result.hpp"

namespace vl::app {

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Opens a window that shows `log_file` from its start and follows it.
  virtual Status open(const std::filesystem::path& log_file) = 0;
  virtual bool is_open() = 0;
  virtual void close() = 0;
};

// Copies everything written to standard error into a file as well, until stopped.
class LogCopy {
 public:
  virtual ~LogCopy() = default;
  virtual Result<std::filesystem::path> start() = 0;
  virtual void stop() = 0;
};

class Console {
 public:
  Console(std::unique_ptr<Terminal> terminal, std::unique_ptr<LogCopy> log_copy);
  ~Console();

  // The program's console: an X terminal emulator over a copy of standard error in the runtime
  // folder. The composition root makes one and registers it with the App.
  static std::shared_ptr<Console> for_this_desktop();

  // "Console shown", or the error "Failed to allocate console".
  Result<std::string> show();
  // "Console hidden", or the error "No console window found".
  Result<std::string> hide();
  // hide() when a console exists (visible or not), else show().
  Result<std::string> toggle();

  // Ends the window and the copy; called on the way out.
  void release();

 private:
  Result<std::string> show_locked();
  Result<std::string> hide_locked();

  std::mutex mutex_;
  std::unique_ptr<Terminal> terminal_;
  std::unique_ptr<LogCopy> log_copy_;
  std::filesystem::path log_file_;  // empty while there is no console
};

// These answer "The console is not available in this build" without a registered Console.
CommandResult show_console(CommandContext& context);
CommandResult hide_console(CommandContext& context);
CommandResult toggle_console(CommandContext& context);

}  // namespace vl::app
