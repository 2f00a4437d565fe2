#pragma once
// The answer of the running instance to a later launch of the program.
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace vl::app {

// Logs the launch's arguments and working folder, then brings the main window back. Main thread.
void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

// Un-minimises, shows and focuses the window "main" and focuses its page; a failing step is
// skipped. Without such a window: the warning "Could not find main window". Main thread.
void show_main_window(shell::App& app);

// A text quoted as a debugging view shows it: "a\"b"; a list as ["a", "b"].
std::string quoted(std::string_view text);
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace vl::app
