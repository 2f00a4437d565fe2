#pragma once
// The floor the speech benchmarks compare with: a bare ONNX Runtime program over the same three
// model files (features, encoder, decoder and joint), written straight against the C API, its
// sessions set to intra-op threads = the given count, inter-op 1 and sequential execution, running
// the same greedy TDT loop (best token, best duration, at most three symbols a frame) with the
// decoder states passed from one step to the next without copies.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/onnx_runtime.hpp"

namespace vl::bench {

// How the three sessions are set up. The default is the floor's.
struct SessionSetup {
  // Sequential execution with intra-op threads = `intra_threads` and inter-op 1; otherwise
  // parallel execution with the runtime's default thread counts (`intra_threads` unused).
  bool sequential_with_counts = true;
  // The program's own other settings: basic graph optimisation and no CPU memory arena.
  bool basic_optimisation_without_arena = false;
};

class BareTdt {
 public:
  // Opens `folder`'s encoder-model.int8.onnx, decoder_joint-model.int8.onnx and nemo128.onnx.
  // Null with `error` set when a session cannot be made.
  static std::unique_ptr<BareTdt> open(std::shared_ptr<const OnnxRuntime> runtime, const std::filesystem::path& folder,
                                       int blank, int intra_threads, std::string& error, SessionSetup setup = {});
  ~BareTdt();

  // The number of tokens the greedy loop emits for `samples` (16 kHz mono); -1 on a runtime error.
  long decode(const std::vector<float>& samples);

 private:
  struct Impl;
  explicit BareTdt(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::bench
