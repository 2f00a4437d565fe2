/*
 * Checks which links and meeting folders get as far as the desktop's opener and which are refused
 * with an error text. A script named xdg-open is placed first on PATH and writes down what it is
 * started with, so the tests compare that record with what they asked for. The opener runs as a
 * separate process, hence a test that expects a line waits for it. The folder test goes through
 * the command by name, on meetings saved in a real database.
 */
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "support/system_opener.hpp"
#include "unit/meetings/meetings_fixture.hpp"

namespace vl::test {
namespace {

// A stand-in xdg-open first on PATH that appends each argument it gets to a file.
class FakeOpener {
 public:
  FakeOpener() : path_("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin") {
    std::filesystem::create_directories(dir_ / "bin");
    const auto script = dir_ / "bin" / "xdg-open";
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it is made executable and run. It writes only its first argument, so a path split at
    // its spaces would show up cut short.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir_ / "opened").string() << "'\n";
    ::chmod(script.c_str(), 0755);
  }
  // What it was given, once it holds at least `lines` lines or `wait` is over.
  std::string opened(std::chrono::milliseconds wait = std::chrono::milliseconds(0), std::size_t lines = 1) const {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      std::ifstream in(dir_ / "opened");
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Counting line ends keeps a half-written line from passing as done, and a file that is not
      // there yet counts as zero lines. With a wait of zero the deadline has already passed, so
      // the file is read just once.
      if (static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')) >= lines ||
          std::chrono::steady_clock::now() >= deadline)
        return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  // Has to stay above path_, whose initializer uses it: members are built in the order of
  // declaration.
  TempDir dir_;
  ScopedEnv path_;
};

TEST(OpenExternalUrl, hands_only_web_and_mail_links_to_the_desktop) {
  FakeOpener opener;
  auto system = std::make_shared<process::SystemOpener>();
  // A scheme counts in either case, but is not enough alone: "http:relative" and "mailto:" are
  // refused.
  const std::pair<const char*, bool> cases[] = {
      {"https://meet.example/a b?x=1", true}, {"HTTP://example.org", true}, {"mailto:ann@example.org", true},
      {"file:///etc/passwd", false},          {"/usr/bin/xterm", false},    {"", false},
      {"javascript:alert(1)", false},         {"-e", false},                {"http:relative", false},
      {"smb://host/share", false},            {"mailto:", false},
  };
  std::string expected;
  std::size_t allowed_count = 0;
  for (const auto& [url, allowed] : cases) {
    auto opened = process::open_link(system, url);
    EXPECT_EQ(opened.ok(), allowed) << url;
    if (allowed) {
      expected += std::string(url) + "\n";
      // The opener runs on its own; the next link waits for this one's line, so the order holds.
      EXPECT_EQ(opener.opened(std::chrono::seconds(10), ++allowed_count), expected) << url;
    } else {
      EXPECT_EQ(opened.error_text(), "Failed to open URL: only http, https and mailto links can be opened") << url;
    }
  }
  EXPECT_EQ(opener.opened(), expected) << "each allowed link reaches the opener whole, nothing else does";
  EXPECT_EQ(process::open_link(nullptr, "https://example.org").error_text(),
            "Failed to open URL: no system opener is registered");
}

using OpenMeetingFolder = MeetingsDb;

TEST_F(OpenMeetingFolder, opens_only_an_existing_folder_of_a_stored_meeting) {
  FakeOpener opener;
  const auto folder = dir_ / "Team sync 2025";
  std::filesystem::create_directories(folder);
  std::ofstream(dir_ / "audio.mp4") << "x";
  auto meeting_with = [&](const std::string& folder_json) {
    return save("m", "[]", R"(,"folderPath":)" + folder_json);
  };
  const std::string no_folder = save("m", "[]");
  // Saving refuses a folder that is not there, so it exists for the save and is removed
  // afterwards.
  std::filesystem::create_directories(dir_ / "moved");
  const std::string missing = meeting_with(nlohmann::json((dir_ / "moved").string()).dump());
  std::filesystem::remove(dir_ / "moved");
  const std::string a_file = meeting_with(nlohmann::json((dir_ / "audio.mp4").string()).dump());
  // The working folder does exist, so this refusal is about the path being relative.
  const std::string relative = meeting_with(R"(".")");
  const std::string good = meeting_with(nlohmann::json(folder.string()).dump());

  auto open = [&](const std::string& id) { return answer("open_meeting_folder", R"({"meetingId":")" + id + R"("})"); };
  EXPECT_EQ(open("unknown"), "error: Meeting not found");
  EXPECT_EQ(open(no_folder), "error: Recording folder path not available for this meeting");
  EXPECT_EQ(open(missing), "error: Recording folder not found: " + (dir_ / "moved").string());
  EXPECT_EQ(open(a_file), "error: Recording folder is not a folder: " + (dir_ / "audio.mp4").string());
  EXPECT_EQ(open(relative), "error: Recording folder is not a folder: .");
  EXPECT_EQ(opener.opened(), "") << "nothing was started for a refused folder";

  // The folder passes its checks here and only the opener is lacking.
  EXPECT_EQ(open(good), "error: Failed to open folder: no system opener is registered");
  app_.manage(std::make_shared<process::SystemOpener>());
  EXPECT_EQ(open(good), "null");
  EXPECT_EQ(opener.opened(std::chrono::seconds(10)), folder.string() + "\n") << "the path with spaces is one argument";
}

}  // namespace
}  // namespace vl::test
