#pragma once
// One loaded GGUF model and its context, and the generation of one reply with it. Not thread-safe:
// the runner serves one request at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct llama_model;
struct llama_context;

namespace llama_helper {

struct GenerateParams {
  std::string prompt;           // already in the model's chat format
  std::int32_t max_tokens = 4096;
  std::uint32_t context_size = 0;  // 0: the model's trained window, at most 4096
  std::string model_path;
  float temperature = 0.8f;     // <= 0: always the most likely token
  std::int32_t top_k = 40;      // <= 0: no cut
  float top_p = 0.95f;          // >= 1: no cut
  std::vector<std::string> stop_texts;
};

enum class StopReason { max_tokens, end_of_generation, stop_text, context_full };
const char* stop_reason_name(StopReason reason);

struct Generation {
  std::string text;  // the generated text alone; a stop text and what follows it are cut off
  std::int32_t tokens = 0;
  std::int32_t prompt_tokens = 0;
  StopReason stop = StopReason::max_tokens;
  double load_ms = 0;    // model and context set-up of this request (0 when reused)
  double prompt_ms = 0;  // prompt evaluation
  double first_token_ms = 0;  // from the request's arrival to the first generated token
  double generate_ms = 0;     // from the first to the last generated token
};

// What went wrong: `serve` failures mean the request could not be served at all (model or context
// could not be made, prompt too long); the others ended a generation that had begun.
struct Failure {
  bool serve = true;
  std::string message;
};

class Generator {
 public:
  // `threads`: compute threads for generation and prompt evaluation.
  explicit Generator(int threads);
  ~Generator();
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  // Loads the model (reusing the loaded one for the same path) and a context of the requested
  // size (reused when the size is unchanged), then generates.
  bool generate(const GenerateParams& params, Generation& out, Failure& failure);

  int threads() const { return threads_; }

 private:
  bool ensure_model(const std::string& path, Failure& failure);
  bool ensure_context(std::uint32_t requested, Failure& failure);
  void release_context();
  void release_model();

  int threads_;
  llama_model* model_ = nullptr;
  std::string model_path_;
  llama_context* context_ = nullptr;
  std::uint32_t context_request_ = 0;
};

}  // namespace llama_helper
