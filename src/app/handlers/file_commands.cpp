#include "app/handlers/file_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/beneath.hpp"
#include "support/errno_text.hpp"
#include "support/log.hpp"

namespace vl::app {
namespace {

std::string os_error(int error) { return fmt::format("{} (os error {})", errno_text(error), error); }

// A link, a second name or a file of another kind is the sandbox's refusal; anything else the
// system's own error.
Error open_error(std::string_view prefix, const std::filesystem::path& path, const Error& error) {
  if (error.code == ELOOP || error.code == EXDEV || error.code == fs::kLinked)
    return fail(std::string(prefix) + access_refused(path).message);
  if (error.code == fs::kNotRegular) return fail(fmt::format("{}{} is not a regular file", prefix, path.string()));
  return fail(std::string(prefix) + (error.code > 0 ? os_error(error.code) : error.message));
}

}  // namespace

Result<std::vector<std::uint8_t>> read_audio_bytes(const FileAccess& access, const std::filesystem::path& path,
                                                   std::uintmax_t max_bytes) {
  constexpr std::string_view kError = "Failed to read audio file: ";
  if (auto admitted = access.admit(path); !admitted) return fail(std::string(kError) + admitted.error_text());
  auto fd = access.open_for_reading(path);
  if (!fd) return open_error(kError, path, fd.error());
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return fail(std::string(kError) + os_error(errno));
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes)
    return fail(fmt::format("{}the file holds {} bytes; at most {} can be read", kError, info.st_size, max_bytes));
  // Read straight into the answer's own bytes: a large file is held once, not twice. A file that
  // grows meanwhile is read on to the bound.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() >= max_bytes) {
        std::uint8_t more = 0;
        ssize_t extra = 0;
        do extra = ::read(fd->get(), &more, 1);
        while (extra < 0 && errno == EINTR);
        if (extra < 0) return fail(std::string(kError) + os_error(errno));
        if (extra > 0) return fail(std::string(kError) + os_error(EFBIG));
        break;
      }
      bytes.resize(static_cast<std::size_t>(std::min<std::uintmax_t>(max_bytes, std::max<std::size_t>(2 * got, 65536))));
    }
    const ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(kError) + os_error(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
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
  auto bytes = read_audio_bytes(**access, *path);
  if (!bytes) return bytes.error();
  return nlohmann::ordered_json::binary(std::move(bytes).value());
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
  std::string_view bytes(reinterpret_cast<const char*>(contents->data()), contents->size());
  auto access = file_access(context);
  if (!access) return access.error();
  VL_TRY(write_bytes(**access, *path, bytes, "Failed to write file: "));
  return nullptr;
}

}  // namespace vl::app
