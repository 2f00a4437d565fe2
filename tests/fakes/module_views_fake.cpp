/*
 * Keeps module views in memory under one mutex and lets a test play the page behind them. Most
 * operations go through touch(), which logs the call, then applies a failure set by fail_with(),
 * then looks up the view, so a failed call is in the log too. The page-side functions copy what
 * they need under the lock and call the handler after releasing it, because the mutex is not
 * recursive and a handler may call back into the fake.
 */
#include "fakes/module_views_fake.hpp"

#include <algorithm>

namespace vl::test {

// Reads failures_ without locking, so the caller must already hold the mutex.
Status ModuleViewsFake::failure(const std::string& operation) {
  auto it = failures_.find(operation);
  if (it == failures_.end()) return ok();
  return fail(it->second);
}

// A set failure wins over a missing main window, and that over a taken label; a failed add leaves
// the existing views as they were.
Status ModuleViewsFake::add(const shell::ModuleViewOptions& options, shell::ModuleViewHandlers handlers) {
  std::lock_guard lock(mutex_);
  calls_.push_back("add " + options.label);
  VL_TRY(failure("add"));
  if (!main_) return fail("no main window");
  if (views_.count(options.label)) return fail("the label " + options.label + " is taken");
  // A new view starts at the address and place from its options, hidden, unfocused and with no
  // scripts run.
  View v{options, std::move(handlers), options.url, false, false, options.rect, {}};
  views_.emplace(options.label, std::move(v));
  return ok();
}

bool ModuleViewsFake::exists(std::string_view label) {
  std::lock_guard lock(mutex_);
  return views_.find(label) != views_.end();
}

// Records the call and finds the view, under the lock the caller holds.
Result<ModuleViewsFake::View*> ModuleViewsFake::touch(const std::string& operation, std::string_view label) {
  calls_.push_back(operation + " " + std::string(label));
  VL_TRY(failure(operation));
  auto it = views_.find(label);
  if (it == views_.end()) return fail("no view " + std::string(label));
  // The pointer stays valid while other views are added or removed, but not past the erasure of
  // this one, so callers use it only under the lock.
  return &it->second;
}

Status ModuleViewsFake::show(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto view = touch("show", label);
  if (!view) return view.error();
  (*view)->visible = true;
  return ok();
}

// Hiding also takes the focus away, and a later show() does not give it back.
Status ModuleViewsFake::hide(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto view = touch("hide", label);
  if (!view) return view.error();
  (*view)->visible = false;
  (*view)->focused = false;
  return ok();
}

Status ModuleViewsFake::focus(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto view = touch("focus", label);
  if (!view) return view.error();
  (*view)->focused = true;
  return ok();
}

Status ModuleViewsFake::navigate(std::string_view label, std::string_view url) {
  std::lock_guard lock(mutex_);
  auto view = touch("navigate", label);
  if (!view) return view.error();
  // touch() has just appended this call's entry, so back() is "navigate <label>" and gains the
  // address. A navigate that failed stays in the log without one. No handler runs here;
  // finish_load() does that.
  calls_.back() += " " + std::string(url);
  (*view)->url = std::string(url);
  return ok();
}

Status ModuleViewsFake::place(std::string_view label, const shell::ViewRect& rect) {
  std::lock_guard lock(mutex_);
  auto view = touch("place", label);
  if (!view) return view.error();
  (*view)->rect = rect;
  return ok();
}

// Reads are not logged and ignore fail_with(); only a missing view makes this fail.
Result<shell::ViewRect> ModuleViewsFake::bounds(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = views_.find(label);
  if (it == views_.end()) return fail("no view " + std::string(label));
  return it->second.rect;
}

Status ModuleViewsFake::run_script(std::string_view label, std::string_view script) {
  std::lock_guard lock(mutex_);
  auto view = touch("script", label);
  if (!view) return view.error();
  (*view)->scripts_run.emplace_back(script);
  return ok();
}

// Shares the operation name "script" with run_script(), so both write the same log text and one
// fail_with("script", ...) stops both.
Status ModuleViewsFake::run_script_for_result(std::string_view label, std::string_view script,
                                              std::function<void(shell::ScriptResult)> done) {
  std::lock_guard lock(mutex_);
  auto view = touch("script", label);
  if (!view) return view.error();
  (*view)->scripts_run.emplace_back(script);
  // The callback is only queued here; answer_script() calls it later, oldest first.
  waiting_[std::string(label)].push_back(std::move(done));
  return ok();
}

Status ModuleViewsFake::close(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto view = touch("close", label);
  if (!view) return view.error();
  // touch() has found the label under this same lock, so find() cannot return end().
  views_.erase(views_.find(label));
  // Callbacks still waiting for a result are dropped without being called.
  waiting_.erase(std::string(label));
  return ok();
}

Status ModuleViewsFake::clear_browsing_data() {
  std::lock_guard lock(mutex_);
  calls_.push_back("clear");
  VL_TRY(failure("clear"));
  // Counts successes only, while count("clear") includes the attempts that failed.
  ++clears_;
  return ok();
}

Result<shell::MainWindowMetrics> ModuleViewsFake::main_window() {
  std::lock_guard lock(mutex_);
  if (!main_) return fail("no main window");
  return *main_;
}

// Takes the lock itself, so it must be called without it. The copy lets the caller run a handler
// even if the view is closed meanwhile.
std::optional<shell::ModuleViewHandlers> ModuleViewsFake::handlers_of(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = views_.find(label);
  if (it == views_.end()) return std::nullopt;
  return it->second.handlers;
}

bool ModuleViewsFake::finish_load(std::string_view label, const std::string& uri) {
  {
    std::lock_guard lock(mutex_);
    auto it = views_.find(label);
    if (it == views_.end()) return false;
    // Set before the handler runs, so a handler that asks for view() sees the new address.
    it->second.url = uri;
  }
  auto handlers = handlers_of(label);
  // The view may have been closed between the two locks. A view without a handler still counts as
  // reached and gives true.
  if (!handlers) return false;
  if (handlers->load_finished) handlers->load_finished(uri);
  return true;
}

bool ModuleViewsFake::change_title(std::string_view label, const std::string& title) {
  std::string uri;
  {
    std::lock_guard lock(mutex_);
    auto it = views_.find(label);
    if (it == views_.end()) return false;
    uri = it->second.url;
  }
  auto handlers = handlers_of(label);
  if (!handlers) return false;
  if (handlers->title_changed) handlers->title_changed(title, uri);
  return true;
}

bool ModuleViewsFake::request_window(std::string_view label, const std::string& url) {
  auto handlers = handlers_of(label);
  if (!handlers) return false;
  if (handlers->new_window) handlers->new_window(url);
  return true;
}

bool ModuleViewsFake::answer_script(std::string_view label, const std::string& json) {
  std::function<void(shell::ScriptResult)> done;
  std::string uri;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(label);
    if (it == waiting_.end() || it->second.empty()) return false;
    // Taken off the queue before it is called, so a callback that starts another script queues it
    // cleanly behind those still waiting.
    done = std::move(it->second.front());
    it->second.erase(it->second.begin());
    // The result carries the view's address at the time of the answer, not the one it had when the
    // script was started.
    if (auto v = views_.find(label); v != views_.end()) uri = v->second.url;
  }
  shell::ScriptResult result;
  result.json = json;
  result.uri = uri;
  done(std::move(result));
  return true;
}

void ModuleViewsFake::set_main_window(std::optional<shell::MainWindowMetrics> metrics) {
  std::lock_guard lock(mutex_);
  main_ = metrics;
}

void ModuleViewsFake::fail_with(const std::string& operation, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (text.empty()) failures_.erase(operation);
  else failures_[operation] = text;
}

// Gives a snapshot; later changes to the view do not show in it.
std::optional<ModuleViewsFake::View> ModuleViewsFake::view(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = views_.find(label);
  if (it == views_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ModuleViewsFake::labels() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, v] : views_) out.push_back(label);
  return out;
}

std::vector<std::string> ModuleViewsFake::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t ModuleViewsFake::count(const std::string& call) {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
}

int ModuleViewsFake::clears() const {
  std::lock_guard lock(mutex_);
  return clears_;
}

}  // namespace vl::test
