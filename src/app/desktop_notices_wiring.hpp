#pragma once
// The desktop notices of the running program (notifications/desktop_notices.hpp): shown through
// the notification manager and its filter, the Record button reaching the recorder's own start
// command, the busy check reading the recorder and dictation. Whether a page is open is told by
// run(), which owns the event streams.
#include "app/assembly.hpp"

namespace vl::app {

// Call from assemble() once the notification service exists; listens on `app` from then on.
Status connect_desktop_notices(Assembly& assembly, shell::App& app);

// A page of the main window listens to the event stream, and the main window, where there is
// one, is shown. Waits at most `limit` for the window loop's answer (taken as shown without it).
bool main_page_open(shell::App& app, std::size_t main_streams, std::chrono::milliseconds limit);

}  // namespace vl::app
