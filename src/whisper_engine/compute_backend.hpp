#pragma once
// What the linked ggml can run Whisper on, asked of its device registry at run time rather than
// assumed from how the program was configured.
#include <string>

namespace vl::whisper_engine {

struct ComputeBackend {
  bool gpu = false;
  std::string name;  // the GPU backend's registry name (for example "Vulkan"), or "CPU"
};

// The first GPU or integrated-GPU device ggml has registered, else the CPU. Never fails; safe
// from any thread.
ComputeBackend compute_backend();

}  // namespace vl::whisper_engine
