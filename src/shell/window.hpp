#pragma once
// A window of the application as the back end sees it. Implementations live with the toolkit
// (the WebKitGTK window) or in tests. Every call is made on the main thread.
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl::shell {

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  virtual bool is_visible() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  // Runs a script in the window's page; nothing is returned.
  virtual Status eval(std::string_view script) = 0;
  // Closes the window for good; the registry forgets it.
  virtual Status close() = 0;
};

// Events the toolkit reports for a window. A close request can be prevented by its handler.
struct WindowEvent {
  enum class Kind { close_requested, destroyed, focused, unfocused };
  Kind kind = Kind::close_requested;
  bool prevent_close = false;
};

}  // namespace vl::shell
