#pragma once
// Which folders may hold recordings: a folder the program may own. The root, the home folder
// itself, system folders and every folder that holds or lies inside the program's own data or
// settings are refused, so that choosing a recordings folder never opens the rest of the disk.
#include <filesystem>
#include <optional>
#include <vector>

#include "support/result.hpp"

namespace vl::audio {

struct OwnFolders {
  std::optional<std::filesystem::path> home;
  // The program's data, settings and runtime folders.
  std::vector<std::filesystem::path> program;
};

// The folders of this user and program, from the environment.
OwnFolders own_folders();

// Refuses, with the text a person reads, a folder that must not hold recordings. Inside the home
// folder only the program's own folders are refused; elsewhere also "/", the top folders that
// hold others' files (/home, /mnt, /media, /srv, /tmp, /var/tmp, /run/media) and everything in
// the system's trees (/etc, /usr, /bin, /sbin, /lib*, /boot, /dev, /proc, /sys, /opt, /var, /run,
// /root, /snap), except below /var/tmp and /run/media. Links are followed: both the path as given
// and the folder it leads to are checked. Touches nothing.
Status check_recordings_folder_owned(const std::filesystem::path& folder, const OwnFolders& own);

}  // namespace vl::audio
