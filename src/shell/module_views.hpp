#pragma once
// Web views that lie inside the main window over an area the interface reserves (the embedded
// pages of the scheduling service). They share the web-view profile (cookies and storage) of the
// application's other web views. The toolkit layer implements it; a headless run has none.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vl::shell {

// Logical pixels inside the main window's content area.
struct ViewRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ViewRect&) const = default;
};

struct ViewColour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

struct ModuleViewOptions {
  std::string label;
  std::string url;
  // Run before the page's own scripts at every document of the main frame, in this order.
  std::vector<std::string> scripts;
  ViewColour background;
  ViewRect rect;
};

// Every handler runs on the main thread, possibly after the view has been closed; each must be
// safe to call then. `uri` is always an address as the engine reports it, never what the page
// says of itself.
struct ModuleViewHandlers {
  std::function<void(const std::string& uri)> load_finished;
  // `uri` is the address of the document whose title changed, also while the view is already on
  // its way to a page of another origin.
  std::function<void(const std::string& title, const std::string& uri)> title_changed;
  // A request of the page for a new window; the view always refuses it after this call.
  std::function<void(const std::string& requested)> new_window;
};

// The main window as the placement needs it.
struct MainWindowMetrics {
  double scale = 1.0;
  int inner_width = 0;   // physical pixels
  int inner_height = 0;  // physical pixels
  int outer_width = 0;   // physical pixels
  int outer_height = 0;  // physical pixels
  ViewRect main_view;    // the interface's own web view, logical pixels
};

// A script's JSON result and the address of the document that gave it; empty when the view
// changed origin between the script's start and its answer, so that either document may have
// given it.
struct ScriptResult {
  Result<std::string> json = fail("no result");
  std::string uri;
};

class ModuleViews {
 public:
  virtual ~ModuleViews() = default;
  // Every call is safe from any thread; the work is done on the main thread. Calls that change
  // a view return once the main thread has done it, failing with the toolkit's text.

  // Adds a view inside the main window, hidden, and starts loading its address. Fails when the
  // label is taken or there is no main window.
  virtual Status add(const ModuleViewOptions& options, ModuleViewHandlers handlers) = 0;
  virtual bool exists(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  virtual Status navigate(std::string_view label, std::string_view url) = 0;
  virtual Status place(std::string_view label, const ViewRect& rect) = 0;
  virtual Result<ViewRect> bounds(std::string_view label) = 0;
  // Runs a script; its result is dropped.
  virtual Status run_script(std::string_view label, std::string_view script) = 0;
  // Runs a script; `done` later gets its completion value as JSON ("null" for undefined) on the
  // main thread. Fails at once only when the script cannot be started.
  virtual Status run_script_for_result(std::string_view label, std::string_view script,
                                       std::function<void(ScriptResult)> done) = 0;
  virtual Status close(std::string_view label) = 0;
  // Clears the cookies and site data of the shared profile.
  virtual Status clear_browsing_data() = 0;
  // Fails when there is no main window.
  virtual Result<MainWindowMetrics> main_window() = 0;
  // Called by the exit before it waits for the threads that use the views: from then on every
  // request, and every one still waiting for the window loop, fails at once.
  virtual void end() {}
};

}  // namespace vl::shell
