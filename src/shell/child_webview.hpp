#pragma once
// Web views added inside an existing window, sharing the web-view profile (cookies and storage)
// of the application's other web views. The toolkit layer implements it; a headless run has none.
#include <functional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl::shell {

struct ChildWebViewOptions {
  std::string label;
  std::string url;  // may carry a secret: never logged
  // Logical pixels inside the parent; a place outside the visible area hides the view.
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Both rules run on the main thread, possibly after the view has been closed; they must be safe
// to call then.
struct ChildWebViewRules {
  // Asked before every navigation, the first load included; false refuses it.
  std::function<bool(const std::string& url)> allow_navigation;
  // A page has finished loading at `url`.
  std::function<void(const std::string& url)> page_loaded;
};

class ChildWebViews {
 public:
  virtual ~ChildWebViews() = default;
  // Adds a view labelled `options.label` for the window labelled `parent` (a toolkit may keep a
  // hidden one on an off-screen surface of its own) and starts loading its address. Fails with the toolkit's text (no such window, a label already taken, ...). Safe from
  // any thread: the work is posted to the main thread and this waits for it.
  virtual Status add(std::string_view parent, const ChildWebViewOptions& options, ChildWebViewRules rules) = 0;
  virtual bool exists(std::string_view label) = 0;
  // Removes and destroys the view; fails when there is none. Safe from any thread.
  virtual Status close(std::string_view label) = 0;
};

}  // namespace vl::shell
