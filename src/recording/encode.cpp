/*
 * Encodes raw samples to MP4 by running ffmpeg as a child process. Two entry points, one for a
 * path and one for an open descriptor, prepare the command and meet in one runner, which adds
 * program, arguments and input, waits for the end and turns exit status and error output into one
 * result. They differ in who makes the output file, and so in whether ffmpeg may overwrite it.
 */
#include "recording/encode.hpp"

#include <fmt/ranges.h>

#include "recording/ffmpeg.hpp"
#include "support/beneath.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace vl::audio {
namespace {

constexpr const char* kTarget = "app_lib::audio::encode";

}  // namespace

std::vector<std::string> encode_arguments(std::uint32_t sample_rate, std::uint16_t channels,
                                          const std::filesystem::path& output) {
  // Raw samples have no header, so format, rate and channels must be told before "-i"; what
  // follows it describes the output. "-f mp4" is needed because a descriptor's path or a ".part"
  // name does not show the format. The output has to stay last, as run_encoder inserts "-y" just
  // before it.
  return {"-f",   "f32le",  "-ar",        std::to_string(sample_rate), "-ac",       std::to_string(channels),
          "-i",   "pipe:0", "-c:a",       "aac",                       "-b:a",      "192k",
          "-profile:a", "aac_low", "-movflags", "+faststart",           "-f",        "mp4",
          output.string()};
}

std::string describe_exit(int code, int signal) {
  // A signal takes precedence and the code is then ignored. Without one, 1 gives "exit code: 1"
  // and -1, whose top bit is set, gives "exit code: 0xffffffff".
  if (signal != 0) return fmt::format("signal: {}", signal);
  const auto bits = static_cast<std::uint32_t>(code);
  if (bits & 0x80000000u) return fmt::format("exit code: {:#x}", bits);
  return fmt::format("exit code: {}", code);
}

namespace {

// Runs `command` (program and arguments filled in here) with the samples on its standard input;
// `overwrite` lets ffmpeg write an output that is there already.
Status run_encoder(process::Command command, std::span<const std::uint8_t> samples, std::uint32_t sample_rate,
                   std::uint16_t channels, const std::filesystem::path& output, const std::string& output_arg,
                   bool overwrite, const std::optional<std::filesystem::path>& ffmpeg) {
  log::debug(kTarget, "Starting FFmpeg process for {} bytes of audio data", samples.size());
  // Refused before ffmpeg is looked for, so empty input gives this error even where ffmpeg is
  // missing.
  if (samples.empty()) return fail("No audio data provided for encoding");
  const std::optional<std::filesystem::path> program = ffmpeg ? ffmpeg : ffmpeg_location();
  if (!program) return fail("FFmpeg not found. Please install FFmpeg to save recordings.");
  log::debug(kTarget, "Using FFmpeg at: {:?}", program->string());

  command.program = program->string();
  command.args = encode_arguments(sample_rate, channels, output_arg);
  // end() - 1 is the output, so the option lands in front of it, where ffmpeg applies it to that
  // file.
  if (overwrite) command.args.insert(command.args.end() - 1, "-y");
  // The length is passed along because samples contain zero bytes, at which a plain C string would
  // end.
  command.stdin_data.emplace(reinterpret_cast<const char*>(samples.data()), samples.size());
  log::debug(kTarget, "FFmpeg command: {:?} {}", command.program, fmt::join(command.args, " "));

  auto run = process::run(command);
  if (!run) return fail("Failed to spawn FFmpeg process");
  const process::Output& out = *run;
  const std::string status = describe_exit(out.status.code, out.status.signal);
  const std::string stderr_text = text::repair_utf8(out.err);
  log::debug(kTarget, "FFmpeg process exited with status: {}", status);
  log::debug(kTarget, "FFmpeg stdout: {}", text::repair_utf8(out.out));
  log::debug(kTarget, "FFmpeg stderr: {}", stderr_text);
  // The one cause a person can mend, named so that the interface can say it. ffmpeg exits 0 when
  // only its trailer could not be written, which leaves a file that cannot be played.
  const bool disk_full = stderr_text.find("No space left on device") != std::string::npos;
  if (!out.status.success()) {
    log::error(kTarget, "FFmpeg process failed with status: {}", status);
    log::error(kTarget, "FFmpeg stderr: {}", stderr_text);
    // The full disk goes in front of the status, which stays in the text for diagnosis.
    if (disk_full) return fail(fmt::format("The disk is full: FFmpeg process failed with status: {}", status));
    return fail(fmt::format("FFmpeg process failed with status: {}", status));
  }
  if (disk_full) {
    log::error(kTarget, "FFmpeg stderr: {}", stderr_text);
    // Names `output`, the path meant for people; `output_arg` may be a descriptor's path that says
    // nothing to them.
    return fail(fmt::format("The disk is full: FFmpeg could not finish {}", output.string()));
  }
  return ok();
}

}  // namespace

Status encode_audio_to_mp4(std::span<const std::uint8_t> samples, std::uint32_t sample_rate, std::uint16_t channels,
                           const std::filesystem::path& output, const std::optional<std::filesystem::path>& ffmpeg) {
  // Without overwriting, a file already at this path makes the encoding fail.
  return run_encoder({}, samples, sample_rate, channels, output, output.string(), false, ffmpeg);
}

Status encode_audio_to_mp4(std::span<const std::uint8_t> samples, std::uint32_t sample_rate, std::uint16_t channels,
                           int output, const std::filesystem::path& shown,
                           const std::optional<std::filesystem::path>& ffmpeg) {
  process::Command command;
  // The child gets this descriptor as number 3, the first after standard input, output and error,
  // whatever its number is here. The path handed to ffmpeg below therefore names 3 and not
  // `output`.
  command.inherit_fds = {output};
  // The file is there already (empty, made by the caller), so ffmpeg is let write it.
  return run_encoder(std::move(command), samples, sample_rate, channels, shown, fs::fd_path(3), true, ffmpeg);
}

}  // namespace vl::audio
