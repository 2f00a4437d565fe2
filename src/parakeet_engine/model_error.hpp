#pragma once
// The error of the Parakeet and Canary models: six kinds with fixed display texts. The display
// text is the error's message (callers put it into their own); for the wrapped kinds (Ort, Io,
// Shape) the cause is logged where the error is made, since it is not part of the text.
#include <string>

#include "support/result.hpp"

namespace vl::parakeet {

enum class ModelErrorKind : int { Ort = 1, Io, Shape, InputNotFound, OutputNotFound, TensorShape };

// Ort, Io, Shape: `detail` is the cause. The others: `detail` is the input or output name.
Error model_error(ModelErrorKind kind, const std::string& detail);

// The kind of an error made by model_error (0 for any other error).
inline int model_error_kind(const Error& error) { return error.code; }

}  // namespace vl::parakeet
