/*
 * Finds, imports, creates and opens the program's library for the first-launch pages. The check
 * and detect commands only look at files and answer null when there is nothing to use. Import and
 * fresh set-up take the same turn lock, put a library in place, open it with recovery, register it
 * as AppState and only then emit "database-initialized". That order matters, because a page may
 * call for the library as soon as the event arrives. Which paths may be checked or imported is
 * decided by legacy_location and importable_location, which rely on fixed places and on what
 * FileAccess records as chosen.
 */
#include "app/handlers/database_commands.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <system_error>

#include "app/database_startup.hpp"
#include "app/file_access.hpp"
#include "database/error.hpp"
#include "database/files.hpp"
#include "database/legacy_library.hpp"
#include "database/manager.hpp"
#include "database/repositories/setting.hpp"
#include "database/startup.hpp"
#include "database/state.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/system_opener.hpp"
#include "support/text.hpp"

namespace vl::database {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_lib::database::commands";
constexpr const char* kManagerTarget = "app_lib::database::manager";


// Paths go to the interface as UTF-8; what cannot be represented becomes U+FFFD.
std::string path_text(const fs::path& path) { return text::repair_utf8(path.native()); }

// The error_code form does not throw for a missing or unreachable path but gives false. Links are
// followed, so a link to a regular file counts as a file.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

Result<fs::path> app_data_dir_for_answer() {
  auto dir = paths::app_data_dir();
  if (!dir) return fail("Failed to get app data dir: " + dir.error_text());
  return dir;
}

// Where the earlier back end kept its database (the package manager's folder, the legacy file in
// the data folder), or a file the person picked in a dialog: no other path is looked at, so the
// check tells nothing about the rest of the disk.
bool legacy_location(CommandContext& context, const fs::path& path) {
  // Folds "." and ".." in the text alone, without touching the disk: "/a/b/../c.db" becomes
  // "/a/c.db". Both sides of the second comparison are folded, so spelling differences of this
  // kind do not matter.
  const fs::path plain = path.lexically_normal();
  if (plain == fs::path(kHomebrewDatabasePath)) return true;
  if (auto dir = paths::app_data_dir(); dir && plain == (*dir / kLegacyDatabaseFileName).lexically_normal()) return true;
  auto files = context.app().try_state<app::FileAccess>();
  // Without a registered FileAccess no path counts as picked, and only the two fixed places above
  // remain.
  return files && files->chosen(path);
}

// A legacy location, or the legacy file in a folder the person picked (or in its "backend"
// subfolder), as detect_legacy_database finds it.
bool importable_location(CommandContext& context, const fs::path& path) {
  if (legacy_location(context, path)) return true;
  // A picked folder opens the way to this one file name in it, not to its other files.
  if (path.filename() != kLegacyDatabaseFileName) return false;
  auto files = context.app().try_state<app::FileAccess>();
  if (!files) return false;
  const fs::path folder = path.parent_path();
  // For example, when /home/me/old was picked, the legacy file directly in it passes by the first
  // test. The one in /home/me/old/backend passes by the second, because its folder is named
  // "backend" and that folder's parent was picked. Deeper folders do not pass.
  return files->chosen(folder) || (folder.filename() == "backend" && files->chosen(folder.parent_path()));
}

// Set-up calls one at a time: two windows on first launch both ask for the library, and a second
// open beside the first finds the new file locked.
struct LibrarySetupTurn {
  std::mutex mutex;
};
// Blocks until no other set-up call holds the turn. The caller must keep the returned lock in a
// named variable until the library is registered, since a discarded one would release the turn at
// once. The mutex belongs to the state registered with the App, so it outlives this function.
std::unique_lock<std::mutex> setup_turn(CommandContext& context) {
  context.app().manage(std::make_shared<LibrarySetupTurn>());
  return std::unique_lock(context.app().try_state<LibrarySetupTurn>()->mutex);
}

// Callers run this while they hold the set-up turn: initialize_fresh_database takes a registered
// AppState as the sign that another call has finished the work.
void register_state(CommandContext& context, const DatabaseManager& manager) {
  context.app().manage(std::make_shared<AppState>(AppState{manager}));
}

Status write_default_settings(const Pool& pool) {
  // Defaults only where the row is missing: an existing database keeps the user's choices.
  auto has_model = has_model_config(pool);
  // There are three cases: the lookup failed, the row is missing, or it is there. A failed lookup
  // is logged and not treated as missing, since writing then could replace a choice that exists
  // but could not be read.
  if (!has_model) {
    log::error(kTarget, "Failed to set default summary model config: {}", has_model.error_text());
  } else if (!*has_model) {
    auto saved = save_model_config(pool, "builtin-ai", "gemma4:e4b", "large-v3", std::nullopt);
    if (!saved) log::error(kTarget, "Failed to set default summary model config: {}", saved.error_text());
  }
  auto has_transcript = has_transcript_config(pool);
  // Handled apart from the model settings above, so a failure there does not keep the
  // transcription default from being written.
  if (!has_transcript) {
    log::error(kTarget, "Failed to set default transcription model config: {}", has_transcript.error_text());
  } else if (!*has_transcript) {
    auto saved = save_transcript_config(pool, "parakeet", "daduz-irarav-pro-int8");
    if (!saved) log::error(kTarget, "Failed to set default transcription model config: {}", saved.error_text());
  }
  // Success whatever happened above: failures are only logged, because a library without defaults
  // is still usable and set-up should go on.
  return ok();
}

}  // namespace

CommandResult check_first_launch(CommandContext&) {
  auto first = is_first_launch();
  if (!first) return first.error();
  return nlohmann::json(*first);
}

CommandResult check_homebrew_database(CommandContext& context) {
  auto path_arg = context.arg<std::string>("path");
  if (!path_arg) return path_arg.error();
  const fs::path path(*path_arg);
  log::info(kTarget, "Checking for Homebrew database at: {}", *path_arg);
  // A path outside the permitted places gets the same null as a missing file, so the page learns
  // nothing from the difference; only the log tells them apart.
  if (!legacy_location(context, path)) {
    log::warn(kTarget, "Not a legacy database location, nothing is looked at: {}", *path_arg);
    return nlohmann::json(nullptr);
  }
  if (!is_file(path)) {
    log::info(kTarget, "No database found at Homebrew location");
    return nlohmann::json(nullptr);
  }
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // The file can vanish or become unreadable after the is_file test, so the size lookup may still
  // fail; that too is answered with null and not with an error.
  if (ec) {
    log::error(kTarget, "Failed to read database metadata: {}", ec.message());
    return nlohmann::json(nullptr);
  }
  log::info(kTarget, "Found Homebrew database: {} ({} bytes)", *path_arg, size);
  // An empty file holds no library to import, so it is reported as if there were none.
  if (size == 0) {
    log::info(kTarget, "Database file exists but is empty");
    return nlohmann::json(nullptr);
  }
  // For a file of 8192 bytes the page receives {"exists": true, "size": 8192}; a non-null answer
  // therefore always has a size above zero.
  return nlohmann::json{{"exists", true}, {"size", static_cast<std::uint64_t>(size)}};
}

CommandResult check_default_legacy_database(CommandContext&) {
  auto dir = app_data_dir_for_answer();
  if (!dir) return dir.error();
  const fs::path legacy = *dir / kLegacyDatabaseFileName;
  log::info(kTarget, "Checking for default legacy database at: {}", path_text(legacy));
  if (is_file(legacy)) {
    std::string found = path_text(legacy);
    log::info(kTarget, "Found default legacy database: {}", found);
    return nlohmann::json(found);
  }
  log::info(kTarget, "No default legacy database found");
  return nlohmann::json(nullptr);
}

CommandResult detect_legacy_database(CommandContext& context) {
  auto selected_arg = context.arg<std::string>("selectedPath");
  if (!selected_arg) return selected_arg.error();
  const std::string& selected = *selected_arg;
  const fs::path path(selected);
  log::info(kTarget, "Detecting legacy database from path: {}", selected);

  // extension() gives the part from the last dot on and is compared exactly: "old.db" is taken
  // under any base name, "old.DB" is not. A file that fails here is no directory either, so it
  // ends as null below.
  if (is_file(path) && path.extension() == ".db") {
    log::info(kTarget, "Direct .db file selected: {}", selected);
    return nlohmann::json(selected);
  }
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    // The folder's own file is tried before the one in "backend", so it wins when both exist.
    const fs::path own = path / kLegacyDatabaseFileName;
    if (is_file(own)) {
      std::string found = path_text(own);
      log::info(kTarget, "Found database in selected directory: {}", found);
      return nlohmann::json(found);
    }
    const fs::path backend = path / "backend" / kLegacyDatabaseFileName;
    if (is_file(backend)) {
      std::string found = path_text(backend);
      log::info(kTarget, "Found database in backend subdirectory: {}", found);
      return nlohmann::json(found);
    }
  }
  log::info(kTarget, "No legacy database found at path: {}", selected);
  return nlohmann::json(nullptr);
}

CommandResult select_legacy_database_path(CommandContext& context) {
  log::info(kTarget, "Opening dialog to select legacy database location");
  auto dialogs = context.app().try_state<FileDialogs>();
  // Two cases end as "no dialog": no FileDialogs registered, or one whose open_file is empty. Both
  // are answered with null, like a cancelled dialog, so the page cannot tell them apart.
  OpenFileDialog dialog = dialogs ? dialogs->open_file : nullptr;
  if (!dialog) {
    log::warn(kTarget, "No file dialog is available on this system");
    return nlohmann::json(nullptr);
  }
  auto picked = dialog(FileDialogFilter{"Database Files", {"db"}});
  if (!picked) {
    log::info(kTarget, "User cancelled file selection");
    return nlohmann::json(nullptr);
  }
  std::string chosen = path_text(*picked);
  log::info(kTarget, "User selected path: {}", chosen);
  return nlohmann::json(chosen);
}

CommandResult import_and_initialize_database(CommandContext& context) {
  auto legacy_arg = context.arg<std::string>("legacyDbPath");
  if (!legacy_arg) return legacy_arg.error();
  const fs::path legacy(*legacy_arg);
  log::info(kTarget, "Starting import of legacy database from: {}", *legacy_arg);

  // Held until the command returns, so that copying, opening, registering and the event all belong
  // to one turn.
  const auto turn = setup_turn(context);
  // The steps run in a lambda so that an early return, including the one inside VL_TRY, leaves
  // only the lambda. Every failure then reaches the single check below, which logs it and adds the
  // "Failed to import database: " prefix.
  auto opened = [&]() -> Result<DatabaseManager> {
    // Comes before any step that touches the disk, so a refused path causes neither a new folder
    // nor a copy.
    if (!importable_location(context, legacy)) return fail("Access to " + *legacy_arg + " is not allowed");
    auto library = database_path();
    if (!library) return library.error();
    // The library's folder may not exist yet on a first launch, and the import needs it to write
    // the copy into.
    if (auto ec = ensure_directory(library->parent_path())) return io_error(ec.message());
    log::info(kManagerTarget, "Copying legacy database from {} to {}", *legacy_arg, path_text(*library));
    // The file is copied, brought up to date and checked before the copy becomes the library; a
    // refusal leaves nothing, and a library already here is kept.
    VL_TRY(import_legacy_library(legacy, *library, app_pool_options(context.app())));
    return open_database_with_recovery(app_pool_options(context.app()));
  }();

  if (!opened) {
    log::error(kTarget, "Failed to import legacy database: {}", opened.error_text());
    return fail("Failed to import database: " + opened.error_text());
  }
  // No default settings are written on this path, unlike in initialize_fresh_database: the
  // imported library keeps what it brought along.
  register_state(context, *opened);
  log::info(kTarget, "Legacy database imported and initialized successfully");
  context.app().emit("database-initialized", nullptr);
  return nlohmann::json(nullptr);
}

CommandResult initialize_fresh_database(CommandContext& context) {
  log::info(kTarget, "Initializing fresh database");
  const auto turn = setup_turn(context);
  // Looked at only once the turn is held. A second window that waited here finds the first one's
  // library, repeats the event so that its page can go on, and does not open the library again.
  if (context.app().try_state<AppState>()) {
    log::info(kTarget, "The library was set up by another call meanwhile");
    context.app().emit("database-initialized", nullptr);
    return nlohmann::json(nullptr);
  }
  // The earlier version's library beside a missing one becomes the library when it can be
  // brought up to date; else a new one is made and the file is left as it is, so that a file
  // no import can take never keeps the person from a library.
  auto library = database_path();
  auto legacy = legacy_database_path();
  // An import is tried only when both paths are known, no library can be read in its place and the
  // earlier file can. An existing library is therefore never replaced from here.
  if (library && legacy && !metadata_readable(*library) && metadata_readable(*legacy)) {
    // When the folder cannot be made, import and creation are both skipped, and the open below
    // decides the outcome and supplies the error.
    if (auto ec = ensure_directory(library->parent_path()); !ec) {
      if (auto imported = import_legacy_library(*legacy, *library, app_pool_options(context.app())); !imported) {
        log::warn(kTarget, "The earlier version's library is not used, and a new one is made: {}", imported.error_text());
        // Reached only after a failed import. If this fails as well, it is just logged, as the
        // open that follows gives the final answer.
        if (auto made = create_empty_library(*library); !made)
          log::error(kTarget, "Failed to create a new library: {}", made.error_text());
      }
    }
  }
  // Runs on each path through the block above: after an import, after an empty library was made,
  // and when neither was needed.
  auto opened = open_database_with_recovery(app_pool_options(context.app()));
  if (!opened) {
    log::error(kTarget, "Failed to initialize fresh database: {}", opened.error_text());
    return fail("Failed to initialize database: " + opened.error_text());
  }
  // Registered first, then the defaults are written, and the event comes last, so a page that
  // reads its settings on the event finds the defaults already there.
  register_state(context, *opened);
  (void)write_default_settings(opened->pool());
  log::info(kTarget, "Fresh database initialized successfully with default models");
  context.app().emit("database-initialized", nullptr);
  return nlohmann::json(nullptr);
}

CommandResult get_database_directory(CommandContext&) {
  auto dir = app_data_dir_for_answer();
  if (!dir) return dir.error();
  return nlohmann::json(path_text(*dir));
}

CommandResult open_database_folder(CommandContext& context) {
  auto dir = app_data_dir_for_answer();
  if (!dir) return dir.error();
  // On a first launch the folder may not exist yet, and the system's opener would have nothing to
  // show.
  if (auto ec = ensure_directory(*dir)) return fail("Failed to create directory: " + ec.message());
  // A failure to open leaves the command here with the opener's own error, so the log line below
  // is written only on success.
  VL_TRY(process::open_folder(context.app().try_state<process::SystemOpener>(), *dir));
  log::info(kTarget, "Opened database folder: {}", path_text(*dir));
  return nlohmann::json(nullptr);
}

// The names are what the interface calls, so renaming a function leaves its string as it is. The
// array is static because the span refers to it after the return.
std::span<const std::pair<std::string_view, CommandFn>> database_commands() {
  static const std::pair<std::string_view, CommandFn> kCommands[] = {
      {"check_first_launch", check_first_launch},
      {"check_homebrew_database", check_homebrew_database},
      {"check_default_legacy_database", check_default_legacy_database},
      {"detect_legacy_database", detect_legacy_database},
      {"select_legacy_database_path", select_legacy_database_path},
      {"import_and_initialize_database", import_and_initialize_database},
      {"initialize_fresh_database", initialize_fresh_database},
      {"get_database_directory", get_database_directory},
      {"open_database_folder", open_database_folder},
  };
  return kCommands;
}

}  // namespace vl::database
