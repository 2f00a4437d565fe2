#pragma once
// Top-level web-view windows that load an outside address under a navigation rule (the in-app
// sign-in). They share the web-view profile (cookies and storage) of the application's other
// windows. The toolkit layer implements it; a headless run has none.
#include <functional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl::shell {

struct NavigatingWindowOptions {
  std::string label;
  std::string url;  // may carry a secret: never logged
  std::string title;
  // Inner size in logical pixels; the window opens centred and focused.
  int width = 480;
  int height = 720;
};

// Both rules run on the main thread, possibly after the window has gone; they must be safe to
// call then.
struct NavigatingWindowRules {
  // Asked before every navigation of the window, the first load included; false refuses it.
  std::function<bool(const std::string& url)> allow_navigation;
  // The window has been destroyed: closed by the person or through close(). Called once.
  std::function<void()> destroyed;
};

class NavigatingWindows {
 public:
  virtual ~NavigatingWindows() = default;
  // Opens the window and starts loading its address. Fails with the toolkit's text (a label
  // already taken, ...). Safe from any thread: the work is posted to the main thread and this
  // waits for it.
  virtual Status open(const NavigatingWindowOptions& options, NavigatingWindowRules rules) = 0;
  virtual bool exists(std::string_view label) = 0;
  // Destroys the window (its `destroyed` rule runs); fails when there is none. Safe from any
  // thread.
  virtual Status close(std::string_view label) = 0;
};

}  // namespace vl::shell
