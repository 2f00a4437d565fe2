/*
 * Tells whether a display is configured and loads the toolkit module that sits beside the
 * executable.
 */
#include "shell/desktop.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>


namespace vl::shell {

bool display_available() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset.
    if (value && *value) return true;
  }
  return false;
}

Result<std::unique_ptr<Desktop>> load_desktop(DesktopLog log) {
  std::error_code ec;
  // The link names the running binary, so the module is found whatever the working directory.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("Cannot find the program's folder: " + ec.message());
  auto module = exe.parent_path() / kDesktopModule;
  // RTLD_NOW makes unresolved symbols fail here, with a message, not at a later call.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail("Cannot load the window toolkit from " + module.string() + ": " + (why ? why : "unknown error"));
  }
  auto entry = reinterpret_cast<DesktopEntry>(::dlsym(handle, kDesktopEntry));
  if (!entry) return fail("The window toolkit module " + module.string() + " has no entry point");
  return std::unique_ptr<Desktop>(entry(&log));
}

}  // namespace vl::shell
