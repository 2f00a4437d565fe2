// The providers' answers, as any bytes. The first byte chooses the answer read, the second the
// status it comes with; the rest is the body. The chat answers of the summary providers reach the
// completion call through its HTTP seam (no socket); the hosted model lists are read by their
// providers' readers; Ollama's listing, model description and pull stream and the custom
// transcription endpoint (OpenAI form and Deepgram form) get the answer from a server on
// 127.0.0.1, the only address any of them is given.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "anthropic/anthropic.hpp"
#include "database/repositories/endpoint_config.hpp"
#include "fuzz_support.hpp"
#include "groq/groq.hpp"
#include "ollama/metadata.hpp"
#include "ollama/ollama.hpp"
#include "ollama/ollama_pull.hpp"
#include "openai/openai.hpp"
#include "summary/llm_client.hpp"
#include "summary/llm_client_provider.hpp"
#include "support/http_client.hpp"
#include "support/loopback_server.hpp"
#include "transcription/cloud_provider.hpp"

namespace {

using namespace std::chrono_literals;
using vl::summary::LlmProvider;

constexpr int kStatuses[] = {200, 200, 200, 200, 201, 404, 429, 500};

// The answer the next request gets, in pieces of `piece` bytes when streamed.
struct Answer {
  int status = 200;
  std::string body;
  std::size_t piece = 0;
};

class Peer {
 public:
  Peer() {
    server_.server().set_keep_alive_max_count(1000);
    auto handler = [this](const httplib::Request&, httplib::Response& res) {
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
      }
      res.status = answer.status;
      if (answer.piece == 0) {
        res.set_content(answer.body, "application/json");
        return;
      }
      auto body = std::make_shared<std::string>(std::move(answer.body));
      const std::size_t piece = answer.piece;
      res.set_chunked_content_provider("application/x-ndjson", [body, piece](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        const std::size_t n = std::min(piece, body->size() - offset);
        return sink.write(body->data() + offset, n);
      });
    };
    server_.server().Get(".*", handler);
    server_.server().Post(".*", handler);
    server_.server().Delete(".*", handler);
    server_.start();
  }
  void set(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::string url() const { return server_.url(); }

 private:
  vl::test::LoopbackServer server_;
  std::mutex mutex_;
  Answer answer_;
};

Peer& peer() {
  static Peer* p = new Peer();  // kept to the end: its thread serves every run
  return *p;
}

// The HTTP seam of the completion call: the head, then the body whole or in pieces as asked.
vl::Result<vl::http::Response> answer_directly(const vl::http::Request& request, const Answer& answer) {
  vl::http::Response response;
  response.status = answer.status;
  response.headers.push_back({"content-type", "application/json"});
  if (request.on_head && !request.on_head(response)) return vl::fail("cancelled");
  if (request.on_chunk) {
    const std::size_t piece = answer.piece ? answer.piece : answer.body.size() + 1;
    for (std::size_t at = 0; at < answer.body.size(); at += piece)
      if (!request.on_chunk(std::string_view(answer.body).substr(at, piece))) return vl::fail("cancelled");
  } else {
    response.body = answer.body;
  }
  return response;
}

void chat(LlmProvider provider, const Answer& answer) {
  vl::summary::LlmHttpClient client;
  client.send = [&answer](const vl::http::Request& request) { return answer_directly(request, answer); };
  client.request_timeout = 2s;
  vl::summary::CompletionParams params;
  params.client = &client;
  params.provider = provider;
  params.model_name = "fuzz-model";
  params.api_key = "fuzz-key";
  params.system_prompt = "Summarise.";
  params.user_prompt = "The meeting.";
  params.ollama_endpoint = "http://127.0.0.1:9";
  params.custom_endpoint = "http://127.0.0.1:9/v1";
  auto reply = vl::summary::generate_completion(params);
  if (reply) (void)reply->size();
}

void hosted_list(const vl::openai::HostedProvider& provider, const Answer& answer) {
  auto models = provider.read(answer.body);
  if (models) (void)models->dump();
}

void transcription(const std::string& protocol, const Answer& answer) {
  vl::database::CustomTranscriptConfig config;
  config.endpoint = peer().url();
  config.protocol = protocol;
  config.model = "fuzz-model";
  config.api_key = "fuzz-key-12345678";
  vl::transcription::CustomTranscriptionProvider provider(config, 2000ms);
  std::vector<float> samples(vl::transcription::CustomTranscriptionProvider::kMinSamples);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 40 < 20) ? 0.25f : -0.25f;
  peer().set(answer);
  auto result = provider.transcribe(std::move(samples), std::string("en"));
  if (result) (void)result->text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (vl::fuzz::quiet_log(), true);
  (void)quiet;
  if (size < 2) return 0;
  Answer answer;
  answer.status = kStatuses[data[1] % 8];
  answer.piece = data[1] >> 3;  // 0: whole
  answer.body.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 14) {
    case 0: chat(LlmProvider::OpenAI, answer); break;
    case 1: chat(LlmProvider::Claude, answer); break;
    case 2: chat(LlmProvider::Ollama, answer); break;
    case 3: chat(LlmProvider::Groq, answer); break;
    case 4: chat(LlmProvider::OpenRouter, answer); break;
    case 5: chat(LlmProvider::CustomOpenAI, answer); break;
    case 6: hosted_list(vl::openai::openai_provider(), answer); break;
    case 7: hosted_list(vl::anthropic::anthropic_provider(), answer); break;
    case 8: hosted_list(vl::groq::groq_provider(), answer); break;
    case 9: {
      peer().set(answer);
      vl::ollama::ListLimits limits{2000ms, 2000ms, 0ms};
      auto models = vl::ollama::fetch_ollama_models(peer().url(), limits);
      if (models) (void)models->size();
      break;
    }
    case 10: {
      peer().set(answer);
      vl::ollama::OllamaMetadataCache cache;
      auto metadata = vl::ollama::fetch_ollama_model_context(cache, "llama3.2:3b", peer().url(), 2000ms);
      if (metadata) (void)metadata->context_size;
      break;
    }
    case 11: {
      if (answer.piece == 0) answer.piece = 1 + answer.body.size() / 3;
      peer().set(answer);
      vl::ollama::OllamaPulls pulls;
      auto pulled = pulls.pull("llama3.2:3b", peer().url(), [](std::string_view, const nlohmann::json& payload) {
        (void)payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);  // as the App sends events
      }, 2000ms);
      (void)pulled.ok();
      break;
    }
    case 12: transcription("deepgram", answer); break;
    case 13: transcription("openai", answer); break;
  }
  return 0;
}
