/*
 * Loads the sound server module on first need and forwards the AudioHost calls to the host it
 * supplies. Every path goes through server(), which loads at most once successfully under the
 * mutex; host() builds on it for the device calls, and scan_audio_sessions() asks the server
 * directly. The mutex covers loading only, not the forwarded calls, which may therefore run at the
 * same time.
 */
#include "audio/devices/pulse_library.hpp"

#include "support/log.hpp"
#include "support/module_file.hpp"

namespace vl::audio {
namespace {

constexpr std::string_view kScanTarget = "app_lib::audio::meeting_apps::platform";
constexpr std::string_view kWhat = "the sound server module";

}  // namespace

std::filesystem::path sound_server_module_beside_executable() { return module_beside_executable(kSoundServerModule); }

PulseLibrary::PulseLibrary(std::filesystem::path module) : module_(std::move(module)) {}

// The host and server go; the module stays mapped (see handle_).
PulseLibrary::~PulseLibrary() {
  // Both destructors may run code from the module, which is why handle_ is not closed here. The
  // host goes before the server it came from.
  host_.reset();
  server_.reset();
}

Result<SoundServer*> PulseLibrary::server() {
  // Held during the whole load, so simultaneous first callers wait and then share one server.
  std::lock_guard lock(mutex_);
  if (server_) return server_.get();
  auto opened = open_module(module_, kSoundServerModule, kSoundServerEntry, kWhat);
  if (!opened) return opened.error();
  // Owned from the start, so a server that turns out to have no host is still destroyed.
  std::unique_ptr<SoundServer> server(reinterpret_cast<SoundServerEntry>(opened->entry)());
  if (!server || !server->host()) {
    // The server must go before the module is closed, since its destructor's code lives there and
    // would no longer be mapped.
    server.reset();
    close_module(*opened);
    return module_failure(kWhat, module_, "the module made no sound server");
  }
  // Members are set only after every check has passed; a failed attempt leaves server_ null and
  // the next call loads again.
  handle_ = opened->handle;
  host_ = server->host();
  server_ = std::move(server);
  return server_.get();
}

bool PulseLibrary::loaded() const {
  // Waits while another thread is loading.
  std::lock_guard lock(mutex_);
  return server_ != nullptr;
}

// Must not be called with mutex_ held, because server() locks it. That lock also makes the write
// of host_ visible to the read below.
Result<AudioHost*> PulseLibrary::host() {
  VL_TRY(server());
  // Set once with the server and never replaced, so it is read without the lock from here on.
  return host_.get();
}

std::optional<std::vector<AudioSessionProcess>> PulseLibrary::scan_audio_sessions() {
  // Joins a failed load and a failed enumeration into one result, so both are logged in one place.
  auto sessions = [&]() -> Result<std::vector<AudioSessionProcess>> {
    auto loaded = server();
    if (!loaded) return loaded.error();
    return (*loaded)->audio_sessions();
  }();
  if (!sessions) {
    log::debug(kScanTarget, "Audio session enumeration failed: {}", sessions.error_text());
    return std::nullopt;
  }
  return std::move(*sessions);
}

Result<std::vector<HostDevice>> PulseLibrary::all_devices() {
  auto h = host();
  if (!h) return h.error();
  return (*h)->all_devices();
}

Result<std::vector<HostDevice>> PulseLibrary::output_devices() {
  auto h = host();
  if (!h) return h.error();
  return (*h)->output_devices();
}

Result<std::vector<HostDevice>> PulseLibrary::input_devices() {
  auto h = host();
  if (!h) return h.error();
  return (*h)->input_devices();
}

std::optional<HostDevice> PulseLibrary::default_input_device() {
  auto h = host();
  // The return type carries no error, so a failed load looks the same as having no default device.
  if (!h) return std::nullopt;
  return (*h)->default_input_device();
}

std::optional<HostDevice> PulseLibrary::default_output_device() {
  auto h = host();
  if (!h) return std::nullopt;
  return (*h)->default_output_device();
}

Result<std::string> PulseLibrary::device_name(const HostDevice& device) {
  auto h = host();
  if (!h) return h.error();
  return (*h)->device_name(device);
}

Result<StreamConfig> PulseLibrary::default_input_config(const HostDevice& device) {
  auto h = host();
  if (!h) return h.error();
  return (*h)->default_input_config(device);
}

Result<StreamConfig> PulseLibrary::default_output_config(const HostDevice& device) {
  auto h = host();
  if (!h) return h.error();
  return (*h)->default_output_config(device);
}

Result<std::vector<ConfigRange>> PulseLibrary::supported_input_configs(const HostDevice& device) {
  auto h = host();
  if (!h) return h.error();
  return (*h)->supported_input_configs(device);
}

Result<std::vector<ConfigRange>> PulseLibrary::supported_output_configs(const HostDevice& device) {
  auto h = host();
  if (!h) return h.error();
  return (*h)->supported_output_configs(device);
}

Result<std::unique_ptr<HostStream>> PulseLibrary::build_input_stream(const HostDevice& device, const StreamConfig& config,
                                                                    DataCallback on_data, StreamErrorCallback on_error) {
  auto h = host();
  if (!h) return h.error();
  // The callbacks are moved only once a host exists; after a failed load they are dropped without
  // having been called.
  return (*h)->build_input_stream(device, config, std::move(on_data), std::move(on_error));
}

}  // namespace vl::audio
