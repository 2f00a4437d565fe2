#include "app/run.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

#include "app/assembly.hpp"
#include "app/bridge_calls.hpp"
#include "app/console.hpp"
#include "app/desktop_notices_wiring.hpp"
#include "app/dialog_wiring.hpp"
#include "app/dispatcher.hpp"
#include "app/exit_watch.hpp"
#include "app/file_access.hpp"
#include "app/platform_wiring.hpp"
#include "app/second_instance.hpp"
#include "config/app_config.hpp"
#include "dictation/pill.hpp"
#include "runtime/task_pool.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/desktop.hpp"
#include "shell/desktop_dialogs.hpp"
#include "shell/library_lock.hpp"
#include "shell/main_loop.hpp"
#include "shell/single_instance.hpp"
#include "support/damaged_files.hpp"
#include "support/fs_util.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace vl::app {
namespace {

constexpr const char* kTarget = "app_lib";

std::string working_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// The main window as the configuration defines it, loading the bridge's start page.
shell::WebviewOptions main_window_options(const shell::Bridge& bridge) {
  shell::WebviewOptions options;
  options.label = "main";
  options.title = std::string(config::kProductName);
  options.url = bridge.start_url();
  if (const auto* w = config::find_window("main")) {
    options.title = std::string(w->title);
    options.width = static_cast<int>(w->width);
    options.height = static_cast<int>(w->height);
    options.visible = w->visible;
    options.developer_tools = w->developer_tools;
  }
  return options;
}

// The bridge's port of the last launch, kept in the data folder: the pages' origin, and so the
// choices they store, stay the same from one launch to the next. 0 when there is none.
constexpr const char* kPortFile = "bridge-port";

// A folder, link or FIFO in the file's place is set aside and named in the start notice.
int last_bridge_port(DamagedFiles* damaged) {
  auto folder = paths::app_data_dir();
  if (!folder) return 0;
  auto read = read_own_file(*folder / kPortFile, 64, damaged);
  if (!read) log::warn(kTarget, "Cannot read the bridge's port of the last launch: {}", read.error_text());
  if (!read || !*read) return 0;
  const std::string& text = **read;
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return error == std::errc() && end == text.data() + text.size() && port > 0 && port < 65536 ? port : 0;
}

void remember_bridge_port(int port) {
  auto folder = paths::app_data_dir();
  if (!folder) return;
  // At a first launch nothing has made the data folder yet.
  Status written = fs::create_private_dirs(*folder);
  if (written) written = fs::write_file_atomic(*folder / kPortFile, std::to_string(port));
  if (!written) log::warn(kTarget, "Cannot keep the bridge's port for the next launch: {}", written.error_text());
}

// The same program with the same arguments in place of this one, after the exit clean-up; on
// failure the exit goes on as it was.
void relaunch_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  argv.push_back(exe.data());
  std::vector<std::string> copies(args.begin() + (args.empty() ? 0 : 1), args.end());
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  log::info(kTarget, "Relaunching the application");
  ::execv(exe.c_str(), argv.data());
  log::error(kTarget, "Cannot relaunch the application: {}", std::strerror(errno));
}

}  // namespace

int run(std::vector<std::string> args) {
  auto runtime_dir = paths::runtime_dir();
  if (!runtime_dir) {
    log::error(kTarget, "Failed to prepare the runtime folder: {}", runtime_dir.error_text());
    return EXIT_FAILURE;
  }

  // The exit's status, and the watch over its later steps: first, so that it outlives everything
  // it watches, the destructors at the end included.
  int code = 0;
  ExitWatch watch([&code](std::string_view step) {
    log::error(kTarget, "The exit was held up while {}; ending the process", step);
    std::fflush(stdout);
    std::_Exit(code);
  });

  // Said on standard error as well, in the person's words: the log may be filtered or unread.
  const auto refused = [](const std::string& why) {
    log::error(kTarget, "{}", why);
    std::fprintf(stderr, "%s\n", why.c_str());
    return EXIT_FAILURE;
  };
  // The library is this program's alone before anything in its folder is read or cleaned.
  auto data_dir = paths::app_data_dir();
  if (!data_dir) return refused("Failed to get app data dir: " + data_dir.error_text());
  auto library = shell::claim_library(*data_dir, args, working_dir());
  if (!library) return refused(library.error_text());
  if (library->forwarded) return EXIT_SUCCESS;

  shell::App app;
  const auto instance_socket = *runtime_dir / "instance.sock";
  auto claim = shell::SingleInstance::claim(
      instance_socket, args, working_dir(), [&app](std::vector<std::string> a, std::string cwd) {
        app.post_to_main([&app, a = std::move(a), cwd = std::move(cwd)] { on_second_instance(app, a, cwd); });
      });
  if (!claim) return refused(claim.error_text());
  if (claim->forwarded) return EXIT_SUCCESS;
  // A later launch on this library with another runtime folder finds this instance here.
  if (auto named = library->lock->write_note(instance_socket.string()); !named)
    log::warn(kTarget, "Later launches on this library cannot hand over to this one: {}", named.error_text());

  Assembly assembly;
  if (auto assembled = assemble(assembly, app); !assembled) {
    log::error(kTarget, "Failed to assemble the application: {}", assembled.error_text());
    return EXIT_FAILURE;
  }
  // The library opens on its own thread while the rest starts; the bridge file is written once it
  // is settled, so no command reaches the library before it is there or known to be missing.
  SetupHooks hooks = assembly.setup;
  const auto open_library = std::exchange(hooks.initialize_database_on_startup, nullptr);
  const auto start_scheduler = std::exchange(hooks.start_meeting_scheduler, nullptr);
  Status library_opened = ok();
  std::jthread library_setup([&app, &open_library, &library_opened] {
    if (open_library) library_opened = open_library(app);
  });
  auto spawn = [pool = assembly.tasks](std::function<void()> task) { return pool->post(std::move(task)); };
  auto spawn_model = [pool = assembly.model_work](std::function<void()> task) { return pool->post(std::move(task)); };
  Dispatcher dispatcher(app, assembly.commands, spawn, spawn_model);

  std::unique_ptr<shell::Desktop> desktop;
  std::unique_ptr<shell::MainLoop> loop;
  if (shell::display_available()) {
    auto loaded = shell::load_desktop([](const std::string& line) { log::info("app_lib::shell::window", "{}", line); });
    if (loaded) {
      desktop = std::move(*loaded);
      const auto icon = config::default_window_icon();
      loop = desktop->create_loop({std::string(config::kDesktopName), std::string(config::kProductName),
                                   {config::kIconSide, std::vector<std::uint8_t>(icon.begin(), icon.end())}});
      if (!loop) log::error(kTarget, "Cannot open the display; running without a window");
    } else {
      log::error(kTarget, "{}; running without a window", loaded.error_text());
    }
  }
  bool windowed = loop != nullptr;
  if (!windowed) loop = std::make_unique<shell::HeadlessLoop>();
  // The dialogs are in place before the plugin calls are added; they wait on the loop's thread.
  std::shared_ptr<shell::DesktopDialogs> dialogs;
  if (windowed) {
    dialogs = shell::DesktopDialogs::make(
        [&loop](std::function<void()> fn) { loop->post(std::move(fn)); },
        [&desktop](const shell::FileChooserOptions& options, shell::FileChooserDone done) {
          desktop->show_file_chooser(options, std::move(done));
        },
        std::this_thread::get_id());
    connect_dialogs(assembly, app, dialogs);
    // The login hand-off's hidden web views.
    if (auto views = desktop->child_webviews()) app.manage<shell::ChildWebViews>(views);
    // The in-app sign-in window.
    if (auto windows = desktop->navigating_windows()) app.manage<shell::NavigatingWindows>(windows);
    // The embedded module pages inside the main window.
    if (auto views = desktop->module_views()) app.manage<shell::ModuleViews>(views);
  }
  if (windowed)
    assembly.tray_icons = [&desktop](const shell::TrayIconOptions& options, shell::MenuClickHandler on_click) {
      return desktop->create_tray_icon(options, std::move(on_click));
    };

  shell::BridgeOptions bridge_options;
  bridge_options.preferred_port = last_bridge_port(assembly.damaged_files.get());
  bridge_options.argument_limits = argument_limits;
  shell::Bridge bridge(
      [&dispatcher, closing = assembly.closing](const shell::BridgeCall& call) {
        return answer_bridge_call(dispatcher, call, closing);
      },
      bridge_options);
  bridge.serve_media([files = assembly.files](const std::filesystem::path& file) { return files->check(file); },
                     [files = assembly.files](const std::filesystem::path& file) -> Result<int> {
                       auto fd = files->open_for_reading(file);
                       if (!fd) return fd.error();
                       return fd->release();
                     });
  bool relaunch = false;
  shell::PluginHost plugins;
  add_platform_calls(plugins, assembly, app, [&app, &relaunch] {
    relaunch = true;
    app.request_exit(0);
  });
  bridge.serve_plugins(&plugins);
  if (auto started = bridge.start(); !started) {
    log::error(kTarget, "{}", started.error_text());
    return EXIT_FAILURE;
  }
  if (bridge.port() != bridge_options.preferred_port) remember_bridge_port(bridge.port());
  app.set_event_sink([&bridge](std::string_view window, std::string_view event, const nlohmann::json&,
                                std::string_view data) { bridge.events().publish_data(window, event, data); });
  // The desktop notices stand back while a page of the main window listens and can be seen.
  assembly.page_open = [&bridge, &app] {
    return main_page_open(app, bridge.events().count("main"), std::chrono::milliseconds(500));
  };

  app.set_main_loop(loop.get());
  if (windowed)
    assembly.dictation_pill->connect_desktop(
        [&desktop, &app](const shell::WebviewOptions& options) -> Result<std::shared_ptr<shell::Window>> {
          auto window = desktop->open_webview_window(options, [&app](shell::Window& w, shell::WindowEvent& e) {
            // The overlay lives as long as the program: a close request only hides it.
            if (e.kind == shell::WindowEvent::Kind::close_requested) {
              e.prevent_close = true;
              (void)w.hide();
            } else if (e.kind == shell::WindowEvent::Kind::destroyed) {
              app.post_to_main([&app, label = w.label()] { app.remove_window(label); });
            }
          });
          if (!window) return fail("the desktop could not open the window");
          return window;
        },
        bridge.origin() + "/dictation-pill.html#token=" + bridge.token());

  hooks.desktop = windowed;
  bool tray_available = false;
  loop->post([&] {
    auto setup = setup_app(app, hooks, spawn);
    if (library_setup.joinable()) library_setup.join();
    if (setup && !library_opened) setup = fail("Failed to initialize database: " + library_opened.error_text());
    if (!setup) {
      log::error(kTarget, "{}", setup.error_text());
      app.request_exit(EXIT_FAILURE);
      return;
    }
    if (start_scheduler) spawn([&app, start_scheduler] { start_scheduler(app); });
    tray_available = setup->tray_created;
    if (auto file = bridge.write_bridge_file(*runtime_dir); !file) log::error(kTarget, "{}", file.error_text());
    if (!windowed) {
      // For a person to open in a browser; the token is in the fragment, never in a query.
      std::printf("%s\n", bridge.start_url().c_str());
      std::fflush(stdout);
      return;
    }
    auto window = desktop->open_webview_window(main_window_options(bridge), [&](shell::Window& w, shell::WindowEvent& e) {
      // Forgotten later: the window must not be freed inside its own callback.
      if (e.kind == shell::WindowEvent::Kind::destroyed)
        app.post_to_main([&app, label = w.label()] { app.remove_window(label); });
      else
        handle_window_event(app, w, e, tray_available);
    });
    app.add_window(std::move(window));
  });

  if (windowed) {
    // The headless loop watches SIGINT and SIGTERM itself; the toolkit's loop is watched here.
    shell::SignalWatcher watcher([&loop](int) { loop->quit(0); });
    code = loop->run();
  } else {
    code = loop->run();
  }
  // The exit begins: the calls still waiting answer "The program is closing", and what runs is
  // cancelled through the waits tied to this token; the steps below then find their owners ending.
  assembly.closing.cancel();
  assembly.exit.entering = [&watch](std::string_view step, std::chrono::milliseconds bound) {
    watch.step(std::string(step), bound);
  };
  // Should the loop end before its first turn, the library is settled before the clean-up.
  if (library_setup.joinable()) library_setup.join();
  // No answer can come from the ended loop: a command waiting on a dialog takes it as cancelled.
  if (dialogs) dialogs->close();
  // The desktop goes before the assembly: no overlay window can be made from here on.
  assembly.dictation_pill->connect_desktop(nullptr, {});
  // A later launch now finds no one listening and starts on its own.
  claim->guard.reset();
  handle_run_event(app, RunEvent::exit, assembly.exit);
  watch.step("stopping the bridge", kExitStepBound);
  bridge.stop();
  watch.step("stopping the services", kExitStepBound);
  assembly.shutdown();
  app.set_event_sink(nullptr);
  for (const auto& label : app.window_labels()) app.remove_window(label);
  app.set_main_loop(nullptr);
  if (relaunch) relaunch_program(args);
  watch.step("releasing the services", kExitStepBound);
  return code;
}

}  // namespace vl::app
