#pragma once
// The sound server as the program reaches it: a module of ours beside the executable, linked
// against the PulseAudio client library, loaded with dlopen when a device or the server is first
// asked for. Until then none of the client library's tree is mapped. The composition root makes
// one; it is the program's AudioHost and feeds the meeting-application scan.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/devices/sound_server.hpp"

namespace vl::audio {

// The module's file name beside the executable.
inline constexpr const char* kSoundServerModule = "libvantiro_audio_pulse.so";
// The one symbol the module exports: `SoundServer* vl_create_sound_server()`; the caller owns the
// result.
inline constexpr const char* kSoundServerEntry = "vl_create_sound_server";
using SoundServerEntry = SoundServer* (*)();

// The module in the executable's folder; empty when that folder cannot be found.
std::filesystem::path sound_server_module_beside_executable();

class PulseLibrary final : public AudioHost {
 public:
  // Loads `module` on the first call that needs the server.
  explicit PulseLibrary(std::filesystem::path module = sound_server_module_beside_executable());
  ~PulseLibrary() override;
  PulseLibrary(const PulseLibrary&) = delete;
  PulseLibrary& operator=(const PulseLibrary&) = delete;

  // The module's server, loading it unless loaded. Fails with "Cannot load the sound server
  // module ({path}): {reason}" when the module or a library it needs is missing or unusable; a
  // failure keeps nothing, so a later call tries again. Safe from any thread.
  Result<SoundServer*> server();
  bool loaded() const;

  // As SoundServer::audio_sessions(); none when the module or the server cannot be asked (the
  // reason is logged at debug level).
  std::optional<std::vector<AudioSessionProcess>> scan_audio_sessions();

  // AudioHost, forwarded to the module's host; a failed load is each call's answer.
  Result<std::vector<HostDevice>> all_devices() override;
  Result<std::vector<HostDevice>> output_devices() override;
  Result<std::vector<HostDevice>> input_devices() override;
  std::optional<HostDevice> default_input_device() override;
  std::optional<HostDevice> default_output_device() override;
  Result<std::string> device_name(const HostDevice& device) override;
  Result<StreamConfig> default_input_config(const HostDevice& device) override;
  Result<StreamConfig> default_output_config(const HostDevice& device) override;
  Result<std::vector<ConfigRange>> supported_input_configs(const HostDevice& device) override;
  Result<std::vector<ConfigRange>> supported_output_configs(const HostDevice& device) override;
  Result<std::unique_ptr<HostStream>> build_input_stream(const HostDevice& device, const StreamConfig& config,
                                                        DataCallback on_data, StreamErrorCallback on_error) override;

 private:
  Result<AudioHost*> host();

  std::filesystem::path module_;
  mutable std::mutex mutex_;
  // Never closed: streams and hosts made through the module hold its code, and the client
  // library gives no promise that it unloads cleanly.
  void* handle_ = nullptr;
  std::unique_ptr<SoundServer> server_;
  std::shared_ptr<AudioHost> host_;
};

}  // namespace vl::audio
