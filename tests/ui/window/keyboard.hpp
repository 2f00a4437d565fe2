#pragma once
// Keys typed into the X server through XTest, as a person types them: X11 stays out of the
// test's translation unit.
#include <chrono>
#include <string>

namespace vl::test {

// Gives the keyboard to the shown top-level window titled `title` once it appears; false when
// none appears within `timeout`.
bool focus_window(const std::string& title, std::chrono::milliseconds timeout);
// Ctrl with `key` (a lower-case letter).
bool press_ctrl(char key);
// Each character of `text` (printable ASCII), with Shift where the keyboard needs it.
bool type_text(const std::string& text);
bool press_return();
bool press_escape();

}  // namespace vl::test
