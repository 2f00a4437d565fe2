/*
 * Tests how the application's folders are resolved from environment variables, the user-dirs.dirs
 * file and defaults below the home folder. The fixture gives each test an empty temporary home and
 * clears the variables involved; a test then adds settings step by step and asks again after each
 * one. Every answer is thus expected to reflect the environment at the time of the call. The
 * runtime folder is the exception in that it is really created, so its permissions are checked on
 * disk.
 */
#include "support/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using vl::test::ScopedEnv;

// A home folder of its own with every variable the resolver reads cleared, so the machine's
// own settings cannot leak in.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"VANTIRO_DATA_DIR", "VANTIRO_RESOURCE_DIR", "XDG_DATA_HOME",
                             "XDG_CONFIG_HOME", "XDG_MUSIC_DIR", "XDG_DOCUMENTS_DIR", "XDG_RUNTIME_DIR"})
      env_.push_back(std::make_unique<ScopedEnv>(name, ""));
    env_.push_back(std::make_unique<ScopedEnv>("HOME", home_.path().string()));
  }
  // Newest first, so that a variable set twice gets its original value back.
  void TearDown() override {
    while (!env_.empty()) env_.pop_back();
  }
  // Adds another override on top of earlier ones for the same name; all of them last until
  // TearDown.
  void set(const std::string& name, const std::string& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  // Each call replaces the whole file. The temporary stream closes at the end of its statement, so
  // the text is on disk before the resolver looks.
  void write_user_dirs(const std::string& text) {
    fs::create_directories(home_ / ".config");
    std::ofstream(home_ / ".config" / "user-dirs.dirs") << text;
  }

  // Declared before env_, so the folder still exists while the variables that point to it are
  // being restored.
  vl::test::TempDir home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(PathsTest, data_and_config_folders_follow_xdg_and_overrides) {
  const fs::path home = home_.path();
  EXPECT_EQ(*vl::paths::app_data_dir(), home / ".local/share/com.vantiro.app");
  EXPECT_EQ(*vl::paths::user_data_dir(), home / ".local/share/vantiro log");
  EXPECT_EQ(*vl::paths::user_config_dir(), home / ".config/vantiro log");

  set("XDG_DATA_HOME", "/data");
  set("XDG_CONFIG_HOME", "/config");
  EXPECT_EQ(*vl::paths::app_data_dir(), "/data/com.vantiro.app");
  EXPECT_EQ(*vl::paths::user_data_dir(), "/data/vantiro log");
  EXPECT_EQ(*vl::paths::user_config_dir(), "/config/vantiro log");

  set("VANTIRO_DATA_DIR", "/override");
  // The override is taken as the complete path, with no application name added, and wins over the
  // XDG_DATA_HOME that is still set.
  EXPECT_EQ(*vl::paths::app_data_dir(), "/override");
  EXPECT_FALSE(fs::exists(home / ".local"));  // nothing is created
}

TEST_F(PathsTest, relative_xdg_values_are_ignored_and_missing_home_fails) {
  set("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(*vl::paths::app_data_dir(), home_ / ".local/share/com.vantiro.app");
  set("HOME", "");
  // With the relative value ignored and HOME empty there is no base left, so the call must fail
  // instead of making up a path. The error has to name HOME.
  auto data = vl::paths::app_data_dir();
  ASSERT_FALSE(data.ok());
  EXPECT_NE(data.error_text().find("HOME"), std::string::npos);
  EXPECT_FALSE(vl::paths::user_config_dir().ok());
  EXPECT_FALSE(vl::paths::music_or_documents_dir().ok());
}

TEST_F(PathsTest, music_folder_comes_from_user_dirs_then_documents_then_home_music) {
  const fs::path home = home_.path();
  EXPECT_EQ(*vl::paths::music_or_documents_dir(), home / "Music");

  // Only a documents folder is configured here, and it comes before the unconfigured default of
  // Music in the home folder.
  write_user_dirs("# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
  EXPECT_EQ(*vl::paths::music_or_documents_dir(), home / "Docs");

  // Music wins although it stands after documents, and its trailing slash is dropped.
  // XDG_MUSICX_DIR comes last to show that the name is matched whole, not by its beginning.
  write_user_dirs(
      "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
      "XDG_MUSIC_DIR=\"$HOME/Audio/Songs/\"\n"
      "XDG_MUSICX_DIR=\"/wrong\"\n");
  EXPECT_EQ(*vl::paths::music_or_documents_dir(), home / "Audio/Songs");

  // A folder set to the home folder itself is switched off.
  write_user_dirs("XDG_MUSIC_DIR=\"$HOME/\"\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
  EXPECT_EQ(*vl::paths::music_or_documents_dir(), "/srv/docs");

  set("XDG_MUSIC_DIR", "/from/env");
  // The environment variable beats the file, which still switches music off.
  EXPECT_EQ(*vl::paths::music_or_documents_dir(), "/from/env");
}

TEST_F(PathsTest, user_dirs_file_follows_xdg_config_home) {
  vl::test::TempDir config;
  set("XDG_CONFIG_HOME", config.path().string());
  // The file lies directly in the configured folder, but $HOME inside it still means the home
  // folder.
  std::ofstream(config / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/Tunes\"\n";
  EXPECT_EQ(*vl::paths::music_or_documents_dir(), home_ / "Tunes");
}

TEST_F(PathsTest, resource_folder_prefers_override_then_installed_share) {
  const fs::path exe_dir = vl::paths::executable_dir();
  // Proves that the folder is that of the running test binary, not the working folder.
  EXPECT_TRUE(fs::exists(exe_dir / "support_tests"));
  // The fallback can be checked only where no installed share folder lies beside the binary.
  if (!fs::exists(exe_dir / "../share/vantiro-log")) {
    EXPECT_EQ(vl::paths::resource_dir(), exe_dir);
  }
  set("VANTIRO_RESOURCE_DIR", "/opt/resources");
  EXPECT_EQ(vl::paths::resource_dir(), "/opt/resources");
}

TEST_F(PathsTest, runtime_folder_is_private_and_refuses_a_planted_link) {
  vl::test::TempDir runtime;
  set("XDG_RUNTIME_DIR", runtime.path().string());
  auto dir = vl::paths::runtime_dir();
  ASSERT_TRUE(dir.ok()) << dir.error_text();
  EXPECT_EQ(*dir, runtime / "vantiro-log");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(dir->c_str(), 0755);
  // The folder now exists with 0755; asking for it again must tighten it to 0700, not merely
  // accept it.
  ASSERT_TRUE(vl::paths::runtime_dir().ok());
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  vl::test::TempDir other;
  // The folder has to go before a link can take its name. The link leads to a real directory, so a
  // check that follows links would accept it.
  fs::remove(*dir);
  fs::create_directory_symlink(other.path(), *dir);
  EXPECT_FALSE(vl::paths::runtime_dir().ok());
}

}  // namespace
