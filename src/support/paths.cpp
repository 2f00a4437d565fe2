/*
 * Works out the application's folders from environment variables, the user-dirs.dirs file, the
 * place of the running executable and fixed fallbacks. Nothing is cached, so a changed variable
 * takes effect on the next call. The XDG lookups fall back to the home folder, and its failure is
 * passed up when HOME is needed but unusable. Only the runtime folder is created and checked here;
 * the other functions just return a path that may not exist.
 */
#include "support/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <system_error>

#include "support/errno_text.hpp"
#include "support/fs_util.hpp"

namespace vl::paths {
namespace {

using std::filesystem::path;

// A variable set to an empty text counts as not set, so callers move on to their fallback.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// XDG base variables holding a relative path are to be ignored.
std::optional<path> absolute_env(const char* name) {
  auto value = env(name);
  if (!value || !path(*value).is_absolute()) return std::nullopt;
  return path(*value);
}

Result<path> home() {
  auto value = absolute_env("HOME");
  if (!value) return fail("Could not find the home folder: HOME is not set");
  return *value;
}

// HOME is looked at only when the variable gives no absolute path, so a usable XDG variable is
// enough where HOME is missing.
Result<path> xdg_base(const char* variable, const char* fallback_under_home) {
  if (auto value = absolute_env(variable)) return *value;
  auto base = home();
  VL_TRY(base);
  return *base / fallback_under_home;
}

// Without "." parts or a trailing slash, so that it compares equal to the home folder.
path tidy(const path& p) {
  path out = p.lexically_normal();
  // Normalising "/home/u/" keeps the slash as an empty file name, which the parent step drops to
  // give "/home/u". The root "/" has no relative part and stays as it is.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// A value of user-dirs.dirs: "$HOME/…" or an absolute path, maybe quoted. A folder set to the
// home folder itself is switched off.
std::optional<path> user_dir_value(std::string value, const std::optional<path>& home_dir) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  path result;
  // The name must end after "$HOME" or go on with a slash, so "$HOMEX/a" is not taken for the home
  // folder and gives no value.
  if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
    if (!home_dir) return std::nullopt;
    // Position 6 is just past "$HOME/", so "$HOME/Music" leaves "Music". A bare "$HOME" has 5
    // characters, and the minimum keeps substr from throwing on it.
    result = *home_dir / value.substr(std::min<size_t>(value.size(), 6));
  } else if (!value.empty() && value.front() == '/') {
    result = value;
  } else {
    return std::nullopt;
  }
  result = tidy(result);
  if (home_dir && result == tidy(*home_dir)) return std::nullopt;
  return result;
}

// The folder named by `key` (e.g. XDG_MUSIC_DIR): the variable itself, else user-dirs.dirs.
std::optional<path> user_dir(const char* key) {
  auto home_dir = home();
  std::optional<path> home_path = home_dir ? std::optional(*home_dir) : std::nullopt;
  // A variable whose value cannot be used does not end the search: the file is still read.
  if (auto value = env(key)) {
    if (auto dir = user_dir_value(*value, home_path)) return dir;
  }
  auto config = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  auto text = vl::fs::read_file(*config / "user-dirs.dirs");
  if (!text) return std::nullopt;

  std::optional<path> found;
  size_t begin = 0;
  const std::string& all = *text;
  while (begin < all.size()) {
    size_t end = all.find('\n', begin);
    // A last line without a newline still counts; begin then passes the end of the text and the
    // loop stops.
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(begin, end - begin);
    begin = end + 1;
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    const size_t last = line.find_last_not_of(" \t\r");
    line = line.substr(0, last + 1);
    const size_t eq = line.find('=');
    // The text before "=" must be exactly the key, so a line with a space before the sign is
    // passed over.
    if (eq == std::string::npos || line.compare(0, eq, key) != 0 || eq != std::strlen(key)) continue;
    found = user_dir_value(line.substr(eq + 1), home_path);  // the last assignment wins
  }
  return found;
}

}  // namespace

Result<path> app_data_dir() {
  // The override is taken as given, so unlike the XDG variables it may be a relative path.
  if (auto value = env("VANTIRO_DATA_DIR")) return path(*value);
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  VL_TRY(base);
  return *base / kAppIdentifier;
}

Result<path> user_config_dir() {
  auto base = xdg_base("XDG_CONFIG_HOME", ".config");
  VL_TRY(base);
  return *base / kUserFolderName;
}

Result<path> user_data_dir() {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  VL_TRY(base);
  return *base / kUserFolderName;
}

Result<path> music_or_documents_dir() {
  if (auto music = user_dir("XDG_MUSIC_DIR")) return *music;
  if (auto documents = user_dir("XDG_DOCUMENTS_DIR")) return *documents;
  auto base = home();
  VL_TRY(base);
  return *base / "Music";
}

path executable_dir() {
  std::error_code ec;
  // On Linux this link names the running binary wherever it was started from; the working folder
  // stands in when it cannot be read.
  path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::filesystem::current_path(ec);
  return exe.parent_path();
}

path resource_dir() {
  if (auto value = env("VANTIRO_RESOURCE_DIR")) return path(*value);
  const path exe_dir = executable_dir();
  // For an executable in /usr/bin this gives /usr/share/vantiro-log; the ".." is removed in the
  // text alone, without following links.
  const path installed = (exe_dir / ".." / "share" / "vantiro-log").lexically_normal();
  std::error_code ec;
  if (std::filesystem::is_directory(installed, ec)) return installed;
  return exe_dir;
}

Result<path> runtime_dir() {
  const uid_t uid = ::geteuid();
  path dir;
  if (auto base = absolute_env("XDG_RUNTIME_DIR")) {
    dir = *base / "vantiro-log";
  } else {
    dir = path("/tmp") / fmt::format("vantiro-log-{}", uid);
  }
  // An existing name is accepted here and judged by the checks below. Parent folders are not
  // created, so a missing XDG_RUNTIME_DIR folder makes this fail.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("Failed to create runtime folder {}: {}", dir.string(),
                            errno_text(errno)));
  }
  // In a shared folder someone else may have made the name first: only our own private folder
  // will do, never a link.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) {
    return fail(fmt::format("Runtime folder {} is not a folder owned by this user", dir.string()));
  }
  // Any group or other permission bit calls for the change: mode 0755 leaves 055 under the mask
  // and is set to 0700. The ownership and link checks come first because chmod follows links.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(fmt::format("Failed to make runtime folder {} private: {}", dir.string(),
                            errno_text(errno)));
  }
  return dir;
}

}  // namespace vl::paths
