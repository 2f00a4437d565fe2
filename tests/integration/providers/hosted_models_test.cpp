#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "anthropic/anthropic.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/provider_wire.hpp"
#include "groq/groq.hpp"
#include "openai/openai.hpp"
#include "runtime/clock.hpp"
#include "support/test_env.hpp"

namespace vl::openai {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::FakeServer;

class HostedModels : public ::testing::Test {
 protected:
  std::vector<std::string> ids(const ordered_json& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m["id"]);
    return out;
  }
  FakeServer fake;
  test::ScopedEnv openai_address{"VANTIRO_OPENAI_BASE_URL", fake.url()};
  test::ScopedEnv groq_address{"VANTIRO_GROQ_BASE_URL", fake.url()};
  test::ScopedEnv anthropic_address{"VANTIRO_ANTHROPIC_BASE_URL", fake.url()};
  ModelsCache cache;
};

TEST_F(HostedModels, fetches_filters_and_caches_for_five_minutes_whatever_the_key) {
  rt::VirtualClock clock;
  ModelsCache cache(clock);
  fake.reply("GET", "/v1/models", {200, test::wire::openai_models({"gpt-4o", "whisper-1", "o3-mini"})});
  auto list = list_hosted_models(openai_provider(), cache, std::string("  sk-1 "));
  EXPECT_EQ(ids(list), (std::vector<std::string>{"gpt-4o", "o3-mini"}));
  EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer sk-1") << "key trimmed";
  clock.advance(299s);
  EXPECT_EQ(ids(list_hosted_models(openai_provider(), cache, std::string("other"))), ids(list));
  EXPECT_EQ(fake.count("GET", "/v1/models"), 1u);
  for (const auto& blank : {std::optional<std::string>(), std::optional<std::string>("  ")})
    EXPECT_EQ(list_hosted_models(openai_provider(), cache, blank).size(), 23u) << "no key: the fallback list";
  clock.advance(1s);
  list_hosted_models(openai_provider(), cache, std::string("sk-1"));
  EXPECT_EQ(fake.count("GET", "/v1/models"), 2u);
}

TEST_F(HostedModels, answers_the_fallback_list_for_every_failure_and_stores_nothing) {
  const std::string refused = test::refused_url();
  const std::pair<const char*, test::FakeReply> failures[] = {
      {"status 401", {401, R"({"error":{"message":"Incorrect API key provided"}})"}},
      {"item without owned_by", {200, R"({"data":[{"id":"gpt-4o","object":"model"}]})"}},
      {"nothing passes the filter", {200, test::wire::openai_models({"dall-e-3"})}},
      {"empty list", {200, R"({"data":[]})"}},
      {"silent server", {200, "{}", "application/json", {}, 5s}},
  };
  for (const auto& [name, reply] : failures) {
    fake.reply("GET", "/v1/models", reply);
    auto list = list_hosted_models(openai_provider(), cache, std::string("sk"), 300ms);
    EXPECT_EQ(list.size(), 23u) << name;
    EXPECT_EQ(list[0], ordered_json({{"id", "gpt-5"}})) << name;
  }
  EXPECT_FALSE(cache.fresh());
  test::ScopedEnv refusing("VANTIRO_OPENAI_BASE_URL", refused);
  EXPECT_EQ(list_hosted_models(openai_provider(), cache, std::string("sk")).size(), 23u);
}

TEST_F(HostedModels, groq_and_anthropic_keep_optional_fields_as_null) {
  fake.reply("GET", "/openai/v1/models",
             {200, R"({"object":"list","data":[{"id":"llama-guard-3-8b","object":"model"},)"
                   R"({"id":"llama-3.1-8b-instant","object":"model"},{"id":"x","object":"model","owned_by":"Meta"}]})"});
  ModelsCache groq_cache;
  EXPECT_EQ(list_hosted_models(groq::groq_provider(), groq_cache, std::string("gsk")).dump(),
            R"([{"id":"llama-3.1-8b-instant","owned_by":null},{"id":"x","owned_by":"Meta"}])");
  fake.reply("GET", "/v1/models",
             {200, test::wire::anthropic_models({{"Claude-3-Haiku", ""}, {"claude-sonnet-4-5", "Claude Sonnet 4.5"}, {"claude", "C"}})});
  ModelsCache anthropic_cache;
  EXPECT_EQ(list_hosted_models(anthropic::anthropic_provider(), anthropic_cache, std::string("ak")).dump(),
            R"([{"id":"Claude-3-Haiku","display_name":null},{"id":"claude-sonnet-4-5","display_name":"Claude Sonnet 4.5"}])");
  const auto request = fake.requests().back();
  EXPECT_EQ(request.header("x-api-key"), "ak");
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(request.header("Authorization"), "");
  fake.reply("GET", "/openai/v1/models", {503, "down"});
  ModelsCache empty;
  EXPECT_EQ(list_hosted_models(groq::groq_provider(), empty, std::string("gsk")).dump(),
            R"([{"id":"llama-3.3-70b-versatile","owned_by":null}])");
}

}  // namespace
}  // namespace vl::openai
