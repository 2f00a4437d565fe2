/*
 * Pins the built-in model list to values written out here, so a change to an entry has to be made
 * in both places. The full list is checked for its order, and single entries are then looked up by
 * name for their sizes, sampling settings, stop tokens and download sources. The remaining tests
 * cover the lookup of unknown names, the independence of the returned lists, and how the sources
 * are put together from a set of servers.
 */
#include "builtin_models/catalogue.hpp"

#include <gtest/gtest.h>

namespace vl::builtin_models {
namespace {

TEST(BuiltinCatalogue, lists_the_five_models_in_their_fixed_order) {
  const auto list = builtin_model_catalog();
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"gemma4:e4b", "gemma4:e2b", "gemma4:12b", "gemma3:1b", "gemma3:4b"}));
  struct Row {
    const char* name;
    std::uint64_t size_mb;
    std::uint32_t context;
    const char* tmpl;
  };
  for (const Row& row : {Row{"gemma4:e4b", 4216, 65536, "gemma4"}, Row{"gemma4:e2b", 2620, 32768, "gemma4"},
                         Row{"gemma4:12b", 6716, 65536, "gemma4"}, Row{"gemma3:1b", 1019, 32768, "gemma3"},
                         Row{"gemma3:4b", 2374, 32768, "gemma3"}}) {
    const auto e = find_builtin_model(row.name);
    ASSERT_TRUE(e) << row.name;
    EXPECT_EQ(e->size_mb, row.size_mb) << row.name;
    EXPECT_EQ(e->context_size, row.context) << row.name;
    EXPECT_EQ(e->chat_template, row.tmpl) << row.name;
    EXPECT_EQ(e->temperature, 1.0F);
    EXPECT_EQ(e->top_k, 64U);
    EXPECT_EQ(e->top_p, 0.95F);
    // The URL must end in the file name. It also has to be at least as long, since a negative
    // difference would wrap around as unsigned and make substr throw.
    EXPECT_EQ(e->download_url.substr(e->download_url.size() - e->gguf_file.size()), e->gguf_file);
    for (const auto& url : e->fallback_urls) EXPECT_EQ(url.substr(url.size() - e->gguf_file.size()), e->gguf_file);
  }
}

TEST(BuiltinCatalogue, entries_carry_their_stops_and_sources) {
  const auto e4b = find_builtin_model("gemma4:e4b");
  ASSERT_TRUE(e4b);
  EXPECT_EQ(e4b->stop_tokens, (std::vector<std::string>{"<turn|>", "<eos>"}));
  EXPECT_TRUE(e4b->fallback_urls.empty());
  EXPECT_EQ(e4b->download_url.rfind("https://", 0), 0U);

  const auto g3 = find_builtin_model("gemma3:4b");
  ASSERT_TRUE(g3);
  EXPECT_EQ(g3->stop_tokens, (std::vector<std::string>{"<end_of_turn>"}));
  // The expected URL is built from the default servers, so this checks how it is composed and not
  // which host is set.
  EXPECT_EQ(g3->download_url, default_builtin_model_servers().mirror + "/models/gemma-3-4b-it-Q4_K_M.gguf");
  ASSERT_EQ(g3->fallback_urls.size(), 1U);
  EXPECT_NE(g3->fallback_urls[0].find("/gemma-3-4b-it-GGUF/resolve/main/gemma-3-4b-it-Q4_K_M.gguf"),
            std::string::npos);
  EXPECT_NE(find_builtin_model("gemma4:12b")->description.find("\u2014"), std::string::npos);
}

TEST(BuiltinCatalogue, lookup_is_exact) {
  for (const char* name : {"GEMMA4:E4B", "gemma4:e4b ", "gemma4", "", "orphan:gemma-3-1b-it-Q8_0.gguf"})
    EXPECT_FALSE(find_builtin_model(name)) << '"' << name << '"';
}

TEST(BuiltinCatalogue, every_call_builds_its_own_copy) {
  auto first = builtin_model_catalog();
  first[0].size_mb = 1;
  first.pop_back();
  const auto second = builtin_model_catalog();
  EXPECT_EQ(second.size(), 5U);
  EXPECT_EQ(second[0].size_mb, 4216U);
}

TEST(BuiltinCatalogue, servers_move_every_source) {
  // The four values are assigned by position. Giving each a distinct ending shows in the URLs
  // below which one was used: gemma4 takes the second and third, while gemma3 takes the first for
  // its download and the second and fourth for its fallback.
  const BuiltinModelServers s{"http://127.0.0.1:9/m", "http://127.0.0.1:9/h", "a4", "a3"};
  const auto g4 = find_builtin_model("gemma4:e2b", s);
  EXPECT_EQ(g4->download_url,
            "http://127.0.0.1:9/h/a4/gemma-4-E2B-it-qat-GGUF/resolve/main/gemma-4-E2B-it-qat-UD-Q4_K_XL.gguf");
  const auto g3 = find_builtin_model("gemma3:1b", s);
  EXPECT_EQ(g3->download_url, "http://127.0.0.1:9/m/models/gemma-3-1b-it-Q8_0.gguf");
  EXPECT_EQ(g3->fallback_urls,
            (std::vector<std::string>{"http://127.0.0.1:9/h/a3/gemma-3-1b-it-GGUF/resolve/main/gemma-3-1b-it-Q8_0.gguf"}));
}

}  // namespace
}  // namespace vl::builtin_models
