// The readiness check before a recording and the Whisper start of its transcription, against the
// real engines, generated models and a real settings database.
#include <httplib.h>

#include <future>
#include <thread>

#include "transcription/engine.hpp"
#include "support/loopback_server.hpp"
#include "unit/recording/log_lines.hpp"
#include "unit/transcription/engine_fixture.hpp"

namespace vl::transcription {
namespace {

using Readiness = test::EngineTest;
using Strings = std::vector<std::string>;

constexpr const char* kNoParakeet = "No Parakeet models are available. Please download a model to enable fast transcription.";
constexpr const char* kNoEndpoint = "No custom transcription endpoint configured. Add one in Settings → Transcription.";

TEST_F(Readiness, parakeet_path_without_settings_needs_a_model_and_loads_it_once) {
  auto refused = validate_transcription_model_ready(app_);
  EXPECT_EQ(refused.error_text(), kNoParakeet);
  EXPECT_EQ(stages(), Strings{"checking: Checking transcription model..."});

  models().place_parakeet();
  ASSERT_TRUE(validate_transcription_model_ready(app_).ok());
  EXPECT_EQ(stages(), (Strings{"checking: Checking transcription model...",
                               "loading: Loading model 'daduz-irarav-pro-int8'...",
                               "ready: Model 'daduz-irarav-pro-int8' ready"}));
  EXPECT_EQ(parakeet_->engine()->get_current_model(), "daduz-irarav-pro-int8");

  // Loaded already: kept whatever is configured now.
  configure("parakeet", "canary-1b-v2-int8");
  ASSERT_TRUE(validate_transcription_model_ready(app_).ok());
  EXPECT_EQ(stages(), (Strings{"checking: Checking transcription model...", "ready: Model 'daduz-irarav-pro-int8' ready"}));

  auto engine = create_transcription_engine(app_);
  ASSERT_TRUE(engine.ok()) << engine.error_text();
  EXPECT_EQ(engine->kind(), TranscriptionEngine::Kind::Parakeet);
  EXPECT_EQ(engine->display_name(), "Parakeet (direct)");
  EXPECT_TRUE(engine->is_model_loaded());

  parakeet_->engine()->unload_model();
  EXPECT_EQ(create_transcription_engine(app_).error_text(),
            "Parakeet engine initialized but no model loaded. This should not happen after validation.");
}

TEST_F(Readiness, whisper_path_loads_the_configured_model_or_the_first_available) {
  configure("localWhisper", "");
  EXPECT_EQ(validate_transcription_model_ready(app_).error_text(),
            "No Whisper models are available. Please download a model to enable transcription.");
  EXPECT_EQ(stages(), Strings{"checking: Checking transcription model..."});

  models().place_whisper("random");
  models().place_whisper("zz-second");
  configure("localWhisper", "zz-second");
  ASSERT_TRUE(validate_transcription_model_ready(app_).ok());
  EXPECT_EQ(stages(), (Strings{"checking: Checking transcription model...", "loading: Loading model 'zz-second'...",
                               "ready: Model 'zz-second' ready"}));

  // A configured model that is only a corrupt file: the first available one is loaded instead.
  whisper_->engine()->unload_model();
  test::fs::remove(models().whisper_dir() / "ggml-zz-second.bin");
  models().place_whisper("tiny");
  configure("localWhisper", "tiny");
  ASSERT_TRUE(validate_transcription_model_ready(app_).ok());
  EXPECT_EQ(whisper_->engine()->get_current_model(), "random");
  stages();

  // The recording's own start insists on the configured model and leaves the engine empty.
  auto started = get_or_init_whisper_engine(app_);
  EXPECT_EQ(started.error_text(), "Model 'tiny' is corrupted. Please delete it and download again from the settings.");
  EXPECT_EQ(stages(), (Strings{"checking: Checking transcription model...",
                               "switching: Switching model from 'random' to 'tiny'..."}));
  EXPECT_FALSE(whisper_->engine()->is_model_loaded());
}

TEST_F(Readiness, whisper_start_reuses_switches_and_falls_back) {
  models().place_whisper("random");
  models().place_whisper("zz-second");
  configure("localWhisper", "random");
  ASSERT_TRUE(validate_transcription_model_ready(app_).ok());
  stages();

  auto engine = create_transcription_engine(app_);
  ASSERT_TRUE(engine.ok()) << engine.error_text();
  EXPECT_EQ(engine->kind(), TranscriptionEngine::Kind::Whisper);
  EXPECT_EQ(stages(), (Strings{"checking: Checking transcription model...", "ready: Model 'random' ready"}));

  configure("localWhisper", "zz-second");
  ASSERT_TRUE(get_or_init_whisper_engine(app_).ok());
  EXPECT_EQ(stages(), (Strings{"checking: Checking transcription model...",
                               "switching: Switching model from 'random' to 'zz-second'...",
                               "loading: Loading model 'zz-second'...", "ready: Model 'zz-second' ready"}));

  // An empty model name matches no model: the first available one is the fallback.
  whisper_->engine()->unload_model();
  test::fs::remove(models().whisper_dir() / "ggml-zz-second.bin");
  configure("localWhisper", "");
  ASSERT_TRUE(get_or_init_whisper_engine(app_).ok());
  EXPECT_EQ(stages(), (Strings{"checking: Checking transcription model...", "loading: Loading fallback model 'random'...",
                               "ready: Model 'random' ready"}));

  whisper_->engine()->unload_model();
  configure("parakeet", "");
  EXPECT_EQ(get_or_init_whisper_engine(app_).error_text(),
            "Cannot initialize Whisper engine: Config uses 'parakeet' provider. This is a bug in the transcription task "
            "initialization.");
  configure("localWhisper", "large-v3");
  EXPECT_EQ(get_or_init_whisper_engine(app_).error_text(),
            "Model 'large-v3' is not downloaded. Please download it first from the settings.");
}

TEST_F(Readiness, a_downloading_model_is_not_ready) {
  test::LoopbackServer server;
  server.server().Get(R"(/ggml-(.+)\.bin)", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100u << 20, "application/octet-stream",
                             [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                               static const std::string block(64 * 1024, 'x');
                               if (!server.pause(std::chrono::milliseconds(50))) return false;
                               sink.write(block.data(), block.size());
                               return true;
                             });
  });
  server.start();
  test::ScopedEnv url("VANTIRO_WHISPER_MODEL_URL", server.url("/"));
  ASSERT_TRUE(whisper_->init().ok());
  auto whisper = whisper_->engine();
  std::promise<void> started;
  auto once = std::make_shared<std::once_flag>();
  auto download = std::async(std::launch::async, [&] {
    return whisper->download_model("tiny", [&, once](std::uint8_t) { std::call_once(*once, [&] { started.set_value(); }); });
  });
  struct StopDownload {
    std::shared_ptr<whisper_engine::WhisperEngine> engine;
    ~StopDownload() { engine->cancel_download("tiny"); }
  } stop_download{whisper};
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

  configure("localWhisper", "tiny");
  models().place_whisper("random");
  ASSERT_TRUE(validate_transcription_model_ready(app_).ok()) << "falls back to the available model";
  EXPECT_EQ(whisper->get_current_model(), "random");
  auto refused = get_or_init_whisper_engine(app_);
  EXPECT_TRUE(refused.error_text().starts_with("Model 'tiny' is currently downloading (")) << refused.error_text();
  EXPECT_TRUE(refused.error_text().ends_with("%). Please wait for it to complete.")) << refused.error_text();

  whisper->cancel_download("tiny");
  EXPECT_EQ(download.get().error_text(), "Download cancelled by user");
}

TEST_F(Readiness, custom_endpoint_is_checked_without_touching_an_engine) {
  configure("customEndpoint", "");
  EXPECT_EQ(validate_transcription_model_ready(app_).error_text(), kNoEndpoint);
  store_endpoint("not json");
  EXPECT_EQ(validate_transcription_model_ready(app_).error_text(), kNoEndpoint);
  EXPECT_EQ(create_transcription_engine(app_).error_text(), kNoEndpoint);
  store_endpoint(R"({"endpoint":"ftp://127.0.0.1:9","api_key":null,"model":null,"protocol":"openai","extra_headers":null})");
  EXPECT_EQ(validate_transcription_model_ready(app_).error_text(), "Endpoint must start with http:// or https://");
  store_endpoint(R"({"endpoint":"http://127.0.0.1:9","api_key":"k","model":"m","protocol":"deepgram","extra_headers":null})");
  EXPECT_TRUE(validate_transcription_model_ready(app_).ok());
  EXPECT_TRUE(stages().empty());

  auto engine = create_transcription_engine(app_);
  ASSERT_TRUE(engine.ok()) << engine.error_text();
  EXPECT_EQ(engine->kind(), TranscriptionEngine::Kind::Provider);

  // Credentials written into the endpoint stay out of the log.
  test::LogLines logs;
  store_endpoint(R"({"endpoint":"https://me:hunter2@127.0.0.1:9/v1","api_key":null,"model":null,"protocol":"openai","extra_headers":null})");
  EXPECT_TRUE(validate_transcription_model_ready(app_).ok());
  EXPECT_EQ(logs.matching("Custom transcription endpoint configured"),
            Strings{"✅ Custom transcription endpoint configured: https://127.0.0.1:9/v1"});
  EXPECT_TRUE(logs.matching("hunter2").empty());
}

TEST_F(Readiness, remote_providers_are_refused_and_unreadable_settings_fall_back_to_parakeet) {
  for (const char* provider : {"openai", "groq", "deepgram", "elevenLabs"}) {
    configure(provider, "whisper-1");
    EXPECT_EQ(validate_transcription_model_ready(app_).error_text(),
              std::string("Provider '") + provider +
                  "' is not supported for local transcription. Please select 'localWhisper' or 'parakeet'.");
  }
  EXPECT_TRUE(stages().empty());

  // "Parakeet" has no key column, so the settings cannot be read: the default route runs.
  configure("Parakeet", "");
  EXPECT_EQ(validate_transcription_model_ready(app_).error_text(), kNoParakeet);
  models().place_parakeet();
  EXPECT_TRUE(validate_transcription_model_ready(app_).ok());
}

// An engine whose model list cannot be read; everything else is the real engine's.
class UnlistableEngine : public speech::LocalEngine {
 public:
  explicit UnlistableEngine(std::shared_ptr<speech::LocalEngine> real) : real_(std::move(real)) {}
  Status init() override { return real_->init(); }
  bool is_model_loaded() const override { return real_->is_model_loaded(); }
  Result<std::vector<speech::ModelOption>> discover_models() override { return fail("the models folder is gone"); }
  Status load_model(const std::string& name) override { return real_->load_model(name); }
  std::shared_ptr<speech::Recogniser> recogniser() override { return real_->recogniser(); }
  std::optional<std::string> get_current_model() const override { return real_->get_current_model(); }
  bool unload_model() override { return real_->unload_model(); }

 private:
  std::shared_ptr<speech::LocalEngine> real_;
};

TEST_F(Readiness, a_model_list_that_cannot_be_read_is_named_for_its_engine) {
  auto whisper = std::make_shared<UnlistableEngine>(whisper_);
  auto parakeet = std::make_shared<UnlistableEngine>(parakeet_);
  transcription_->connect_engines({whisper, parakeet});
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"localWhisper", "Failed to discover models: the models folder is gone"},
      {"parakeet", "Failed to discover Parakeet models: the models folder is gone"},
  };
  for (const auto& [provider, text] : cases) {
    configure(provider, "");
    EXPECT_EQ(validate_transcription_model_ready(app_).error_text(), text);
    EXPECT_EQ(stages(), Strings{"checking: Checking transcription model..."}) << provider;
  }
}

TEST(ReadinessWithoutDatabase, answers_with_a_text) {
  shell::App app;
  EXPECT_FALSE(validate_transcription_model_ready(app).error_text().empty());
  EXPECT_FALSE(create_transcription_engine(app).ok());
}

}  // namespace
}  // namespace vl::transcription
