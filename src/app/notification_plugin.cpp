/*
 * Answers the pages' notification calls by translating their JSON into calls on the notification
 * service and its results back into JSON. Every call reads the manager anew through the service,
 * because it may not have been initialised yet. The permission queries treat a missing manager as
 * permission not granted, showing a notification fails without one, and asking for permission
 * creates it first.
 */
#include "app/notification_plugin.hpp"

#include <nlohmann/json.hpp>

#include "support/log.hpp"

namespace vl::app {
namespace {

using nlohmann::json;

constexpr const char* kTarget = "app_lib::notifications::plugin";
constexpr const char* kNotInitialized = "Notification manager not initialized";

// A missing key, a value of another type and options that are not an object all give an empty
// text, so malformed arguments do not throw here.
std::string text_of(const json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class ServicePlugin : public shell::NotificationPlugin {
 public:
  explicit ServicePlugin(std::shared_ptr<notifications::NotificationService> service) : service_(std::move(service)) {}

  Result<json> call(std::string_view command, const json& args) override {
    if (command == "notify" || command == "show") return notify(args);
    if (command == "is_permission_granted") {
      auto view = service_->read();
      return json(view && view->get_settings().system_permission_granted);
    }
    if (command == "permission_state") {
      // The condition covers the whole `&&`, so a missing manager answers "default". A recorded
      // refusal gives the same answer, as the setting has only two values.
      auto view = service_->read();
      return json(view && view->get_settings().system_permission_granted ? "granted" : "default");
    }
    if (command == "request_permission") return request_permission();
    return fail("The notification command " + std::string(command) + " is not available on this desktop");
  }

 private:
  // The plugin sends {"options": {title, body, icon, ...}}; a bare options object is read too.
  Result<json> notify(const json& args) {
    const auto found = args.find("options");
    // Both {"options": {"title": "Hi"}} and {"title": "Hi"} yield the title "Hi"; an "options"
    // that is not an object is passed over and the outer object is read instead.
    const json& o = found != args.end() && found->is_object() ? *found : args;
    notifications::Notification n;
    n.title = text_of(o, "title");
    n.body = text_of(o, "body");
    if (n.title.empty()) return fail("A notification needs a title");
    // Set only when there is a text, so an absent icon leaves the field at its default.
    if (auto icon = text_of(o, "icon"); !icon.empty()) n.icon = icon;
    auto view = service_->read();
    if (!view) return fail(kNotInitialized);
    // Logged before the call below, which moves the notification and its title away.
    log::info(kTarget, "Showing notification from the page: {}", n.title);
    if (auto shown = view->show_notification(std::move(n)); !shown)
      return fail("Failed to show notification: " + shown.error_text());
    return json(nullptr);
  }

  Result<json> request_permission() {
    // Initialises only when no manager exists, then reads again, as the first read found nothing
    // to use.
    if (!service_->read()) VL_TRY(service_->initialize_manual());
    auto view = service_->read();
    if (!view) return fail(kNotInitialized);
    auto granted = view->request_permission();
    if (!granted) return fail("Failed to request permission: " + granted.error_text());
    // A refusal is a successful answer, "denied"; only a request that could not be made is an
    // error.
    return json(*granted ? "granted" : "denied");
  }

  std::shared_ptr<notifications::NotificationService> service_;
};

}  // namespace

std::shared_ptr<shell::NotificationPlugin> make_notification_plugin(
    std::shared_ptr<notifications::NotificationService> service) {
  return std::make_shared<ServicePlugin>(std::move(service));
}

}  // namespace vl::app
