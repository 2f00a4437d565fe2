#include "app/handlers/file_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "support/errno_text.hpp"
#include "support/log.hpp"

namespace vl::app {
namespace {

std::string os_error(int error) { return fmt::format("{} (os error {})", errno_text(error), error); }

}  // namespace

Result<std::vector<std::uint8_t>> read_audio_bytes(const FileAccess& access, const std::filesystem::path& path,
                                                   std::uintmax_t max_bytes) {
  constexpr std::string_view kError = "Failed to read audio file: ";
  auto allowed = access.check(path);
  if (!allowed) return fail(std::string(kError) + allowed.error_text());
  int fd = ::open(allowed->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string(kError) + os_error(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(fd);
    return fail(std::string(kError) + os_error(error));
  }
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    ::close(fd);
    return fail(fmt::format("{}the file holds {} bytes; at most {} can be read", kError, info.st_size, max_bytes));
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return fail(std::string(kError) + os_error(error));
    }
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

Status write_bytes(const FileAccess& access, const std::filesystem::path& path, std::string_view bytes,
                   std::string_view write_error) {
  auto allowed = access.check(path);
  if (!allowed) return fail(std::string(write_error) + allowed.error_text());
  auto parent = allowed->parent_path();
  std::error_code ec;
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail("Failed to create directory: " + os_error(ec.value()));
  }
  int fd = ::open(allowed->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(std::string(write_error) + os_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return fail(std::string(write_error) + os_error(error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(std::string(write_error) + os_error(errno));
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
