#pragma once
// The application handle every command and task receives: registered states looked up by type,
// the event bus (all windows, one window, back-end listeners) and the window registry.
#include <nlohmann/json_fwd.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/window.hpp"

namespace vl::shell {

class MainLoop;

class App {
 public:
  using ListenerId = std::uint64_t;
  using Listener = std::function<void(const nlohmann::json& payload)>;
  // Delivers one event to the windows: `window` empty means every window; `data` is the payload
  // as the windows receive it (compact JSON text, keys in the order the emitter wrote them).
  using EventSink = std::function<void(std::string_view window, std::string_view event, const nlohmann::json& payload,
                                       std::string_view data)>;

  App();
  // Releases the registered states before anything else, so that a state's threads can still
  // emit while they are being stopped.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registers a state under its type. The first registration stays for the life of the process;
  // a later one of the same type is ignored (returns false) and its value dropped.
  template <typename T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(states_mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::any(std::move(state))).second;
  }

  // The registered state of type T, or null when none is registered yet.
  template <typename T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(states_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // Events to every window, and to the back-end listeners of that event name.
  void emit(std::string_view event, const nlohmann::json& payload);
  // The same for a payload made from a record: the windows get its keys in field order.
  void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload);
  // Events to the window with this label only (listeners are called too).
  void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload);
  // The same for a record's payload, its keys in field order.
  void emit_ordered_to(std::string_view window, std::string_view event, const nlohmann::ordered_json& payload);

  ListenerId listen(std::string event, Listener listener);
  void unlisten(ListenerId id);

  // The bridge installs the sink that carries events to the windows' streams.
  void set_event_sink(EventSink sink);

  // Window registry by label. Adding a label that is present replaces nothing and returns false.
  bool add_window(std::shared_ptr<Window> window);
  std::shared_ptr<Window> window(std::string_view label) const;
  bool remove_window(std::string_view label);
  std::vector<std::string> window_labels() const;

  // The main thread's loop, set by run() before the loop starts; null in tests without one.
  void set_main_loop(MainLoop* loop);
  // Runs `fn` on the main thread (at once when there is no loop); safe from any thread.
  void post_to_main(std::function<void()> fn);
  // Asks the main loop to end; the exit clean-up runs on the way out. Safe from any thread.
  void request_exit(int code = 0);

 private:
  void deliver(std::string_view window, std::string_view event, const nlohmann::json& payload, std::string_view data);

  mutable std::mutex states_mutex_;
  std::unordered_map<std::type_index, std::any> states_;

  struct ListenerEntry {
    std::string event;
    std::shared_ptr<Listener> fn;
  };
  std::mutex listeners_mutex_;
  std::unordered_map<ListenerId, ListenerEntry> listeners_;
  ListenerId next_listener_ = 1;
  std::mutex sink_mutex_;
  EventSink sink_;

  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<Window>> windows_;

  std::mutex loop_mutex_;
  MainLoop* loop_ = nullptr;
};

}  // namespace vl::shell
