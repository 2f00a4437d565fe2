#pragma once
// File commands of the interface: playing a recording from its bytes, saving exported content and
// transcripts. Every path is held to the FileAccess registered with the App.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/file_access.hpp"
#include "command/command.hpp"

namespace vl::app {

// The page holds the answer, up to four times the file's size.
inline constexpr std::uintmax_t kMaxAudioFileBytes = std::uintmax_t{256} << 20;

// Argument `filePath`. Answers the file's bytes as an array of byte numbers, read from the open
// file as the answer is written out.
CommandResult read_audio_file(CommandContext& context);
// Arguments `filePath`, `content` (text). Answers null.
CommandResult save_transcript(CommandContext& context);
// Arguments `path`, `contents` (array of integers 0..255). Answers null.
CommandResult write_file_to_path(CommandContext& context);

// The operations behind the commands, with the access rules passed in. The file is opened beneath
// its root (FileAccess::admit) without following a link; a link, a file with a second name (other
// than one the person picked, for reading) answers "Access to <path> is not allowed", a FIFO,
// device or socket "<path> is not a regular file", at once.
// The file is opened and checked at once; its parts read it a block at a time, and throw on a
// read error or once it has grown past `max_bytes`.
Result<AnswerParts> read_audio_parts(const FileAccess& access, const std::filesystem::path& path,
                                     std::uintmax_t max_bytes = kMaxAudioFileBytes);
// Creates missing parent folders beneath the root ("Failed to create directory: ..."), then
// replaces the file's content in place (a file of more than one name is refused untouched); a
// failed write is `write_error` followed by the system's text.
Status write_bytes(const FileAccess& access, const std::filesystem::path& path, std::string_view bytes,
                   std::string_view write_error);

}  // namespace vl::app
