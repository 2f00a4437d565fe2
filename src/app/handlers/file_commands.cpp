/*
 * Carries out the page's file commands under the rules of the registered FileAccess. Each command
 * decodes its arguments, fetches the shared FileAccess and passes both to read_audio_parts or
 * write_bytes, which ask admit() about the path before they touch the file. Reading is split in
 * two: opening and size checks happen at once and fail as ordinary errors, while the bytes are
 * read later, by a function that is called until it returns false. Writing goes from the root to
 * the parent folder to the file, each step working from the folder opened before it.
 */
#include "app/handlers/file_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/beneath.hpp"
#include "support/errno_text.hpp"
#include "support/log.hpp"

namespace vl::app {
namespace {

// Puts the number after the text, so ENOENT ends in "(os error 2)" on Linux.
std::string os_error(int error) { return fmt::format("{} (os error {})", errno_text(error), error); }

// A link, a second name or a file of another kind is the sandbox's refusal; anything else the
// system's own error.
Error open_error(std::string_view prefix, const std::filesystem::path& path, const Error& error) {
  if (error.code == ELOOP || error.code == EXDEV || error.code == fs::kLinked)
    return fail(std::string(prefix) + access_refused(path).message);
  if (error.code == fs::kNotRegular) return fail(fmt::format("{}{} is not a regular file", prefix, path.string()));
  // A positive code is taken as an errno value; with any other code there is no system text to
  // look up, so the error's own message is used.
  return fail(std::string(prefix) + (error.code > 0 ? os_error(error.code) : error.message));
}

}  // namespace

namespace {

constexpr std::size_t kAudioBlock = 65536;

// The decimal digits of one byte.
void append_byte(std::string& out, std::uint8_t byte) {
  if (byte >= 100) out.push_back(static_cast<char>('0' + byte / 100));
  // The remainder keeps only the tens digit: for 205, 205 / 100 gives '2', 205 / 10 % 10 gives '0'
  // and 205 % 10 gives '5'. Testing the whole byte against 10, not the digit, is what keeps that
  // inner zero.
  if (byte >= 10) out.push_back(static_cast<char>('0' + byte / 10 % 10));
  out.push_back(static_cast<char>('0' + byte % 10));
}

// Where a streamed read stands: the open file, a block of it, and how much was read.
struct AudioReading {
  fs::Fd fd;
  std::uintmax_t max_bytes = 0;
  std::uintmax_t done = 0;
  bool opened = false;
  std::vector<std::uint8_t> block = std::vector<std::uint8_t>(kAudioBlock);
};

// The parts function returns only whether more follows, so a failure in the middle of the answer
// has to leave as an exception.
[[noreturn]] void read_failed(int error) {
  throw std::runtime_error("Failed to read audio file: " + os_error(error));
}

}  // namespace

Result<AnswerParts> read_audio_parts(const FileAccess& access, const std::filesystem::path& path,
                                     std::uintmax_t max_bytes) {
  constexpr std::string_view kError = "Failed to read audio file: ";
  if (auto admitted = access.admit(path); !admitted) return fail(std::string(kError) + admitted.error_text());
  auto fd = access.open_for_reading(path);
  if (!fd) return open_error(kError, path, fd.error());
  struct stat info {};
  // The size is asked of the open descriptor, not of the path, so it belongs to the very file that
  // will be read even if the name is given to another one meanwhile.
  if (::fstat(fd->get(), &info) != 0) return fail(std::string(kError) + os_error(errno));
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes)
    return fail(fmt::format("{}the file holds {} bytes; at most {} can be read", kError, info.st_size, max_bytes));
  // The returned function shares this state, which keeps the descriptor open and the position
  // known between calls, after this function has returned.
  auto reading = std::make_shared<AudioReading>();
  reading->fd = std::move(fd).value();
  reading->max_bytes = max_bytes;
  // "[0,16,255]", one block of the file at a time; a file that grows meanwhile is read on to the bound.
  return AnswerParts([reading](std::string& out) {
    if (!reading->opened) {
      reading->opened = true;
      out.push_back('[');
    }
    ssize_t n = 0;
    do n = ::read(reading->fd.get(), reading->block.data(), reading->block.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) read_failed(errno);
    // End of file closes the array and ends the calls. An empty file gets here on the first call,
    // after the opening bracket, and gives "[]".
    if (n == 0) {
      out.push_back(']');
      return false;
    }
    // Checked before the block is written out. Reaching the bound exactly is allowed: with a bound
    // of 10 and 8 bytes done, 2 more pass and 3 throw.
    if (reading->done + static_cast<std::uintmax_t>(n) > reading->max_bytes) read_failed(EFBIG);
    // A byte takes at most four characters, three digits and a comma.
    out.reserve(out.size() + 4 * static_cast<std::size_t>(n));
    for (ssize_t i = 0; i < n; ++i) {
      // Only the very first byte of the file goes without a comma; the first byte of a later block
      // has i == 0 but done above zero, so the blocks join into one list.
      if (reading->done || i) out.push_back(',');
      append_byte(out, reading->block[static_cast<std::size_t>(i)]);
    }
    reading->done += static_cast<std::uintmax_t>(n);
    return true;
  });
}

Status write_bytes(const FileAccess& access, const std::filesystem::path& path, std::string_view bytes,
                   std::string_view write_error) {
  auto admitted = access.admit(path);
  if (!admitted) return fail(std::string(write_error) + admitted.error_text());
  auto root = open_root(*admitted);
  // A folder the person picked, or one allowed before it was made, is made as named; a made
  // folder that is gone stays gone.
  if (!root && root.error().code == ENOENT && !admitted->made) {
    std::error_code ec;
    std::filesystem::create_directories(admitted->root, ec);
    if (ec) return fail("Failed to create directory: " + os_error(ec.value()));
    root = open_root(*admitted);
  }
  if (!root) return open_error(write_error, path, root.error());
  // Missing folders are made beneath the root only, none through a link.
  auto folder = fs::open_folder_beneath(root->get(), admitted->relative.parent_path(), /*create=*/true);
  if (!folder) {
    if (folder.error().code == ELOOP || folder.error().code == EXDEV)
      return fail(std::string(write_error) + access_refused(path).message);
    return fail("Failed to create directory: " + os_error(folder.error().code));
  }
  // Only the last name of the path is passed, since the parent folder is already open.
  auto written = fs::write_beneath(folder->get(), admitted->relative.filename(), bytes);
  if (!written) return open_error(write_error, path, written.error());
  return ok();
}

namespace {

Result<std::shared_ptr<FileAccess>> file_access(CommandContext& context) {
  auto access = context.app().try_state<FileAccess>();
  if (!access) return fail("File access is not available in this build");
  return access;
}

}  // namespace

CommandResult read_audio_file(CommandContext& context) {
  auto path = context.arg<std::string>("filePath");
  if (!path) return path.error();
  auto access = file_access(context);
  if (!access) return access.error();
  auto parts = read_audio_parts(**access, *path);
  if (!parts) return parts.error();
  context.answer_in_parts(std::move(parts).value());
  return nullptr;
}

CommandResult save_transcript(CommandContext& context) {
  auto path = context.arg<std::string>("filePath");
  if (!path) return path.error();
  auto content = context.arg<std::string>("content");
  if (!content) return content.error();
  auto access = file_access(context);
  if (!access) return access.error();
  log::info("app_lib", "Saving transcript to: {}", *path);
  VL_TRY(write_bytes(**access, *path, *content, "Failed to write transcript: "));
  log::info("app_lib", "Transcript saved successfully");
  return nullptr;
}

CommandResult write_file_to_path(CommandContext& context) {
  auto path = context.arg<std::string>("path");
  if (!path) return path.error();
  auto contents = context.arg<std::vector<std::uint8_t>>("contents");
  if (!contents) return contents.error();
  // A view into `contents`, not a copy, so the vector must stay alive and unchanged until
  // write_bytes returns.
  std::string_view bytes(reinterpret_cast<const char*>(contents->data()), contents->size());
  auto access = file_access(context);
  if (!access) return access.error();
  VL_TRY(write_bytes(**access, *path, bytes, "Failed to write file: "));
  return nullptr;
}

}  // namespace vl::app
