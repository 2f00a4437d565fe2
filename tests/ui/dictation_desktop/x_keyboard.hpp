#pragma once
// The test's own X client: keys typed through XTest and grabs held as another program would.
#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace vl::test {

class XClient {
 public:
  XClient();
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  Display* display() const { return display_; }
  // Presses (or releases) the keys of these key symbols in order, and flushes.
  void press(const std::vector<unsigned long>& keysyms);
  void release(const std::vector<unsigned long>& keysyms);
  void tap(const std::vector<unsigned long>& keysyms);
  // Grabs the key of `keysym` with exactly `modifiers` on the root; true when the server allowed it.
  bool grab(unsigned long keysym, unsigned modifiers);
  void ungrab(unsigned long keysym, unsigned modifiers);

 private:
  Display* display_;
};

}  // namespace vl::test
