#pragma once
// X11 window lookups shared by the foreground snapshot and the paste.
#include <X11/Xlib.h>

namespace vl::dictation {

// The top-level window holding the input focus (the child of the root it lies in); None when
// the focus is on no window.
::Window focused_top_level(Display* display);

}  // namespace vl::dictation
