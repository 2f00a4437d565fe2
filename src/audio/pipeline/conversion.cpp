/*
 * Converts sample blocks and makes meeting folders, with no state kept between calls. The audio
 * helpers leave their input untouched and return a new buffer or a level. A folder name is built
 * by sanitising the meeting name, limiting its bytes and adding the local minute; creation then
 * tries numbered variants until one can be claimed on disk.
 */
#include "audio/pipeline/conversion.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <system_error>

#include "audio/pipeline/resampler.hpp"
#include "runtime/clock.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::audio {
namespace {
constexpr const char* kTarget = "app_lib::audio::audio_processing";

bool is_replaced(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      // Besides the punctuation above, control characters are replaced: those up to 0x1F, and 0x7F
      // to 0x9F.
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

// A folder name is one file name (255 bytes on the usual file systems): the name part leaves room
// for "_YYYY-MM-DD_HH-MM" and a "_<n>" of a second folder in the same minute.
constexpr std::size_t kFileNameBytes = 255;
// The 17 bytes are the time suffix with its underscore; the 8 allow an underscore and seven
// digits. That leaves 230 bytes for the name.
constexpr std::size_t kNameBytes = kFileNameBytes - 17 - 8;

std::string local_minute(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so threads naming folders at once do not share
  // localtime's static buffer.
  localtime_r(&t, &tm);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M", &tm);
  return std::string(text, n);
}
}  // namespace

float root_mean_square(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

std::vector<float> convert_to_mono(std::span<const float> interleaved, std::uint16_t channels) {
  const std::size_t ch = std::max<std::size_t>(channels, 1);
  // Only the first two channels are mixed: a six-channel frame starting 0.2, 0.4 gives 0.3
  // whatever the other four hold. A channel count of 0 is treated as 1.
  const std::size_t used = std::min<std::size_t>(ch, 2);
  std::vector<float> mono;
  mono.reserve(interleaved.size() / ch + 1);
  for (std::size_t at = 0; at < interleaved.size(); at += ch) {
    const std::size_t n = std::min(used, interleaved.size() - at);
    float sum = 0.0f;
    for (std::size_t c = 0; c < n; ++c) sum += interleaved[at + c];
    // The divisor stays the same for a last frame cut short, so a lone 0.4 from a stereo frame
    // becomes 0.2.
    mono.push_back(sum / static_cast<float>(used));
  }
  return mono;
}

Result<std::vector<float>> resample_audio(std::span<const float> samples, std::uint32_t source_rate,
                                          std::uint32_t target_rate) {
  if (samples.empty()) return std::vector<float>{};
  if (source_rate == target_rate) return std::vector<float>(samples.begin(), samples.end());
  // Output samples per input sample: 48000 Hz to 16000 Hz gives one third.
  const double ratio = static_cast<double>(target_rate) / static_cast<double>(source_rate);
  const ResamplerPreset preset = choose_preset(ratio);
  log::debug(kTarget, "{}: {}Hz → {}Hz (ratio: {:.2f}x)", preset.name, source_rate, target_rate, ratio);
  auto resampler = SincResampler::create(ratio, kResamplerMaxRelativeRatio, preset, samples.size(), 1);
  if (!resampler.ok()) return resampler.error();
  // The same values as one process() call, without the resampler's copy of the whole input.
  std::vector<float> out(SincResampler::outputs_for(ratio, samples.size()));
  resampler->render(samples, 0, out);
  log::debug(kTarget, "Resampling complete: {} samples → {} samples", samples.size(), out.size());
  return out;
}

std::vector<float> resample_or_passthrough(std::span<const float> samples, std::uint32_t source_rate,
                                           std::uint32_t target_rate) {
  auto out = resample_audio(samples, source_rate, target_rate);
  if (out.ok()) return std::move(out).value();
  log::debug(kTarget, "Resampling failed: {}, returning original audio", out.error_text());
  // These samples are still at source_rate, and only the debug log tells the caller so.
  return std::vector<float>(samples.begin(), samples.end());
}

std::string sanitize_meeting_name(std::string_view name) {
  std::string replaced;
  replaced.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    // Decoding whole code points keeps the bytes of a multi-byte character together. Replaced
    // characters leave an underscore while bidi controls vanish, so "Q1: a/b" becomes "Q1_ a_b".
    const text::Decoded d = text::decode_at(name, at);
    if (is_replaced(d.code_point))
      replaced.push_back('_');
    else if (!text::is_bidi_control(d.code_point))
      replaced.append(name.substr(at, d.length));
    at += d.length;
  }
  return std::string(text::trim(replaced));
}

std::string meeting_folder_base(std::string_view name) {
  const std::string sanitized = sanitize_meeting_name(name);
  // The cut can expose a space at the end, hence the second trim. A blank name yields an empty
  // base, and the folder name then starts with the underscore of the time.
  return std::string(text::trim_end(text::truncate_bytes(sanitized, kNameBytes)));
}

Result<std::filesystem::path> create_meeting_folder(const std::filesystem::path& recordings,
                                                    std::string_view meeting_name, bool with_checkpoints,
                                                    const FolderClaim& claim) {
  return create_meeting_folder(recordings, meeting_name, with_checkpoints, rt::default_clock().system_now(), claim);
}

Result<std::filesystem::path> create_meeting_folder(const std::filesystem::path& recordings,
                                                    std::string_view meeting_name, bool with_checkpoints,
                                                    std::chrono::system_clock::time_point now, const FolderClaim& claim) {
  const std::string base = meeting_folder_base(meeting_name) + "_" + local_minute(now);
  std::error_code ec;
  std::filesystem::create_directories(recordings, ec);
  if (ec) return fail(ec.message());
  // create_directory claims a name atomically, so two recordings started together never share one.
  std::filesystem::path folder;
  for (int n = 1;; ++n) {
    // The names tried are base, base_2, base_3 and so on.
    folder = recordings / (n == 1 ? base : base + "_" + std::to_string(n));
    if (claim) {
      std::error_code exists_ec;
      // symlink_status does not follow links, so a dangling link also counts as taken. Such names
      // are skipped before the claim callback hears of them.
      if (std::filesystem::exists(std::filesystem::symlink_status(folder, exists_ec))) continue;
      // The callback learns the name before the directory exists, and is called again with true if
      // this call did not create it.
      claim(folder, false);
    }
    if (std::filesystem::create_directory(folder, ec)) break;
    if (claim) claim(folder, true);
    // A false return without an error means the directory already exists, so the next number is
    // tried. A real error must end the loop, since later numbers could fail the same way forever.
    if (ec) return fail(ec.message());
  }
  if (with_checkpoints) {
    std::filesystem::create_directories(folder / ".checkpoints", ec);
    if (ec) return fail(ec.message());
    log::info(kTarget, "Created meeting folder with checkpoints: {}", folder.string());
  } else {
    log::info(kTarget, "Created meeting folder without checkpoints: {}", folder.string());
  }
  return folder;
}

}  // namespace vl::audio
