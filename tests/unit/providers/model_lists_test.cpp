/*
 * Tests how model lists from several providers are filtered and described. The filters decide by
 * the id text alone which models are offered for chat. For Ollama, sizes are formatted for display
 * and the context length is looked up in model metadata, in a Modelfile or by family name, with
 * 4000 as the value when a source gives nothing usable.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "anthropic/anthropic.hpp"
#include "groq/groq.hpp"
#include "ollama/metadata.hpp"
#include "ollama/ollama.hpp"
#include "openai/openai.hpp"

namespace vl {
namespace {

TEST(ModelFilters, keep_chat_models_as_sent) {
  std::vector<std::string> kept;
  // Matching ignores case, yet the id is kept as spelled. A bare "o1" is dropped while "o1-pro"
  // passes.
  for (const char* id : {"gpt-4o", "GPT-4O-MINI", "o1", "o1-pro", "o3-mini", "chatgpt-4o-latest", "text-embedding-3-small",
                         "gpt-4o-realtime-preview", "gpt-4o-mini-tts", "gpt-3.5-turbo-instruct", "gpt-4o-audio-preview",
                         "dall-e-3", "whisper-1", "gpt-image-1"})
    if (openai::is_openai_chat_model(id)) kept.push_back(id);
  EXPECT_EQ(kept, (std::vector<std::string>{"gpt-4o", "GPT-4O-MINI", "o1-pro", "o3-mini", "chatgpt-4o-latest", "gpt-image-1"}));
  kept.clear();
  // The Groq filter has its own exclusions: "playai-tts" stays, although the OpenAI filter above
  // drops a "-tts" id.
  for (const char* id : {"whisper-large-v3", "llama-guard-3-8b", "llama3-groq-70b-8192-tool-use-preview",
                         "nomic-embed-text", "playai-tts", "llama-3.1-8b-instant"})
    if (groq::is_groq_chat_model(id)) kept.push_back(id);
  EXPECT_EQ(kept, (std::vector<std::string>{"playai-tts", "llama-3.1-8b-instant"}));
  EXPECT_TRUE(anthropic::is_claude_model("Claude-3-Haiku"));
  EXPECT_FALSE(anthropic::is_claude_model("claude"));
  // Count and last id pin the built-in list, so adding or reordering models means updating both
  // lines.
  EXPECT_EQ(openai::openai_fallback_models().size(), 23u);
  EXPECT_EQ(openai::openai_fallback_models().back().id, "gpt-3.5-turbo-1106");
}

TEST(OllamaSizes, render_with_one_decimal_per_unit) {
  // The unit is chosen before rounding: 1048575 is below 1 MB, so it is divided by 1024 and rounds
  // to "1024.0 KB". Negative numbers stay in bytes.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},        {1024, "1.0 KB"},          {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1073741823, "1024.0 MB"}, {4661224676, "4.3 GB"},
      {-5, "-5 B"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(ollama::format_model_size(n), text) << n;
}

TEST(OllamaContextSources, skip_non_integers_and_unmatched_modelfiles) {
  // A whole number written as 8192.0 is still a float to the JSON parser, and the generic
  // "context_size" is a string, so neither counts. The negative value for phi3 is skipped as well.
  const auto info = nlohmann::json::parse(
      R"({"llama.context_length":131072,"qwen2.context_length":8192.0,"context_size":"8192","phi3.context_size":-1})");
  EXPECT_EQ(ollama::context_from_model_info(info, "llama"), 131072u);
  EXPECT_EQ(ollama::context_from_model_info(info, "qwen2"), 4000u) << "8192.0 and the string are skipped";
  EXPECT_EQ(ollama::context_from_model_info(info, "phi3"), 4000u);
  EXPECT_EQ(ollama::context_from_model_info(nlohmann::json::parse(R"({".context_length":7})"), ""), 7u);
  // The first num_ctx line wins. The keyword is case-sensitive, and a number too large to parse
  // yields the default instead of an error.
  EXPECT_EQ(ollama::parse_num_ctx_from_modelfile("FROM x\nPARAMETER num_ctx 8192\nPARAMETER num_ctx 2"), 8192u);
  EXPECT_EQ(ollama::parse_num_ctx_from_modelfile("parameter num_ctx 8192"), 4000u);
  EXPECT_EQ(ollama::parse_num_ctx_from_modelfile("PARAMETER num_ctx 99999999999999999999999"), 4000u);
  // The tag after the colon is cut off and case is ignored before the family is looked up. An
  // unknown family keeps its name but gets "unknown" as its parameter size.
  const std::pair<const char*, std::uint64_t> names[] = {
      {"CodeLlama:13b", 16384}, {"llama3.2:3b", 4096}, {"dolphin-phi:2.7b", 2048}, {"granite3:8b", 4000}};
  for (const auto& [name, size] : names) EXPECT_EQ(ollama::default_context_for_family(name).context_size, size) << name;
  auto fallback = ollama::default_context_for_family("nosuch:latest");
  EXPECT_EQ(fallback.family, "nosuch");
  EXPECT_EQ(fallback.parameter_size, "unknown");
}

}  // namespace
}  // namespace vl
