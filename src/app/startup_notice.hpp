#pragma once
// What the start page tells about files found damaged at the start: the meeting library that
// could not be opened, and the settings that were reset because their file could not be read.
#include "command/command.hpp"

namespace vl::shell {
class App;
}

namespace vl::app {

struct Assembly;

// Reads every store file the program keeps, once, on the set-up step: a damaged one is set aside
// and reported before the first page asks.
void check_store_files(Assembly& a, shell::App& app);

// `take_startup_notice`: {"library": null or {"problem": "damaged" | "empty" | "unopened",
// "reason", "file", "keptAs": path or null}, "settingsReset": [{"file": name, "keptAs": path}],
// "keysLost": null or {"file": "secret.key", "keptAs": path, "keys": ["summary:openai", ...]}}:
// a damaged key file set aside for a new key, and the stored keys that must be entered again;
// (also, with "file": "webhooks.json" and "keptAs" null, when only webhook secrets cannot be read:
// "webhook:<label>" names each webhook that needs its secret again);
// "importsUnfinished": [{"title", "sourcePath": path or null}]: imports cut off by the last end;
// "foldersLeft": [path]: folders in the recordings folder that look like an unfinished recording
// or import but that the library does not record as the program's, left as they are.
// The library is answered while no library is open; everything else once.
CommandResult take_startup_notice(CommandContext& context);

}  // namespace vl::app
