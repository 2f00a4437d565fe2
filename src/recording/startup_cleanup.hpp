#pragma once
// What the start may remove from the recordings folders: only a folder the library records as an
// unfinished one of the program's own, holding nothing but the program's own file names, removed
// through its descriptor without following a link. Anything else is left as it is.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "audio/pipeline/conversion.hpp"
#include "database/repositories/made_folder.hpp"

namespace vl::shell {
class App;
}

namespace vl::audio {

// The claim create_meeting_folder tells: the library of `app` records the folder as made by
// `made_by`, unfinished, before it exists, and forgets it when another made that name first.
// Without a library, or when the library cannot be written, the folder is made all the same
// (logged): it is then not one of the program's.
FolderClaim made_folder_claim(shell::App& app, std::string_view made_by);

// A folder the start found looking like a recording or an import that did not finish.
struct UnfinishedFolder {
  std::filesystem::path folder;
  bool import = false;  // holds an import's marker ("status": "importing")
  std::string audio_file;  // the import's copy of its audio, as its marker names it
};

// Whether `candidate` is one `made` records as the program's, unfinished (made by an import, for
// an import's marker).
bool recorded_unfinished(const UnfinishedFolder& candidate, const std::vector<database::MadeFolder>& made);

// Removes `candidate` when it lies beneath one of `roots` (the recordings folders, each taken as
// named) and holds only the program's own names: for a recording the recorder's temporary files
// and a ".checkpoints" folder holding only checkpoint temporaries; for an import also its
// metadata.json, transcripts.json and audio copy. Every folder from the root down is opened
// without following a link, and everything is removed through those descriptors. Answers whether
// it was removed; a folder outside the roots, holding anything else, or reached through a link at
// any level below its root is left untouched.
bool remove_own_folder(const UnfinishedFolder& candidate, const std::vector<std::filesystem::path>& roots);

// Once, when the library is first brought up to date: records as the program's the folders of
// stored meetings that lie directly in one of `recordings_roots` and whose metadata.json names
// the meeting's id. Nothing when already done.
Status mark_folders_made_before(const database::Pool& pool, const std::vector<std::filesystem::path>& recordings_roots);

}  // namespace vl::audio
