/*
 * Answers whether a model is ready to use and picks the folder models live in. The folder must be
 * stored before the service's init(), which reads it once to create the engine.
 */
#include "parakeet_engine/service_models.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "parakeet_engine/parakeet_engine.hpp"
#include "parakeet_engine/parakeet_service.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace vl::parakeet {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_lib::parakeet_engine::commands";

}  // namespace

bool has_available_models(const ParakeetService& service) {
  auto engine = service.engine();
  if (!engine) return false;
  // This is a fresh discovery, so it checks the disk and refreshes the engine's list on each call.
  for (const auto& info : engine->discover_models())
    if (info.status.kind == SpeechModelStatus::Kind::Available) return true;
  return false;
}

Status set_parakeet_models_directory(ParakeetService& service) {
  auto data = paths::app_data_dir();
  if (!data) return fail("Failed to get app data dir");
  const fs::path models = *data / "models";
  std::error_code ec;
  if (!fs::exists(models, ec)) {
    fs::create_directories(models, ec);
    if (ec) {
      log::error(kTarget, "Failed to create models directory: {}", ec.message());
      // Start-up goes on with no directory stored, so the engine falls back to its default folder.
      return ok();
    }
  }
  log::info(kTarget, "Parakeet models directory set to: {}", models.string());
  service.set_models_directory(models);
  return ok();
}

}  // namespace vl::parakeet
