// Generation speed through the built-in model runner against a direct libllama decode loop on the
// same model, threads and context, and the runner's start-to-first-token time.
//
// The reference is the loop llama.cpp's own benchmark runs for its token-generation test: one
// llama_decode of a single token after another on a context of the same size, after the same
// prompt. The runner is measured twice: its own generation time (from its first token to its last,
// the same decodes plus sampling and text) and the whole exchange over its pipes (request written
// to reply read, prompt included) against reference prompt-plus-generation time.
//
// usage: builtin_runner_bench [--model GGUF] [--threads N] [--tokens N] [--runs N] [--context N] [--json]
// --json prints the figures as one JSON object instead of text (bench/builtin_runner/run.sh reads it
// to set llama-bench's depth to the runner's prompt and to put llama-bench beside the runner).
// Without --model a counting llama model of 8 layers, 1024 wide, half precision is written to a
// temporary folder (its weights never change the amount of work a token costs).
#include <llama.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/allowed_cpus.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "tiny_gguf.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Options {
  std::string model;
  int threads = std::min(4, static_cast<int>(vl::allowed_cpus()));
  int tokens = 128;
  int runs = 5;
  int context = 4096;
  bool json = false;
};

const char* kPrompt =
    "<start_of_turn>user\nYou write short meeting summaries.<end_of_turn>\n<start_of_turn>user\nAnna: The budget "
    "review is on track. Bob: I send the report on Friday. Anna: Then we close the quarter.<end_of_turn>\n"
    "<start_of_turn>model\n";

struct Reference {
  double prompt_ms = 0;
  double decode_ms = 0;  // tokens - 1 single-token decodes
};

Reference reference_run(llama_context* ctx, const std::vector<llama_token>& prompt, int tokens) {
  llama_memory_clear(llama_get_memory(ctx), true);
  Reference r;
  auto start = Clock::now();
  std::vector<llama_token> copy = prompt;
  if (llama_decode(ctx, llama_batch_get_one(copy.data(), static_cast<int32_t>(copy.size()))) != 0) std::abort();
  r.prompt_ms = ms(Clock::now() - start);
  llama_token token = prompt.back();
  start = Clock::now();
  for (int i = 1; i < tokens; ++i) {
    if (llama_decode(ctx, llama_batch_get_one(&token, 1)) != 0) std::abort();
  }
  r.decode_ms = ms(Clock::now() - start);
  return r;
}

// The line the application writes for a generation, with the built-in models' sampling values.
std::string request(const Options& o, const std::string& model) {
  nlohmann::ordered_json r;
  r["type"] = "generate";
  r["prompt"] = kPrompt;
  r["max_tokens"] = o.tokens;
  r["context_size"] = o.context;
  r["model_path"] = model;
  r["temperature"] = 1.0;
  r["top_k"] = 64;
  r["top_p"] = 0.95;
  r["stop_tokens"] = {"<end_of_turn>"};
  return r.dump();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--json") {
      o.json = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const char* value = argv[++i];
    if (key == "--model") o.model = value;
    else if (key == "--threads") o.threads = std::atoi(value);
    else if (key == "--tokens") o.tokens = std::atoi(value);
    else if (key == "--runs") o.runs = std::atoi(value);
    else if (key == "--context") o.context = std::atoi(value);
  }
  fs::path temp;
  if (o.model.empty()) {
    temp = fs::temp_directory_path() / ("vl-runner-bench-" + std::to_string(::getpid()));
    fs::create_directories(temp);
    tiny_gguf::Options m;
    m.embedding = 1024;
    m.layers = 8;
    m.heads = 16;
    m.feed_forward = 2816;
    m.context = static_cast<std::uint32_t>(o.context);
    m.f16 = true;
    o.model = (temp / "bench.gguf").string();
    std::string error;
    if (!tiny_gguf::write(o.model, m, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  if (!o.json) {
    std::printf("model %s, threads %d, context %d, %d tokens, %d runs\n", o.model.c_str(), o.threads, o.context,
                o.tokens, o.runs);
  }

  // Reference: the direct decode loop.
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_backend_init();
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(o.model.c_str(), mp);
  if (model == nullptr) return 1;
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = static_cast<std::uint32_t>(o.context);
  cp.n_batch = 512;
  cp.n_ubatch = 512;
  cp.n_threads = o.threads;
  cp.n_threads_batch = o.threads;
  cp.no_perf = true;
  llama_context* ctx = llama_init_from_model(model, cp);
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const int n = -llama_tokenize(vocab, kPrompt, static_cast<int32_t>(std::strlen(kPrompt)), nullptr, 0, true, true);
  std::vector<llama_token> prompt(static_cast<std::size_t>(n));
  llama_tokenize(vocab, kPrompt, static_cast<int32_t>(std::strlen(kPrompt)), prompt.data(), n, true, true);
  (void)reference_run(ctx, prompt, o.tokens);  // warm-up

  // The runner, started as the application starts it. Reference runs and warm exchanges alternate,
  // so that a change in the machine's load falls on both alike.
  vl::process::Command command;
  command.program = (vl::paths::executable_dir() / "llama-helper").string();
  command.env_set = {{"LLAMA_IDLE_TIMEOUT", "300"}, {"LLAMA_HELPER_THREADS", std::to_string(o.threads)}};
  const std::string line = request(o, o.model);
  const auto exchange = [&line](vl::process::Child& runner) -> std::optional<nlohmann::json> {
    if (!runner.write_line(line)) return std::nullopt;
    auto reply = runner.read_line(std::chrono::minutes(10));
    if (!reply) return std::nullopt;
    return nlohmann::json::parse(*reply);
  };
  std::vector<double> ref_decode, ref_total, run_decode, run_total, first_token;
  int prompt_tokens = 0;
  {
    auto warm = vl::process::Child::spawn(command);
    if (!warm) {
      std::fprintf(stderr, "%s\n", warm.error_text().c_str());
      return 1;
    }
    if (!exchange(**warm)) return 1;  // loads the model
    for (int r = 0; r < o.runs; ++r) {
      const Reference ref = reference_run(ctx, prompt, o.tokens);
      ref_decode.push_back(ref.decode_ms);
      ref_total.push_back(ref.prompt_ms + ref.decode_ms);
      const auto sent = Clock::now();
      auto reply = exchange(**warm);
      const double total = ms(Clock::now() - sent);
      if (!reply || (*reply)["tokens"].get<int>() != o.tokens) {
        std::fprintf(stderr, "the runner did not generate %d tokens\n", o.tokens);
        return 1;
      }
      run_decode.push_back((*reply)["timings"]["generate_ms"].get<double>());
      prompt_tokens = (*reply)["prompt_tokens"].get<int>();
      run_total.push_back(total);
    }
    (void)(*warm)->write_line(R"({"type":"shutdown"})");
    (*warm)->wait(std::chrono::seconds(5));
  }
  llama_free(ctx);
  llama_model_free(model);
  llama_backend_free();

  // Cold starts: from starting the process to the first generated token.
  for (int r = 0; r < o.runs; ++r) {
    const auto spawned = Clock::now();
    auto child = vl::process::Child::spawn(command);
    if (!child) return 1;
    auto reply = exchange(**child);
    const auto cold = Clock::now() - spawned;
    if (!reply) return 1;
    first_token.push_back(ms(cold) - (*reply)["timings"]["generate_ms"].get<double>());
    (void)(*child)->write_line(R"({"type":"shutdown"})");
    (*child)->wait(std::chrono::seconds(5));
  }
  if (!temp.empty()) fs::remove_all(temp);

  const double decodes = o.tokens - 1;
  const double rd = median(ref_decode), rt = median(ref_total), ud = median(run_decode), ut = median(run_total);
  if (o.json) {
    nlohmann::ordered_json j;
    j["model"] = o.model;
    j["threads"] = o.threads;
    j["context"] = o.context;
    j["tokens"] = o.tokens;
    j["runs"] = o.runs;
    j["prompt_tokens"] = prompt_tokens;
    j["decodes"] = o.tokens - 1;  // generation time covers tokens - 1 decodes: the last token is not evaluated
    j["reference_decode_ms"] = rd;
    j["reference_prompt_and_decode_ms"] = rt;
    j["runner_generate_ms"] = ud;
    j["runner_exchange_ms"] = ut;
    j["runner_first_token_ms"] = median(first_token);
    j["runner_generate_samples_ms"] = run_decode;
    std::printf("%s\n", j.dump().c_str());
    return 0;
  }
  std::printf("reference decode loop : %8.1f tokens/s  (%.2f ms per token)\n", decodes * 1000 / rd, rd / decodes);
  std::printf("runner generation     : %8.1f tokens/s  (%.2f ms per token)   ratio of times %.3f\n", decodes * 1000 / ud,
              ud / decodes, ud / rd);
  std::printf("runner whole exchange : %8.1f ms  vs reference prompt + generation %8.1f ms   ratio %.3f\n", ut, rt,
              ut / rt);
  std::printf("runner start to first token (process start, model load, prompt): %.1f ms (median of %d)\n",
              median(first_token), o.runs);
  return 0;
}
