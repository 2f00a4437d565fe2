// llama-helper itself, spoken to through its pipes as the application does.
#include <nlohmann/json.hpp>

#include <chrono>

#include "runner_fixture.hpp"
#include "summary/summary_engine/sidecar_protocol.hpp"
#include "support/process.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Starts a fresh runner for each test, writes one request line at a time and reads one JSON reply
// line back. Requests are built with the application's own serialiser, while malformed ones are
// written by hand. The generated model speaks a fixed script, so replies can be compared word for
// word. Reads and writes have to alternate, because a reply is matched to its request only by its
// order on the pipe.
class RunnerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    process::Command command;
    command.program = runner_program().string();
    // Verbose output is switched on so that the library has something to log; the shutdown test
    // checks which stream it lands on.
    command.env_set = {{"LLAMA_IDLE_TIMEOUT", "300"}, {"LLAMA_HELPER_VERBOSE", "1"}, {"LLAMA_HELPER_THREADS", "1"}};
    auto child = process::Child::spawn(command, process::Child::Options{true});
    ASSERT_TRUE(child.ok()) << child.error_text();
    child_ = std::move(child).value();
  }

  std::string request(const std::string& prompt, int max_tokens, const json& stops = nullptr,
                      const std::string& model = "") {
    summary::GenerateRequest r;
    r.prompt = prompt;
    r.max_tokens = max_tokens;
    // A small window, so that a prompt of 600 letters is enough to overflow it.
    r.context_size = 512;
    r.model_path = model.empty() ? model_.string() : model;
    r.temperature = 1.0f;
    r.top_k = 64;
    r.top_p = 0.95f;
    // Null leaves the field unset, which differs from sending an empty list.
    if (!stops.is_null()) r.stop_tokens = stops.get<std::vector<std::string>>();
    return summary::serialize(r);
  }

  // Every line on standard output is one reply object with a type.
  json exchange(const std::string& line) {
    EXPECT_TRUE(child_->write_line(line).ok());
    // The limit turns a runner that hangs into a failed expectation instead of a test that never
    // ends.
    auto reply = child_->read_line(30s);
    EXPECT_TRUE(reply.ok()) << reply.error_text();
    if (!reply) return json();
    // With exceptions off, bad JSON yields a discarded value. `is_object()` has to come first in
    // the check below, because looking up a key in such a value would throw.
    json parsed = json::parse(*reply, nullptr, false);
    EXPECT_TRUE(parsed.is_object() && parsed["type"].is_string()) << *reply;
    return parsed;
  }

  TempDir dir_;
  // Needs `dir_` to be built first. `child_` is declared last and so is destroyed before the
  // folder is removed.
  std::filesystem::path model_ = tiny_model(dir_.path());
  std::unique_ptr<process::Child> child_;
};

TEST_F(RunnerProgram, answers_pings_generates_the_requested_tokens_and_ends_on_shutdown) {
  EXPECT_EQ(exchange(R"({"type":"ping"})"), json::parse(R"({"type":"pong"})"));
  const tiny_gguf::Options model;
  // The script has eight pieces and then starts over, so 20 tokens run through it twice and add
  // four more.
  for (int tokens : {1, 6, 20}) {
    json reply = exchange(request("<start_of_turn>user\nSummarise\n\"this\"<end_of_turn>\n", tokens));
    EXPECT_EQ(reply["type"], "response");
    EXPECT_EQ(reply["text"], tiny_gguf::expected_text(model, static_cast<std::size_t>(tokens)));
    EXPECT_TRUE(reply["error"].is_null());
    EXPECT_EQ(reply["tokens"], tokens);
    EXPECT_EQ(reply["stop"], "max_tokens");
  }
  // Zero tokens is a valid request with an empty text, not an error.
  EXPECT_EQ(exchange(request("x", 0))["text"], "");
  EXPECT_TRUE(child_->write_line(summary::kShutdownLine).ok());
  auto status = child_->wait(5s);
  ASSERT_TRUE(status.has_value()) << "the runner did not end on shutdown";
  EXPECT_TRUE(status->success()) << status->text();
  // The library's own records (verbose here) went to standard error, never to the reply pipe.
  auto rest = child_->read_line(1s);
  // The process has ended, so anything but the end of output here would be a stray line on the
  // reply pipe.
  EXPECT_EQ(rest.error().code, process::kEndOfOutput) << (rest ? *rest : "");
  std::string log;
  while (auto line = child_->read_stderr_line(1s)) log += *line + "\n";
  EXPECT_NE(log.find("llama"), std::string::npos) << "expected library records on standard error";
}

TEST_F(RunnerProgram, stop_texts_cut_the_reply_even_across_tokens) {
  // All cases ask for nine tokens. "d. T" spans three of them, so the cut falls inside a piece
  // already generated: "Hello worl". Of " The" and "world" the one found earlier in the text wins,
  // not the one listed first. An empty stop text matches nothing.
  struct Case {
    json stops;
    const char* text;
    const char* stop;
  } cases[] = {
      {json::array({"went"}), "Hello world. The meeting ", "stop_text"},
      {json::array({"d. T"}), "Hello worl", "stop_text"},
      {json::array({" The", "world"}), "Hello ", "stop_text"},
      {json::array({"Hello"}), "", "stop_text"},
      {json::array({"nowhere", ""}), "Hello world. The meeting went well!Hello", "max_tokens"},
  };
  for (const auto& c : cases) {
    json reply = exchange(request("prompt", 9, c.stops));
    EXPECT_EQ(reply["text"], c.text) << c.stops;
    EXPECT_EQ(reply["stop"], c.stop) << c.stops;
  }
}

TEST_F(RunnerProgram, reports_errors_as_one_reply_each_and_keeps_serving) {
  struct Case {
    std::string line;
    // Compared as a prefix, so "60" accepts any count from 600 to 609.
    std::string message;
  } cases[] = {
      {"this is not json", "Invalid request: not a JSON object"},
      {R"({"prompt":"x"})", "Invalid request: missing `type`"},
      {R"({"type":"dance"})", "Unknown request type: dance"},
      {R"({"type":"generate","prompt":5})", "Invalid request: `prompt` must be a text"},
      {R"({"type":"generate","prompt":"x","max_tokens":"ten","model_path":"m"})",
       "Invalid request: `max_tokens` must be an integer or null"},
      {R"({"type":"generate","prompt":"x","model_path":null})", "Invalid request: `model_path` is required"},
      {request("x", 5, nullptr, (dir_ / "missing.gguf").string()),
       "Model file not found: " + (dir_ / "missing.gguf").string()},
      {request(std::string(600, 'a'), 5), "Prompt is too long: 60"},
  };
  // The file starts with the right four letters, so the failure comes from loading it rather than
  // from a missing file.
  std::ofstream(dir_ / "broken.gguf") << "GGUF but not really";
  for (const auto& c : cases) {
    json reply = exchange(c.line);
    EXPECT_EQ(reply["type"], "error") << c.line;
    // The prompt's count includes the start token and the tokeniser's word-start mark.
    EXPECT_TRUE(reply["message"].get<std::string>().starts_with(c.message)) << reply["message"] << " for " << c.line;
  }
  json broken = exchange(request("x", 5, nullptr, (dir_ / "broken.gguf").string()));
  EXPECT_EQ(broken["type"], "error");
  EXPECT_EQ(broken["message"], "Failed to load model: " + (dir_ / "broken.gguf").string());
  // After nine refused requests the same process still loads the model and answers.
  EXPECT_EQ(exchange(request("x", 2))["text"], "Hello world");
}

TEST_F(RunnerProgram, ends_at_the_end_of_its_input) {
  EXPECT_EQ(exchange(request("x", 1))["text"], "Hello");
  // No shutdown line is sent: the closed pipe alone must end the runner, and with a success
  // status.
  child_->close_stdin();
  auto status = child_->wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->text();
}

}  // namespace
}  // namespace vl::test
