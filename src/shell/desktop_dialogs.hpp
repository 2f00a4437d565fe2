#pragma once
// The desktop's file chooser for the threads that answer commands: each call posts the chooser to
// the main thread and waits for the user's answer there. The one place both the dialog plugin's
// calls and the back end's own choosing commands get their dialog from.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/desktop.hpp"
#include "shell/platform_plugins.hpp"
#include "support/result.hpp"

namespace vl::shell {

inline constexpr std::string_view kDialogOnMainThread = "A dialog cannot be awaited on the main thread";
inline constexpr std::string_view kDialogsClosed = "The program is closing: no dialog can be shown";

class DesktopDialogs : public std::enable_shared_from_this<DesktopDialogs> {
 public:
  using Post = std::function<void(std::function<void()>)>;
  using Show = std::function<void(const FileChooserOptions&, FileChooserDone)>;

  // `post` queues a closure on the main thread, `show` opens the chooser there; `main_thread` is
  // the thread that must never wait.
  static std::shared_ptr<DesktopDialogs> make(Post post, Show show, std::thread::id main_thread);

  // Blocks until the user has chosen (the paths) or cancelled (none). Fails on the main thread,
  // which would wait on itself, and once close() has run.
  Result<std::vector<std::string>> choose(const FileChooserOptions& options);

  // Ends every wait as cancelled and refuses later calls: run once the main loop has ended, when
  // no answer can come any more.
  void close();

 private:
  DesktopDialogs(Post post, Show show, std::thread::id main_thread);
  void answer(std::uint64_t id, std::vector<std::string> paths);

  Post post_;
  Show show_;
  std::thread::id main_thread_;
  std::mutex mutex_;
  std::condition_variable answered_;
  bool closed_ = false;
  std::uint64_t next_ = 1;
  // The waits under way, with their answer once it came.
  std::map<std::uint64_t, std::optional<std::vector<std::string>>> waiting_;
};

// The dialog plugin's commands over `dialogs`: "open" and "save" answer the chosen path (a list
// for a multiple open) or null when cancelled; message, ask and confirm are left to the page.
DialogRunner dialog_runner(std::shared_ptr<DesktopDialogs> dialogs);

}  // namespace vl::shell
