// The command dispatcher and every command's argument reader, as the pages call them: the input is
// the command's name, a line feed, and the call's body as sent (any bytes). The program is the
// one the application assembles, with its database opened, in a sandbox: every folder it uses
// lies in a scratch folder, no program can be found on PATH, every HTTP request goes to a proxy
// on 127.0.0.1 that refuses it, and there is no display, sound server or session bus. Each call
// is answered on the calling thread, so it has ended, answer and all, when the run ends. Work a
// command starts on its own (a recording, the level monitor, a download, an import, a summary
// job) then fails at once: no device, model, peer or program is there for it.
//
// The recordings folder is where the file commands may write and delete. A call that changes it
// is answered, then the folder goes back to the scratch one, so that no later input reaches
// beyond the sandbox by way of it (scripts/fuzz also runs the fuzzer as an unprivileged user).
//
// A browser sign-in waits for the person; here no browser opens and no one comes, so the person's
// Cancel is pressed for them until the call has been answered.
//
// Plugin commands ("plugin:store|set" and the others the pages call) go to the platform plugins,
// as the bridge sends them, with their stores in the scratch folder and exit and restart doing
// nothing.
//
// VL_FUZZ_TRACE=1 prints each call's command, status, time and the program's thread count.
#include <ggml-backend.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "app/assembly.hpp"
#include "app/bridge_calls.hpp"
#include "app/dispatcher.hpp"
#include "recording/recording_preferences.hpp"
#include "fuzz_support.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/capability.hpp"
#include "shell/platform_plugins.hpp"
#include "shell/plugin_host.hpp"
#include "support/json.hpp"
#include "support/store_file.hpp"

namespace {

namespace fs = std::filesystem;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

struct Program {
  vl::fuzz::ScratchDir scratch{"dispatcher"};
  vl::shell::App app;
  vl::app::Assembly assembly;
  std::unique_ptr<vl::app::Dispatcher> dispatcher;
  vl::shell::PluginHost plugins;

  Program() {
    const fs::path root = scratch.path();
    for (const char* dir : {"home", "data", "config", "cache", "state", "music", "documents", "runtime", "bin", "tmp"})
      fs::create_directories(root / dir);
    set("HOME", (root / "home").string());
    set("VANTIRO_DATA_DIR", (root / "data").string());
    set("XDG_DATA_HOME", (root / "data").string());
    set("XDG_CONFIG_HOME", (root / "config").string());
    set("XDG_CACHE_HOME", (root / "cache").string());
    set("XDG_STATE_HOME", (root / "state").string());
    set("XDG_MUSIC_DIR", (root / "music").string());
    set("XDG_DOCUMENTS_DIR", (root / "documents").string());
    set("XDG_RUNTIME_DIR", (root / "runtime").string());
    set("TMPDIR", (root / "tmp").string());
    set("PATH", (root / "bin").string());
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      set(proxy, "http://127.0.0.1:9");
    for (const char* base : {"VANTIRO_OPENAI_BASE_URL", "VANTIRO_ANTHROPIC_BASE_URL", "VANTIRO_GROQ_BASE_URL",
                             "VANTIRO_OPENROUTER_BASE_URL", "VANTIRO_API_BASE_URL"})
      set(base, "http://127.0.0.1:9");
    set("PULSE_SERVER", "unix:" + (root / "no-pulse").string());
    set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string());
    for (const char* unset : {"NO_PROXY", "no_proxy", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SYSTEM_BUS_ADDRESS"})
      ::unsetenv(unset);
    vl::fuzz::quiet_log();

    auto made = vl::app::assemble(assembly, app);
    if (!made) std::abort();
    auto opened = assembly.setup.initialize_database_on_startup(app);
    if (!opened) std::abort();
    app.set_event_sink([](std::string_view, std::string_view, const nlohmann::json&, std::string_view data) {
      (void)data.size();
    });
    auto inline_spawn = [](std::function<void()> task) {
      task();
      return true;
    };
    dispatcher = std::make_unique<vl::app::Dispatcher>(app, assembly.commands, inline_spawn, inline_spawn);
    vl::shell::PlatformHooks hooks;
    hooks.stores = assembly.store_files;
    hooks.config_dir = root / "config" / "plugins";
    hooks.autostart_dir = root / "config" / "autostart";
    hooks.executable = root / "bin" / "vantiro_log";
    hooks.exit = [](int) {};
    hooks.restart = [] {};
    hooks.notifications = assembly.notification_plugin;
    hooks.dialogs = assembly.dialogs;
    vl::shell::add_platform_plugins(plugins, std::move(hooks));
    restore_recordings_folder();
  }
  ~Program() { assembly.shutdown(); }

  void restore_recordings_folder() {
    auto preferences = vl::audio::RecordingPreferences::defaults();
    preferences.save_folder = scratch.path() / "music" / "recordings";
    fs::create_directories(preferences.save_folder);
    auto saved = vl::audio::save_recording_preferences(*assembly.store_files, preferences);
    if (!saved) {
      std::fprintf(stderr, "dispatcher: cannot set the recordings folder: %s\n", saved.error_text().c_str());
      std::abort();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Program* program = [] {
    // The engines' backend registry is made first, so that it is destroyed after the program has
    // been shut down at exit, with no thread of the program still running in it.
    (void)ggml_backend_reg_count();
    auto* made = new Program();  // lives to the end: its pools serve every run
    std::atexit([] {
      program->assembly.shutdown();
      program->scratch.remove();
    });
    return made;
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line = input.find('\n');
  const std::string command(input.substr(0, line));
  const std::string body(line == std::string_view::npos ? std::string_view() : input.substr(line + 1));
  static const bool trace = std::getenv("VL_FUZZ_TRACE") != nullptr;
  const auto started = std::chrono::steady_clock::now();
  const vl::shell::BridgeCall call{command, body, "main"};
  std::jthread cancel_sign_in;
  if (command == "vantiro_sign_in")
    cancel_sign_in = std::jthread([](std::stop_token stop) {
      while (!stop.stop_requested()) {
        program->dispatcher->invoke("vantiro_cancel_sign_in", nlohmann::json::object(), "main", [](auto) {});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  auto reply = vl::shell::is_plugin_command(command) ? vl::shell::answer_plugin_call(&program->plugins, call)
                                                     : vl::app::answer_bridge_call(*program->dispatcher, call);
  if (cancel_sign_in.joinable()) {
    cancel_sign_in.request_stop();
    cancel_sign_in.join();
  }
  if (reply.stream) {
    std::string out;
    while (reply.stream(out)) {
    }
  }
  if (command == "set_recordings_folder" || command == "set_recording_preferences") program->restore_recordings_folder();
  if (trace)
    std::fprintf(stderr, "[trace] %s %d %.0f ms %zu threads: %.120s\n", command.c_str(), reply.status,
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count(),
                 thread_count(), reply.body.c_str());
  // What the page receives is JSON, an answer or an error text.
  if (!reply.stream && !vl::json::parse_strict(reply.body)) std::abort();
  return 0;
}
