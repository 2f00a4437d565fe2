#pragma once
// Pieces of the engine shared by its source files.
#include <atomic>
#include <cstdint>

#include "whisper_engine/model_store.hpp"

namespace vl::whisper_engine {

inline constexpr const char* kEngineTarget = "app_lib::whisper_engine::whisper_engine";
inline constexpr const char* kCommandsTarget = "app_lib::whisper_engine::commands";

// One running download. Its flag is what a cancel of that download sets, so a later download of
// the same name never inherits an earlier cancel; its percentage is the model's status while it
// runs, whether or not the models were discovered before it started.
struct ModelStore::Download {
  std::atomic<bool> cancelled{false};
  std::atomic<std::uint8_t> progress{0};
};

}  // namespace vl::whisper_engine
