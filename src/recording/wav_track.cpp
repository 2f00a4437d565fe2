/*
 * Writes, repairs and reads 16-bit mono PCM WAV files with a fixed 44-byte header. The writer
 * keeps the header in step with the data: an append puts its samples at the offset that
 * data_bytes_ gives, then rewrites the header with the new size. repair_wav_header rebuilds a
 * stale or zeroed header from the file's length, and read_wav_samples also goes by that length.
 * Reads and writes name their offsets, so they neither use nor move the descriptor's file
 * position.
 */
#include "recording/wav_track.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "support/beneath.hpp"
#include "support/errno_text.hpp"
#include "support/wav.hpp"

namespace vl::audio {
namespace {

constexpr std::size_t kHeaderBytes = 44;

// Reads errno, so it must be called directly after the failed call, before another one can change
// it.
Error os_error(const std::filesystem::path& path, const char* what) {
  return Error(std::string(what) + " " + path.string() + ": " + errno_text(errno));
}

// pwrite may write less than asked, so the loop goes on from where it stopped; a signal's
// interruption is retried. On failure, part of the data may already be in the file.
bool write_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool read_at(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before `size` bytes were read, which counts as a failure: the
    // caller gets the whole block or nothing usable.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::uint32_t u32(const std::uint8_t* at) {
  // The top byte is widened before its shift, since 0x80 or more shifted by 24 does not fit a
  // signed int.
  return at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}
std::uint16_t u16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }

// The rate of a 16-bit mono PCM header with its data chunk right after the format chunk.
std::optional<std::uint32_t> pcm16_mono_rate(const std::array<std::uint8_t, kHeaderBytes>& h) {
  if (std::memcmp(h.data(), "RIFF", 4) != 0 || std::memcmp(h.data() + 8, "WAVEfmt ", 8) != 0 ||
      std::memcmp(h.data() + 36, "data", 4) != 0)
    return std::nullopt;
  // In order: a format chunk of 16 bytes, format 1 (PCM), one channel, 16 bits per sample.
  if (u32(h.data() + 16) != 16 || u16(h.data() + 20) != 1 || u16(h.data() + 22) != 1 || u16(h.data() + 34) != 16)
    return std::nullopt;
  const std::uint32_t rate = u32(h.data() + 24);
  if (rate == 0) return std::nullopt;
  return rate;
}

// WAV sizes are 32-bit and the RIFF size is the data size plus 36, so the data size is capped at
// 4294967259 to keep that sum from wrapping. The file itself may grow past it.
std::uint32_t header_size(std::uint64_t data_bytes) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(data_bytes, std::numeric_limits<std::uint32_t>::max() - 36));
}

// Closes its descriptor on every return path. Copying is deleted because two owners would close
// the same descriptor twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<WavTrackWriter> WavTrackWriter::create(const std::filesystem::path& path, std::uint32_t rate) {
  WavTrackWriter w;
  // Made new in its folder: a link or a second name planted at the path is never written through.
  auto made = fs::create_new_in_folder(path, 0644);
  if (!made) return fail("Failed to create " + made.error_text(), made.error().code);
  w.fd_ = made->release();
  w.path_ = path;
  w.rate_ = rate;
  const auto h = wav::pcm16_mono_header(rate, 0);
  // The header goes in with a data size of 0, so the file is a valid empty track before the first
  // append.
  if (!write_at(w.fd_, h.data(), h.size(), 0)) return os_error(path, "Failed to write");
  return w;
}

WavTrackWriter::WavTrackWriter(WavTrackWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), rate_(o.rate_), data_bytes_(o.data_bytes_) {}

WavTrackWriter& WavTrackWriter::operator=(WavTrackWriter&& o) noexcept {
  // Without this check, moving a writer onto itself would close its own descriptor.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    rate_ = o.rate_;
    data_bytes_ = o.data_bytes_;
  }
  return *this;
}

WavTrackWriter::~WavTrackWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Adds samples at the end. The first 480 samples take 960 bytes at offset 44, so the next append
// starts at 1004.
Status WavTrackWriter::append(std::span<const float> samples) {
  if (fd_ < 0) return fail("The file " + path_.string() + " is closed");
  if (samples.empty()) return ok();
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) wav::put_pcm16(bytes.data() + 2 * i, wav::to_pcm16(samples[i]));
  Status status = ok();
  if (!write_at(fd_, bytes.data(), bytes.size(), kHeaderBytes + data_bytes_)) status = os_error(path_, "Failed to write");
  // The position advances even when the write failed: the lost samples keep their length in the
  // track, so later audio stays at its right time. The caller still gets the error.
  data_bytes_ += bytes.size();
  // A hole up to the new end reads as zeros and takes no room.
  if (!status) (void)::ftruncate(fd_, static_cast<off_t>(kHeaderBytes + data_bytes_));
  const auto h = wav::pcm16_mono_header(rate_, header_size(data_bytes_));
  // The header is written even after a failed sample write; the first error is the one reported.
  if (!write_at(fd_, h.data(), h.size(), 0) && status) status = os_error(path_, "Failed to write");
  return status;
}

// Lengthens the file without writing samples: the system fills the new range with zeros, which is
// silence in PCM16. At a rate of 16000, a count of 16000 adds 32000 bytes, one second.
Status WavTrackWriter::append_silence(std::uint64_t count) {
  if (fd_ < 0) return fail("The file " + path_.string() + " is closed");
  data_bytes_ += 2 * count;
  Status status = ok();
  if (::ftruncate(fd_, static_cast<off_t>(kHeaderBytes + data_bytes_)) != 0) status = os_error(path_, "Failed to write");
  const auto h = wav::pcm16_mono_header(rate_, header_size(data_bytes_));
  if (!write_at(fd_, h.data(), h.size(), 0) && status) status = os_error(path_, "Failed to write");
  return status;
}

// Answers true when the file is a track with a header that now fits its length, and false when it
// is not a file to touch: a link, a file with a second name, one shorter than a header, or another
// format.
Result<bool> repair_wav_header(const std::filesystem::path& path, std::uint32_t rate) {
  // Beneath its folder, never through a link, a file of one name only: cutting a file with a
  // second name would cut a file elsewhere.
  auto opened = fs::open_in_folder(path, {.write = true, .read_too = true});
  if (!opened) {
    if (const int code = opened.error().code; code == fs::kNotRegular || code == fs::kLinked || code == ELOOP) return false;
    return fail("Failed to open " + opened.error_text(), opened.error().code);
  }
  Fd fd(opened->release());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(path, "Failed to read");
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || static_cast<std::uint64_t>(st.st_size) < kHeaderBytes) return false;
  std::array<std::uint8_t, kHeaderBytes> h{};
  if (!read_at(fd.get(), h.data(), h.size(), 0)) return os_error(path, "Failed to read");
  // An all-zero header marks a track whose header never reached the disk; only then is the `rate`
  // argument used, since a readable header keeps its own rate.
  const bool zeros = std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
  const auto found = pcm16_mono_rate(h);
  if (!zeros && !found) return false;
  std::uint64_t data_bytes = static_cast<std::uint64_t>(st.st_size) - kHeaderBytes;
  // Half a sample at the end is cut off: a file of 1045 bytes holds 1001 data bytes, so it is
  // shortened to 1044.
  if (data_bytes % 2 != 0) {
    --data_bytes;
    if (::ftruncate(fd.get(), static_cast<off_t>(kHeaderBytes + data_bytes)) != 0) return os_error(path, "Failed to write");
  }
  const auto fixed = wav::pcm16_mono_header(found.value_or(rate), header_size(data_bytes));
  // A header that is already right is not rewritten.
  if (fixed != h && !write_at(fd.get(), fixed.data(), fixed.size(), 0)) return os_error(path, "Failed to write");
  return true;
}

Result<WavSamples> read_wav_samples(const std::filesystem::path& path) {
  auto opened = fs::open_in_folder(path);
  if (!opened) return fail("Failed to open " + opened.error_text(), opened.error().code);
  Fd fd(opened->release());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(path, "Failed to read");
  std::array<std::uint8_t, kHeaderBytes> h{};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto rate = size >= kHeaderBytes && read_at(fd.get(), h.data(), h.size(), 0) ? pcm16_mono_rate(h) : std::nullopt;
  if (!rate) return fail(path.string() + " is not a 16-bit mono PCM WAV file");
  // Rounds down to whole samples: a file of 47 bytes has 3 after the header, of which 2 are read.
  // A file with only a header gives no samples and no error.
  std::vector<std::uint8_t> bytes((size - kHeaderBytes) / 2 * 2);
  if (!bytes.empty() && !read_at(fd.get(), bytes.data(), bytes.size(), kHeaderBytes)) return os_error(path, "Failed to read");
  WavSamples out;
  out.rate = *rate;
  out.samples.resize(bytes.size() / 2);
  // The bytes are reinterpreted as signed before scaling, so 0xFFFF becomes -1 / 32767 rather than
  // a large positive value. 32767 gives exactly 1.0, and -32768 falls just below -1.0.
  for (std::size_t i = 0; i < out.samples.size(); ++i)
    out.samples[i] = static_cast<float>(static_cast<std::int16_t>(u16(bytes.data() + 2 * i))) / 32767.0f;
  return out;
}

}  // namespace vl::audio
