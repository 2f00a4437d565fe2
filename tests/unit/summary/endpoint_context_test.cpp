/*
 * Runs the two readers of a model server's JSON replies over sample texts. One looks up a named
 * model in a model list, the other reads a properties reply; both give the context window in
 * tokens, or nothing when the reply does not state it usably.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "summary/endpoint_context.hpp"

namespace vl::summary {
namespace {

// Nothing is preferred to a guess: the length a model was trained with does not count as the
// served window, and with two models of other names there is no telling which one answers.
TEST(EndpointContext, reads_the_served_window_from_the_shapes_servers_report) {
  // The loaded length wins over the maximum, 3000 over 9000. Zero, a number in quotes, and
  // 99999999999, which does not fit in 32 bits, all count as not stated.
  const std::pair<const char*, std::optional<std::uint32_t>> models[] = {
      {R"({"data":[{"id":"m","n_ctx":4096}]})", 4096},
      {R"({"data":[{"id":"m","meta":{"n_ctx":2048,"n_ctx_train":32768}}]})", 2048},
      {R"({"data":[{"id":"m","max_model_len":8192}]})", 8192},
      {R"({"data":[{"id":"m","context_length":16384}]})", 16384},
      {R"({"data":[{"id":"m","loaded_context_length":3000,"max_context_length":9000}]})", 3000},
      {R"({"data":[{"id":"other","n_ctx":512},{"id":"m","n_ctx":1024}]})", 1024},
      // One model served under another name: the server answers with it whatever the request names.
      {R"({"data":[{"id":"model.gguf","n_ctx":256}]})", 256},
      {R"({"data":[{"id":"a","n_ctx":512},{"id":"b","n_ctx":1024}]})", std::nullopt},
      {R"({"data":[{"id":"m","meta":{"n_ctx_train":32768}}]})", std::nullopt},
      {R"({"data":[{"id":"m","n_ctx":0}]})", std::nullopt},
      {R"({"data":[{"id":"m","n_ctx":"4096"}]})", std::nullopt},
      {R"({"data":[{"id":"m","n_ctx":99999999999}]})", std::nullopt},
      {R"({"data":[]})", std::nullopt},
      {R"({"object":"list"})", std::nullopt},
  };
  for (const auto& [reply, context] : models)
    EXPECT_EQ(context_in_models_reply(nlohmann::json::parse(reply), "m"), context) << reply;

  // The nested setting and the top-level one are both accepted, and a reply that is not an object
  // gives nothing instead of an error.
  const std::pair<const char*, std::optional<std::uint32_t>> props[] = {
      {R"({"default_generation_settings":{"n_ctx":1000},"total_slots":1})", 1000},
      {R"({"n_ctx":2048})", 2048},
      {R"({"default_generation_settings":{}})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [reply, context] : props)
    EXPECT_EQ(context_in_props_reply(nlohmann::json::parse(reply)), context) << reply;
}

}  // namespace
}  // namespace vl::summary
