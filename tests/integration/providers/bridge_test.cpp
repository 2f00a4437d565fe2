/*
 * Runs the program against loopback fakes and calls its provider commands over the bridge,
 * checking the status and JSON the caller gets. A fake has to exist before the program starts,
 * because its address is handed over in the environment. A command that succeeds answers 200 with
 * its value, and one that fails answers 422 with its message as a JSON string. Request counts on
 * the fake show which answers came from a cache, while the log and the event stream show what
 * happened besides the reply.
 */
#include <gtest/gtest.h>

#include <thread>

#include "e2e/bridge/running_app.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/provider_wire.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

// Puts status and body into one string so that a single comparison covers both; a call that got no
// response reads "no answer" instead of dereferencing an empty result.
std::string answer(const httplib::Result& res) { return res ? std::to_string(res->status) + " " + res->body : "no answer"; }

// The program started with every provider address pointed at one fake.
RunningApp::Options pointed_at(const FakeServer& fake, std::vector<std::pair<std::string, std::string>> extra = {}) {
  RunningApp::Options o;
  o.env = {{"VANTIRO_OPENAI_BASE_URL", fake.url()},
           {"VANTIRO_GROQ_BASE_URL", fake.url()},
           {"VANTIRO_ANTHROPIC_BASE_URL", fake.url()},
           {"VANTIRO_OLLAMA_ENDPOINT", fake.url()},
           {"VANTIRO_LOG_FILTER", "info"}};
  for (auto& kv : extra) o.env.push_back(std::move(kv));
  return o;
}

TEST(ProviderCommands, hosted_model_lists_answer_over_the_bridge_with_their_cache) {
  FakeServer fake;
  // The embedding model is listed only to be left out: the answers below hold just the chat model.
  fake.reply("GET", "/v1/models", {200, wire::openai_models({"gpt-4o", "text-embedding-3-small"})});
  fake.reply("GET", "/openai/v1/models", {401, R"({"error":"invalid key"})"});
  RunningApp app(pointed_at(fake));
  ASSERT_TRUE(app.ready()) << app.log();
  EXPECT_EQ(answer(app.call("get_openai_models", R"({"apiKey":"sk-secret-1"})")), R"(200 [{"id":"gpt-4o"}])");
  // A different key still gets the stored list, so the cache does not depend on the key.
  EXPECT_EQ(answer(app.call("get_openai_models", R"({"apiKey":"sk-other"})")), R"(200 [{"id":"gpt-4o"}])");
  EXPECT_EQ(fake.count("GET", "/v1/models"), 1u) << "second call served from the cache";
  // The fake refuses this request with 401, yet the command succeeds with a built-in list; the
  // refusal shows only in the log.
  EXPECT_EQ(answer(app.call("get_groq_models", R"({"apiKey":"gsk"})")), R"(200 [{"id":"llama-3.3-70b-versatile","owned_by":null}])");
  auto anthropic = app.call("get_anthropic_models", R"({"apiKey":null})");
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(nlohmann::json::parse(anthropic->body).size(), 3u);
  EXPECT_EQ(answer(app.call("get_openai_models", R"({"apiKey":5})")).substr(0, 4), "422 ");
  // Waiting for the Groq line first means the calls made with the secret key are already behind
  // when the log is searched for it.
  EXPECT_TRUE(app.wait_for_log("Groq API returned status 401 Unauthorized. Using fallback models."));
  EXPECT_EQ(app.log().find("sk-secret-1"), std::string::npos) << "keys never reach the log";
}

TEST(ProviderCommands, ollama_commands_answer_over_the_bridge) {
  FakeServer fake;
  fake.reply("GET", "/api/tags", {200, wire::ollama_tags({{"llama3.2:3b", 2019393189}})});
  fake.reply("POST", "/api/show", {200, wire::ollama_show("llama", "", R"({"llama.context_length":131072})")});
  fake.reply("DELETE", "/api/delete", {404, R"({"error":"model not found"})"});
  // Two progress lines, 1 of 2 and 2 of 2, which should surface as 50 and 100 percent.
  fake.reply("POST", "/api/pull", {200, "", "application/x-ndjson", {wire::ollama_pull_line(1, 2), wire::ollama_pull_line(2, 2)}});
  RunningApp app(pointed_at(fake));
  ASSERT_TRUE(app.ready()) << app.log();
  // Sizes are divided by 1024 three times: 2019393189 bytes are about 1.88, shown as 1.9 GB;
  // dividing by a thousand million would give 2.0.
  EXPECT_EQ(answer(app.call("get_ollama_models")),
            R"(200 [{"name":"llama3.2:3b","id":"llama3.2:3b","size":"1.9 GB","modified":"2025-05-01T10:00:00.000000+02:00"}])");
  EXPECT_EQ(answer(app.call("get_ollama_model_context", R"({"modelName":"llama3.2:3b"})")), "200 131072");
  EXPECT_EQ(answer(app.call("get_ollama_model_context", R"({"modelName":"llama3.2:3b"})")), "200 131072");
  EXPECT_EQ(fake.count("POST", "/api/show"), 1u);
  {
    // The window of a typed address is that address's own: another server's is never guessed.
    FakeServer llama_server;  // an OpenAI-compatible server: no Ollama paths
    llama_server.reply("GET", "/v1/models", {200, wire::openai_models({"llama3.2:3b"})});
    llama_server.reply("POST", "/api/show", {404, R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})"});
    llama_server.reply("GET", "/api/version", {404, R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})"});
    FakeServer failing;
    failing.reply("POST", "/api/show", {500, "Internal Server Error", "text/plain"});
    failing.reply("GET", "/api/version", {500, "Internal Server Error", "text/plain"});
    FakeServer unreadable;
    unreadable.reply("POST", "/api/show", {200, "<html>hello</html>", "text/html"});
    // Its 404 for the model looks like the one from llama_server. What tells them apart is
    // /api/version: it answers here, so the model is merely missing and 4096 is assumed.
    FakeServer ollama_without;  // Ollama itself, without the model: the name's guess, as before
    ollama_without.reply("POST", "/api/show", {404, R"({"error":"model 'llama3.2:3b' not found"})"});
    ollama_without.reply("GET", "/api/version", {200, R"({"version":"0.6.2"})"});
    const std::string refused = refused_url();
    const std::pair<std::string, std::string> cases[] = {
        {llama_server.url(), "422 \"The server at " + llama_server.url() +
                                 " does not answer as Ollama (it answered HTTP 404 to Ollama's model description "
                                 "request), so its models' window is not known.\""},
        {failing.url(), "422 \"The server at " + failing.url() +
                            " does not answer as Ollama (it answered HTTP 500 to Ollama's model description request), "
                            "so its models' window is not known.\""},
        {unreadable.url() + "/", "422 \"The server at " + unreadable.url() + " does not answer as Ollama (Failed to parse"},
        {refused, "422 \"Cannot connect to " + refused + ". Ollama server may not be running.\""},
        {ollama_without.url(), "200 4096"},
    };
    // Only the start is compared, since the case with an unreadable page ends in parser text. That
    // case also passes a trailing slash, which the message must not repeat.
    for (const auto& [endpoint, expected] : cases) {
      const std::string got = answer(app.call(
          "get_ollama_model_context", nlohmann::json{{"modelName", "llama3.2:3b"}, {"endpoint", endpoint}}.dump()));
      EXPECT_EQ(got.substr(0, expected.size()), expected) << endpoint;
    }
  }
  // The server's 404 becomes the command's 422, with the server's body quoted inside the message
  // and therefore escaped.
  EXPECT_EQ(answer(app.call("delete_ollama_model", R"({"modelName":"gone"})")),
            R"(422 "Failed to delete model (HTTP 404 Not Found): {\"error\":\"model not found\"}")");

  std::string events;
  std::mutex mutex;
  std::atomic<bool> connected{false};
  std::thread reader([&] {
    auto client = app.client();
    client.Get("/events?window=main", app.headers(), [&](const char* data, size_t n) {
      connected = true;
      std::lock_guard lock(mutex);
      events.append(data, n);
      // The whole text so far is searched because an event may be split over two reads; returning
      // false ends the request and with it the thread.
      return events.find("ollama-model-download-complete") == std::string::npos;
    });
  });
  // The pull must not start before the stream has delivered something, or its progress events
  // could pass unseen. The wait is bounded, so a dead stream cannot block this loop for good.
  for (int i = 0; i < 200 && !connected; ++i) {
    app.call("get_ollama_model_context", R"({"modelName":"llama3.2:3b"})");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(answer(app.call("pull_ollama_model", R"({"modelName":"llama3.2:3b"})")), "200 null");
  // After the join no other thread touches `events`, so it is read without the mutex.
  reader.join();
  const auto at50 = events.find(R"("progress":50)");
  const auto at100 = events.find(R"("progress":100)");
  const auto done = events.find("ollama-model-download-complete");
  EXPECT_NE(at50, std::string::npos) << events;
  EXPECT_LT(at50, at100);
  // A missing 100 percent event would be npos, the largest value, and fail here.
  EXPECT_LT(at100, done);
}

// The tool stands in for the server it serves (OLLAMA_HOST), here the default address.
TEST(ProviderCommands, ollama_list_falls_back_to_the_command_line_tool) {
  FakeServer fake;
  // Stopped at once, so its address refuses connections and the list can only come from the tool.
  fake.stop();
  const std::string path = (source_dir() / "tests" / "fakes" / "bin").string() + ":" + getenv("PATH");
  RunningApp app(pointed_at(fake, {{"PATH", path},
                                   {"OLLAMA_HOST", fake.url()},
                                   {"FAKE_OLLAMA_STDOUT", "NAME ID SIZE MODIFIED\nm1 abc 4.7 GB 2 weeks ago\n"}}));
  ASSERT_TRUE(app.ready()) << app.log();
  // The heading row is skipped, and "4.7 GB" and "2 weeks ago" stay whole although they contain
  // spaces.
  EXPECT_EQ(answer(app.call("get_ollama_models", R"({"endpoint":null})")),
            R"(200 [{"name":"m1","id":"abc","size":"4.7 GB","modified":"2 weeks ago"}])");
}

}  // namespace
}  // namespace vl::test
