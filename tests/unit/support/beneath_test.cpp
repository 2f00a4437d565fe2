/*
 * Checks file and folder access that is confined below an already opened root folder. Each test
 * builds a small tree with a regular file, symbolic links, a hard link to an outside file and a
 * FIFO, then opens, writes, creates, removes and lists through the root's descriptor. Refusals are
 * checked by error code, and the outside file is read afterwards to show that nothing reached it.
 * The last test covers the plain path-based reader.
 */
#include "support/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "support/fs_util.hpp"
#include "support/test_env.hpp"

namespace {

namespace fsys = std::filesystem;

void put(const fsys::path& file, const std::string& text) {
  fsys::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so comparisons use texts that are not
// empty.
std::string slurp(const fsys::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A root with a file at each level, and outside it what links and a second name point to.
struct Layout {
  // Declared first because root and outside are formed from it; being destroyed last, it also
  // outlives the open descriptor.
  vl::test::TempDir dir;
  fsys::path root = dir / "root";
  fsys::path outside = dir / "outside";
  vl::fs::Fd fd;
  Layout() {
    // Must come before the hard link below, which needs an existing target; symbolic links do not.
    put(outside / "secret", "outside");
    put(root / "a" / "b" / "file", "inside");
    fsys::create_symlink(outside, root / "linked");                        // a folder
    fsys::create_symlink(outside, root / "a" / "linked");                  // a sub-folder
    fsys::create_symlink(outside / "secret", root / "a" / "b" / "secret");  // a file
    // There is no link to follow here: the name leads straight to the outside file's data, so it
    // needs a check of its own.
    fsys::create_hard_link(outside / "secret", root / "a" / "b" / "hard");
    ::mkfifo((root / "fifo").c_str(), 0600);
    fd = vl::fs::open_folder(root).value();
  }
};

TEST(Beneath, opens_only_regular_files_of_one_name_beneath_the_root_through_no_link_with_either_walk) {
  Layout l;
  // Both ways of resolving a path must accept the same files and give the same error codes, so
  // every case runs once with each.
  for (const bool walk : {false, true}) {
    const std::string how = walk ? "by the walk" : "with openat2";
    auto read = [&](const char* path) { return vl::fs::open_beneath(l.fd.get(), path, {.by_walk = walk}); };
    auto file = read("a/b/file");
    ASSERT_TRUE(file) << how << ": " << file.error_text();
    EXPECT_EQ(*vl::fs::read_all(file->get()), "inside");
    // The descriptor handed back must have O_NONBLOCK cleared, so callers get ordinary blocking
    // reads.
    EXPECT_EQ(::fcntl(file->get(), F_GETFL) & O_NONBLOCK, 0) << how << ": blocking again once checked";

    struct Case {
      const char* path;
      int code;
    };
    // A symbolic link anywhere in the path gives ELOOP, whether it is a folder on the way or the
    // file itself. Leaving the root gives EXDEV, as do absolute and empty paths;
    // "a/../../outside/secret" returns to the root with its first ".." and leaves it with the
    // second. A second name and a non-regular entry have codes of their own.
    const Case refused[] = {
        {"linked/secret", ELOOP}, {"a/linked/secret", ELOOP}, {"a/b/secret", ELOOP},
        {"a/b/hard", vl::fs::kLinked}, {"fifo", vl::fs::kNotRegular}, {"a", vl::fs::kNotRegular},
        {"../outside/secret", EXDEV}, {"a/../../outside/secret", EXDEV}, {"/etc/passwd", EXDEV}, {"", EXDEV},
    };
    for (const auto& c : refused) {
      auto opened = read(c.path);
      ASSERT_FALSE(opened) << how << ": " << c.path;
      EXPECT_EQ(opened.error().code, c.code) << how << ": " << c.path << ": " << opened.error_text();
    }
    // A write meets the same refusals and changes nothing it refuses.
    for (const char* path : {"a/b/secret", "a/b/hard", "linked/secret", "fifo"}) {
      EXPECT_FALSE(vl::fs::open_beneath(l.fd.get(), path, {.write = true, .create = true, .by_walk = walk})) << how << ": " << path;
    }
  }
  EXPECT_FALSE(vl::fs::write_beneath(l.fd.get(), "a/b/hard", "overwritten"));
  // Also covers the refused writes in the loop above, since three of those paths lead to this
  // file.
  EXPECT_EQ(slurp(l.outside / "secret"), "outside");
  // The new text is shorter than the old: without truncation the file would read "newide".
  ASSERT_TRUE(vl::fs::write_beneath(l.fd.get(), "a/b/file", "new"));
  EXPECT_EQ(slurp(l.root / "a" / "b" / "file"), "new") << "truncated, not appended";
}

TEST(Beneath, folders_are_made_and_entries_removed_beneath_the_root_only) {
  Layout l;
  // Both missing levels, "new" and "deeper", are made in one call.
  auto made = vl::fs::open_folder_beneath(l.fd.get(), "a/new/deeper", /*create=*/true);
  ASSERT_TRUE(made) << made.error_text();
  EXPECT_TRUE(fsys::is_directory(l.root / "a" / "new" / "deeper"));
  auto through = vl::fs::open_folder_beneath(l.fd.get(), "a/linked/made", /*create=*/true);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().code, ELOOP);
  // The refusal must come before anything is created, or the folder would appear behind the link.
  EXPECT_FALSE(fsys::exists(l.outside / "made"));

  auto b = vl::fs::open_folder_beneath(l.fd.get(), "a/b");
  ASSERT_TRUE(b);
  // A link goes itself, never what it points to; a folder is not a file to remove.
  EXPECT_TRUE(vl::fs::remove_beneath(b->get(), "secret"));
  EXPECT_TRUE(fsys::exists(l.outside / "secret"));
  // symlink_status looks at the entry itself instead of following it.
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(l.root / "a" / "b" / "secret")));
  EXPECT_FALSE(vl::fs::remove_beneath(l.fd.get(), "a"));
  EXPECT_FALSE(vl::fs::remove_beneath(l.fd.get(), "a/b/file")) << "one name only";
  // Removing a name that does not exist counts as success.
  EXPECT_TRUE(vl::fs::remove_beneath(l.fd.get(), "missing"));
  EXPECT_FALSE(vl::fs::remove_empty_folder_beneath(l.fd.get(), "linked"));
  EXPECT_TRUE(fsys::exists(l.outside / "secret"));

  // The kind describes the entry and not its target, so "linked" is a link although it points to a
  // folder.
  auto entries = vl::fs::list_folder(l.fd.get());
  ASSERT_TRUE(entries);
  for (const auto& entry : *entries) {
    if (entry.name == "linked") {
      EXPECT_EQ(entry.kind, vl::fs::FolderEntry::Kind::link);
    } else if (entry.name == "a") {
      EXPECT_EQ(entry.kind, vl::fs::FolderEntry::Kind::folder);
    } else if (entry.name == "fifo") {
      EXPECT_EQ(entry.kind, vl::fs::FolderEntry::Kind::other);
    }
  }
}

// No process has the FIFO open for writing, so a plain blocking open would wait forever; the
// reader must return an error instead.
TEST(Beneath, a_fifo_in_a_files_place_is_refused_at_once_by_the_plain_reader) {
  vl::test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "secret.key").c_str(), 0600), 0);
  auto read = vl::fs::read_file(dir / "secret.key");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, EINVAL);
}

}  // namespace
