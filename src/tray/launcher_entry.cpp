#include "tray/launcher_entry.hpp"

#include <gio/gio.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdlib>

#include "support/log.hpp"
#include "tray/tray_menu.hpp"

namespace vl::tray {
namespace {

constexpr const char* kTarget = "app_lib::tray::launcher_entry";
constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";

std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  // A path of the address escapes only what its syntax reserves.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

LauncherEntry::LauncherEntry(Options options) : options_(std::move(options)) {}

LauncherEntry::~LauncherEntry() { shutdown(); }

void LauncherEntry::follow_badges(shell::App& app) {
  std::lock_guard lock(mutex_);
  if (app_ || ended_) return;
  app_ = &app;
  listener_ = app.listen("vantiro-module-badges", [this](const nlohmann::json& badges) {
    const UnreadCounts unread = unread_counts_of(badges);
    const std::uint64_t total = std::uint64_t{unread.inbox} + unread.chat;
    set_count(total > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(total));
  });
}

void LauncherEntry::set_count(std::uint32_t count) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  wanted_ = count;
  if (wanted_ == shown_) return;
  if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
  wake_.notify_all();
}

void LauncherEntry::shutdown() {
  shell::App* app = nullptr;
  shell::App::ListenerId listener = 0;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    app = std::exchange(app_, nullptr);
    listener = std::exchange(listener_, 0);
  }
  if (app && listener) app->unlisten(listener);
  if (worker_.joinable()) {
    worker_.request_stop();
    wake_.notify_all();
    worker_.join();
  }
  if (connection_) {
    g_object_unref(static_cast<GDBusConnection*>(connection_));
    connection_ = nullptr;
  }
}

void LauncherEntry::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (wake_.wait(lock, stop, [this] { return wanted_ != shown_; })) {
    const std::uint32_t count = wanted_;
    lock.unlock();
    send(count);
    lock.lock();
    shown_ = count;
  }
}

void LauncherEntry::send(std::uint32_t count) {
  if (unreachable_) return;
  if (!connection_) {
    const auto address = options_.bus_address ? options_.bus_address() : std::nullopt;
    if (!address) {
      unreachable_ = true;
      return log::debug(kTarget, "No session bus: the launcher entry shows no unread count");
    }
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address->c_str(), flags, nullptr, nullptr, &error);
    if (!connection) {
      unreachable_ = true;
      return log::debug(kTarget, "The session bus does not answer ({}): the launcher entry shows no unread count",
                        error_text(error));
    }
    connection_ = connection;
  }
  auto* connection = static_cast<GDBusConnection*>(connection_);
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  const std::string uri = "application://" + options_.desktop_file_id;
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(connection, nullptr, std::string(kLauncherEntryPath).c_str(), kInterface,
                                     "Update", g_variant_new("(sa{sv})", uri.c_str(), &properties), &error))
    return log::debug(kTarget, "The launcher entry's count was not sent: {}", error_text(error));
  if (!g_dbus_connection_flush_sync(connection, nullptr, &error))
    return log::debug(kTarget, "The launcher entry's count was not sent: {}", error_text(error));
  log::debug(kTarget, "Launcher entry: {} unread", count);
}

}  // namespace vl::tray
