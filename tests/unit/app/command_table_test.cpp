#include "app/command_table.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace vl::app {
namespace {

TEST(CommandTable, fixed_table_has_every_name_once) {
  auto names = command_names();
  // The 268 names of the product, the connection check of a transcription service, the two
  // commands of the recordings no meeting holds, whether the dictation hotkey thread runs, what
  // the start found damaged, the cancel of a meeting's question, e-mail or action-item search,
  // what a meeting's recording lacks, the address of the account's own transcription, the
  // open call offer with its decline, the cancel of a browser sign-in, and the context window a
  // custom summary endpoint names, and the start and stop of the system audio's level meter.
  ASSERT_EQ(names.size(), 282u);
  std::set<std::string_view> unique;
  int sync = 0;
  for (const auto& n : names) {
    unique.insert(n.name);
    EXPECT_GE(n.name.size(), 12u);
    EXPECT_LE(n.name.size(), 43u);
    if (n.kind == CommandKind::sync) ++sync;
    auto found = find_command(n.name);
    ASSERT_TRUE(found) << n.name;
    EXPECT_EQ(names[*found].name, n.name);
  }
  EXPECT_EQ(unique.size(), 282u);
  EXPECT_EQ(sync, 5);
  for (auto name : {"toggle_console", "show_console", "hide_console", "get_transcription_status",
                    "echo_cancellation_supported"})
    EXPECT_EQ(names[*find_command(name)].kind, CommandKind::sync) << name;
}

TEST(CommandTable, lookup_is_exact) {
  EXPECT_TRUE(find_command("is_recording"));
  EXPECT_TRUE(find_command("request_screen_recording_permission_command"));
  for (auto miss : {"Is_recording", "is_recording ", "is_recordin", "is_rec", "", "whisper_init_", "xxxxxxxxxxx",
                    "request_screen_recording_permission_commandx"})
    EXPECT_FALSE(find_command(miss)) << miss;
  EXPECT_FALSE(find_command(std::string_view("is_recording\0", 13)));
  EXPECT_FALSE(find_command(std::string(44, 'a')));
}

TEST(CommandTable, binds_only_fixed_names_once) {
  CommandTable table;
  auto body = [](CommandContext&) -> CommandResult { return nullptr; };
  EXPECT_TRUE(table.bind("is_recording", body).ok());
  EXPECT_EQ(table.bind("is_recording", body).error_text(), "Command bound twice: is_recording");
  EXPECT_FALSE(table.bind("is_rec", body).ok());
  EXPECT_FALSE(table.bind("whisper_init", nullptr).ok());
  EXPECT_TRUE(table.find("is_recording"));
  EXPECT_FALSE(table.find("whisper_init")) << "a name without a body is not found";
  EXPECT_EQ(table.bound_count(), 1u);
}

}  // namespace
}  // namespace vl::app
