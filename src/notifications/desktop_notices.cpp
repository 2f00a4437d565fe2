/*
 * Turns two app events into desktop notifications while no page is open to show them. The
 * listeners only copy the payload and queue a job; one worker thread then checks for an open page,
 * builds the text and shows it. A click on the offer's button is queued the same way, so the
 * recording also starts on that worker. Shutting down stops the events first, then closes the
 * queue and waits for the worker.
 */
#include "notifications/desktop_notices.hpp"

#include <nlohmann/json.hpp>

#include "notifications/presets.hpp"
#include "support/log.hpp"

namespace vl::notifications {
namespace {

constexpr const char* kTarget = "app_lib::notifications::desktop";

// Like the pages: whole minutes read as minutes.
std::string span_words(std::uint64_t seconds) {
  // 60 gives "a minute" and 120 "2 minutes", while 90 stays "90 seconds" and 0 "0 seconds".
  if (seconds >= 60 && seconds % 60 == 0)
    return seconds == 60 ? std::string("a minute") : std::to_string(seconds / 60) + " minutes";
  return std::to_string(seconds) + " seconds";
}

// These have no switch of their own: consent, permission and do-not-disturb decide.
Notification notice(std::string title, std::string body) {
  Notification n = new_app_notification(std::move(body), NotificationType::Kind::Test);
  n.title = std::move(title);
  return n;
}

}  // namespace

std::string call_meeting_name(std::string_view app_name) { return "Call in " + std::string(app_name); }

Notification call_offer_notification(std::string_view app_name, bool browser) {
  Notification n = notice("Record this call?", std::string(app_name) +
                                                   (browser ? " in your browser is using the microphone."
                                                            : " is using the microphone."));
  // The first value is the key that a click hands back; offer_call compares it with the same
  // constant.
  n.actions.push_back({kRecordAction, "Record", NotificationActionType::Button});
  return n;
}

Notification auto_stop_notification(std::string_view reason, std::uint64_t silence_seconds) {
  std::string why;
  if (reason == "silence") {
    why = "The recording ended by itself after " + span_words(silence_seconds) + " without any sound.";
  } else if (reason == "silence_after_scheduled_end") {
    why = "The recording ended by itself: the meeting's scheduled end had passed and there was no sound for " +
          span_words(silence_seconds) + ".";
  } else if (reason == "meeting_app_closed") {
    why = "The recording ended by itself because the meeting app closed.";
  } else {
    // An unknown or empty reason still gives a true sentence, only without the cause.
    why = "The recording ended by itself.";
  }
  return notice("Recording stopped", why + " It is saved as a meeting.");
}

// The thread starts inside the constructor and uses the queue at once, so worker_ must stay the
// last member, built after the queue and the connections.
DesktopNotices::DesktopNotices(DesktopNoticeConnections connections)
    : connections_(std::move(connections)), worker_([this] {
        while (auto job = jobs_.receive()) (*job)();
      }) {}

DesktopNotices::~DesktopNotices() { shutdown(); }

void DesktopNotices::start(shell::App& app) {
  if (app_) return;
  // Set before the listeners are added, because a job they lead to may use it in record_call.
  app_ = &app;
  // The payload is captured by value: the job runs later, when the emitter's object may be gone.
  offer_listener_ = app.listen("meeting-call-detected", [this](const nlohmann::json& p) {
    post([this, p] { offer_call(p); });
  });
  stop_listener_ = app.listen("recording-auto-stopped", [this](const nlohmann::json& p) {
    post([this, p] { tell_auto_stop(p); });
  });
}

// A second call is harmless to the join, as the thread is no longer joinable. app_ keeps its value
// because a job still running may need it until the join returns. Not to be called from the worker
// itself, which cannot join itself.
void DesktopNotices::shutdown() {
  if (app_) {
    app_->unlisten(offer_listener_);
    app_->unlisten(stop_listener_);
  }
  jobs_.close();
  if (worker_.joinable()) worker_.join();
}

void DesktopNotices::post(std::function<void()> job) {
  if (!jobs_.send(std::move(job))) log::debug(kTarget, "Desktop notices: shutting down, a notice is dropped");
}

// An unset connection counts as no open page, so the notices are shown.
bool DesktopNotices::page_open() const { return connections_.page_open && connections_.page_open(); }

void DesktopNotices::offer_call(const nlohmann::json& payload) {
  if (!payload.is_object() || !payload.contains("app_name") || !payload["app_name"].is_string()) return;
  const std::string name = payload["app_name"].get<std::string>();
  // A missing or non-boolean field reads as false, which only changes the wording of the offer.
  const bool browser = payload.contains("browser") && payload["browser"].is_boolean() && payload["browser"].get<bool>();
  if (page_open()) return log::info(kTarget, "Desktop notices: a page shows the offer for {}", name);
  if (!connections_.show) return log::warn(kTarget, "Desktop notices: no notification service in this build");
  // The click comes on the notification service's thread; the start runs on this one.
  auto shown = connections_.show(call_offer_notification(name, browser), [this, name](const std::string& action) {
    if (action == kRecordAction) post([this, name] { record_call(name); });
  });
  if (!shown) log::warn(kTarget, "Desktop notices: the call offer for {} was not shown: {}", name, shown.error_text());
  else log::info(kTarget, "Desktop notices: offered to record the call in {}", name);
}

void DesktopNotices::record_call(const std::string& app_name) {
  // Asked at the click and not at the offer, since a recording may have begun while the
  // notification stood there.
  if (connections_.busy && connections_.busy()) {
    log::info(kTarget, "Desktop notices: Record for {} ignored: a recording or dictation runs", app_name);
    return;
  }
  // An unset connection becomes an ordinary failure, so the person who clicked is told by the same
  // path as for a failed start.
  Status started = connections_.start_recording ? connections_.start_recording(*app_, call_meeting_name(app_name))
                                                : Status(fail("Recording is not available in this build"));
  if (!started) {
    log::warn(kTarget, "Desktop notices: the call in {} was not recorded: {}", app_name, started.error_text());
    if (connections_.show)
      (void)connections_.show(notice("The call was not recorded", started.error_text()), {});
    return;
  }
  log::info(kTarget, "Desktop notices: recording the call in {}", app_name);
  if (connections_.show_main_window) connections_.show_main_window(*app_);
}

void DesktopNotices::tell_auto_stop(const nlohmann::json& payload) {
  if (page_open()) return log::info(kTarget, "Desktop notices: a page says why the recording ended");
  if (!connections_.show) return log::warn(kTarget, "Desktop notices: no notification service in this build");
  std::string reason;
  std::uint64_t seconds = 0;
  if (payload.is_object() && payload.contains("reason") && payload["reason"].is_string())
    reason = payload["reason"].get<std::string>();
  // The sign is tested on the signed value first: read directly as unsigned, -1 would become
  // 18446744073709551615 seconds. A field that fails the tests leaves 0.
  if (payload.is_object() && payload.contains("silence_seconds") && payload["silence_seconds"].is_number_integer() &&
      payload["silence_seconds"].get<std::int64_t>() >= 0)
    seconds = payload["silence_seconds"].get<std::uint64_t>();
  auto shown = connections_.show(auto_stop_notification(reason, seconds), {});
  if (!shown) log::warn(kTarget, "Desktop notices: the automatic stop was not told: {}", shown.error_text());
}

}  // namespace vl::notifications
