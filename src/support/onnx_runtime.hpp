#pragma once
// ONNX Runtime, loaded at run time from the resource directory, and a small owning layer over
// its C API for the engines that run models through it (VAD, speech, diarization).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/result.hpp"

struct OrtApi;
struct OrtEnv;

namespace vl {

// Where the library sits below the application's resource directory on Linux.
inline constexpr const char* kOnnxRuntimeLibrary = "binaries/onnxruntime/libonnxruntime.so";

// ONNX Runtime as loaded from one library file: its C API, its version, and the environment every
// session opened through it shares. The composition root makes one and the set-up step loads it;
// the engines open their sessions through it, and each session keeps it alive. Safe from any
// thread.
class OnnxRuntime {
 public:
  OnnxRuntime();
  // Releases the environment. The library stays mapped: the loader shares it within the process.
  ~OnnxRuntime();
  OnnxRuntime(const OnnxRuntime&) = delete;
  OnnxRuntime& operator=(const OnnxRuntime&) = delete;

  // Loads the library at `library` with dlopen and takes its C API at the version these headers
  // are built against. After a success every later call returns the same api, whatever path it
  // names. Fails, naming the path and the loader's error, when the file is missing, is no loadable
  // library, or is too old for that API version; a failed call keeps nothing, so a later call may
  // try again.
  Result<const OrtApi*> load(const std::filesystem::path& library);

  // Checks the library at `library` as load() does, with the same failures, then unloads it again:
  // nothing stays mapped and no environment is made. After a success the first call that needs
  // the api (api(), environment(), a session) loads that file, failing as load() would when it
  // changed meanwhile. Does nothing once loaded.
  Status verify(const std::filesystem::path& library);

  // The loaded api, loading a checked library first; null when neither loaded nor checked, or when
  // loading the checked library fails.
  const OrtApi* api() const;
  // The file the runtime was checked or loaded from; empty before.
  std::filesystem::path path() const;
  // The checked or loaded runtime's version text (for example "1.30.0"); empty before.
  std::string version() const;

  // The environment, created on the first call and kept for the life of this object. Fails when
  // the runtime is not loaded or refuses to create it (with its message).
  Result<OrtEnv*> environment() const;

 private:
  Result<const OrtApi*> loaded() const;
  Result<const OrtApi*> open_locked(const std::filesystem::path& library, bool keep) const;

  struct State;
  std::unique_ptr<State> state_;
};

namespace ort {

// A dense tensor of float or int64 values, row-major; a scalar has an empty shape.
struct Tensor {
  std::vector<int64_t> shape;
  std::variant<std::vector<float>, std::vector<int64_t>> data;

  static Tensor floats(std::vector<int64_t> shape, std::vector<float> values);
  static Tensor int64s(std::vector<int64_t> shape, std::vector<int64_t> values);

  // The values when the tensor holds that type, else null.
  const std::vector<float>* as_floats() const { return std::get_if<std::vector<float>>(&data); }
  const std::vector<int64_t>* as_int64s() const { return std::get_if<std::vector<int64_t>>(&data); }
  std::size_t size() const;
};

// Sessions run their graph's nodes in order (sequential execution).
struct SessionOptions {
  int intra_op_threads = 1;  // 0: the runtime's default (one per machine core, whatever this process may use)
  int inter_op_threads = 1;
  bool all_optimizations = false;  // every graph optimisation instead of the runtime's default level
};

// One loaded model. run() may be called from several threads at once.
class Session {
 public:
  // Loads a model file with `runtime`, which the session keeps. Fails when the runtime is null or
  // not loaded, or the model cannot be read, with the path and the runtime's message.
  static Result<Session> open(std::shared_ptr<const OnnxRuntime> runtime, const std::filesystem::path& model,
                              const SessionOptions& options = {});

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  const std::vector<std::string>& input_names() const;
  const std::vector<std::string>& output_names() const;
  // The model file's custom metadata, read at load time; none when the runtime could not read it.
  const std::optional<std::map<std::string, std::string>>& custom_metadata() const;
  // The time spent inside the runtime's own Run calls so far, summed over all callers.
  std::chrono::nanoseconds time_in_runtime() const;

  // Runs the model on the named inputs and returns the requested outputs in the order asked.
  // Fails with the runtime's message, or when a tensor's values do not fill its shape, or when
  // an output is of a type other than float or int64.
  Result<std::vector<Tensor>> run(const std::vector<std::pair<std::string, Tensor>>& inputs,
                                  const std::vector<std::string>& outputs) const;

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ort
}  // namespace vl
