#pragma once
// Pieces of the engine shared by its source files.
#include <whisper.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "whisper_engine/whisper_engine.hpp"

namespace vl::whisper_engine {

inline constexpr const char* kEngineTarget = "app_lib::whisper_engine::whisper_engine";
inline constexpr const char* kCommandsTarget = "app_lib::whisper_engine::commands";

struct WhisperEngine::Context {
  explicit Context(whisper_context* c) : ctx(c) {}
  ~Context() { whisper_free(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  whisper_context* ctx;
};

// One running download. Its flag is what a cancel of that download sets, so a later download of
// the same name never inherits an earlier cancel; its percentage is the model's status while it
// runs, whether or not the models were discovered before it started.
struct WhisperEngine::Download {
  std::atomic<bool> cancelled{false};
  std::atomic<std::uint8_t> progress{0};
};

}  // namespace vl::whisper_engine
