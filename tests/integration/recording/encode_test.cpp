// Encoding through ffmpeg and finding the program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "recording/encode.hpp"
#include "recording/ffmpeg.hpp"
#include "support/fs_util.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace vl::audio {
namespace {

namespace fsys = std::filesystem;

// Puts an executable shell script at the path and returns the path, so a test can pass the result
// straight in as the encoder. Without the added owner permissions the file could not be run. A
// failed write is recorded with EXPECT because gtest's ASSERT macros return without a value and so
// do not compile in a function that returns one.
fsys::path script(const fsys::path& path, const std::string& body) {
  EXPECT_TRUE(fs::write_file_atomic(path, "#!/bin/sh\n" + body + "\n"));
  fsys::permissions(path, fsys::perms::owner_all);
  return path;
}

// The count covers all channels together at 4 bytes per sample: one second of 44100 Hz stereo is
// 44100 * 2 samples, or 352800 bytes.
std::vector<std::uint8_t> silence_bytes(std::size_t samples) { return std::vector<std::uint8_t>(samples * 4, 0); }

TEST(EncodeAudio, writes_aac_in_mp4_at_the_input_rate_and_channels) {
  test::TempDir dir;
  const auto args = encode_arguments(44100, 2, dir / "out.mp4");
  // This has to be an ASSERT: the comparison below takes iterators up to begin() + 6, which would
  // run past the end of a shorter list.
  ASSERT_EQ(args.size(), 19u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.begin() + 6),
            (std::vector<std::string>{"-ar", "44100", "-ac", "2"}));

  ASSERT_TRUE(encode_audio_to_mp4(silence_bytes(44100 * 2), 44100, 2, dir / "out.mp4"));
  process::Command probe;
  probe.program = "ffprobe";
  probe.args = {"-v", "error", "-show_entries", "stream=codec_name,profile,sample_rate,channels", "-of", "compact=nk=1",
                (dir / "out.mp4").string()};
  auto out = process::run(probe);
  ASSERT_TRUE(out && out->success());
  // The compact writer prints one line per stream and nk=1 drops the keys, so an exact match also
  // proves that the file holds a single stream.
  EXPECT_EQ(out->out, "stream|aac|LC|44100|2\n");
}

TEST(EncodeAudio, reports_empty_input_and_a_failing_encoder) {
  test::TempDir dir;
  EXPECT_EQ(encode_audio_to_mp4({}, 48000, 1, dir / "a.mp4").error_text(), "No audio data provided for encoding");
  // The script drains its input before failing, so the outcome comes from the exit status and not
  // from a pipe closed during writing. The expected text carries the status and leaves out the
  // "broken" written to stderr.
  const auto failing = script(dir / "ffmpeg", "cat >/dev/null; echo broken >&2; exit 1");
  EXPECT_EQ(encode_audio_to_mp4(silence_bytes(480), 48000, 1, dir / "a.mp4", failing).error_text(),
            "FFmpeg process failed with status: exit code: 1");
  // A negative status is shown as its unsigned 32-bit value in hex: 4294967296 - 1073741819 =
  // 3221225477, which is 0xc0000005.
  EXPECT_EQ(describe_exit(-1073741819, 0), "exit code: 0xc0000005");
}

// A full disk, as ffmpeg reports it: failing outright, or (when the audio compresses well enough
// for the frames to fit) failing only the trailer and still exiting 0 over a file that cannot be
// played. Both are a failed checkpoint, told as a full disk.
TEST(EncodeAudio, a_full_disk_fails_even_when_ffmpeg_exits_zero) {
  test::TempDir dir;
  // The text ends at "exit " so that each case below can append its own status. Compared with the
  // "broken" script above, the stderr line is what earns the "The disk is full" prefix.
  const std::string trailer = "cat >/dev/null; echo 'Error writing trailer of x: No space left on device' >&2; exit ";
  EXPECT_EQ(encode_audio_to_mp4(silence_bytes(480), 48000, 1, dir / "a.mp4", script(dir / "one", trailer + "1")).error_text(),
            "The disk is full: FFmpeg process failed with status: exit code: 1");
  // With status 0 there is no failure code to quote, so the message names the unfinished output
  // file instead.
  EXPECT_EQ(encode_audio_to_mp4(silence_bytes(480), 48000, 1, dir / "a.mp4", script(dir / "zero", trailer + "0")).error_text(),
            "The disk is full: FFmpeg could not finish " + (dir / "a.mp4").string());
}

// Each case sets up the three places to look, and the expected path shows which one wins. The test
// runs from a folder holding a runnable ffmpeg that no case expects, so a lookup there would show
// up as a mismatch.
TEST(FfmpegLocator, uses_the_variable_then_the_programs_folder_then_path_and_never_the_working_folder) {
  test::TempDir dir;
  // "exe-folder/ffmpeg" makes a folder with the program's name, and "exe-without" stays empty. The
  // "empty" folder used on PATH by the last case is never created.
  for (const char* folder : {"bin", "cwd", "exe", "exe-without", "exe-folder/ffmpeg", "exe-plain"})
    fsys::create_directories(dir / folder);
  const auto named = script(dir / "named-ffmpeg", "exit 0");
  const auto on_path = script(dir / "bin" / "ffmpeg", "exit 0");
  const auto beside = script(dir / "exe" / "ffmpeg", "exit 0");
  script(dir / "cwd" / "ffmpeg", "exit 0");
  ASSERT_TRUE(fs::write_file_atomic(dir / "exe-plain" / "ffmpeg", "not a program"));
  // The working folder belongs to the whole process, so it is put back at the end. Nothing between
  // the change and the restore may be an ASSERT, which would return early and leave later tests in
  // a deleted folder.
  const fsys::path before = fsys::current_path();
  fsys::current_path(dir / "cwd");

  struct Case {
    std::string variable, path;
    std::optional<fsys::path> executable_folder, expected;
  };
  // The bare name "named-ffmpeg" exists neither in the working folder nor in bin, and the search
  // moves on to the next place. A PATH of "." does reach a runnable ffmpeg, yet the result must be
  // empty.
  const std::vector<Case> cases = {
      {named.string(), (dir / "bin").string(), dir / "exe", named},
      {"", (dir / "bin").string(), dir / "exe", beside},
      {"named-ffmpeg", (dir / "bin").string(), dir / "exe", beside},
      {"", (dir / "bin").string(), dir / "exe-without", on_path},
      // A folder, or a file that may not be run, beside the program is passed over.
      {"", (dir / "bin").string(), dir / "exe-folder", on_path},
      {"", (dir / "bin").string(), dir / "exe-plain", on_path},
      {"", (dir / "bin").string(), std::nullopt, on_path},
      {"named-ffmpeg", (dir / "bin").string(), std::nullopt, on_path},
      {(dir / "missing").string(), (dir / "bin").string(), std::nullopt, on_path},
      {"", ".", std::nullopt, std::nullopt},
      {"", (dir / "empty").string(), dir / "exe-without", std::nullopt},
  };
  for (const auto& c : cases) {
    test::ScopedEnv variable(kFfmpegVariable, c.variable);
    test::ScopedEnv path("PATH", c.path);
    EXPECT_EQ(find_ffmpeg(c.executable_folder), c.expected)
        << c.variable << " / " << c.path << " / " << c.executable_folder.value_or("none");
  }
  fsys::current_path(before);
}

}  // namespace
}  // namespace vl::audio
