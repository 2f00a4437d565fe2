/*
 * Walks ggml's device registry in order and answers with the first discrete or integrated GPU, or
 * the CPU when there is none. A backend without a name is reported as "GPU".
 */
#include "whisper_engine/compute_backend.hpp"

#include <ggml-backend.h>

namespace vl::whisper_engine {

ComputeBackend compute_backend() {
  for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    const auto type = ggml_backend_dev_type(device);
    if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
    const char* name = ggml_backend_reg_name(ggml_backend_dev_backend_reg(device));
    return {true, name ? name : "GPU"};
  }
  return {false, "CPU"};
}

}  // namespace vl::whisper_engine
