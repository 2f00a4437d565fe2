#pragma once
// The script bridge of the module pages. Two scripts go into every page of a module view: the
// bridge script (the page API `window.vantiroDesktop`, the drain queue `window.__vantiroDesktop`
// and a queued `Notification`) and the page script (dark style sheet, title signals). The host
// drains the queues by running a script in the view; what comes back is trusted by the view's
// own address only, never by what the page says of itself: calls and notifications are taken
// from pages of the web application's origin (scheme, host and port of web_app_base()) and
// dropped from every other page.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/catalogue.hpp"
#include "modules/state.hpp"
#include "runtime/clock.hpp"
#include "shell/module_views.hpp"
#include "support/result.hpp"

namespace vl::shell {
class App;
}
namespace vl::notifications {
class NotificationService;
}

namespace vl::modules {

// The bridge script, the same for every module and page.
std::string_view bridge_script();
// The page script for a module: theme, base path and the web application's host filled in.
std::string page_script(Module m, bool dark);
// Re-applies the theme and drains the page's queues; its value is the drained record or null.
std::string drain_script(bool dark);

struct QueuedNotification {
  std::string title;
  std::string body;
  static Result<QueuedNotification> from_json(const nlohmann::json& value);
};

struct BridgeCall {
  std::string action;
  std::string data = "null";  // the call's value as compact JSON text
  static Result<BridgeCall> from_json(const nlohmann::json& value);
};

// What one drain returned. `host` and `path` are the page's own words; no decision rests on them.
struct Drained {
  std::vector<QueuedNotification> notifications;
  std::vector<BridgeCall> calls;
  std::string host;
  std::string path;
  static Result<Drained> from_json(const nlohmann::json& value);
};

struct AccountApps {
  bool teamChat = false;
  bool inbox = false;
  bool time = false;
  static Result<AccountApps> from_json(const nlohmann::json& value);
};

// A meeting handed from a module page to the recorder ("vantiro-start-notes").
struct StartNotesRequest {
  std::string title;
  std::optional<std::string> eventKey;
  std::optional<std::string> appointmentId;
  std::optional<std::string> startTime;
  std::optional<std::string> endTime;
  std::vector<std::string> attendeeNames;
  std::optional<std::string> meetingLink;
  static Result<StartNotesRequest> from_json(const nlohmann::json& value);
  // All seven keys in this order, an absent text as null.
  nlohmann::ordered_json to_json() const;
  bool operator==(const StartNotesRequest&) const = default;
};

// What the bridge reaches of the rest of the program; the composition root fills it.
struct BridgeServices {
  shell::ModuleViews& views;
  ModuleState& state;
  rt::Clock& clock;
  // Sends the badge record to the windows (emit_module_badges); called with no lock held.
  std::function<void()> emit_badges;
  // An event to the window "main" only.
  std::function<Status(std::string_view event, const nlohmann::ordered_json& payload)> send_to_main;
  // A system notification through the notification filter (consent, do-not-disturb).
  std::function<Status(const std::string& title, const std::string& body)> notify;
  // Hands a link to the system's opener; returns at once.
  std::function<void(const std::string& url)> open_module_link;
  // The route check after each drain, with the host and path of the view's own address.
  std::function<void(Module, const std::string& host, const std::string& path)> check_module_home;
  // Runs work that may wait on a peer (the notification daemon) away from the main thread, where
  // drain results arrive; the blocking executor. Empty: the work runs on the calling thread.
  std::function<void(std::function<void()>)> off_main;
};

// Safe from any thread. Drain results may arrive after the bridge is gone; they are then dropped.
class ModuleBridge : public std::enable_shared_from_this<ModuleBridge> {
 public:
  static std::shared_ptr<ModuleBridge> make(BridgeServices services);

  // Starts one drain of the module's view; the result arrives later through handle_drained.
  void drain_bridge(Module m);
  // Drains every module view that exists, in catalogue order.
  void drain_all_bridges();
  // One drain's result: notifications and calls are carried out only when `result.uri` is a
  // page of the web application; the route check follows in every case.
  void handle_drained(Module m, const shell::ScriptResult& result);
  // Carries out one call ("reportApps", "startNotes"); the caller has checked where it came from.
  void handle_bridge_call(const BridgeCall& call);
  // Shows a notification unless the same title and body were shown in the last 10 s; the
  // showing itself runs through `off_main`.
  void show_bridge_notification(const std::string& title, const std::string& body);

  const BridgeServices& services() const { return services_; }

 private:
  explicit ModuleBridge(BridgeServices services) : services_(std::move(services)) {}
  void report_apps(const BridgeCall& call);
  void start_notes(const BridgeCall& call);

  BridgeServices services_;
};

// Whether an address is a page of the web application: its scheme, host and port are those of
// web_app_base().
bool is_web_app_page(std::string_view uri);

// "vantiro-module-badges" with the badge snapshot to every window, keys in record order. The
// desktop has no taskbar overlay on Linux, so only the event is sent.
void emit_module_badges(shell::App& app, const ModuleState& state);

// A module page's notification through the notification manager and its filter (consent,
// do-not-disturb); refused notifications count as handled. Fails when no manager can be made.
Status show_filtered_notification(notifications::NotificationService& service, const std::string& title,
                                  const std::string& body);

}  // namespace vl::modules
