#pragma once
// The dictation overlay "dictation-pill": a small window above the others near the bottom of the
// screen, created hidden at start and kept for the life of the process. Compact (520 × 190, clicks
// pass through) while the user speaks; a card (360 × 260, clickable) for a result that was not
// pasted or an error. Showing it never takes the keyboard focus from the application in front.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shell/desktop.hpp"
#include "shell/window.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}

namespace vl::dictation {

inline constexpr const char* kPillLabel = "dictation-pill";
inline constexpr int kCompactWidth = 520;
inline constexpr int kCompactHeight = 190;
inline constexpr int kCardWidth = 360;
inline constexpr int kCardHeight = 260;

// The window's attributes as it is built; `url` is the page's address with the bridge token.
shell::WebviewOptions dictation_pill_window_options(std::string url);

struct PillPosition {
  int x = 0;
  int y = 0;
};
// Centred on the monitor, its bottom edge 96 logical pixels above the monitor's bottom edge, in
// logical pixels for a window of w × h logical pixels. The full monitor area counts, not its work
// area.
PillPosition dictation_pill_position(const shell::MonitorArea& monitor, int w, int h);

// Builds a window on the main thread; the desktop provides it when a display is present.
using PillWindowOpener = std::function<Result<std::shared_ptr<shell::Window>>(const shell::WebviewOptions&)>;

// Every operation but prepare_dictation_pill_window may be called from any thread: it posts its
// work to the main thread and returns at once. Owned through a shared_ptr (the posted work keeps
// it alive); registered with the App for the dictation commands.
class DictationPill : public std::enable_shared_from_this<DictationPill> {
 public:
  // Connects the desktop's windows and the page's address; run() does it before the set-up step.
  // Without it (no display) the window cannot be made.
  void connect_desktop(PillWindowOpener open_window, std::string page_url);

  // Builds the window hidden and registers it with the App. On the main thread.
  Status prepare_dictation_pill_window(shell::App& app);
  // The start-up step: creates the window unless one exists.
  void prepare_dictation_pill(shell::App& app);
  // Shows the compact layout, creating the window if needed.
  void ensure_dictation_pill_visible(shell::App& app);
  // Shows the card layout.
  void show_dictation_pill(shell::App& app);
  void hide_dictation_pill(shell::App& app);
  // Gives an existing window the compact size and place without showing it or changing whether
  // clicks pass through.
  void compact_dictation_pill(shell::App& app);

 private:
  void ensure_visible_on_main(shell::App& app);
  std::shared_ptr<shell::Window> window_or_create(shell::App& app);

  std::mutex mutex_;
  PillWindowOpener open_window_;
  std::string page_url_;
};

}  // namespace vl::dictation
