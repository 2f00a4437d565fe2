#include "recording/recordings_folder_policy.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "support/fs_util.hpp"
#include "support/paths.hpp"

namespace vl::audio {
namespace {

namespace fsys = std::filesystem;

// Folders that hold other people's or the system's folders: refused themselves, usable below.
constexpr std::array<std::string_view, 8> kTopFolders = {"/",    "/home",     "/mnt",      "/media",
                                                         "/srv", "/tmp",      "/var/tmp",  "/run/media"};
// The system's trees: refused with everything below them.
constexpr std::array<std::string_view, 19> kSystemTrees = {
    "/etc", "/usr",  "/bin",  "/sbin", "/lib",  "/lib32", "/lib64", "/libx32", "/boot", "/dev",
    "/proc", "/sys", "/opt",  "/var",  "/run",  "/root",  "/snap",  "/lost+found", "/efi"};
// Below these the system trees' rule does not hold (shared temporary space, removable drives).
constexpr std::array<std::string_view, 2> kUsableBelow = {"/var/tmp", "/run/media"};

// Without "." parts, ".." folded and no trailing separator.
fsys::path plain(const fsys::path& path) {
  auto out = path.lexically_normal();
  if (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
  return out;
}

bool same(const fsys::path& a, const fsys::path& b) { return plain(a) == plain(b); }
bool inside(const fsys::path& path, const fsys::path& folder) { return fs::strictly_inside(plain(path), plain(folder)); }

// The two forms a folder is checked in: as given, and with its links resolved.
std::vector<fsys::path> forms(const fsys::path& path) {
  std::vector<fsys::path> out{plain(path)};
  if (auto real = fs::resolved(path); !real.empty() && !same(real, path)) out.push_back(plain(real));
  return out;
}

std::string system_folder(const fsys::path& folder) {
  return fmt::format("Choose a folder of your own for recordings: {} is a system folder", folder.string());
}

Status check_form(const fsys::path& folder, const fsys::path& shown, const OwnFolders& own) {
  const auto home_forms = own.home ? forms(*own.home) : std::vector<fsys::path>{};
  for (const auto& home : home_forms)
    if (same(folder, home))
      return fail(fmt::format("Choose a folder inside your home folder for recordings, not the home folder itself: {}",
                              shown.string()));
  for (auto top : kTopFolders)
    if (same(folder, fsys::path(top))) return fail(system_folder(shown));
  for (const auto& program : own.program)
    for (const auto& p : forms(program))
      if (same(folder, p) || inside(folder, p) || inside(p, folder))
        return fail(fmt::format(
            "Choose another recordings folder: {} holds or lies inside vantiro log's own data and settings",
            shown.string()));
  for (const auto& home : home_forms)
    if (inside(folder, home)) return ok();
  for (auto below : kUsableBelow)
    if (inside(folder, fsys::path(below))) return ok();
  for (auto tree : kSystemTrees)
    if (same(folder, fsys::path(tree)) || inside(folder, fsys::path(tree))) return fail(system_folder(shown));
  return ok();
}

}  // namespace

OwnFolders own_folders() {
  OwnFolders own;
  if (const char* home = std::getenv("HOME"); home && *home) own.home = fsys::path(home);
  for (auto folder : {paths::app_data_dir(), paths::user_config_dir(), paths::user_data_dir(), paths::runtime_dir()})
    if (folder) own.program.push_back(*folder);
  return own;
}

Status check_recordings_folder_owned(const fsys::path& folder, const OwnFolders& own) {
  // A relative folder is refused by the folder check with its own text.
  if (!folder.is_absolute()) return ok();
  for (const auto& form : forms(folder)) VL_TRY(check_form(form, folder, own));
  return ok();
}

}  // namespace vl::audio
