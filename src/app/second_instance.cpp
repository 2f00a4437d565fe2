/*
 * Answers a later launch by logging its quoted arguments and working folder and then raising the
 * main window. The log entry comes first, so the request is on record even when no window is
 * found.
 */
#include "app/second_instance.hpp"

#include "support/debug_quoted.hpp"
#include "support/log.hpp"

namespace vl::app {

std::string quoted(std::string_view text) { return debug_quoted(text); }

// The separator goes before each item but the first, so no items give [] and one item gives ["a"]
// without a comma.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

void show_main_window(shell::App& app) {
  auto window = app.window("main");
  if (!window) {
    log::warn("app_lib::tray", "Could not find main window");
    return;
  }
  // Each step is tried even when an earlier one failed.
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
  (void)window->eval("window.focus()");
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd) {
  log::info("app_lib", "Second app instance requested (args: {}, cwd: {}); restoring main window", quoted_list(args),
            debug_quoted(cwd));
  show_main_window(app);
}

}  // namespace vl::app
