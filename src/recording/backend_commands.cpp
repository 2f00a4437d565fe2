#include "recording/backend_commands.hpp"

namespace vl::audio {
namespace {

constexpr const char* kBackendId = "screencapturekit";

}  // namespace

app::CommandResult get_audio_backend_info(app::CommandContext&) {
  nlohmann::ordered_json backend;
  backend["id"] = kBackendId;
  backend["name"] = "ScreenCaptureKit";
  backend["description"] = "Default system audio capture";
  return nlohmann::ordered_json::array({backend});
}

app::CommandResult get_available_audio_backends(app::CommandContext&) {
  return nlohmann::ordered_json::array({kBackendId});
}

app::CommandResult get_current_audio_backend(app::CommandContext&) { return nlohmann::ordered_json(kBackendId); }

app::CommandResult set_audio_backend(app::CommandContext& context) {
  auto backend = context.arg<std::string>("backend");
  if (!backend) return backend.error();
  if (*backend != kBackendId) return fail("Backend " + *backend + " not available on this platform");
  return nlohmann::json(nullptr);
}

}  // namespace vl::audio
