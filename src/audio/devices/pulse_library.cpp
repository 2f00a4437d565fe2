#include "audio/devices/pulse_library.hpp"

#include <dlfcn.h>

#include <system_error>

#include "support/log.hpp"

namespace vl::audio {
namespace {

constexpr std::string_view kScanTarget = "app_lib::audio::meeting_apps::platform";

Error load_failure(const std::filesystem::path& module, const std::string& reason) {
  return fail("Cannot load the sound server module (" + module.string() + "): " + reason);
}

}  // namespace

std::filesystem::path sound_server_module_beside_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path() / kSoundServerModule;
}

PulseLibrary::PulseLibrary(std::filesystem::path module) : module_(std::move(module)) {}

// The host and server go; the module stays mapped (see handle_).
PulseLibrary::~PulseLibrary() {
  host_.reset();
  server_.reset();
}

Result<SoundServer*> PulseLibrary::server() {
  std::lock_guard lock(mutex_);
  if (server_) return server_.get();
  if (module_.empty()) return load_failure(kSoundServerModule, "the program's folder cannot be found");
  void* handle = ::dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return load_failure(module_, why ? why : "unknown loader error");
  }
  auto entry = reinterpret_cast<SoundServerEntry>(::dlsym(handle, kSoundServerEntry));
  if (!entry) {
    ::dlclose(handle);
    return load_failure(module_, std::string("the module has no entry point ") + kSoundServerEntry);
  }
  std::unique_ptr<SoundServer> server(entry());
  if (!server || !server->host()) {
    server.reset();
    ::dlclose(handle);
    return load_failure(module_, "the module made no sound server");
  }
  handle_ = handle;
  host_ = server->host();
  server_ = std::move(server);
  return server_.get();
}

bool PulseLibrary::loaded() const {
  std::lock_guard lock(mutex_);
  return server_ != nullptr;
}

Result<AudioHost*> PulseLibrary::host() {
  VL_TRY(server());
  // Set once with the server and never replaced, so it is read without the lock from here on.
  return host_.get();
}

std::optional<std::vector<AudioSessionProcess>> PulseLibrary::scan_audio_sessions() {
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
  return (*h)->build_input_stream(device, config, std::move(on_data), std::move(on_error));
}

}  // namespace vl::audio
