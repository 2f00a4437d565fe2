// The language preference and the two transcription commands, through the command context.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "transcription/commands.hpp"
#include "transcription/language.hpp"
#include "transcription/transcription_service.hpp"
#include "support/json.hpp"

namespace vl::transcription {
namespace {

// The language preference the commands store, in the transcription service of their App.
class LanguagePreference : public ::testing::Test {
 protected:
  void SetUp() override { app_.manage(service_); }
  CommandResult call(std::string_view name, nlohmann::json args) {
    CommandContext context(app_, std::string(name), std::move(args), "main");
    for (const auto& [command, fn] : transcription_commands())
      if (command == name) return fn(context);
    return fail("unknown command");
  }
  std::optional<std::string> get_language_preference() const { return service_->language_preference(); }

  shell::App app_;
  std::shared_ptr<TranscriptionService> service_ = std::make_shared<TranscriptionService>();
};

TEST_F(LanguagePreference, starts_as_auto_and_keeps_what_the_interface_stores) {
  EXPECT_EQ(get_language_preference(), "auto");
  for (const char* value : {"de", "", "auto", "pt-BR", "not checked at all"}) {
    auto r = call("set_language_preference", {{"language", value}});
    ASSERT_TRUE(r) << r.error_text();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(get_language_preference(), value);
  }
}

TEST_F(LanguagePreference, refuses_a_missing_or_non_text_argument_and_keeps_the_value) {
  service_->set_language_preference("fr");
  auto missing = call("set_language_preference", nlohmann::json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error_text(),
            "invalid args `language` for command `set_language_preference`: missing field `language`");
  EXPECT_FALSE(call("set_language_preference", {{"language", 5}}));
  EXPECT_FALSE(call("set_language_preference", {{"language", nullptr}}));
  EXPECT_EQ(get_language_preference(), "fr");
}

TEST_F(LanguagePreference, cannot_be_stored_without_a_transcription_service) {
  shell::App bare;
  CommandContext context(bare, "set_language_preference", {{"language", "de"}}, "main");
  EXPECT_EQ(set_language_preference_command(context).error_text(), kNoTranscriptionService);
}

using TranscriptionStatus = LanguagePreference;

TEST_F(TranscriptionStatus, answers_the_fixed_record) {
  service_->set_language_preference("de");
  for (int i = 0; i < 2; ++i) {
    auto r = call("get_transcription_status", nlohmann::json::object());
    ASSERT_TRUE(r) << r.error_text();
    EXPECT_EQ(json::dump_compact(*r), R"({"chunks_in_queue":0,"is_processing":false,"last_activity_ms":0})");
  }
}

}  // namespace
}  // namespace vl::transcription
