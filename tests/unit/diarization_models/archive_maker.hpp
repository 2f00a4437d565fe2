/*
 * Turns a list of entry descriptions into a tar file on disk through libarchive. Names and link
 * targets go in as given, so parent components and absolute paths reach the unpacker under test.
 */
#pragma once
// Writes tar archives for tests, with whatever entries a hostile archive may hold.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vl::test {

struct Entry {
  enum Kind { file, dir, symlink, hardlink };
  // Not explicit, so a test can write an entry as {"a.onnx", 10}; the size counts only for regular
  // files.
  Entry(std::string n, std::uint64_t s = 0, Kind k = file, std::string l = {})
      : name(std::move(n)), size(s), kind(k), link(std::move(l)) {}
  std::string name;
  std::uint64_t size;  // regular file of this many bytes of 'x'
  Kind kind;
  std::string link;    // symlink / hardlink target
};

// Writes a tar archive, bzip2-compressed unless `plain`.
inline void write_archive(const std::filesystem::path& path, const std::vector<Entry>& entries, bool plain = false) {
  struct archive* a = archive_write_new();
  if (!plain) archive_write_add_filter_bzip2(a);
  archive_write_set_format_pax_restricted(a);
  // A fatal assertion returns from this function only; the calling test runs on unless it checks
  // for the failure.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, 0644);
    switch (e.kind) {
      case Entry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header, so it has to be set before the header is written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.size));
        break;
      case Entry::dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Entry::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case Entry::hardlink:
        // The link target is what makes this a hard link; the file type stays regular and no data
        // follows.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == Entry::file && e.size > 0) {
      const std::string data(static_cast<std::size_t>(e.size), 'x');
      archive_write_data(a, data.data(), data.size());
    }
    archive_entry_free(entry);
  }
  // Closing writes out what is still buffered and the end of the archive.
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace vl::test
