#pragma once
// A small GGUF model of the llama architecture with the real tensor and key names. Its weights make
// the next token depend on the current one alone: after any token that is not in `script` it
// writes script[0], after script[i] it writes script[i + 1], and after the last one it starts the
// script again. So the generation is known in advance, whatever the sampling, while loading,
// tokenising and decoding run the real code. Vocabulary: <unk>, <s>, </s>, the 256 byte tokens
// and the script's pieces (a leading space written as the word-start mark).
#include <cstdint>
#include <string>
#include <vector>

namespace tiny_gguf {

struct Options {
  std::vector<std::string> script = {"Hello", " world", ".", " The", " meeting", " went", " well", "!"};
  std::uint32_t embedding = 0;  // 0: the vocabulary size rounded up to a multiple of 64 (at least that)
  std::uint32_t layers = 2;
  std::uint32_t heads = 4;
  std::uint32_t feed_forward = 128;
  std::uint32_t context = 4096;  // trained window
  bool f16 = false;              // matrices in half precision
};

// Writes the model; false with a reason in `error`. The pieces of `script` must differ.
bool write(const std::string& path, const Options& options, std::string& error);

// The text the model generates first after a prompt whose last token is not in the script,
// for `tokens` tokens.
std::string expected_text(const Options& options, std::size_t tokens);

}  // namespace tiny_gguf
