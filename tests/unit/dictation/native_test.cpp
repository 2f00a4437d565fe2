/*
 * Checks how an executable path is cut down to an application name, and that the macOS-only
 * requests return here with an error, false or nothing.
 */
#include "dictation/native.hpp"

#include <gtest/gtest.h>

#include "shell/app.hpp"

namespace vl::dictation {
namespace {

TEST(ForegroundApp, the_name_is_the_executable_file_without_its_last_extension) {
  // A dot at the start of the name opens no extension: .hidden stays whole, while .config.d loses
  // .d. The invalid byte 0xff comes back as the replacement character, ef bf bd.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/firefox-esr", "firefox-esr"},
      {"/opt/Outlook/OUTLOOK.EXE", "OUTLOOK"},
      {"/usr/lib/thunderbird/thunderbird.bin.real", "thunderbird.bin"},
      {"/home/me/.hidden", ".hidden"},
      {"/home/me/.config.d", ".config"},
      {"/usr/bin/", ""},
      {"plain", "plain"},
      {"/tmp/bad\xff.name", "bad\xef\xbf\xbd"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(executable_stem(path), name) << path;
}

TEST(NativeBridge, every_mac_only_request_fails_at_once_and_the_rest_do_nothing) {
  shell::App app;
  auto selection = copy_selection(app);
  ASSERT_FALSE(selection);
  EXPECT_EQ(selection.error_text(), "This integration is available on macOS");
  EXPECT_EQ(selection.error_text().size(), 38u);
  EXPECT_FALSE(native_bridge_request(app, nullptr));
  query_microphone_state(app);
  send_watch_stop(app);
}

}  // namespace
}  // namespace vl::dictation
