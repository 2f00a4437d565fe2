/*
 * Registers the commands that pages call by plugin and command name, with add_platform_plugins()
 * as the way in. The handlers copy what they need from the hooks, so they keep working after that
 * call returns. A store command first turns its resource id into an open file through one shared
 * StorePlugin, then works on that file. A missing store, dialog, notification or restart hook
 * shows only when a command that needs it is called, as a failed call.
 */
#include "shell/platform_plugins.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "config/app_config.hpp"
#include "support/fs_util.hpp"
#include "support/store_file.hpp"

namespace vl::shell {
namespace {

using nlohmann::json;

// An absent key, a value of another type and arguments that are no JSON object all give the same
// error, since find() on anything but an object returns end().
Result<std::string> text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return fail(std::string("missing required key ") + key);
  return it->get<std::string>();
}

// The stores the pages opened, by resource id, as the store plugin hands them out.
class StorePlugin {
 public:
  StorePlugin(std::shared_ptr<StoreFiles> stores, std::filesystem::path folder)
      : stores_(std::move(stores)), folder_(std::move(folder)) {}

  // Loading a file that is already open returns its existing id. The lock is held from the search
  // to the insertion, so two calls at once cannot enter one file twice. Ids are not reused: load
  // gives 1, a second load 1 again, and a load after close(1) gives 2.
  Result<json> load(const json& args) {
    auto file_r = file_of(args);
    if (!file_r) return file_r.error();
    auto file = std::move(file_r).value();
    std::lock_guard lock(mutex_);
    for (const auto& [rid, store] : open_)
      if (store->path() == file) return json(rid);
    if (!stores_) return fail("Store files are not available in this build");
    auto store_r = stores_->open(file);
    if (!store_r) return store_r.error();
    auto store = std::move(store_r).value();
    const int rid = next_++;
    open_[rid] = store;
    return json(rid);
  }

  // Only looks: a file that is not open gives null, not an error, and is not opened.
  Result<json> get_store(const json& args) {
    auto file_r = file_of(args);
    if (!file_r) return file_r.error();
    auto file = std::move(file_r).value();
    std::lock_guard lock(mutex_);
    for (const auto& [rid, store] : open_)
      if (store->path() == file) return json(rid);
    return json(nullptr);
  }

  // Hands out shared ownership, so a close() on another thread cannot destroy the store while a
  // command is using it. The mutex guards the table alone; it is released before the command
  // touches the store.
  Result<std::shared_ptr<StoreFile>> store(const json& args) {
    auto it = args.find("rid");
    if (it == args.end() || !it->is_number_integer()) return fail("missing required key rid");
    std::lock_guard lock(mutex_);
    auto found = open_.find(it->get<int>());
    if (found == open_.end()) return fail("The store is not open");
    return found->second;
  }

  // Drops the table's share only; a command already holding the store finishes with it. Closing
  // the same id twice fails the second time.
  Status close(const json& args) {
    auto it = args.find("rid");
    if (it == args.end() || !it->is_number_integer()) return fail("missing required key rid");
    std::lock_guard lock(mutex_);
    return open_.erase(it->get<int>()) ? ok() : fail("The store is not open");
  }

 private:
  // A plain relative name below the configuration folder: a page cannot reach elsewhere.
  Result<std::filesystem::path> file_of(const json& args) {
    auto path_r = text_arg(args, "path");
    if (!path_r) return path_r.error();
    auto path = std::move(path_r).value();
    const std::filesystem::path relative(path);
    // An absolute path has to be refused here, because joining it with operator/ below would
    // discard the folder.
    if (path.empty() || relative.is_absolute()) return fail("A store's path must be a relative file name");
    // Compared part by part, so "a/../b.json" is refused while "a..b.json" passes as an ordinary
    // name.
    for (const auto& part : relative)
      if (part == ".." || part == ".") return fail("A store's path must stay inside the configuration folder");
    return folder_ / relative;
  }

  std::shared_ptr<StoreFiles> stores_;
  std::filesystem::path folder_;
  std::mutex mutex_;
  std::map<int, std::shared_ptr<StoreFile>> open_;
  int next_ = 1;
};

// A desktop entry's Exec argument, quoted as the desktop entry format asks.
std::string exec_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // For example, /opt/my $app comes out as "/opt/my \$app", with the quotes included.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

void add_store(PluginHost& host, const PlatformHooks& hooks) {
  // Shared by every store handler, so an id given out by "load" is known to all the others, and
  // the table lives as long as any of them.
  auto plugin = std::make_shared<StorePlugin>(hooks.stores, hooks.config_dir);
  host.add("store", "load", [plugin](const PluginCall& c) { return plugin->load(c.args); });
  host.add("store", "get_store", [plugin](const PluginCall& c) { return plugin->get_store(c.args); });
  using Op = std::function<Result<json>(StoreFile&, const json& args)>;
  // Wraps an operation so that it receives the open store instead of an id; an unknown id fails
  // before the operation runs. The host reference is used only while registering, and the handler
  // keeps copies of the rest.
  auto op = [&host, plugin](const char* name, Op fn) {
    host.add("store", name, [plugin, fn](const PluginCall& c) -> Result<json> {
      auto store_r = plugin->store(c.args);
    if (!store_r) return store_r.error();
    auto store = std::move(store_r).value();
      return fn(*store, c.args);
    });
  };
  // Every change is written at once, so nothing a page stored is lost to a crash.
  auto saved = [](StoreFile& s, json answer) -> Result<json> {
    // The store has already been changed by now, so a failed write reaches the page as an error in
    // place of the answer.
    VL_TRY(s.save());
    return answer;
  };
  op("get", [](StoreFile& s, const json& a) -> Result<json> {
    auto key_r = text_arg(a, "key");
    if (!key_r) return key_r.error();
    auto key = std::move(key_r).value();
    auto value = s.get(key);
    // The flag tells a stored null, [null, true], from a key that is absent, [null, false].
    return json::array({value ? *value : json(nullptr), value.has_value()});
  });
  op("set", [saved](StoreFile& s, const json& a) -> Result<json> {
    auto key_r = text_arg(a, "key");
    if (!key_r) return key_r.error();
    auto key = std::move(key_r).value();
    // A call without "value" stores null under the key and does not remove it.
    s.set(key, a.contains("value") ? a["value"] : json(nullptr));
    return saved(s, nullptr);
  });
  op("has", [](StoreFile& s, const json& a) -> Result<json> {
    auto key_r = text_arg(a, "key");
    if (!key_r) return key_r.error();
    auto key = std::move(key_r).value();
    return json(s.has(key));
  });
  op("delete", [saved](StoreFile& s, const json& a) -> Result<json> {
    auto key_r = text_arg(a, "key");
    if (!key_r) return key_r.error();
    auto key = std::move(key_r).value();
    const bool removed = s.remove(key);
    // Answers whether the key was there; the file is saved in either case.
    return saved(s, removed);
  });
  auto clear = [saved](StoreFile& s, const json&) -> Result<json> {
    s.clear();
    return saved(s, nullptr);
  };
  op("clear", clear);
  // No default values are kept here, so a reset empties the store just as "clear" does.
  op("reset", clear);
  auto entries = [](StoreFile& s) { return s.snapshot(); };
  op("keys", [entries](StoreFile& s, const json&) -> Result<json> {
    json out = json::array();
    // The snapshot needs a name: items() only refers to it, and a temporary could be gone before
    // the loop starts. Objects of this type iterate in key order, so "keys", "values" and
    // "entries" line up while the store stays unchanged.
    const json all = entries(s);
    for (const auto& [k, v] : all.items()) out.push_back(k);
    return out;
  });
  op("values", [entries](StoreFile& s, const json&) -> Result<json> {
    json out = json::array();
    const json all = entries(s);
    for (const auto& [k, v] : all.items()) out.push_back(v);
    return out;
  });
  op("entries", [entries](StoreFile& s, const json&) -> Result<json> {
    json out = json::array();
    const json all = entries(s);
    for (const auto& [k, v] : all.items()) out.push_back(json::array({k, v}));
    return out;
  });
  op("length", [entries](StoreFile& s, const json&) -> Result<json> { return json(entries(s).size()); });
  op("reload", [](StoreFile& s, const json&) -> Result<json> {
    VL_TRY(s.reload());
    return json(nullptr);
  });
  op("save", [saved](StoreFile& s, const json&) { return saved(s, nullptr); });
}

// The desktop entry file is the only state. Nothing is cached, so "is_enabled" also sees an edit
// or removal made outside the program.
void add_autostart(PluginHost& host, const PlatformHooks& hooks) {
  const auto entry = autostart_entry(hooks.autostart_dir);
  const auto exe = hooks.executable;
  host.add("autostart", "enable", [entry, exe](const PluginCall&) -> Result<json> {
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + std::string(config::kProductName) +
                             "\nExec=" + exec_quoted(exe.string()) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    std::error_code ec;
    // A folder that already exists leaves the error code clear.
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec) return fail("Failed to create the autostart folder: " + ec.message());
    VL_TRY(fs::write_file_atomic(entry, text));
    return json(nullptr);
  });
  host.add("autostart", "disable", [entry](const PluginCall&) -> Result<json> {
    std::error_code ec;
    // Removing a file that does not exist is no error, so disabling twice succeeds.
    std::filesystem::remove(entry, ec);
    if (ec) return fail("Failed to remove the autostart entry: " + ec.message());
    return json(nullptr);
  });
  host.add("autostart", "is_enabled", [entry](const PluginCall&) -> Result<json> {
    auto text = fs::read_file(entry);
    // A missing or unreadable entry counts as disabled.
    if (!text) return json(false);
    // Either line turns an entry off while its file stays in place. The leading newline ties the
    // match to the start of a line, so "X-Hidden=true" does not count.
    return json(text->find("\nHidden=true") == std::string::npos &&
                text->find("\nX-GNOME-Autostart-enabled=false") == std::string::npos);
  });
}

void add_app(PluginHost& host) {
  auto constant = [&host](const char* command, json value) {
    host.add("app", command, [value](const PluginCall&) -> Result<json> { return value; });
  };
  constant("name", std::string(config::kProductName));
  constant("version", std::string(config::kVersion));
  constant("identifier", std::string(config::kIdentifier));
  constant("shell_version", std::string(config::kVersion));
  // Installed from the system's packages or built from source: no bundle of our own.
  constant("bundle_type", nullptr);
  constant("supports_multiple_windows", true);
}

}  // namespace

// Enabling, disabling and checking all depend on this name; if it changed, entries written under
// the old one would no longer be found or removed.
std::filesystem::path autostart_entry(const std::filesystem::path& autostart_dir) {
  return autostart_dir / "vantiro-log.desktop";
}

void add_platform_plugins(PluginHost& host, PlatformHooks hooks) {
  add_app(host);
  add_store(host, hooks);
  add_autostart(host, hooks);
  for (const char* command : {"check", "download", "install", "download_and_install"})
    host.add("updater", command, [](const PluginCall&) -> Result<json> { return fail(std::string(kUpdatesFromPackages)); });
  host.add("process", "exit", [exit = hooks.exit](const PluginCall& c) -> Result<json> {
    const auto code = c.args.find("code");
    // A missing code, or one that is not an integer, exits with 0: 3 gives 3, but the string "3"
    // gives 0.
    if (exit) exit(code != c.args.end() && code->is_number_integer() ? code->get<int>() : 0);
    return json(nullptr);
  });
  host.add("process", "restart", [restart = hooks.restart](const PluginCall&) -> Result<json> {
    if (!restart) return fail("The program cannot relaunch itself here");
    restart();
    return json(nullptr);
  });
  for (const char* command : {"message", "ask", "confirm", "open", "save"}) {
    // The handler keeps the bare pointer, which stays valid after the loop because it points to a
    // string literal.
    host.add("dialog", command, [dialogs = hooks.dialogs, command](const PluginCall& c) -> Result<json> {
      if (!dialogs) return fail(std::string(kNoSystemDialog));
      return dialogs(command, c.args);
    });
  }
  for (const char* command :
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "request_permission", "show"}) {
    // One handler per name, all passing their own command name to the same port, so a command
    // missing from this list never reaches it.
    host.add("notification", command, [port = hooks.notifications, command](const PluginCall& c) -> Result<json> {
      if (!port) return fail(std::string(kNoNotifications));
      return port->call(command, c.args);
    });
  }
}

}  // namespace vl::shell
