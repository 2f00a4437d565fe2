#pragma once
// The ONNX Runtime session the speech models run on: basic graph optimisation, the CPU provider
// without its memory arena, sequential execution on one pool of as many threads as this process
// may use CPUs, and the declared inputs read at load time. Tensors
// are owned n-dimensional arrays of float, int32 or int64 values.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/onnx_runtime.hpp"
#include "support/result.hpp"

namespace vl::parakeet {

// A dense row-major array; a scalar has an empty shape.
struct Array {
  std::vector<int64_t> shape;
  std::variant<std::vector<float>, std::vector<int32_t>, std::vector<int64_t>> data;

  static Array floats(std::vector<int64_t> shape, std::vector<float> values) { return {std::move(shape), std::move(values)}; }
  static Array int32s(std::vector<int64_t> shape, std::vector<int32_t> values) { return {std::move(shape), std::move(values)}; }
  static Array int64s(std::vector<int64_t> shape, std::vector<int64_t> values) { return {std::move(shape), std::move(values)}; }

  const std::vector<float>* as_floats() const { return std::get_if<std::vector<float>>(&data); }
  const std::vector<int64_t>* as_int64s() const { return std::get_if<std::vector<int64_t>>(&data); }
  std::size_t size() const;
};

// One input as the model file declares it. Dynamic dimensions are negative.
struct DeclaredInput {
  std::string name;
  bool is_tensor = false;
  std::vector<int64_t> dims;
  std::string type_text;  // "float32[1, -1]"
};

class OrtModelSession {
 public:
  // Opens `model` with `runtime`, which the session keeps. Fails with the runtime's message (also
  // when the file is missing or the runtime not loaded).
  static Result<OrtModelSession> open(std::shared_ptr<const OnnxRuntime> runtime, const std::filesystem::path& model);

  OrtModelSession(OrtModelSession&&) noexcept;
  OrtModelSession& operator=(OrtModelSession&&) noexcept;
  ~OrtModelSession();

  const std::vector<DeclaredInput>& inputs() const;
  const DeclaredInput* input(const std::string& name) const;
  bool has_output(const std::string& name) const;
  // The time spent inside the runtime's own Run calls so far.
  std::chrono::nanoseconds time_in_runtime() const;

  // Runs on named inputs and returns the asked outputs in order. Fails with the runtime's message,
  // when a tensor's values do not fill its shape, or for an output that is not float, int32 or int64.
  // Not safe for concurrent calls on one session: callers hold the model exclusively.
  Result<std::vector<Array>> run(const std::vector<std::pair<std::string, const Array*>>& inputs,
                                 const std::vector<std::string>& outputs) const;

 private:
  struct Impl;
  explicit OrtModelSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::parakeet
