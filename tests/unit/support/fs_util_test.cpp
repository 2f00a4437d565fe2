/*
 * Checks atomic file replacement and whole-file reads against a real temporary directory. The
 * write tests call write_file_atomic, then compare the content and the directory listing from
 * names_in, where a leftover temporary file would show up. Where permissions matter they also read
 * the mode bits with stat. The read tests check that an error names its path and that a size bound
 * is enforced.
 */
#include "support/fs_util.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

// Sorted because directory_iterator gives entries in no specified order. Dot files are listed too,
// so a hidden temporary file makes the comparison fail.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FsUtil, atomic_write_replaces_content_keeps_mode_and_leaves_no_temp_file) {
  vl::test::TempDir dir;
  const auto file = dir / "metadata.json";
  ASSERT_TRUE(vl::fs::write_file_atomic(file, "first").ok());
  EXPECT_EQ(*vl::fs::read_file(file), "first");

  ::chmod(file.c_str(), 0600);
  // 3 << 20 is 3145728 bytes, so the second write is far longer than the five bytes it replaces.
  const std::string big(3 << 20, 'x');
  ASSERT_TRUE(vl::fs::write_file_atomic(file, big).ok());
  EXPECT_EQ(*vl::fs::read_file(file), big);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. No permissions were passed, so
  // 0600 can only come from the file that was replaced.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"metadata.json"});
}

TEST(FsUtil, private_write_replaces_a_readable_file_with_an_owner_only_one) {
  vl::test::TempDir dir;
  const auto file = dir / "bridge.json";
  std::ofstream(file) << "old token";
  ::chmod(file.c_str(), 0644);
  using std::filesystem::perms;
  // Explicit permissions win over the old file's 0644, the opposite of the default, which keeps
  // the mode.
  ASSERT_TRUE(vl::fs::write_file_atomic(file, "new token", {.permissions = perms::owner_read | perms::owner_write}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*vl::fs::read_file(file), "new token");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"bridge.json"});
}

TEST(FsUtil, fixed_temporary_name_left_by_a_failed_write_is_reused_and_gone_after) {
  vl::test::TempDir dir;
  // The leftover is longer than "{}", so reusing it without truncation would leave old bytes after
  // the new text.
  std::ofstream(dir / ".transcripts.json.tmp") << "a partial write from before, longer than the new text";
  ASSERT_TRUE(vl::fs::write_file_atomic(dir / "transcripts.json", "{}", {.temporary_name = ".transcripts.json.tmp"}).ok());
  EXPECT_EQ(*vl::fs::read_file(dir / "transcripts.json"), "{}");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"transcripts.json"});
}

TEST(FsUtil, failed_write_leaves_target_and_folder_untouched) {
  vl::test::TempDir dir;
  // A folder in the target's place makes the final rename fail after the data was written.
  fs::create_directory(dir / "target");
  std::ofstream(dir / "target" / "inside") << "kept";
  auto status = vl::fs::write_file_atomic(dir / "target", "new");
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error_text().find("target"), std::string::npos) << status.error_text();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(*vl::fs::read_file(dir / "target" / "inside"), "kept");

  // A missing parent folder is an error; it is not created on the way.
  EXPECT_FALSE(vl::fs::write_file_atomic(dir / "missing" / "file", "x").ok());
}

// A key file must never be replaced: the second writer finds the first one's file and learns so.
TEST(FsUtil, write_that_keeps_an_existing_file_fails_with_eexist_and_changes_nothing) {
  vl::test::TempDir dir;
  const auto file = dir / "secret.key";
  using std::filesystem::perms;
  // With keep_existing the call can succeed once per path; a later one gets EEXIST and the first
  // content stays.
  const vl::fs::AtomicWrite once{.permissions = perms::owner_read | perms::owner_write, .keep_existing = true};
  ASSERT_TRUE(vl::fs::write_file_atomic(file, "first key", once).ok());
  auto second = vl::fs::write_file_atomic(file, "second key", once);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, EEXIST);
  EXPECT_EQ(*vl::fs::read_file(file), "first key");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"secret.key"});
}

TEST(FsUtil, read_file_errors_name_the_file) {
  vl::test::TempDir dir;
  // Two ways to fail: a path that does not exist, and a directory, which exists but has no text to
  // read.
  for (const auto& path : {dir / "absent", dir.path()}) {
    auto text = vl::fs::read_file(path);
    ASSERT_FALSE(text.ok());
    EXPECT_NE(text.error_text().find(path.string()), std::string::npos) << text.error_text();
  }
}

// A file that is parsed is bounded: one past the bound (also a sparse 1 GiB one) is refused at
// once, named, and read not at all.
TEST(FsUtil, a_bounded_read_refuses_a_file_past_its_bound) {
  vl::test::TempDir dir;
  const auto path = dir / "metadata.json";
  std::ofstream(path) << std::string(10, 'x');
  // The bound is inclusive: 10 bytes pass a limit of 10 and fail a limit of 9.
  EXPECT_EQ(vl::fs::read_file(path, 10).value(), std::string(10, 'x'));
  auto over = vl::fs::read_file(path, 9);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, EFBIG);
  EXPECT_EQ(over.error_text(), "Failed to read " + path.string() + ": the file is larger than 9 bytes");
  // Growing the file this way writes no data, so the 1 GiB case stays cheap. The limit 4u << 20 is
  // 4194304 bytes and is worded as "4 MiB", while 9 stays "9 bytes".
  fs::resize_file(path, std::uintmax_t{1} << 30);
  auto huge = vl::fs::read_file(path, 4u << 20);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error_text(), "Failed to read " + path.string() + ": the file is larger than 4 MiB");
}

}  // namespace
