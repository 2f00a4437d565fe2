/*
 * Builds a llama model file whose output is fixed by a table of successors. `write` first lays out
 * the vocabulary, then derives the sizes and the table from it, reserves one memory block for all
 * tensors, and finally fills in metadata and weights and saves them. Token ids tie the parts
 * together: the same id indexes the vocabulary lists, a dimension of the embedding and a row of
 * the output matrix. `expected_text` walks the same cycle without a model.
 */
#include "tiny_gguf.hpp"

#include <ggml.h>
#include <gguf.h>

#include <cmath>
#include <map>
#include <memory>

namespace tiny_gguf {
namespace {

constexpr int kNormal = 1, kUnknown = 2, kControl = 3, kByte = 6;  // llama token types
// Ids 0 to 2 are the special tokens and 3 to 258 the bytes, so the script starts at 259. The order
// in which `write` fills `tokens` must agree with this.
constexpr std::uint32_t kFirstPiece = 3 + 256;
constexpr float kLogitScale = 4.0f;

std::string spm_piece(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') out += "\xE2\x96\x81";  // U+2581, the word-start mark
    else out += c;
  }
  return out;
}

// Each token needs a dimension of its own, so the width may not fall below the vocabulary size.
// The default script gives 259 + 8 = 267 tokens and a width of 320; asking for 100 gives 320 too.
// The width must also divide evenly among the heads: with 6 heads, 320 becomes 54 * 6 = 324.
std::uint32_t embedding_of(const Options& o, std::uint32_t vocab) {
  std::uint32_t n = o.embedding != 0 ? o.embedding : (vocab + 63) / 64 * 64;
  if (n < vocab) n = (vocab + 63) / 64 * 64;
  if (n % o.heads != 0) n = (n / o.heads + 1) * o.heads;
  return n;
}

// Owns both contexts, so each early return in `write` frees whatever had been created by then.
struct Writer {
  ggml_context* ctx = nullptr;
  gguf_context* gguf = nullptr;
  bool f16 = false;
  ~Writer() {
    if (gguf != nullptr) gguf_free(gguf);
    if (ctx != nullptr) ggml_free(ctx);
  }

  // A tensor of ne0 x ne1 (ne1 = 1: a vector) filled by `value(row, column)`.
  template <class F>
  void tensor(const std::string& name, std::int64_t ne0, std::int64_t ne1, bool matrix, F value) {
    // Half precision applies to matrices alone; the norm vectors stay in 32 bits even when `f16`
    // is set.
    const bool half = matrix && f16;
    ggml_tensor* t = ne1 == 1 && !matrix ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, ne0)
                                         : ggml_new_tensor_2d(ctx, half ? GGML_TYPE_F16 : GGML_TYPE_F32, ne0, ne1);
    ggml_set_name(t, name.c_str());
    // ne0 is the length of a row and varies fastest in memory, hence the index r * ne0 + c.
    for (std::int64_t r = 0; r < ne1; ++r)
      for (std::int64_t c = 0; c < ne0; ++c) {
        const float v = value(r, c);
        if (half) static_cast<ggml_fp16_t*>(t->data)[r * ne0 + c] = ggml_fp32_to_fp16(v);
        else static_cast<float*>(t->data)[r * ne0 + c] = v;
      }
    gguf_add_tensor(gguf, t);
  }
};

}  // namespace

// Repeats the script as often as needed: 10 tokens of the 8 default pieces are the whole script
// and its first two pieces again. An empty script gives an empty text.
std::string expected_text(const Options& options, std::size_t tokens) {
  std::string out;
  for (std::size_t i = 0; i < tokens && !options.script.empty(); ++i) out += options.script[i % options.script.size()];
  return out;
}

bool write(const std::string& path, const Options& o, std::string& error) {
  std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
  std::vector<float> scores = {0, 0, 0};
  std::vector<std::int32_t> types = {kUnknown, kControl, kControl};
  static const char* kHex = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    // Byte 10 becomes "<0x0A>" with id 3 + 10 = 13.
    tokens.push_back(std::string("<0x") + kHex[b >> 4] + kHex[b & 15] + ">");
    scores.push_back(0);
    types.push_back(kByte);
  }
  std::map<std::string, std::uint32_t> seen;
  for (const auto& piece : o.script) {
    // Duplicates are sought in the converted spelling, so a piece with a leading space clashes
    // with one that already spells out the word-start mark.
    const std::string spm = spm_piece(piece);
    if (piece.empty() || !seen.emplace(spm, static_cast<std::uint32_t>(tokens.size())).second) {
      error = "script pieces must be distinct and not empty: \"" + piece + "\"";
      return false;
    }
    tokens.push_back(spm);
    // Taken after the push, so the first piece scores -260 and each later one is lower by 1.
    scores.push_back(-static_cast<float>(tokens.size()));
    types.push_back(kNormal);
  }
  const auto vocab = static_cast<std::uint32_t>(tokens.size());
  const std::uint32_t n_embd = embedding_of(o, vocab);
  const std::uint32_t head_dim = n_embd / o.heads;
  const auto steps = static_cast<std::uint32_t>(o.script.size());
  // next[t]: the token that follows t.
  std::vector<std::uint32_t> next(vocab, kFirstPiece);
  // The modulo closes the cycle: with 8 pieces, token 266 is followed by 259. The tokens before
  // the script keep the default and lead to its first piece.
  for (std::uint32_t i = 0; i < steps; ++i) next[kFirstPiece + i] = kFirstPiece + (i + 1) % steps;

  Writer w;
  w.f16 = o.f16;
  // Must match the tensors created below, because the context cannot grow: two matrices of
  // vocabulary by width, and in each layer four square ones and three for the feed-forward part.
  // The vectors are one output norm and two norms per layer, which makes 3 + 9 tensors per layer,
  // or 21 with two layers.
  const std::size_t matrices = 2 * std::size_t{vocab} * n_embd +
                               std::size_t{o.layers} * (4 * std::size_t{n_embd} * n_embd + 3 * std::size_t{n_embd} * o.feed_forward);
  const std::size_t vectors = (1 + 2 * std::size_t{o.layers}) * n_embd;
  const std::size_t n_tensors = 3 + 9 * std::size_t{o.layers};
  // Matrix elements take 2 or 4 bytes, vector elements 4. The 64 bytes added per tensor leave room
  // for alignment.
  ggml_init_params params{matrices * (o.f16 ? 2 : 4) + vectors * 4 + n_tensors * (ggml_tensor_overhead() + 64), nullptr,
                          false};
  w.ctx = ggml_init(params);
  w.gguf = gguf_init_empty();
  if (w.ctx == nullptr || w.gguf == nullptr) {
    error = "out of memory";
    return false;
  }
  gguf_context* g = w.gguf;
  gguf_set_val_str(g, "general.architecture", "llama");
  gguf_set_val_str(g, "general.name", "tiny counting llama");
  gguf_set_val_u32(g, "general.file_type", o.f16 ? 1 : 0);
  gguf_set_val_u32(g, "llama.context_length", o.context);
  gguf_set_val_u32(g, "llama.embedding_length", n_embd);
  gguf_set_val_u32(g, "llama.block_count", o.layers);
  gguf_set_val_u32(g, "llama.feed_forward_length", o.feed_forward);
  gguf_set_val_u32(g, "llama.attention.head_count", o.heads);
  // As many key/value heads as query heads, which is what lets the key and value matrices below be
  // square.
  gguf_set_val_u32(g, "llama.attention.head_count_kv", o.heads);
  gguf_set_val_u32(g, "llama.rope.dimension_count", head_dim);
  gguf_set_val_f32(g, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  gguf_set_val_u32(g, "llama.vocab_size", vocab);
  gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
  // These pointers refer into `tokens`, which must not change until the array has been set.
  std::vector<const char*> token_ptrs;
  for (const auto& t : tokens) token_ptrs.push_back(t.c_str());
  gguf_set_arr_str(g, "tokenizer.ggml.tokens", token_ptrs.data(), token_ptrs.size());
  gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
  gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  // These ids are the positions of "<unk>", "<s>" and "</s>" at the start of `tokens`.
  gguf_set_val_u32(g, "tokenizer.ggml.unknown_token_id", 0);
  gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", 1);
  gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 2);
  gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", true);
  gguf_set_val_bool(g, "tokenizer.ggml.add_eos_token", false);

  // Token t's embedding is the unit vector of dimension t; the layers add nothing to it (their
  // output projections are zero), so the last hidden state is that unit vector scaled by the norm,
  // and output row j picks the dimensions of the tokens that j follows.
  const auto one_hot = [](std::int64_t row, std::int64_t column) { return row == column ? 1.0f : 0.0f; };
  const auto zero = [](std::int64_t, std::int64_t) { return 0.0f; };
  const auto ones = [](std::int64_t, std::int64_t) { return 1.0f; };
  w.tensor("token_embd.weight", n_embd, vocab, true, one_hot);
  w.tensor("output_norm.weight", n_embd, 1, false, ones);
  // With a width of 320 the norm scales the unit vector to about sqrt(320) = 17.9, so the
  // successor's logit is about 71.6 and the others are 0, a gap that leaves sampling practically
  // no choice.
  w.tensor("output.weight", n_embd, vocab, true, [&](std::int64_t row, std::int64_t column) {
    // Columns from `vocab` up are padding without a token; testing them first also keeps the index
    // within `next`.
    return column < vocab && next[static_cast<std::size_t>(column)] == row ? kLogitScale : 0.0f;
  });
  for (std::uint32_t l = 0; l < o.layers; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    w.tensor(b + "attn_norm.weight", n_embd, 1, false, ones);
    w.tensor(b + "attn_q.weight", n_embd, n_embd, true, zero);
    w.tensor(b + "attn_k.weight", n_embd, n_embd, true, zero);
    w.tensor(b + "attn_v.weight", n_embd, n_embd, true, zero);
    w.tensor(b + "attn_output.weight", n_embd, n_embd, true, zero);
    w.tensor(b + "ffn_norm.weight", n_embd, 1, false, ones);
    w.tensor(b + "ffn_gate.weight", n_embd, o.feed_forward, true, zero);
    w.tensor(b + "ffn_up.weight", n_embd, o.feed_forward, true, zero);
    w.tensor(b + "ffn_down.weight", o.feed_forward, n_embd, true, zero);
  }
  // The false asks for the tensor data as well as the metadata.
  if (!gguf_write_to_file(g, path.c_str(), false)) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace tiny_gguf
