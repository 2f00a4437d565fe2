// Which folders may become the recordings folder: never one that would let the page reach the
// system, the whole home folder or the program's own data.
#include "recording/recordings_folder_policy.hpp"

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace vl::audio {
namespace {

namespace fsys = std::filesystem;

enum class Verdict { ok, system, home, program };

// Sorts a refusal by its opening words. Text that matches none records a test failure before ok is
// returned, so a reworded refusal cannot pass for an accepted folder.
Verdict verdict(const Status& status) {
  if (status) return Verdict::ok;
  const std::string& text = status.error_text();
  if (text.starts_with("Choose a folder of your own for recordings: ")) return Verdict::system;
  if (text.starts_with("Choose a folder inside your home folder for recordings")) return Verdict::home;
  if (text.starts_with("Choose another recordings folder: ")) return Verdict::program;
  ADD_FAILURE() << "unexpected refusal: " << text;
  return Verdict::ok;
}

TEST(RecordingsFolderPolicy, refuses_the_system_the_home_folder_itself_and_the_programs_own_folders) {
  const OwnFolders own{"/home/ada",
                       {"/home/ada/.local/share/com.vantiro.app", "/home/ada/.config/vantiro log", "/run/user/1000/vantiro-log"}};
  struct Case {
    const char* folder;
    Verdict expected;
  };
  // Some roots are refused themselves but not the folders below: /tmp is system while
  // /tmp/recordings is ok, and /mnt and /media follow the same pattern. Others are refused deeper
  // down as well, such as /etc/ssh. A program folder is refused from both sides: /home/ada/.local
  // contains one, com.vantiro.app/recordings lies inside one, while /home/ada/.local/share/other
  // does neither. Dots are resolved, so /home/ada/../../etc counts as /etc.
  const Case cases[] = {
      {"/home/ada/Music/vantiro-log-recordings", Verdict::ok},
      {"/home/ada/Documents/", Verdict::ok},
      {"/home/ada/.local/share/other", Verdict::ok},
      {"/home/bob/shared", Verdict::ok},
      {"/mnt/usb/recordings", Verdict::ok},
      {"/media/ada/USB", Verdict::ok},
      {"/run/media/ada/USB", Verdict::ok},
      {"/srv/recordings", Verdict::ok},
      {"/tmp/recordings", Verdict::ok},
      {"/var/tmp/recordings", Verdict::ok},
      {"relative/folder", Verdict::ok},  // the folder check refuses it with its own text
      {"/", Verdict::system},
      {"/home", Verdict::system},
      {"/tmp", Verdict::system},
      {"/tmp/", Verdict::system},
      {"/var/tmp", Verdict::system},
      {"/mnt", Verdict::system},
      {"/media", Verdict::system},
      {"/etc", Verdict::system},
      {"/etc/ssh", Verdict::system},
      {"/usr/local/share/rec", Verdict::system},
      {"/bin", Verdict::system},
      {"/lib64", Verdict::system},
      {"/boot/efi", Verdict::system},
      {"/dev/shm", Verdict::system},
      {"/proc/self/cwd", Verdict::system},
      {"/sys/kernel", Verdict::system},
      {"/var", Verdict::system},
      {"/var/lib/rec", Verdict::system},
      {"/opt/app", Verdict::system},
      {"/root", Verdict::system},
      {"/root/rec", Verdict::system},
      {"/home/ada/../../etc", Verdict::system},
      {"/home/ada", Verdict::home},
      {"/home/ada/", Verdict::home},
      {"/home/ada/Music/..", Verdict::home},
      {"/home/ada/.local", Verdict::program},
      {"/home/ada/.local/share", Verdict::program},
      {"/home/ada/.local/share/com.vantiro.app", Verdict::program},
      {"/home/ada/.local/share/com.vantiro.app/recordings", Verdict::program},
      {"/home/ada/.config", Verdict::program},
      {"/home/ada/.config/vantiro log", Verdict::program},
      {"/run/user/1000", Verdict::program},
  };
  // /home/ada also contains the program's folders, yet its rows expect home, so that verdict takes
  // precedence over program. The folder is printed because one loop covers all rows.
  for (const auto& c : cases)
    EXPECT_EQ(verdict(check_recordings_folder_owned(c.folder, own)), c.expected) << c.folder;

  // The home folder of root is a home folder like any other.
  const OwnFolders root{"/root", {"/root/.local/share/com.vantiro.app"}};
  // With /home/ada as the home, /root/rec was a system folder above. Naming /root as the home
  // lifts that, but the home folder itself stays refused.
  EXPECT_EQ(verdict(check_recordings_folder_owned("/root/Music/rec", root)), Verdict::ok);
  EXPECT_EQ(verdict(check_recordings_folder_owned("/root", root)), Verdict::home);
  // Without a home folder nothing is taken for one.
  EXPECT_EQ(verdict(check_recordings_folder_owned("/home/ada", {std::nullopt, {}})), Verdict::ok);
  // verdict looks at the opening words alone, so the full sentence is checked here.
  EXPECT_EQ(check_recordings_folder_owned("/etc", own).error_text(),
            "Choose a folder of your own for recordings: /etc is a system folder");
}

TEST(RecordingsFolderPolicy, a_link_is_judged_by_where_it_leads) {
  test::TempDir dir;
  const OwnFolders own{dir / "home", {dir / "home" / ".local" / "share" / "com.vantiro.app"}};
  // Creates the home folder on the way, which must exist before links can be placed in it.
  fsys::create_directories(dir / "home" / ".local" / "share" / "com.vantiro.app");
  // Each link's own path looks acceptable and its target is not: to-etc sits in the home folder
  // but leads to /etc, to-home sits outside it but leads back to it, and Music leads to .local,
  // which contains the program's folder.
  fsys::create_directory_symlink("/etc", dir / "home" / "to-etc");
  fsys::create_directory_symlink(dir / "home", dir / "to-home");
  fsys::create_directory_symlink(dir / "home" / ".local", dir / "home" / "Music");
  // A real folder beside the links, which must pass: the refusals come from where the links lead
  // and not from where this home folder lies.
  fsys::create_directories(dir / "home" / "Recordings");
  EXPECT_EQ(verdict(check_recordings_folder_owned(dir / "home" / "to-etc", own)), Verdict::system);
  EXPECT_EQ(verdict(check_recordings_folder_owned(dir / "to-home", own)), Verdict::home);
  EXPECT_EQ(verdict(check_recordings_folder_owned(dir / "home" / "Music", own)), Verdict::program);
  EXPECT_EQ(verdict(check_recordings_folder_owned(dir / "home" / "Recordings", own)), Verdict::ok);
  // The refusal names the folder as it was given.
  EXPECT_EQ(check_recordings_folder_owned(dir / "home" / "to-etc", own).error_text(),
            "Choose a folder of your own for recordings: " + (dir / "home" / "to-etc").string() + " is a system folder");
}

}  // namespace
}  // namespace vl::audio
