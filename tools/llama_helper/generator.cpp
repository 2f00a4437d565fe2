/*
 * Runs one text generation at a time on the CPU, keeping the model and its context between calls
 * so that a repeat request skips the loading. A call passes through fixed stages: model, context,
 * tokenizing, evaluating the prompt in batches, then a loop that samples a token, appends its
 * text, looks for a stop text and feeds the token back. The context depends on the model, so it is
 * released first wherever both go. Failures travel through a `Failure` whose `serve` flag tells
 * set-up errors from those that interrupt evaluation.
 */
#include "generator.hpp"

#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace llama_helper {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct SamplerFree {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
using Sampler = std::unique_ptr<llama_sampler, SamplerFree>;

// Builds the chain in the order it is applied: the cuts by top_k and top_p narrow the candidates,
// temperature reshapes what is left, and the last sampler draws from it. The chain owns the
// samplers added to it, so freeing the chain frees them too.
Sampler make_sampler(const GenerateParams& p) {
  Sampler chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  // Greedy selection needs no cuts and no draw, and leaving here also keeps a zero temperature out
  // of the temperature sampler.
  if (p.temperature <= 0.0f) {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
    return chain;
  }
  if (p.top_k > 0) llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(p.top_k));
  if (p.top_p < 1.0f) llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(p.top_p, 1));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(p.temperature));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
  return chain;
}

// The token's text with control tokens written out, since the application's clean-up reads the
// channel markers some chat formats produce.
std::string piece_of(const llama_vocab* vocab, llama_token token) {
  char buf[256];
  // A negative result is the size needed: -300 means the piece takes 300 bytes, so the second call
  // gets a buffer of exactly that size.
  int n = llama_token_to_piece(vocab, token, buf, sizeof buf, 0, true);
  if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(-n), '\0');
  n = llama_token_to_piece(vocab, token, big.data(), static_cast<int32_t>(big.size()), 0, true);
  big.resize(static_cast<std::size_t>(std::max(n, 0)));
  return big;
}

// The first place where a stop text begins in `text`, looking only at what the last piece could
// have completed (starting `from` bytes back is enough), or npos.
std::size_t find_stop(const std::string& text, std::size_t piece_start, const std::vector<std::string>& stops) {
  std::size_t best = std::string::npos;
  for (const auto& stop : stops) {
    // An empty stop would match at once, and `stop.size() - 1` below would wrap around.
    if (stop.empty()) continue;
    // Steps back far enough to catch a stop split across pieces. With "abEN" already written and
    // "D." just added, piece_start is 4, and for "END" the search starts at 4 - 2 = 2 and finds it
    // there. The comparison keeps the unsigned subtraction from going below zero.
    const std::size_t from = piece_start >= stop.size() - 1 ? piece_start - (stop.size() - 1) : 0;
    const std::size_t at = text.find(stop, from);
    // The earliest match wins whatever the order of the list: matches at 7 and 5 cut the text at
    // 5.
    if (at != std::string::npos && at < best) best = at;
  }
  return best;
}

}  // namespace

const char* stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::max_tokens: return "max_tokens";
    case StopReason::end_of_generation: return "end_of_generation";
    case StopReason::stop_text: return "stop_text";
    case StopReason::context_full: return "context_full";
  }
  return "max_tokens";
}

Generator::Generator(int threads) : threads_(std::max(threads, 1)) {}

Generator::~Generator() {
  release_context();
  release_model();
}

void Generator::release_context() {
  if (context_ != nullptr) llama_free(context_);
  context_ = nullptr;
  context_request_ = 0;
}

void Generator::release_model() {
  if (model_ != nullptr) llama_model_free(model_);
  model_ = nullptr;
  model_path_.clear();
}

bool Generator::ensure_model(const std::string& path, Failure& failure) {
  if (model_ != nullptr && path == model_path_) return true;
  // The old model goes before the new one is loaded, so the two are not in memory together. If the
  // new path then fails, nothing stays loaded and the next request starts from scratch.
  release_context();
  release_model();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    failure = {true, "Model file not found: " + path};
    return false;
  }
  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = 0;
  model_ = llama_model_load_from_file(path.c_str(), params);
  if (model_ == nullptr) {
    failure = {true, "Failed to load model: " + path};
    return false;
  }
  model_path_ = path;
  return true;
}

bool Generator::ensure_context(std::uint32_t requested, Failure& failure) {
  // Compares the size asked for, not the size obtained. On a model trained for 4096 tokens, a
  // request for 8192 yields 4096 but is remembered as 8192, so repeating it reuses the context.
  if (context_ != nullptr && requested == context_request_) {
    // Forgets the previous request's tokens; otherwise the new prompt would be evaluated as their
    // continuation.
    llama_memory_clear(llama_get_memory(context_), true);
    return true;
  }
  release_context();
  const auto trained = static_cast<std::uint32_t>(std::max(llama_model_n_ctx_train(model_), 0));
  std::uint32_t n_ctx = requested != 0 ? requested : std::min<std::uint32_t>(trained, 4096);
  // A window past what the model was trained for only costs memory.
  if (trained > 0) n_ctx = std::min(n_ctx, trained);
  llama_context_params params = llama_context_default_params();
  params.n_ctx = n_ctx;
  // Prompts longer than this are split by the loop in `generate`, which asks the context for its
  // batch size.
  params.n_batch = std::min<std::uint32_t>(n_ctx, 512);
  params.n_ubatch = params.n_batch;
  params.n_threads = threads_;
  params.n_threads_batch = threads_;
  params.no_perf = true;
  context_ = llama_init_from_model(model_, params);
  if (context_ == nullptr) {
    failure = {true, "Failed to create a context of " + std::to_string(n_ctx) + " tokens"};
    return false;
  }
  context_request_ = requested;
  return true;
}

bool Generator::generate(const GenerateParams& p, Generation& out, Failure& failure) {
  const auto arrived = Clock::now();
  out = Generation{};
  if (!ensure_model(p.model_path, failure)) return false;
  if (!ensure_context(p.context_size, failure)) return false;
  out.load_ms = ms_since(arrived);

  const llama_vocab* vocab = llama_model_get_vocab(model_);
  const auto text_len = static_cast<int32_t>(std::min<std::size_t>(p.prompt.size(), INT32_MAX));
  // With no output buffer the tokenizer returns the negated token count, so this pass measures and
  // the next one fills. The last two flags add the model's special tokens and let control tokens
  // spelled out in the prompt be recognised as such.
  int32_t n = -llama_tokenize(vocab, p.prompt.data(), text_len, nullptr, 0, true, true);
  std::vector<llama_token> prompt(static_cast<std::size_t>(std::max(n, 0)));
  if (n < 0 || llama_tokenize(vocab, p.prompt.data(), text_len, prompt.data(), n, true, true) < 0) {
    failure = {true, "Failed to tokenize the prompt"};
    return false;
  }
  const auto n_ctx = static_cast<int32_t>(llama_n_ctx(context_));
  // Equality is refused as well, since a reply needs at least one free place: with a window of
  // 4096, a prompt of 4095 tokens passes and one of 4096 does not.
  if (n >= n_ctx) {
    failure = {true, "Prompt is too long: " + std::to_string(n) + " tokens, the context holds " + std::to_string(n_ctx)};
    return false;
  }
  out.prompt_tokens = n;

  const auto prompt_start = Clock::now();
  const auto n_batch = static_cast<int32_t>(llama_n_batch(context_));
  // 1200 tokens with a batch of 512 go in as 512, 512 and 176. The order matters, as each batch
  // continues at the position where the last one ended.
  for (int32_t i = 0; i < n; i += n_batch) {
    const int32_t count = std::min(n_batch, n - i);
    if (llama_decode(context_, llama_batch_get_one(prompt.data() + i, count)) != 0) {
      failure = {false, "Failed to evaluate the prompt"};
      return false;
    }
  }
  out.prompt_ms = ms_since(prompt_start);

  Sampler sampler = make_sampler(p);
  // Counts the tokens held by the context, prompt included, and so grows only after a successful
  // decode.
  int32_t position = n;
  Clock::time_point first{};
  for (;;) {
    if (out.tokens >= p.max_tokens) {
      out.stop = StopReason::max_tokens;
      break;
    }
    if (position >= n_ctx) {
      out.stop = StopReason::context_full;
      break;
    }
    // Index -1 takes the logits of the last evaluated token, which is why each sampled token must
    // be decoded before the next round.
    llama_token token = llama_sampler_sample(sampler.get(), context_, -1);
    if (out.tokens == 0) {
      first = Clock::now();
      out.first_token_ms = std::chrono::duration<double, std::milli>(first - arrived).count();
    }
    // The end token is neither counted nor added to the text, so a reply that ends at once has 0
    // tokens.
    if (llama_vocab_is_eog(vocab, token)) {
      out.stop = StopReason::end_of_generation;
      break;
    }
    ++out.tokens;
    const std::size_t piece_start = out.text.size();
    out.text += piece_of(vocab, token);
    if (const std::size_t at = find_stop(out.text, piece_start, p.stop_texts); at != std::string::npos) {
      out.text.resize(at);
      out.stop = StopReason::stop_text;
      break;
    }
    // Returns to the top of the loop, where the same test sets the stop reason and leaves.
    if (out.tokens >= p.max_tokens) continue;  // no need to evaluate a token nobody reads
    if (llama_decode(context_, llama_batch_get_one(&token, 1)) != 0) {
      failure = {false, "Failed to evaluate token " + std::to_string(out.tokens)};
      return false;
    }
    ++position;
  }
  // `first` holds a real time only once a token has been sampled, which a count above zero
  // guarantees.
  if (out.tokens > 0) out.generate_ms = ms_since(first);
  return true;
}

}  // namespace llama_helper
