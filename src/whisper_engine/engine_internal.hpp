#pragma once
// Pieces of the engine shared by its source files.
#include <whisper.h>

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

}  // namespace vl::whisper_engine
