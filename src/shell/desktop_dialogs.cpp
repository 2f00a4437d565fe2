/*
 * Turns an asynchronous file chooser into a blocking call for worker threads. choose() registers a
 * numbered wait, posts a closure that opens the chooser on the main thread, and sleeps until
 * answer() fills that wait or close() ends it. The mutex guards the closed flag, the id counter
 * and the table of waits, and is released before the chooser opens. dialog_runner() sits on top,
 * reading JSON arguments into options and shaping the paths into a JSON reply.
 */
#include "shell/desktop_dialogs.hpp"

#include <nlohmann/json.hpp>

namespace vl::shell {

std::shared_ptr<DesktopDialogs> DesktopDialogs::make(Post post, Show show, std::thread::id main_thread) {
  return std::shared_ptr<DesktopDialogs>(new DesktopDialogs(std::move(post), std::move(show), main_thread));
}

DesktopDialogs::DesktopDialogs(Post post, Show show, std::thread::id main_thread)
    : post_(std::move(post)), show_(std::move(show)), main_thread_(main_thread) {}

Result<std::vector<std::string>> DesktopDialogs::choose(const FileChooserOptions& options) {
  if (std::this_thread::get_id() == main_thread_) return fail(std::string(kDialogOnMainThread));
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail(std::string(kDialogsClosed));
    id = next_++;
    // The empty entry must exist before the closure is posted, because answer() drops an id it
    // cannot find.
    waiting_.emplace(id, std::nullopt);
  }
  // The closure owns a reference to this object and a copy of the options: after close(), choose()
  // may return while the closure is still queued.
  post_([self = shared_from_this(), options, id] {
    {
      // The lock covers just the check. Holding it across show_ would deadlock if the chooser
      // answered at once, since answer() takes the same mutex.
      std::lock_guard lock(self->mutex_);
      if (self->closed_) return;
    }
    self->show_(options, [self, id](std::vector<std::string> paths) { self->answer(id, std::move(paths)); });
  });
  std::unique_lock lock(mutex_);
  answered_.wait(lock, [&] { return closed_ || waiting_.at(id).has_value(); });
  // Still empty when close() ended the wait, which the caller then sees as a cancelled dialog. An
  // answer that arrived before close() is still returned.
  auto paths = std::move(waiting_.at(id));
  waiting_.erase(id);
  return paths ? std::move(*paths) : std::vector<std::string>();
}

void DesktopDialogs::answer(std::uint64_t id, std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  auto it = waiting_.find(id);
  // An answer that comes after close() has released its waiter finds no entry and is dropped.
  if (it == waiting_.end()) return;
  it->second = std::move(paths);
  answered_.notify_all();
}

void DesktopDialogs::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  answered_.notify_all();
}

namespace {

using nlohmann::json;

std::string text_of(const json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_of(const json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

// The plugin's options: {"options": {title, filters: [{name, extensions}], multiple, directory,
// defaultPath}}.
FileChooserOptions chooser_options(const json& args, FileChooserOptions::Mode mode) {
  // Named so that the reference `o` has something to refer to for the whole function when
  // "options" is absent or not an object.
  const json none = json::object();
  const auto found = args.find("options");
  const json& o = found != args.end() && found->is_object() ? *found : none;
  FileChooserOptions out;
  out.mode = mode;
  out.title = text_of(o, "title");
  out.default_path = text_of(o, "defaultPath");
  // Saving ignores both flags, so a save always replies with a single path or null.
  if (mode == FileChooserOptions::Mode::open) {
    out.multiple = flag_of(o, "multiple");
    out.directory = flag_of(o, "directory");
  }
  if (auto filters = o.find("filters"); filters != o.end() && filters->is_array()) {
    for (const auto& f : *filters) {
      if (!f.is_object()) continue;
      FileFilter filter{text_of(f, "name"), {}};
      if (auto extensions = f.find("extensions"); extensions != f.end() && extensions->is_array())
        for (const auto& e : *extensions)
          if (e.is_string() && !e.get<std::string>().empty()) filter.extensions.push_back(e.get<std::string>());
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

}  // namespace

DialogRunner dialog_runner(std::shared_ptr<DesktopDialogs> dialogs) {
  return [dialogs](std::string_view command, const json& args) -> Result<json> {
    const bool open = command == "open";
    if (!open && command != "save") return fail(std::string(kNoSystemDialog));
    const auto options = chooser_options(args, open ? FileChooserOptions::Mode::open : FileChooserOptions::Mode::save);
    auto paths = dialogs->choose(options);
    if (!paths) return paths.error();
    if (paths->empty()) return json(nullptr);
    // The request decides the shape, not the number of paths: one file picked in a multiple open
    // is still a list of one.
    if (options.multiple) return json(*paths);
    return json(paths->front());
  };
}

}  // namespace vl::shell
