#pragma once
// Module views as WebKitGTK views lying over a window's own web view in its GtkOverlay.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/module_views.hpp"

namespace vl::shell {

// The parts of a web view window that module views lie in.
struct HostWindow {
  GtkWidget* window = nullptr;    // the top-level window
  GtkOverlay* overlay = nullptr;  // its main child is the window's own web view
  WebKitWebView* view = nullptr;  // the interface's web view
};

// Finds a live window by label; called on the main thread only.
using HostLookup = std::function<std::optional<HostWindow>(const std::string& label)>;

std::shared_ptr<ModuleViews> make_gtk_module_views(HostLookup lookup);

}  // namespace vl::shell
