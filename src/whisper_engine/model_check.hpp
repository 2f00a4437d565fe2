#pragma once
// The whole structure of a whisper ggml model file checked against the file's size before the
// engine sees it: the magic, the hyperparameters, the mel filters, the vocabulary and every
// tensor's dimensions, name, type and data. A file that would make the engine read past its end,
// allocate without bound or meet a type it does not know is refused with the reason.
#include <cstdint>

#include "support/result.hpp"

namespace vl::whisper_engine {

// Checks the model open as `fd` (read with pread, its offset left as it is) of `size` bytes.
Status check_model_structure(int fd, std::uint64_t size);

}  // namespace vl::whisper_engine
