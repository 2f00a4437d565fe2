/*
 * Checks how the audio file of a meeting folder is found and how the command reports it.
 * find_meeting_audio_file gives an error when there is none, whereas get_meeting_audio_path
 * answers null, and it looks only into folders that the FileAccess managed by the app allows.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "app/file_access.hpp"
#include "app/handlers/meetings_audio_command.hpp"
#include "meetings/meeting_audio.hpp"
#include "shell/app.hpp"
#include "support/test_env.hpp"

namespace vl::test {
namespace {

TEST(MeetingAudio, finds_the_first_known_name_then_any_audio_extension) {
  struct Case {
    std::vector<std::string> files;
    std::string found;  // empty: none
  };
  // The files are created in the order given, so the first two cases show that the known names
  // have a rank of their own: audio.mp4 wins although audio.wav was written first. For
  // std::filesystem ".mp3" is a name without an extension, so it is no audio file.
  const Case cases[] = {
      {{"audio.wav", "audio.mp4"}, "audio.mp4"},
      {{"recording.mp4", "audio.mp3"}, "audio.mp3"},
      {{"talk.AAC"}, "talk.AAC"},
      {{"notes.txt", ".mp3"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& name : c.files) std::ofstream(dir.path() / name) << "x";
    auto found = api::find_meeting_audio_file(dir.path());
    if (c.found.empty()) {
      ASSERT_FALSE(found.ok()) << c.files.size();
      EXPECT_EQ(found.error_text(), "No audio file found in: " + dir.path().string());
    } else {
      ASSERT_TRUE(found.ok()) << c.found;
      EXPECT_EQ(*found, dir.path() / c.found);
    }
  }
}

TEST(MeetingAudio, command_answers_the_path_or_null_for_a_folder_without_one) {
  TempDir dir;
  std::ofstream(dir.path() / "audio.m4a") << "x";
  TempDir other;
  std::ofstream(other.path() / "audio.m4a") << "x";
  shell::App app;
  auto access = std::make_shared<app::FileAccess>();
  // Only the first folder is allowed; the second holds the same file, so permission alone makes
  // the difference.
  access->allow_folder(dir.path());
  app.manage(access);
  auto ask = [&](const std::filesystem::path& folder) {
    CommandContext context(app, "get_meeting_audio_path", {{"folderPath", folder.string()}}, "main");
    auto answer = api::get_meeting_audio_path(context);
    EXPECT_TRUE(answer.ok()) << answer.error_text();
    return answer ? answer->dump() : std::string();
  };
  EXPECT_EQ(ask(dir.path()), nlohmann::json((dir.path() / "audio.m4a").string()).dump());
  EXPECT_EQ(ask(dir.path() / "missing"), "null");
  EXPECT_EQ(ask(other.path()), "null") << "a folder that is no root is never looked into";
}

}  // namespace
}  // namespace vl::test
