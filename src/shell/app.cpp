/*
 * Delivers events, keeps the window registry and passes work to the main loop. The emit variants
 * serialise their payload and meet in deliver(), which calls the sink first and then the matching
 * listeners, on the emitting thread. States, listeners, sink, windows and loop pointer each have
 * their own mutex. deliver() copies what it needs and calls out unlocked, whereas the loop is
 * called with its mutex held.
 */
#include "shell/app.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "shell/main_loop.hpp"

namespace vl::shell {

App::App() = default;
App::~App() {
  // States go first: one may still be stopping a thread that emits through this object.
  std::unordered_map<std::type_index, std::any> states;
  {
    std::lock_guard lock(states_mutex_);
    // The states die at the end of the destructor, after the lock is released. A state's thread
    // that calls try_state() meanwhile finds an empty map and gets null instead of blocking.
    states.swap(states_);
  }
}

namespace {

// dump() escapes control characters, so the data is one line; invalid UTF-8 is replaced.
template <typename Json>
std::string event_data(const Json& payload) {
  return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void App::emit(std::string_view event, const nlohmann::json& payload) {
  deliver({}, event, payload, event_data(payload));
}

void App::emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
  // Converting to plain json sorts the keys: {"b":1,"a":2} reaches the sink's `data` as written,
  // while listeners see a before b.
  deliver({}, event, nlohmann::json(payload), event_data(payload));
}

void App::emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) {
  // An empty label would mean "every window" to the sink; a targeted event never widens.
  if (window.empty()) return;
  deliver(window, event, payload, event_data(payload));
}

void App::emit_ordered_to(std::string_view window, std::string_view event, const nlohmann::ordered_json& payload) {
  if (window.empty()) return;
  deliver(window, event, nlohmann::json(payload), event_data(payload));
}

void App::deliver(std::string_view window, std::string_view event, const nlohmann::json& payload,
                  std::string_view data) {
  EventSink sink;
  {
    std::lock_guard lock(sink_mutex_);
    // Called through a copy, so the sink may itself emit or be replaced without deadlock; a
    // replaced sink can still receive an event already under way.
    sink = sink_;
  }
  if (sink) sink(window, event, payload, data);

  // Listeners run outside the lock so that they may listen or unlisten themselves.
  std::vector<std::shared_ptr<Listener>> matching;
  {
    // The shared pointers keep a listener alive if it is unlistened during delivery, so it may
    // still run once after unlisten() returns. The map gives no calling order.
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, entry] : listeners_)
      if (entry.event == event) matching.push_back(entry.fn);
  }
  for (const auto& fn : matching) (*fn)(payload);
}

App::ListenerId App::listen(std::string event, Listener listener) {
  std::lock_guard lock(listeners_mutex_);
  ListenerId id = next_listener_++;
  listeners_.emplace(id, ListenerEntry{std::move(event), std::make_shared<Listener>(std::move(listener))});
  return id;
}

void App::unlisten(ListenerId id) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

void App::set_event_sink(EventSink sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
}

bool App::add_window(std::shared_ptr<Window> window) {
  if (!window) return false;
  // Check and insertion share one lock, so two threads adding the same label cannot both succeed.
  std::lock_guard lock(windows_mutex_);
  for (const auto& w : windows_)
    if (w->label() == window->label()) return false;
  windows_.push_back(std::move(window));
  return true;
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

bool App::remove_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w->label() == label; });
  if (it == windows_.end()) return false;
  windows_.erase(it);
  return true;
}

std::vector<std::string> App::window_labels() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::string> labels;
  for (const auto& w : windows_) labels.push_back(w->label());
  return labels;
}

void App::set_main_loop(MainLoop* loop) {
  // The loop is not owned. Posts and quits run under this lock, so once set_main_loop(nullptr)
  // returns, no call from here still uses the old loop.
  std::lock_guard lock(loop_mutex_);
  loop_ = loop;
}

void App::post_to_main(std::function<void()> fn) {
  std::unique_lock lock(loop_mutex_);
  if (!loop_) {
    // `fn` may call post_to_main() or request_exit(), which lock this non-recursive mutex again.
    lock.unlock();
    fn();
    return;
  }
  loop_->post(std::move(fn));
}

void App::request_exit(int code) {
  std::lock_guard lock(loop_mutex_);
  if (loop_) loop_->quit(code);
}

}  // namespace vl::shell
