/*
 * Tests the pure text side of talking to language models: provider names, chat history lines,
 * request bodies, reply decoding, reply cleanup, context sizing and header checks. Nothing is sent
 * over a network. Requests are compared as whole JSON strings, so member order and number format
 * count. Replies are decoded strictly and then, as a separate step, stripped of reasoning text.
 */
#include <gtest/gtest.h>

#include <string>

#include "summary/llm_client.hpp"
#include "summary/llm_client_bodies.hpp"
#include "summary/llm_client_cleanup.hpp"
#include "summary/llm_client_provider.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"

namespace vl::summary {
namespace {

TEST(LlmProvider, parses_settings_texts_case_insensitively_and_refuses_the_rest) {
  // Case is ignored, but separators are not: "builtin-ai" and "localllama" are accepted, while
  // "builtin_ai" below is refused.
  const std::pair<const char*, LlmProvider> accepted[] = {
      {"OpenAI", LlmProvider::OpenAI},         {"OPENAI", LlmProvider::OpenAI},
      {"OpenRouter", LlmProvider::OpenRouter}, {"Local-Llama", LlmProvider::BuiltInAI},
      {"localllama", LlmProvider::BuiltInAI},  {"builtin-ai", LlmProvider::BuiltInAI},
      {"custom-openai", LlmProvider::CustomOpenAI}, {"claude", LlmProvider::Claude}};
  for (const auto& [text, provider] : accepted) {
    auto parsed = parse_llm_provider(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, provider) << text;
  }
  // " openai" shows that the text is not trimmed. The error repeats the input unchanged, which
  // also holds for the empty string.
  for (const char* text : {"anthropic", "Mistral", " openai", "", "builtin_ai", "custom_openai"}) {
    auto parsed = parse_llm_provider(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error_text(), std::string("Unsupported LLM provider: ") + text);
  }
  EXPECT_EQ(display_name(LlmProvider::BuiltInAI), "Built-in AI");
  EXPECT_EQ(display_name(LlmProvider::CustomOpenAI), "Custom OpenAI");
}

TEST(ChatHistory, labels_roles_drops_blank_messages_and_cuts_on_characters) {
  EXPECT_EQ(format_chat_history_line({"assistant", "Sure."}), "Assistant: Sure.");
  // Role matching is case-sensitive, and a role other than "assistant" is labelled as the user,
  // "system" included. The content keeps its outer spaces; blank content gives no line at all.
  EXPECT_EQ(format_chat_history_line({"Assistant", "x"}), "User: x");
  EXPECT_EQ(format_chat_history_line({"system", " hi "}), "User:  hi ");
  EXPECT_EQ(format_chat_history_line({"user", " \n\t"}), std::nullopt);
  std::string long_text;
  // 2500 characters make 5000 bytes. The cut falls after 2000 characters, so 4000 bytes remain;
  // counting bytes instead would keep half as many characters and could split one in two.
  for (int i = 0; i < 2500; ++i) long_text += "é";
  auto line = format_chat_history_line({"user", long_text});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "User: " + long_text.substr(0, 4000)) << "2000 two-byte characters";
}

// Sampling values go out as the person set them, not widened from single precision.
TEST(ChatBodies, write_members_in_key_order_with_floats_as_set) {
  ChatRequest plain{"m", {{"system", "s"}, {"user", "u"}}, {}, {}, {}};
  EXPECT_EQ(write_body(plain),
            R"({"messages":[{"content":"s","role":"system"},{"content":"u","role":"user"}],"model":"m"})");
  // 0.7f widened to double would print as 0.699999988079071, so the expected text fails if the
  // writer converts it that way. Unset optional members are left out, as the plain request above
  // shows.
  ChatRequest full{"m", {}, 500u, 0.7f, 0.5f};
  EXPECT_EQ(write_body(full), R"({"max_tokens":500,"messages":[],"model":"m","temperature":0.7,"top_p":0.5})");
  // False flags are still written, unlike unset optionals: num_predict is absent until it gets a
  // value.
  OllamaChatRequest ollama{"m", {}, false, false, {6144, std::nullopt}};
  EXPECT_EQ(write_body(ollama), R"({"messages":[],"model":"m","options":{"num_ctx":6144},"stream":false,"think":false})");
  ollama.options.num_predict = 256;
  EXPECT_EQ(write_body(ollama),
            R"({"messages":[],"model":"m","options":{"num_ctx":6144,"num_predict":256},"stream":false,"think":false})");
  // The system prompt is a top-level member for Claude, not a message with a role.
  ClaudeChatRequest claude{"m", 16000, "sys", {{"user", "u"}}};
  EXPECT_EQ(write_body(claude), R"({"max_tokens":16000,"messages":[{"content":"u","role":"user"}],"model":"m","system":"sys"})");
}

TEST(ChatBodies, refuse_null_content_duplicates_missing_members_and_trailing_text) {
  // Unknown members such as "id" and "usage" are ignored, and an empty choices list is valid.
  EXPECT_TRUE(json::decode_text<ChatResponse>(R"({"id":"x","choices":[],"usage":{}})"));
  const std::pair<const char*, const char*> refused[] = {
      {R"({"choices":[{"message":{"content":null}}]})", "invalid type: null, expected a string"},
      {R"({"choices":[],"choices":[]})", "duplicate field `choices`"},
      {R"({"choices":[{"message":{"role":"assistant"}}]})", "missing field `content`"},
      {R"({"choices":[]} {})", "trailing characters"},
      {R"("x")", "expected struct ChatResponse"},
  };
  for (const auto& [body, expected] : refused) {
    auto r = json::decode_text<ChatResponse>(body);
    ASSERT_FALSE(r) << body;
    EXPECT_NE(r.error_text().find(expected), std::string::npos) << body << " -> " << r.error_text();
    EXPECT_NE(r.error_text().find(" at line 1 column "), std::string::npos) << r.error_text();
  }
  // Here an absent text and a null text both read as no value, so a tool_use block does not fail
  // the reply. The chat reply above refuses both for its content.
  auto claude = json::decode_text<ClaudeChatResponse>(R"({"content":[{"type":"tool_use"},{"type":"text","text":null},{"text":"a"}]})");
  ASSERT_TRUE(claude);
  ASSERT_EQ(claude->content.size(), 3u);
  EXPECT_FALSE(claude->content[0].text);
  EXPECT_FALSE(claude->content[1].text);
  EXPECT_EQ(claude->content[2].text, "a");
}

TEST(ReplyCleanup, removes_think_blocks_and_channel_markers) {
  // A closing tag without an opener drops the text before it if an answer follows, but in
  // "Answer</think>   " nothing follows, so the text stays. After a complete block a stray closer
  // loses just the tag, giving "ABC". An opener that is never closed drops the rest. "<think >" is
  // not recognised as a tag. For "<channel|>" the text after the last marker is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"Hello", "Hello"},
      {"", ""},
      {"  <think>plan</think>\n\nAnswer  ", "Answer"},
      {"<THINKING>x</Thinking>Answer", "Answer"},
      {"A<think>x<think>y</think>z</think>B", "AB"},
      {"Answer<think>unfinished reasoning", "Answer"},
      {"reasoning</think>Answer", "Answer"},
      {"Answer</think>   ", "Answer"},
      {"A<think>x</think>B</think>C", "ABC"},
      {"A<think >x</think> ", "A<think >x"},
      {"<think>only</think>", ""},
      {"notes<channel|>first<channel|>final", "final"},
      {"<|channel>thoughtplanning<|channel>Answer", "planningAnswer"},
      {"<channel|>  <think>x</think> Answer", "Answer"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_llm_output(in), out) << in;
  EXPECT_EQ(strip_think_blocks(" <think>a</think> b "), "b");
}

TEST(OllamaContext, sizes_num_ctx_from_prompt_bytes) {
  // The values fit 0.35 tokens per byte rounded up, plus 4096, rounded up to a multiple of 1024.
  // 2925 bytes give 1024 tokens and 5120; 2926 give 1025 tokens and 6144.
  const std::pair<std::size_t, std::uint32_t> cases[] = {{0, 4096},     {1, 5120},     {2925, 5120}, {2926, 6144},
                                                          {11702, 8192}, {11703, 9216}, {100000, 39936}};
  for (const auto& [bytes, num_ctx] : cases) EXPECT_EQ(ollama_num_ctx(bytes), num_ctx) << bytes;
  // Never more than the model's own window.
  EXPECT_EQ(ollama_num_ctx(2926, 2048u), 2048u);
  // A larger model window is a ceiling and does not raise the result.
  EXPECT_EQ(ollama_num_ctx(0, 32768u), 4096u);
}

TEST(HeaderChecks, refuse_control_bytes_but_accept_non_ascii_letters) {
  // A tab and bytes above 0x7f are allowed in a value. A line feed would end the header early, and
  // 0x7f is a control byte too.
  EXPECT_TRUE(http::is_valid_header_value("sk-é\tx"));
  EXPECT_FALSE(http::is_valid_header_value("sk\nx"));
  EXPECT_FALSE(http::is_valid_header_value(std::string("a\x7f")));
  EXPECT_TRUE(http::is_valid_header_name("X-Trace_1"));
  // Names follow the stricter HTTP token rule, which excludes spaces and the empty string.
  EXPECT_FALSE(http::is_valid_header_name("bad name"));
  EXPECT_FALSE(http::is_valid_header_name(""));
}

}  // namespace
}  // namespace vl::summary
