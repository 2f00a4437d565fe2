#pragma once
// The toolkit's tray icon. Main thread only.
#include "shell/tray_icon.hpp"

namespace vl::shell {

Result<std::shared_ptr<TrayIcon>> create_indicator(const TrayIconOptions& options, MenuClickHandler on_click);

}  // namespace vl::shell
