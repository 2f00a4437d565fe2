/*
 * Moves or copies files that cannot be used to a time-stamped name beside them, and remembers them
 * for later reporting. read_own_file opens the folder first and works relative to that descriptor;
 * an entry it refuses goes to set_aside_in and is then added to the caller's DamagedFiles.
 * set_aside_in and keep_copy_in share at_free_name, which finds a name by trying it, while
 * set_aside_damaged works by path with a name from aside_path. DamagedFiles guards its lists with
 * one mutex, so threads can add while another collects.
 */
#include "support/damaged_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "support/beneath.hpp"
#include "support/errno_text.hpp"
#include "support/log.hpp"

namespace vl {
namespace {

namespace sfs = std::filesystem;
constexpr const char* kTarget = "app_lib::store";

// Cuts the clock to whole seconds and splits it at UTC midnight: 9 March 2025, 07:05:02 gives
// "20250309T070502Z". The zero padding makes names of the same file sort by time.
std::string utc_stamp() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto day = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss time{now - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

}  // namespace

sfs::path aside_path(const sfs::path& file, std::string_view label) {
  sfs::path base = file;
  base += fmt::format(".{}-{}", label, utc_stamp());
  sfs::path candidate = base;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link that leads nowhere still counts as a taken
  // name.
  for (int n = 2; sfs::exists(sfs::symlink_status(candidate, ec)); ++n) {
    candidate = base;
    candidate += "-" + std::to_string(n);
  }
  return candidate;
}

Result<sfs::path> set_aside_damaged(const sfs::path& file, bool copy) {
  const sfs::path target = aside_path(file, "damaged");
  std::error_code ec;
  if (copy) sfs::copy_file(file, target, sfs::copy_options::none, ec);
  else sfs::rename(file, target, ec);
  if (ec) {
    log::warn(kTarget, "Could not set the damaged file {} aside: {}", file.string(), ec.message());
    return fail(fmt::format("Could not set {} aside: {}", file.string(), ec.message()));
  }
  log::warn(kTarget, "Set the damaged file {} aside as {}", file.string(), target.string());
  return target;
}

namespace {

// Free "<name>.damaged-<time>[-n]" names in `dir`, tried by `attempt` until it answers other than EEXIST.
template <class Attempt>
Result<sfs::path> at_free_name(const sfs::path& file, Attempt&& attempt) {
  const std::string base = file.filename().string() + ".damaged-" + utc_stamp();
  // The bare name comes first, then "-2" up to "-999"; the stamp stays that of the first try. When
  // all are taken the answer is EEXIST.
  for (int n = 1; n < 1000; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    const int error = attempt(name);
    if (error == 0) return file.parent_path() / name;
    // Only a taken name is worth another try; any other error ends the search and travels on as
    // the error's code.
    if (error != EEXIST) {
      log::warn(kTarget, "Could not set the damaged file {} aside: {}", file.string(), errno_text(error));
      return fail(fmt::format("Could not set {} aside: {}", file.string(), errno_text(error)), error);
    }
  }
  return fail(fmt::format("Could not set {} aside: {}", file.string(), errno_text(EEXIST)), EEXIST);
}

}  // namespace

Result<sfs::path> set_aside_in(int dir, const sfs::path& file) {
  const std::string name = file.filename().string();
  auto kept = at_free_name(file, [&](const std::string& aside) {
    // RENAME_NOREPLACE makes the check and the move one step: a taken name gives EEXIST and the
    // next one is tried, so nothing set aside earlier is overwritten.
    return ::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  });
  if (kept) log::warn(kTarget, "Set the damaged file {} aside as {}", file.string(), kept->string());
  return kept;
}

Result<sfs::path> keep_copy_in(int dir, const sfs::path& file, std::string_view bytes) {
  auto kept = at_free_name(file, [&](const std::string& aside) {
    // O_EXCL reports a taken name as EEXIST, which at_free_name answers with the next suffix; mode
    // 0600 keeps the copy private to its owner.
    vl::fs::Fd fd(::openat(dir, aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return errno;
    auto written = vl::fs::write_all(fd.get(), bytes);
    if (!written || ::fsync(fd.get()) != 0 || fd.close() != 0) {
      // The cause is saved before unlinkat, which may change errno, removes the incomplete copy.
      const int error = !written ? written.error().code : errno ? errno : EIO;
      ::unlinkat(dir, aside.c_str(), 0);
      // EEXIST would read as a taken name to at_free_name and start another copy, so it leaves
      // here as EIO.
      return error == EEXIST ? EIO : error;
    }
    return 0;
  });
  if (kept) log::warn(kTarget, "Kept a copy of {} as {}", file.string(), kept->string());
  return kept;
}

Result<std::optional<std::string>> read_own_file(const sfs::path& file, std::uintmax_t max_bytes, DamagedFiles* damaged) {
  const sfs::path folder = file.has_parent_path() ? file.parent_path() : sfs::path(".");
  const std::string name = file.filename().string();
  auto dir = vl::fs::open_folder(folder);
  if (!dir) {
    // Without the folder there can be no file, so this counts as missing, not as a failure.
    if (dir.error().code == ENOENT || dir.error().code == ENOTDIR) return std::optional<std::string>();
    return fail(fmt::format("Failed to read {}: {}", file.string(), errno_text(dir.error().code)), dir.error().code);
  }
  const char* reason = nullptr;
  std::string size_reason;
  struct stat info {};
  if (::fstatat(dir->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(fmt::format("Failed to read {}: {}", file.string(), errno_text(errno)), errno);
  }
  if (S_ISLNK(info.st_mode)) reason = "a link is in its place";
  else if (S_ISDIR(info.st_mode)) reason = "a folder is in its place";
  else if (!S_ISREG(info.st_mode)) reason = "a FIFO, device or socket is in its place";
  // A reason found by now means the entry is never opened; it goes straight to being set aside.
  if (!reason) {
    // The entry can change after fstatat, so the open makes its own checks, and its codes lead to
    // the same kinds of reason.
    auto opened = vl::fs::open_beneath(dir->get(), name);
    if (!opened) {
      const int error = opened.error().code;
      if (error == ENOENT) return std::optional<std::string>();
      if (error == ELOOP) reason = "a link is in its place";
      else if (error == vl::fs::kLinked) reason = "the file has a second name (a hard link)";
      else if (error == vl::fs::kNotRegular) reason = "a FIFO, device or socket is in its place";
      else return fail(fmt::format("Failed to read {}: {}", file.string(), opened.error_text()), error);
    } else {
      auto text = vl::fs::read_all(opened->get(), max_bytes);
      if (text) return std::optional<std::string>(std::move(*text));
      if (text.error().code != EFBIG)
        return fail(fmt::format("Failed to read {}: {}", file.string(), text.error_text()), text.error().code);
      // The limit is shown in whole MiB from 1 MiB up: 4194304 >> 20 gives "4 MiB", while 1000
      // stays "1000 bytes". The text lives in size_reason, declared outside this block, because
      // reason only points into it.
      size_reason = max_bytes >= (1u << 20) ? fmt::format("the file is larger than {} MiB", max_bytes >> 20)
                                            : fmt::format("the file is larger than {} bytes", max_bytes);
      reason = size_reason.c_str();
    }
  }
  auto kept = set_aside_in(dir->get(), file);
  // If the entry cannot be moved, the caller gets an error with both causes rather than "missing",
  // which would let it go on as if the name were free.
  if (!kept) return fail(fmt::format("Failed to read {}: {} ({})", file.string(), reason, kept.error_text()));
  if (damaged) damaged->add({file, *kept, reason});
  return std::optional<std::string>();
}

void DamagedFiles::add(SetAsideFile file) {
  std::lock_guard lock(mutex_);
  // all_ keeps every entry for kept_as, while untold_ is emptied by take_new; hence one copy and
  // one move.
  all_.push_back(file);
  untold_.push_back(std::move(file));
}

std::optional<sfs::path> DamagedFiles::kept_as(const sfs::path& file) {
  std::lock_guard lock(mutex_);
  // Entries are in the order they were added, so the first match is the earliest one.
  for (const SetAsideFile& kept : all_)
    if (kept.file == file) return kept.kept_as;
  return std::nullopt;
}

void DamagedFiles::add_unreadable(UnreadableFile file) {
  std::lock_guard lock(mutex_);
  // Only the path is compared: a second report for the same file is dropped even with another
  // reason, and also after take_unreadable has handed out the first.
  if (std::find(unreadable_seen_.begin(), unreadable_seen_.end(), file.file) != unreadable_seen_.end()) return;
  unreadable_seen_.push_back(file.file);
  unreadable_untold_.push_back(std::move(file));
}

std::vector<UnreadableFile> DamagedFiles::take_unreadable() {
  std::lock_guard lock(mutex_);
  // The swap under the lock leaves an empty list, so no entry is handed out twice or lost between
  // two calls.
  return std::exchange(unreadable_untold_, {});
}

std::vector<SetAsideFile> DamagedFiles::take_new() {
  std::lock_guard lock(mutex_);
  return std::exchange(untold_, {});
}

}  // namespace vl
