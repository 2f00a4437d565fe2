// The chat client's built-in route: the whole call goes to the runner's generator, which sees the
// user's cancel and the owner's stop on the one token it is given.
#include <gtest/gtest.h>

#include "summary/llm_client.hpp"

namespace vl::summary {
namespace {

// What the fake generator received, kept so that a test can check it after the call has returned.
struct Seen {
  int calls = 0;
  std::filesystem::path dir;
  std::string model, system, user;
  std::optional<rt::CancelToken> token;
};

// Fills in a complete request for the built-in provider; tests then remove or add single fields.
// The generator holds seen by reference, so that object must outlive the parameters, while the
// answer is copied into it.
CompletionParams builtin(Seen& seen, Result<std::string> answer) {
  CompletionParams p;
  p.provider = LlmProvider::BuiltInAI;
  p.model_name = "gemma4:e4b";
  p.system_prompt = "sys";
  p.user_prompt = "usr";
  p.app_data_dir = "/data";
  p.builtin_generator = [&seen, answer](const std::filesystem::path& dir, const std::string& model,
                                        const std::string& system, const std::string& user,
                                        const std::optional<rt::CancelToken>& token) {
    ++seen.calls;
    // Keeps the token itself and not just its state, so a test can cancel later and see whether
    // the runner's token follows.
    seen.dir = dir, seen.model = model, seen.system = system, seen.user = user, seen.token = token;
    return answer;
  };
  return p;
}

// The answer must come back byte for byte: the think tags and outer spaces survive, and a failure
// keeps its own text.
TEST(BuiltinRoute, hands_the_call_to_the_runner_and_returns_its_answer_unchanged) {
  Seen seen;
  EXPECT_EQ(*generate_completion(builtin(seen, std::string("  <think>x</think> text "))), "  <think>x</think> text ");
  EXPECT_EQ(seen.dir, "/data");
  EXPECT_EQ(seen.model, "gemma4:e4b");
  EXPECT_EQ(seen.system + "|" + seen.user, "sys|usr");
  // With neither a cancel token nor a stop token in the request, the runner gets no token at all.
  EXPECT_FALSE(seen.token.has_value());
  EXPECT_EQ(generate_completion(builtin(seen, fail("Generation failed: no memory"))).error_text(),
            "Generation failed: no memory");

  CompletionParams no_dir = builtin(seen, std::string("x"));
  no_dir.app_data_dir.reset();
  EXPECT_EQ(generate_completion(no_dir).error_text(), "app_data_dir is required for BuiltInAI provider");
  CompletionParams no_runner = builtin(seen, std::string("x"));
  no_runner.builtin_generator = nullptr;
  EXPECT_EQ(generate_completion(no_runner).error_text(), builtin_unavailable_text());
  // Just the first two requests reached the generator. Those lacking a data folder or a runner
  // were refused beforehand, so they leave the count at 2.
  EXPECT_EQ(seen.calls, 2);
}

// Each round cancels one of the two sources after the call has returned. The token given to the
// runner must still react, so it has to be linked to both and not a snapshot of their state.
TEST(BuiltinRoute, the_runner_sees_the_users_cancel_and_the_owners_stop) {
  for (const bool by_stop : {false, true}) {
    Seen seen;
    CompletionParams p = builtin(seen, std::string("x"));
    rt::CancelToken user, stop;
    p.cancellation_token = user;
    p.stop_token = stop;
    ASSERT_TRUE(generate_completion(p).ok());
    ASSERT_TRUE(seen.token.has_value());
    EXPECT_FALSE(seen.token->is_cancelled());
    (by_stop ? stop : user).cancel();
    EXPECT_TRUE(seen.token->is_cancelled()) << (by_stop ? "owner's stop" : "user's cancel");
  }
  // A request cancelled before it starts must fail without reaching the runner, as the call count
  // of 0 shows.
  Seen before;
  CompletionParams p = builtin(before, std::string("x"));
  rt::CancelToken user;
  user.cancel();
  p.cancellation_token = user;
  EXPECT_EQ(generate_completion(p).error_text(), "Summary generation was cancelled");
  EXPECT_EQ(before.calls, 0);
}

}  // namespace
}  // namespace vl::summary
