#pragma once
// The tray's connections to the services of this build: the recorder, the onboarding status, the
// Parakeet models, the system link opener, the main window, dictation and the running meeting
// scheduler's calendar.
#include <memory>

#include "shell/app.hpp"
#include "tray/tray_service.hpp"

namespace vl::app {

struct Assembly;

// Makes the tray service, registers it with `app` and fills the recording hooks that reach it;
// beside it the launcher entry, which shows the module badges' unread count.
std::shared_ptr<tray::TrayService> connect_tray(Assembly& assembly, shell::App& app);

}  // namespace vl::app
