/*
 * Checks which paths the file commands may touch and what they answer, first on FileAccess and the
 * read and write functions, then through the dispatcher as a page would call them. Permission
 * comes in three kinds: a whole folder, a single picked file, and a file named for an import.
 * Reads are handed out in parts that together form a JSON array of byte values, so a failure can
 * come when the read is opened or later as an exception. Refused writes are followed by a look at
 * the disk, since an error text alone would not show that nothing changed.
 */
#include "app/handlers/file_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "app/bridge_calls.hpp"
#include "app/dispatcher.hpp"
#include "support/test_env.hpp"

namespace vl::app {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk, so contents can be compared exactly.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the parent folders first and replaces what the file held.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The whole text a read answers.
Result<std::string> read_text(const FileAccess& access, const fs::path& path, std::uintmax_t max_bytes = kMaxAudioFileBytes) {
  // Failures come by two roads: opening returns an error, while a part that fails later throws.
  // Both end up as an error result here.
  auto parts = read_audio_parts(access, path, max_bytes);
  if (!parts) return parts.error();
  std::string out;
  try {
    while ((*parts)(out)) {
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return out;
}

class FileAccessTest : public ::testing::Test {
 protected:
  // Only root is allowed, so outside stands for the rest of the disk in each test.
  void SetUp() override { access.allow_folder(root.path()); }
  test::TempDir root;
  test::TempDir outside;
  FileAccess access;
};

TEST_F(FileAccessTest, refuses_paths_outside_the_allowed_folders) {
  put(root / "in.wav", "x");
  put(outside / "secret", "x");
  // One link leads to a file and the other to a folder, as an escape can sit at the end of a path
  // or in the middle of it.
  fs::create_symlink(outside / "secret", root / "link");
  fs::create_directory_symlink(outside.path(), root / "door");
  struct Case {
    fs::path path;
    bool allowed;
  };
  // The check does not need the path to exist, as new/deeper/file.txt shows. A path that climbs
  // out of root with ".." is judged by where it leads, and the allowed folder itself is refused,
  // like an empty path.
  const Case cases[] = {
      {root / "in.wav", true},
      {root / "new" / "deeper" / "file.txt", true},
      {outside / "secret", false},
      {root / ".." / fs::path(outside.path()).filename() / "secret", false},
      {root.path(), false},
      {"/etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(access.check(c.path).ok(), c.allowed) << c.path;
  EXPECT_EQ(access.check("/etc/passwd").error_text(), "Access to /etc/passwd is not allowed");
  // A link is admitted as written and refused where it is opened.
  for (const fs::path& link : {root / "link", root / "door" / "secret"}) {
    EXPECT_EQ(read_audio_parts(access, link).error_text(),
              "Failed to read audio file: Access to " + link.string() + " is not allowed");
    EXPECT_FALSE(write_bytes(access, link, "x", "Failed to write file: ").ok()) << link;
  }
  // The refused writes must not have emptied or changed the file behind the links.
  EXPECT_EQ(slurp(outside / "secret"), "x");
}

TEST_F(FileAccessTest, a_picked_file_is_allowed_alone) {
  // The file does not exist yet, as with a save target, and permission covers that one path but
  // not its neighbours.
  access.allow_file(outside / "export.txt");
  EXPECT_TRUE(access.check(outside / "export.txt").ok());
  EXPECT_FALSE(access.check(outside / "other.txt").ok());
}

// A file named for an import may be read by the import, and by no file command.
TEST_F(FileAccessTest, a_file_named_for_an_import_opens_for_the_import_only) {
  put(outside / "talk.wav", "RIFF");
  access.allow_import(outside / "talk.wav");
  // The import check answers with the path itself, not just a yes.
  EXPECT_EQ(access.check_import(outside / "talk.wav").value(), outside / "talk.wav");
  EXPECT_FALSE(access.check_import(outside / "other.wav").ok());
  EXPECT_TRUE(access.check_import(root / "in.wav").ok()) << "a file in a root is importable as ever";
  EXPECT_FALSE(access.check(outside / "talk.wav").ok());
  EXPECT_FALSE(access.chosen(outside / "talk.wav"));
  EXPECT_FALSE(read_audio_parts(access, outside / "talk.wav").ok());
  EXPECT_FALSE(write_bytes(access, outside / "talk.wav", "x", "Failed to write file: ").ok());
  EXPECT_EQ(slurp(outside / "talk.wav"), "RIFF");
}

TEST_F(FileAccessTest, reads_whole_files_and_reports_failures) {
  put(root / "empty.wav", "");
  // The length is given because the text starts with a zero byte, which would otherwise end it at
  // once. The last byte must read as 255, not as a negative number.
  put(root / "three.wav", std::string("\x00\x10\xff", 3));
  EXPECT_EQ(read_text(access, root / "empty.wav").value(), "[]");
  EXPECT_EQ(read_text(access, root / "three.wav").value(), "[0,16,255]");
  // Every byte value, across several blocks, reads as the array of its numbers.
  std::vector<std::uint8_t> bytes(200'000);
  // Multiplying by 7 runs through all 256 values in each stretch of 256 bytes, and i / 256 shifts
  // each stretch by one: byte 0 is 0 and byte 256 is 1. Blocks read twice or out of order would
  // therefore show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  put(root / "long.wav", std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(read_text(access, root / "long.wav").value(), nlohmann::json(bytes).dump());
  EXPECT_EQ(read_audio_parts(access, root / "missing.wav").error_text(),
            "Failed to read audio file: No such file or directory (os error 2)");
  EXPECT_EQ(read_audio_parts(access, root.path() / "three.wav", 2).error_text(),
            "Failed to read audio file: the file holds 3 bytes; at most 2 can be read");
  EXPECT_EQ(read_audio_parts(access, "/etc/passwd").error_text(),
            "Failed to read audio file: Access to /etc/passwd is not allowed");
  // A file that grows past the bound while it is read fails instead of ending as if whole.
  put(root / "growing.wav", "ab");
  // Two bytes pass the bound of 3 at opening. The file then grows to six, so only the check made
  // while reading can catch it, and by then an exception is the way to report it.
  auto growing = read_audio_parts(access, root / "growing.wav", 3);
  ASSERT_TRUE(growing.ok());
  put(root / "growing.wav", "abcdef");
  std::string out;
  EXPECT_THROW(while ((*growing)(out)) {}, std::runtime_error);
}

TEST_F(FileAccessTest, writes_create_folders_and_replace_the_whole_file) {
  auto target = root / "a" / "b" / "out.txt";
  ASSERT_TRUE(write_bytes(access, target, "a long first content", "Failed to write file: ").ok());
  // The second text is shorter on purpose: writing over the first without cutting it off would
  // leave "hilong first content".
  ASSERT_TRUE(write_bytes(access, target, "hi", "Failed to write file: ").ok());
  EXPECT_EQ(slurp(target), "hi");

  // A plain file where a folder is needed makes the write fail in the file system although the
  // path is allowed.
  put(root / "plain", "x");
  auto under_file = write_bytes(access, root / "plain" / "t.txt", "x", "Failed to write transcript: ");
  // A search fixed at position 0 is a test of the prefix; the wording between it and the system
  // error is left open.
  EXPECT_EQ(under_file.error_text().rfind("Failed to", 0), 0u);
  EXPECT_NE(under_file.error_text().find("os error"), std::string::npos) << under_file.error_text();

  EXPECT_EQ(write_bytes(access, outside / "x.txt", "x", "Failed to write file: ").error_text(),
            "Failed to write file: Access to " + (outside / "x.txt").string() + " is not allowed");
  EXPECT_FALSE(fs::exists(outside / "x.txt"));
}

TEST(FileCommands, byte_arguments_are_checked_before_anything_is_written) {
  test::TempDir data;
  test::ScopedEnv env("VANTIRO_DATA_DIR", data.path().string());
  shell::App app;
  auto access = std::make_shared<FileAccess>();
  access->allow_folder(data.path() / "export");
  // The calls below pass no FileAccess, so the commands depend on the one the app manages.
  app.manage(access);
  CommandTable table;
  ASSERT_TRUE(table.bind("write_file_to_path", write_file_to_path).ok());
  ASSERT_TRUE(table.bind("read_audio_file", read_audio_file).ok());
  // Runs each task at once on the calling thread, so the test needs no waiting. Returning true
  // tells the dispatcher that the task was taken.
  Dispatcher dispatcher(app, table, [](std::function<void()> task) {
    task();
    return true;
  });
  auto call = [&](const std::string& command, const nlohmann::json& args) {
    // A reply may hold its text in the body, or hand out more through a stream. Both are joined so
    // that the checks see the whole answer.
    auto reply = answer_bridge_call(dispatcher, {command, args.dump(), "main"});
    std::string out = reply.body;
    if (reply.stream)
      while (reply.stream(out)) {
      }
    return out;
  };
  auto target = (data / "export" / "hi.txt").string();
  // 104 is a valid byte and 256 is one too many. The file must still be missing afterwards, so the
  // whole list is checked before the first byte is written.
  EXPECT_EQ(call("write_file_to_path", {{"path", target}, {"contents", {104, 256}}}),
            "\"invalid args `contents` for command `write_file_to_path`: invalid value: integer `256`, expected u8\"");
  // Text is refused even though "hi" would be the same two bytes as the list 104, 105 accepted
  // below.
  EXPECT_EQ(call("write_file_to_path", {{"path", target}, {"contents", "hi"}}),
            "\"invalid args `contents` for command `write_file_to_path`: invalid type: string \\\"hi\\\", expected a sequence\"");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(call("write_file_to_path", {{"path", target}, {"contents", {104, 105}}}), "null");
  EXPECT_EQ(slurp(target), "hi");
  // Reads back what the write stored, so the same numbers go in and come out.
  EXPECT_EQ(call("read_audio_file", {{"filePath", target}}), "[104,105]");
}

}  // namespace
}  // namespace vl::app
