/*
 * Turns an error kind and its detail into the Error the speech models return, with the kind's
 * number as the code that model_error_kind reads back.
 */
#include "parakeet_engine/model_error.hpp"

#include "support/log.hpp"

namespace vl::parakeet {

Error model_error(ModelErrorKind kind, const std::string& detail) {
  // Set only for the kinds whose text leaves the cause out; the name kinds return inside the
  // switch and log nothing.
  const char* wrapped = nullptr;
  switch (kind) {
    case ModelErrorKind::Ort: wrapped = "ORT error"; break;
    case ModelErrorKind::Io: wrapped = "I/O error"; break;
    case ModelErrorKind::Shape: wrapped = "ndarray shape error"; break;
    case ModelErrorKind::InputNotFound: return Error("Model input not found: " + detail, static_cast<int>(kind));
    case ModelErrorKind::OutputNotFound: return Error("Model output not found: " + detail, static_cast<int>(kind));
    case ModelErrorKind::TensorShape:
      return Error("Failed to get tensor shape for input: " + detail, static_cast<int>(kind));
  }
  log::warn("app_lib::parakeet_engine::model", "{}: {}", wrapped, detail);
  return Error(wrapped, static_cast<int>(kind));
}

}  // namespace vl::parakeet
