/*
 * Unpacks a bzip2-compressed tar into an existing folder under limits per entry and for the whole
 * archive. The reader is opened and its compression checked first; then the entries are walked in
 * archive order, each name split into components and its folder entered from the target's
 * descriptor before data is streamed to the file. Entries that cannot be placed are reported to
 * the callback and passed over. Any other failure ends the walk, and files already written stay in
 * the target.
 */
#include "archive_unpacker/tar_bz2_unpacker.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/beneath.hpp"
#include "support/errno_text.hpp"

namespace vl::diarization {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kReadBlock = 8192;

using vl::fs::Fd;

// Lets unique_ptr free the libarchive reader on each way out of unpack.
struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// The entry's path as components below the target, or nothing when the entry must be skipped (a
// ".." anywhere, or nothing left). A leading root or drive is dropped.
std::optional<std::vector<std::string>> relative_components(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Empty and "." components vanish, so "/a//./b" gives {"a", "b"} and "C:/a/b" gives the same
  // once the drive is dropped. "C:/" alone leaves nothing and is skipped, as is an empty name. The
  // bound includes the end so that a name with a trailing slash finishes through the npos break.
  while (start <= name.size()) {
    const std::size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!parts.empty() && parts[0].size() == 2 && parts[0][1] == ':' && std::isalpha(static_cast<unsigned char>(parts[0][0])))
    parts.erase(parts.begin());
  if (parts.empty()) return std::nullopt;
  return parts;
}

// The folder that holds the entry's last component, made and entered component by component
// from `root` without following a link.
Result<Fd> open_parent(int root, const std::vector<std::string>& parts) {
  std::filesystem::path folder;
  // Stops before the last component; for a single-component name the folder stays empty and stands
  // for the root itself. Writing i + 1 keeps the unsigned comparison from wrapping.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) folder /= parts[i];
  auto opened = vl::fs::open_folder_beneath(root, folder, /*create=*/true);
  if (!opened) return fail(fmt::format("cannot enter folder {}: {}", folder.string(), errno_text(opened.error().code)));
  return opened;
}

// Rebuilds the cleaned path for messages only; files are opened by component, not through this
// string.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Streams the current entry's data into one file below the parent folder. It must run before the
// next header is read, since the reader moves on from the data then.
Status write_entry(struct archive* a, int parent, const std::string& name, const std::string& shown,
                   const ExtractLimits& limits, std::uint64_t& total) {
  auto opened = vl::fs::open_beneath(parent, name, {.write = true, .create = true, .mode = 0644});
  if (!opened) return fail(fmt::format("cannot create {}: {}", shown, opened.error_text()));
  Fd out = std::move(opened).value();
  // The open does not ask for truncation, so an existing longer file would otherwise keep its old
  // tail behind the new data.
  if (::ftruncate(out.get(), 0) != 0) return fail(fmt::format("cannot create {}: {}", shown, errno_text(errno)));
  std::uint64_t written = 0;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) return fail(archive_error_string(a) ? archive_error_string(a) : "unreadable entry data");
    // Both counters grow before the block is written, so the block that crosses a limit never
    // reaches the disk. Counting real bytes also covers entries whose header gives no size.
    // Reaching a limit exactly is allowed.
    written += static_cast<std::uint64_t>(n);
    total += static_cast<std::uint64_t>(n);
    if (written > limits.max_entry_bytes)
      return fail(fmt::format("{} is larger than {} bytes", shown, limits.max_entry_bytes));
    if (total > limits.max_total_bytes)
      return fail(fmt::format("the archive unpacks to more than {} bytes", limits.max_total_bytes));
    if (auto w = vl::fs::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w)
      return fail(fmt::format("cannot write {}: {}", shown, w.error_text()));
  }
  return ok();
}

Status unpack_entries(struct archive* a, const fs::path& target, const ExtractLimits& limits, const SkippedEntry& skipped) {
  // The target must already exist as a folder and may not itself be a symbolic link; later opens
  // are relative to this descriptor.
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return fail(fmt::format("cannot open {}: {}", target.string(), errno_text(errno)));
  // Shared by all entries of the walk, so many small files still count against the archive's
  // limit.
  std::uint64_t total = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return ok();
    // Codes below ARCHIVE_WARN mean the entry or archive cannot be read; a mere warning still
    // leaves an entry to work with.
    if (r < ARCHIVE_WARN) return fail(archive_error_string(a) ? archive_error_string(a) : "unreadable archive");
    const char* raw = archive_entry_pathname(entry);
    // A missing path becomes an empty name, which relative_components rejects, so the entry is
    // skipped.
    const std::string name = raw ? raw : "";
    const auto parts = relative_components(name);
    const auto type = archive_entry_filetype(entry);
    // Hard links are tested separately because such an entry can carry the type of a regular file.
    const bool link = archive_entry_hardlink(entry) != nullptr || type == AE_IFLNK;
    if (!parts || link || (type != AE_IFREG && type != AE_IFDIR)) {
      if (skipped) skipped(name);
      // The data of a skipped entry need not be read: the next header call steps over it.
      continue;
    }
    const std::string shown = joined(*parts);
    // A size the header announces above the limit is refused before anything is written.
    if (type == AE_IFREG && archive_entry_size_is_set(entry) &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_entry_bytes)
      return fail(fmt::format("{} is larger than {} bytes", shown, limits.max_entry_bytes));
    // For "a/b/c" this makes and enters "a/b"; the last component is then made as a folder or file
    // inside it. Archives without folder entries of their own therefore unpack too.
    auto parent = open_parent(root.get(), *parts);
    if (!parent) return parent.error();
    if (type == AE_IFDIR) {
      auto made = vl::fs::open_folder_beneath(parent->get(), parts->back(), /*create=*/true);
      if (!made) return fail(fmt::format("cannot enter folder {}: {}", shown, errno_text(made.error().code)));
      continue;
    }
    VL_TRY(write_entry(a, parent->get(), parts->back(), shown, limits, total));
  }
}

class TarBz2Unpacker final : public ArchiveUnpacker {
 public:
  Status unpack(const fs::path& archive, const fs::path& target, const ExtractLimits& limits,
                const SkippedEntry& skipped) override;
};

Status TarBz2Unpacker::unpack(const fs::path& archive, const fs::path& target, const ExtractLimits& limits,
                              const SkippedEntry& skipped) {
  Fd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(fmt::format("Failed to open archive {}: {}", archive.string(), errno_text(errno)));
  // Declared after the descriptor so that it is freed first; libarchive reads through the
  // descriptor but does not close it.
  std::unique_ptr<struct archive, ArchiveCloser> reader(archive_read_new());
  if (!reader) return fail(fmt::format("Failed to unpack segmentation archive into {}: out of memory", target.string()));
  // Only this filter and this format are enabled, so libarchive tries no others.
  archive_read_support_filter_bzip2(reader.get());
  archive_read_support_format_tar(reader.get());
  // Gathers opening, the compression check and the walk into one status, so that each failure gets
  // the same prefix naming the target below.
  auto unpacked = [&]() -> Status {
    if (archive_read_open_fd(reader.get(), in.get(), kReadBlock) != ARCHIVE_OK)
      return fail(archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unreadable archive");
    // Plain tar or another compression is refused: only bzip2 data is a segmentation archive.
    if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_BZIP2) return fail("not bzip2-compressed data");
    return unpack_entries(reader.get(), target, limits, skipped);
  }();
  if (!unpacked)
    return fail(fmt::format("Failed to unpack segmentation archive into {}: {}", target.string(), unpacked.error_text()));
  return ok();
}

}  // namespace

std::unique_ptr<ArchiveUnpacker> make_tar_bz2_unpacker() { return std::make_unique<TarBz2Unpacker>(); }

}  // namespace vl::diarization
