#pragma once
// Where dictation stands: the status every window is told, the cancel generation, the take
// counter, the finishing and editing flags, the toggle lock and the slots of the running take.
// The composition root builds one and hands it to every dictation service; nothing here is a
// global. The report operations are plain calls that never wait, safe from any thread.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/native.hpp"
#include "runtime/clock.hpp"
#include "runtime/thread_group.hpp"

namespace vl::dictation {

enum class DictationState { idle, starting, listening, working, result, error };
const char* dictation_state_name(DictationState state);

// The selection kept for an editing take.
struct EditSelection {
  std::string text;
  bool viaCopy = false;
};

// What the reports reach beyond the state; connected once by the composition root. Any empty
// hook is skipped.
struct DictationReportHooks {
  // An event to every window, and to the window of one label.
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit_all;
  std::function<void(std::string_view window, std::string_view event, const nlohmann::json& payload)> emit_to;
  // set_dictation_cancel_key.
  std::function<void(bool bind)> set_cancel_key;
  // cancel_dictation_session.
  std::function<void()> cancel_session;
  // set_tray_dictation_tooltip.
  std::function<void(bool listening)> set_tray_tooltip;
  // show_dictation_pill and hide_dictation_pill.
  std::function<void()> show_pill;
  std::function<void()> hide_pill;
  // DICTATION_ACTIVE and DICTATION_LEVEL.
  std::function<bool()> active;
  std::function<float()> level;
};

inline constexpr const char* kDictationStatusEvent = "dictation-status";
inline constexpr const char* kDictationErrorEvent = "dictation-error";
inline constexpr const char* kDictationCancelledEvent = "dictation-cancelled";
inline constexpr const char* kDictationNeedsPermissionEvent = "dictation-needs-permission";
inline constexpr const char* kDictationLevelEvent = "dictation-level";

class DictationStatusHub {
 public:
  explicit DictationStatusHub(rt::Clock& clock = rt::default_clock());
  // Ends the level tasks.
  ~DictationStatusHub();
  DictationStatusHub(const DictationStatusHub&) = delete;
  DictationStatusHub& operator=(const DictationStatusHub&) = delete;

  // Before any report; the root calls it once while it wires the services.
  void connect(DictationReportHooks hooks);

  // Stores the status (a JSON object with "state") and sends it as "dictation-status".
  void dictation_status_event(nlohmann::json status);
  void set_state(DictationState state);
  // Error status, the overlay shown, then "dictation-error" with the message.
  void emit_dictation_error(const std::string& message);
  // Raises the generation first, then ends the take, hides the overlay, stores idle and sends
  // "dictation-cancelled".
  void emit_dictation_cancelled();
  // "dictation-needs-permission" with a null payload.
  void emit_dictation_needs_permission();
  // The stored status, {"state": "idle"} before the first report.
  nlohmann::json status() const;

  // Streams the level to the overlay every 50 ms while this take listens, on a thread of its
  // own that ends by itself.
  void start_dictation_level_task(std::uint64_t generation, std::uint64_t take_id);
  // Ends the level tasks and refuses new ones; the exit calls it.
  void stop();
  // Level tasks that have not ended yet.
  int running_level_tasks() const { return level_running_.load(); }

  // An event to every window, a failure ignored.
  void emit(std::string_view event, const nlohmann::json& payload) const;

  // DICTATION_GENERATION: raised by emit_dictation_cancelled only.
  std::atomic<std::uint64_t> generation{0};
  // DICTATION_TAKE_ID: raised at every take start.
  std::atomic<std::uint64_t> take_id{0};
  // DICTATION_FINISHING: a stopped take is being finished.
  std::atomic<bool> finishing{false};
  // DICTATION_EDITING: the running take is an editing take.
  std::atomic<bool> editing{false};
  // DICTATION_TOGGLE_LOCK: held for a whole start or stop step. Only the toggle waits for it;
  // everyone else uses try_lock.
  std::mutex toggle_lock;

  // DICTATION_SELECTION and DICTATION_PASTE_TARGET.
  void set_selection(std::optional<EditSelection> selection);
  std::optional<EditSelection> take_selection();
  void set_paste_target(std::optional<PasteTarget> target);
  std::optional<PasteTarget> take_paste_target();
  std::optional<PasteTarget> paste_target() const;

  bool active() const;

 private:
  rt::Clock& clock_;
  DictationReportHooks hooks_;
  mutable std::mutex status_mutex_;
  std::optional<nlohmann::json> status_;
  mutable std::mutex slots_mutex_;
  std::optional<EditSelection> selection_;
  std::optional<PasteTarget> paste_target_;
  std::atomic<int> level_running_{0};
  rt::ThreadGroup level_tasks_;
};

}  // namespace vl::dictation
