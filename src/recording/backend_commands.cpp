/*
 * Answers the backend commands from one fixed entry; no choice is kept, so the list, the current
 * backend and the accepted id agree through kBackendId alone.
 */
#include "recording/backend_commands.hpp"

#include <nlohmann/json.hpp>

namespace vl::audio {
namespace {

constexpr const char* kBackendId = "screencapturekit";

}  // namespace

CommandResult get_audio_backend_info(CommandContext&) {
  nlohmann::ordered_json backend;
  backend["id"] = kBackendId;
  backend["name"] = "ScreenCaptureKit";
  backend["description"] = "Default system audio capture";
  return nlohmann::ordered_json::array({backend});
}

CommandResult get_available_audio_backends(CommandContext&) {
  return nlohmann::ordered_json::array({kBackendId});
}

CommandResult get_current_audio_backend(CommandContext&) { return nlohmann::ordered_json(kBackendId); }

CommandResult set_audio_backend(CommandContext& context) {
  auto backend = context.arg<std::string>("backend");
  if (!backend) return backend.error();
  // The id must match exactly, including case; a match changes nothing and returns JSON null.
  if (*backend != kBackendId) return fail("Backend " + *backend + " not available on this platform");
  return nlohmann::json(nullptr);
}

}  // namespace vl::audio
