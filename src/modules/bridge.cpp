/*
 * Carries data between the web pages shown in module views and the rest of the program.
 * drain_bridge runs a script in one view, and the answer comes back through handle_drained, which
 * decodes it and compares the view's own address with the web application's origin before acting
 * on it. Accepted notifications pass a repeat check and then go to the notify service; accepted
 * calls either update the shared badge record or send a meeting to the main window. The callbacks
 * in BridgeServices may be empty, and each is tested before use.
 */
#include "modules/bridge.hpp"

#include <nlohmann/json.hpp>

#include "notifications/service.hpp"
#include "shell/app.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/url.hpp"

namespace vl::modules {
namespace scripts {
extern const std::string_view kScript_bridge;
extern const std::string_view kScript_shell;
}  // namespace scripts

namespace {

constexpr const char* kTarget = "app_lib::vantiro::modules";

// Works from left to right and resumes the search after the inserted text, so a replacement that
// contains the placeholder is not expanded again. `from` must not be empty: find would match at
// each new position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string_view bridge_script() { return scripts::kScript_bridge; }

std::string page_script(Module m, bool dark) {
  std::string text(scripts::kScript_shell);
  // The theme goes in as a bare true or false and the base path as raw text, while the host is
  // dumped as JSON and so brings its own quotes and escapes.
  replace_all(text, "__DARK__", bool_text(dark));
  replace_all(text, "__MODULE_PATH__", base_path(m));
  replace_all(text, "__WEB_APP_HOST__", nlohmann::json(web_app_host()).dump());
  return text;
}

// Both globals are tested first, so a page without the bridge script gives null instead of a
// script error. The drain comes last because the value of the final expression is the script's
// result.
std::string drain_script(bool dark) {
  return "window.__vantiroSetTheme && window.__vantiroSetTheme(" + std::string(bool_text(dark)) +
         "); window.__vantiroDesktop ? window.__vantiroDesktop.drain() : null";
}

Result<QueuedNotification> QueuedNotification::from_json(const nlohmann::json& value) {
  QueuedNotification n;
  VL_TRY(json::read_record(value, "QueuedNotification",
                           {json::field("title", n.title), json::defaulted("body", n.body)}));
  return n;
}

// The payload's shape depends on the action, so it stays JSON text here and read_call_data decodes
// it later. A payload of the wrong shape then costs that one call and not the whole drain.
Result<BridgeCall> BridgeCall::from_json(const nlohmann::json& value) {
  BridgeCall call;
  std::optional<nlohmann::json> data;
  VL_TRY(json::read_record(value, "BridgeCall", {json::field("action", call.action), json::field("data", data)}));
  call.data = data ? data->dump() : "null";
  return call;
}

Result<Drained> Drained::from_json(const nlohmann::json& value) {
  Drained d;
  VL_TRY(json::read_record(value, "Drained",
                           {json::defaulted("notifications", d.notifications), json::defaulted("calls", d.calls),
                            json::defaulted("host", d.host), json::defaulted("path", d.path)}));
  return d;
}

Result<AccountApps> AccountApps::from_json(const nlohmann::json& value) {
  AccountApps a;
  VL_TRY(json::read_record(value, "AccountApps",
                           {json::field("teamChat", a.teamChat), json::field("inbox", a.inbox),
                            json::field("time", a.time)}));
  return a;
}

Result<StartNotesRequest> StartNotesRequest::from_json(const nlohmann::json& value) {
  StartNotesRequest r;
  VL_TRY(json::read_record(value, "StartNotesRequest",
                           {json::field("title", r.title), json::field("eventKey", r.eventKey),
                            json::field("appointmentId", r.appointmentId), json::field("startTime", r.startTime),
                            json::field("endTime", r.endTime), json::defaulted("attendeeNames", r.attendeeNames),
                            json::field("meetingLink", r.meetingLink)}));
  return r;
}

nlohmann::ordered_json StartNotesRequest::to_json() const {
  auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["title"] = title;
  out["eventKey"] = text(eventKey);
  out["appointmentId"] = text(appointmentId);
  out["startTime"] = text(startTime);
  out["endTime"] = text(endTime);
  out["attendeeNames"] = attendeeNames;
  out["meetingLink"] = text(meetingLink);
  return out;
}

bool is_web_app_page(std::string_view uri) { return on_origin_of(uri, web_app_base()); }

// The constructor is private, which rules out std::make_shared. Shared ownership is required,
// because drain_bridge and show_bridge_notification take weak_from_this().
std::shared_ptr<ModuleBridge> ModuleBridge::make(BridgeServices services) {
  return std::shared_ptr<ModuleBridge>(new ModuleBridge(std::move(services)));
}

void ModuleBridge::drain_bridge(Module m) {
  // A weak pointer lets the bridge be destroyed while a script is still running; the callback then
  // finds nothing to lock and drops the result.
  std::weak_ptr<ModuleBridge> weak = weak_from_this();
  // A drain that cannot be started is tried again by the next pass of the loop.
  (void)services_.views.run_script_for_result(view_label(m), drain_script(services_.state.dark_mode),
                                              [weak, m](shell::ScriptResult result) {
                                                if (auto self = weak.lock()) self->handle_drained(m, result);
                                              });
}

void ModuleBridge::drain_all_bridges() {
  for (Module m : kModules) {
    if (services_.views.exists(view_label(m))) drain_bridge(m);
  }
}

void ModuleBridge::handle_drained(Module m, const shell::ScriptResult& result) {
  if (!result.json) return;
  auto drained = json::decode_text<Drained>(*result.json);
  if (!drained) return;

  auto page = url::parse(result.uri);
  const std::string host = page ? page->host : std::string();
  const std::string path = page ? page->path : std::string();
  if (is_web_app_page(result.uri)) {
    for (const auto& n : drained->notifications) show_bridge_notification(n.title, n.body);
    for (const auto& call : drained->calls) handle_bridge_call(call);
    // Only the web application's own start page can say that its module is not offered.
    if (services_.check_module_home) services_.check_module_home(m, host, path);
  } else {
    if (!drained->notifications.empty()) {
      log::warn(kTarget, "Ignored {} notification(s) from {}", drained->notifications.size(), host);
    }
    if (!drained->calls.empty()) log::warn(kTarget, "Ignored {} desktop call(s) from {}", drained->calls.size(), host);
  }
}

void ModuleBridge::handle_bridge_call(const BridgeCall& call) {
  if (call.action == "reportApps") {
    report_apps(call);
  } else if (call.action == "startNotes") {
    start_notes(call);
  } else {
    log::warn(kTarget, "Unknown call from the web app: {}", call.action);
  }
}

namespace {

template <class T>
Result<T> read_call_data(const std::string& data) {
  auto value = json::parse_strict(data);
  if (!value) return value.error();
  return json::decode<T>(*value);
}

}  // namespace

void ModuleBridge::report_apps(const BridgeCall& call) {
  auto apps = read_call_data<AccountApps>(call.data);
  if (!apps) {
    log::warn(kTarget, "Unreadable reportApps call from the web app: {}", apps.error_text());
    return;
  }
  // Set before the badges are written: set_inbox_unread reads this flag and, once it sees true, no
  // longer derives inboxAvailable from the connected sources.
  services_.state.apps_reported = true;
  // The lambda tells whether a field really changed, which decides if the badges are sent.
  // Reporting the inbox as false while its count is 3 sets the count to 0 and gives true; the same
  // report again, with nothing changed in between, gives false.
  const bool changed = services_.state.badges.write([&](BadgeRecord& b) {
    bool any = false;
    auto set = [&any](TriState& field, bool value) {
      if (field != value) any = true;
      field = value;
    };
    auto zero = [&any](std::uint32_t& count) {
      if (count != 0) any = true;
      count = 0;
    };
    set(b.chatAvailable, apps->teamChat);
    // An app the account lacks must not keep an unread count, since emit_module_badges lights the
    // dot from the chat and inbox counts alone.
    if (!apps->teamChat) zero(b.chat);
    set(b.inboxAvailable, apps->inbox);
    if (!apps->inbox) zero(b.inbox);
    set(b.timeAvailable, apps->time);
    return any;
  });
  if (changed && services_.emit_badges) services_.emit_badges();
}

void ModuleBridge::start_notes(const BridgeCall& call) {
  auto request = read_call_data<StartNotesRequest>(call.data);
  if (!request) {
    log::warn(kTarget, "Unreadable startNotes call from the web app: {}", request.error_text());
    return;
  }
  log::info(kTarget, "Web app asked to take notes for \"{}\"", request->title);
  // Opening the link is a side step: one that is missing, does not parse or is not https is
  // skipped, and the meeting is still sent.
  if (request->meetingLink) {
    auto link = url::parse(*request->meetingLink);
    if (link && link->scheme == "https" && services_.open_module_link) services_.open_module_link(link->text);
  }
  Status sent = services_.send_to_main ? services_.send_to_main("vantiro-start-notes", request->to_json())
                                       : Status(fail("The main window is not available"));
  if (!sent) log::warn(kTarget, "Could not hand the meeting to the recorder: {}", sent.error_text());
}

void ModuleBridge::show_bridge_notification(const std::string& title, const std::string& body) {
  // The zero byte keeps title and body apart: without it, "ab" with "c" and "a" with "bc" would
  // give the same key.
  std::string key = title;
  key.push_back('\0');
  key += body;
  if (!services_.state.note_notification(key, services_.clock.now())) return;
  // The strings are copied because off_main may run this after the caller's references are gone,
  // and the weak pointer keeps queued work from extending the bridge's life.
  auto show = [weak = weak_from_this(), title, body] {
    auto self = weak.lock();
    if (!self) return;
    const auto& notify = self->services_.notify;
    Status shown = notify ? notify(title, body) : Status(fail("Notifications are not available"));
    if (!shown) log::warn(kTarget, "Could not show vantiro notification: {}", shown.error_text());
  };
  if (services_.off_main) {
    services_.off_main(std::move(show));
  } else {
    show();
  }
}

void emit_module_badges(shell::App& app, const ModuleState& state) {
  // One snapshot feeds both the dot and the event, so the two agree even if the state changes
  // meanwhile. The sum below is widened to 64 bits because two 32-bit counts could wrap to 0.
  const BadgeRecord badges = state.badge_snapshot();
  // The badge dot on the main window's icon while there are unread items; failures are ignored.
  // Looked up on the main thread, after the set-up step there has opened the window.
  const bool unread = std::uint64_t{badges.inbox} + badges.chat != 0;
  app.post_to_main([&app, unread] {
    auto main = app.window("main");
    if (!main) return;
    std::optional<shell::IconImage> badge;
    if (unread) {
      const auto dot = module_badge_icon();
      badge = shell::IconImage{16, std::vector<std::uint8_t>(dot.begin(), dot.end())};
    }
    (void)main->set_overlay_icon(badge);
  });
  app.emit_ordered("vantiro-module-badges", badges_ordered_json(badges));
}

Status show_filtered_notification(notifications::NotificationService& service, const std::string& title,
                                  const std::string& body) {
  notifications::Notification n;
  n.title = title;
  n.body = body;
  n.sound = false;
  // Module pages have no switch of their own: consent, permission and do-not-disturb decide.
  n.notification_type.kind = notifications::NotificationType::Kind::Test;
  {
    // `n` is moved only on this returning path, so it is still whole for the second try. The scope
    // ends the view before initialize_manual runs.
    auto view = service.read();
    if (view) return view->show_notification(std::move(n));
  }
  VL_TRY(service.initialize_manual());
  auto view = service.read();
  if (!view) return fail("Notifications are not available");
  return view->show_notification(std::move(n));
}

}  // namespace vl::modules
