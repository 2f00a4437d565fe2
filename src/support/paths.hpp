#pragma once
// Where the application keeps its files. Every location can be overridden by environment
// variables so that tests run in temporary folders.
#include <filesystem>

#include "support/result.hpp"

namespace vl::paths {

inline constexpr const char* kAppIdentifier = "com.vantiro.app";
inline constexpr const char* kUserFolderName = "vantiro log";

// $VANTIRO_DATA_DIR, else $XDG_DATA_HOME/com.vantiro.app, else ~/.local/share/com.vantiro.app.
// Fails when neither XDG_DATA_HOME nor HOME is set. Does not create the folder.
Result<std::filesystem::path> app_data_dir();

// $XDG_CONFIG_HOME/vantiro log (default ~/.config/vantiro log). Does not create it.
Result<std::filesystem::path> user_config_dir();

// $XDG_DATA_HOME/vantiro log (default ~/.local/share/vantiro log): user templates and the like.
Result<std::filesystem::path> user_data_dir();

// The XDG music folder, else the documents folder (from user-dirs.dirs or the XDG_*_DIR
// variables), else ~/Music. The recordings folder lives inside it.
Result<std::filesystem::path> music_or_documents_dir();

// $VANTIRO_RESOURCE_DIR, else <exe dir>/../share/vantiro-log when it exists, else the exe's folder.
std::filesystem::path resource_dir();

// The folder of the running executable.
std::filesystem::path executable_dir();

// $XDG_RUNTIME_DIR/vantiro-log (or /tmp/vantiro-log-<uid> without XDG_RUNTIME_DIR); created 0700.
Result<std::filesystem::path> runtime_dir();

}  // namespace vl::paths
