#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "fakes/fake_server.hpp"
#include "fakes/provider_wire.hpp"
#include "ollama/endpoint.hpp"
#include "ollama/metadata.hpp"
#include "ollama/ollama.hpp"
#include "ollama/ollama_pull.hpp"
#include "runtime/clock.hpp"
#include "support/test_env.hpp"

namespace vl::ollama {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeServer;
using test::ScopedEnv;

const std::string kPath = std::string(getenv("PATH") ? getenv("PATH") : "");
std::string fake_cli_path() { return (test::source_dir() / "tests" / "fakes" / "bin").string() + ":" + kPath; }

TEST(OllamaContext, reads_the_description_then_caches_for_five_minutes) {
  FakeServer fake;
  fake.reply("POST", "/api/show", {200, test::wire::ollama_show("qwen2", "PARAMETER num_ctx 4000", "{}")});
  rt::VirtualClock clock;
  OllamaMetadataCache cache(clock);
  auto first = fetch_ollama_model_context(cache, "qwen2:7b", fake.url());
  ASSERT_TRUE(first) << first.error_text();
  EXPECT_EQ(first->context_size, 8192u) << "4000 counts as nothing found; the family answers";
  EXPECT_EQ(first->parameter_size, "3.2B");
  EXPECT_EQ(nlohmann::json::parse(fake.requests().back().body), nlohmann::json::parse(R"({"name":"qwen2:7b","verbose":true})"));
  clock.advance(299s);
  ASSERT_TRUE(fetch_ollama_model_context(cache, "qwen2:7b", fake.url()));
  EXPECT_EQ(fake.count("POST", "/api/show"), 1u);
  clock.advance(1s);
  ASSERT_TRUE(fetch_ollama_model_context(cache, "qwen2:7b", fake.url()));
  EXPECT_EQ(fake.count("POST", "/api/show"), 2u);
  OllamaMetadataCache other;
  ASSERT_TRUE(fetch_ollama_model_context(other, "qwen2:7b", fake.url()));
  EXPECT_EQ(fake.count("POST", "/api/show"), 3u) << "instances share nothing";
  OllamaMetadataCache slashed;
  auto stored_with_slash = fetch_ollama_model_context(slashed, "qwen2:7b", fake.url() + "/");
  ASSERT_TRUE(stored_with_slash);
  EXPECT_EQ(stored_with_slash->context_size, 8192u);
  EXPECT_EQ(fake.count("POST", "/api/show"), 4u) << "a trailing slash reaches the same path";
}

TEST(OllamaContext, falls_back_on_refusing_status_and_fails_on_unreadable_bodies) {
  FakeServer fake;
  OllamaMetadataCache cache;
  fake.reply("POST", "/api/show", {404, R"({"error":"model 'nosuch:latest' not found"})"});
  fake.reply("GET", "/api/version", {200, R"({"version":"0.6.2"})"});
  auto missing = fetch_ollama_model_context(cache, "nosuch:latest", fake.url());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->family, "nosuch");
  EXPECT_EQ(missing->context_size, 4000u);
  ASSERT_TRUE(fetch_ollama_model_context(cache, "nosuch:latest", fake.url()));
  EXPECT_EQ(fake.count("POST", "/api/show"), 1u) << "the fallback is cached";
  FakeServer other;  // not Ollama: its refusal tells nothing of the model, and is not kept
  other.reply("POST", "/api/show", {404, "404 page not found", "text/plain"});
  for (int i = 0; i < 2; ++i) {
    auto refused_here = fetch_ollama_model_context(cache, "nosuch:latest", other.url());
    ASSERT_FALSE(refused_here);
    EXPECT_NE(refused_here.error_text().find("does not answer as Ollama"), std::string::npos) << refused_here.error_text();
  }
  EXPECT_EQ(other.count("POST", "/api/show"), 2u);
  EXPECT_EQ(other.count("GET", "/api/version"), 2u);

  const std::pair<const char*, const char*> unreadable[] = {
      {R"({"details":{}})", "missing field `modelfile`"},
      {R"({"modelfile":"a","modelfile":"b"})", "duplicate field `modelfile`"},
      {"nope", ""},
  };
  for (const auto& [body, reason] : unreadable) {
    fake.reply("POST", "/api/show", {200, body});
    auto r = fetch_ollama_model_context(cache, "m", fake.url());
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error_text().rfind("The server at " + fake.url() + " does not answer as Ollama (Failed to parse API response: " + reason, 0), 0u)
        << r.error_text();
  }
  const std::string refused = test::refused_url();
  EXPECT_EQ(fetch_ollama_model_context(cache, "m", refused).error_text(),
            "Cannot connect to " + refused + ". Ollama server may not be running.");
  fake.reply("POST", "/api/show", {200, "{}", "application/json", {}, 5s});
  EXPECT_EQ(fetch_ollama_model_context(cache, "slow", fake.url(), 300ms).error_text(),
            "Request timed out while fetching metadata for slow");
}

TEST(OllamaList, lists_models_and_judges_empty_lists_and_bad_endpoints) {
  FakeServer fake;
  fake.reply("GET", "/api/tags", {200, test::wire::ollama_tags({{"llama3.2:3b", 2019393189}, {"tiny", 1536}})});
  auto models = list_ollama_models(fake.url());
  ASSERT_TRUE(models) << models.error_text();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].name, "llama3.2:3b");
  EXPECT_EQ((*models)[0].size, "1.9 GB");
  EXPECT_EQ((*models)[1].size, "1.5 KB");
  EXPECT_EQ((*models)[0].modified, "2025-05-01T10:00:00.000000+02:00");

  fake.reply("GET", "/api/tags", {200, R"({"models":[]})"});
  EXPECT_EQ(list_ollama_models(fake.url()).error_text(),
            "No models found on the Ollama server. Please pull models using 'ollama pull <model>'.");
  for (const char* bad : {"ftp://x", "HTTP://127.0.0.1:1"})
    EXPECT_EQ(list_ollama_models(std::string(bad)).error_text(),
              "Invalid endpoint: URL must start with http:// or https://. Please check the URL format.");
}

// The tool lists the models of the one server it talks to (OLLAMA_HOST, else port 11434 here):
// only for that address does its list stand in.
TEST(OllamaList, stops_at_404_and_falls_back_to_the_cli_for_the_server_it_serves) {
  ScopedEnv path("PATH", fake_cli_path());
  ScopedEnv out("FAKE_OLLAMA_STDOUT", "NAME ID SIZE MODIFIED\nm1:latest abc123 4.7 GB 2 weeks ago\nshort line\nm2 def 1 MB\n");
  FakeServer fake;
  fake.reply("GET", "/api/tags", {404, "404 page not found", "text/plain"});
  const std::string own = "Ollama server error: HTTP 404 Not Found: Server returned an error";
  {
    // Another server on this computer: its own answer, whatever the tool lists.
    ScopedEnv other("OLLAMA_HOST", "");
    EXPECT_EQ(list_ollama_models(fake.url()).error_text(), own);
    fake.reply("GET", "/api/tags", {500, "{}"});
    EXPECT_EQ(list_ollama_models(fake.url()).error_text().rfind("Failed after 2 retries: Ollama server error: HTTP 500", 0), 0u);
    fake.reply("GET", "/api/tags", {404, "404 page not found", "text/plain"});
    EXPECT_EQ(list_ollama_models(test::refused_url(), {1000ms, 200ms, 10ms}).error_text().find("Also tried CLI"),
              std::string::npos);
  }
  ScopedEnv served("OLLAMA_HOST", fake.url());
  const auto asked = fake.count("GET", "/api/tags");
  auto models = list_ollama_models(fake.url());
  ASSERT_TRUE(models) << models.error_text();
  EXPECT_EQ(fake.count("GET", "/api/tags"), asked + 1) << "no retry after a 404";
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].modified, "2 weeks ago");
  EXPECT_EQ((*models)[0].size, "4.7 GB");
  EXPECT_EQ((*models)[1].modified, "");

  ScopedEnv failing("FAKE_OLLAMA_EXIT", "1");
  ScopedEnv err("FAKE_OLLAMA_STDERR", "could not connect");
  EXPECT_EQ(list_ollama_models(fake.url()).error_text(),
            "Ollama server error: HTTP 404 Not Found: Server returned an error\n\n"
            "Also tried CLI: Ollama server error: Ollama CLI error: could not connect");
}

TEST(OllamaList, retries_refused_connections_then_reports_them) {
  ScopedEnv path("PATH", "/nonexistent");
  const std::string refused = test::refused_url();
  const auto start = std::chrono::steady_clock::now();
  auto r = list_ollama_models(refused);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "waits of 300 and 600 ms";
  EXPECT_EQ(r.error_text().rfind("Failed after 2 retries: Network error: Cannot connect to " + refused +
                                     ". Please check if the server is running.. Please check your connection",
                                 0),
            0u)
      << r.error_text();
  // No tool on PATH: nothing was tried, and nothing is said of it.
  EXPECT_EQ(r.error_text().find("Also tried CLI"), std::string::npos) << r.error_text();
  // A remote-looking endpoint gets no fallback.
  auto remote = list_ollama_models(std::string("http://ollama.invalid:1"), {1000ms, 200ms, 10ms});
  EXPECT_EQ(remote.error_text().find("Also tried CLI"), std::string::npos) << remote.error_text();
}

TEST(OllamaList, a_silent_server_hits_the_overall_limit_without_fallback) {
  ScopedEnv path("PATH", fake_cli_path());
  ScopedEnv out("FAKE_OLLAMA_STDOUT", "NAME ID SIZE MODIFIED\nm1 abc 1 GB x\n");
  FakeServer fake;
  fake.reply("GET", "/api/tags", {200, "{}", "application/json", {}, 10s});
  auto r = list_ollama_models(fake.url(), {500ms, 300ms, 30ms});
  EXPECT_EQ(r.error_text(), "Request timed out after 5 seconds. Please check if the Ollama server is running.");
  EXPECT_EQ(fake.count("GET", "/api/tags"), 2u);
}

TEST(OllamaPull, streams_progress_in_order_and_completes) {
  FakeServer fake;
  OllamaPulls pulls;
  const std::string line1 = test::wire::ollama_pull_line(29, 100);
  std::vector<std::string> chunks{"{\"status\":\"pulling manifest\"}\r\n", line1.substr(0, 10), line1.substr(10),
                                  test::wire::ollama_pull_line(29, 100) + "not json\n\n",
                                  test::wire::ollama_pull_line(1, 3) + "{\"completed\":12.0,\"total\":100}\n",
                                  "{\"completed\":1,\"total\":0}\n" + test::wire::ollama_pull_line(300, 100),
                                  test::wire::ollama_pull_line(0, 100) + "{\"status\":\"success\"}\n{\"total\":1,"};
  fake.reply("POST", "/api/pull", {200, "", "application/x-ndjson", chunks});
  std::vector<nlohmann::json> events;
  auto emit = [&](std::string_view event, const nlohmann::json& payload) {
    events.push_back({{"event", event}, {"payload", payload}});
  };
  ASSERT_TRUE(pulls.pull("llama3.2", fake.url(), emit));
  std::vector<int> progress;
  for (const auto& e : events)
    if (e["event"] == "ollama-model-download-progress") progress.push_back(e["payload"]["progress"]);
  EXPECT_EQ(progress, (std::vector<int>{28, 33, 255, 0}));
  EXPECT_EQ(events.back(), nlohmann::json::parse(
                               R"({"event":"ollama-model-download-complete","payload":{"modelName":"llama3.2"}})"));
  EXPECT_EQ(nlohmann::json::parse(fake.requests().back().body), nlohmann::json::parse(R"({"name":"llama3.2","stream":true})"));
  EXPECT_FALSE(pulls.is_downloading("llama3.2"));
}

TEST(OllamaPull, reports_error_lines_statuses_and_refuses_duplicates) {
  FakeServer fake;
  OllamaPulls pulls;
  std::vector<std::string> events;
  auto emit = [&](std::string_view event, const nlohmann::json& payload) {
    events.push_back(std::string(event) + " " + payload.dump());
  };
  fake.reply("POST", "/api/pull",
             {200, "", "application/x-ndjson", {test::wire::ollama_pull_line(50, 100), "{\"error\":7}\n",
                                                "{\"completed\":60,\"total\":100,\"error\":\"disk full\"}\n"}});
  EXPECT_EQ(pulls.pull("m", fake.url(), emit).error_text(), "Ollama error: disk full");
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"(ollama-model-download-progress {"modelName":"m","progress":50})",
                        R"(ollama-model-download-progress {"modelName":"m","progress":60})",
                        R"(ollama-model-download-error {"error":"Ollama error: disk full","modelName":"m"})"}));
  events.clear();
  fake.reply("POST", "/api/pull", {500, R"({"error":"boom"})"});
  EXPECT_EQ(pulls.pull("m", fake.url(), emit).error_text(), R"(Failed to pull model (HTTP 500 Internal Server Error): {"error":"boom"})");
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"(ollama-model-download-error {"error":"HTTP 500 Internal Server Error: {\"error\":\"boom\"}","modelName":"m"})"}));

  events.clear();
  const std::string refused = test::refused_url();
  EXPECT_EQ(pulls.pull("m", refused, emit).error_text(),
            "Cannot connect to " + refused + ". Please check if the Ollama server is running.");
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(pulls.is_downloading("m"));

  fake.reply("POST", "/api/pull", {200, "", "application/x-ndjson", {test::wire::ollama_pull_line(1, 2), "{}\n"}, 0ms, 3s});
  auto running = std::async(std::launch::async, [&] { return pulls.pull("big", fake.url(), [](auto, auto&) {}); });
  while (fake.count("POST", "/api/pull") < 3) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pulls.pull("big", fake.url(), emit).error_text(), "Model big is already being downloaded");
  EXPECT_EQ(fake.count("POST", "/api/pull"), 3u) << "the duplicate sends nothing";
  EXPECT_TRUE(running.get());
}

TEST(OllamaPull, a_broken_stream_is_a_read_failure) {
  FakeServer fake;
  OllamaPulls pulls;
  fake.reply("POST", "/api/pull", {200, "", "application/x-ndjson", {test::wire::ollama_pull_line(1, 4), "{}\n"}, 0ms, 5s});
  std::vector<std::string> names;
  auto r = pulls.pull("m", fake.url(), [&](std::string_view event, const nlohmann::json&) { names.emplace_back(event); }, 500ms);
  EXPECT_EQ(r.error_text().rfind("Failed to read stream: ", 0), 0u) << r.error_text();
  EXPECT_EQ(names, (std::vector<std::string>{"ollama-model-download-progress", "ollama-model-download-error"}));
}

// Quitting must end a pull that a stalled server keeps open, instead of waiting out its ten minutes.
TEST(OllamaPull, a_running_pull_ends_as_cancelled_when_its_owner_shuts_down) {
  FakeServer fake;
  OllamaPulls pulls;
  fake.reply("POST", "/api/pull", {200, "", "application/x-ndjson", {test::wire::ollama_pull_line(1, 4), "{}\n"}, 0ms, 60s});
  std::mutex mutex;
  std::vector<std::string> events;
  auto emit = [&](std::string_view event, const nlohmann::json& payload) {
    std::lock_guard lock(mutex);
    events.push_back(std::string(event) + " " + payload.dump());
  };
  auto running = std::async(std::launch::async, [&] { return pulls.pull("big", fake.url(), emit); });
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(mutex);
      if (!events.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(pulls.is_downloading("big"));

  pulls.shutdown();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(running.get().error_text(), "Download of big was cancelled");
  EXPECT_FALSE(pulls.is_downloading("big"));
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"(ollama-model-download-progress {"modelName":"big","progress":25})",
                        R"(ollama-model-download-error {"error":"Download of big was cancelled","modelName":"big"})"}));

  events.clear();
  EXPECT_EQ(pulls.pull("big", fake.url(), emit).error_text(), "Download of big was cancelled");
  EXPECT_EQ(fake.count("POST", "/api/pull"), 1u) << "a pull after the shutdown sends nothing";
}

TEST(OllamaDelete, answers_null_or_the_status_and_body) {
  FakeServer fake;
  fake.reply("DELETE", "/api/delete", {200, ""});
  EXPECT_TRUE(delete_model("m", fake.url()));
  EXPECT_EQ(fake.requests().back().body, R"({"name":"m"})");
  fake.reply("DELETE", "/api/delete", {404, R"({"error":"model 'm' not found"})"});
  EXPECT_EQ(delete_model("m", fake.url()).error_text(), R"(Failed to delete model (HTTP 404 Not Found): {"error":"model 'm' not found"})");
  const std::string refused = test::refused_url();
  EXPECT_EQ(delete_model("m", refused).error_text(),
            "Cannot connect to " + refused + ". Please check if the Ollama server is running.");
  fake.reply("DELETE", "/api/delete", {200, "", "application/json", {}, 5s});
  EXPECT_EQ(delete_model("m", fake.url(), 300ms).error_text(), "Delete request timed out for model: m");
  EXPECT_EQ(default_endpoint(), "http://localhost:11434");
}

}  // namespace
}  // namespace vl::ollama
