#include "audio/devices/system_audio_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "support/beneath.hpp"
#include "support/errno_text.hpp"
#include "support/log.hpp"
#include "support/wav.hpp"

namespace vl::audio {
namespace {

constexpr std::string_view kTarget = "app_lib::audio::system_audio_writer";
constexpr std::size_t kBufferBytes = 8192;
constexpr std::uint32_t kOutputRate = 16000;

Error os_error(const std::string& what) { return Error(what + ": " + errno_text(errno)); }

Status write_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write failed");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return ok();
}

}  // namespace

Result<SystemAudioWriter> SystemAudioWriter::create(const std::filesystem::path& folder, std::uint32_t source_rate) {
  SystemAudioWriter w;
  w.path_ = folder / "audio_system.wav";
  // Made new beneath the folder: a link or a second name planted there is never written through.
  auto made = fs::create_new_in_folder(w.path_, 0644);
  if (!made) return made.error();
  w.fd_ = made->release();
  w.source_rate_ = source_rate;
  w.buffer_.reserve(kBufferBytes);
  if (auto h = w.write_header(); !h) return h.error();
  log::info(kTarget, "System-audio writer started: {} (source {} Hz -> {} Hz mono)", w.path_.string(), source_rate,
            kOutputRate);
  return w;
}

SystemAudioWriter::SystemAudioWriter(SystemAudioWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      buffer_(std::move(o.buffer_)),
      path_(std::move(o.path_)),
      samples_written_(o.samples_written_),
      data_bytes_(o.data_bytes_),
      failing_(o.failing_),
      resample_position_(o.resample_position_),
      silenced_(std::move(o.silenced_)),
      source_rate_(o.source_rate_) {}

SystemAudioWriter& SystemAudioWriter::operator=(SystemAudioWriter&& o) noexcept {
  if (this != &o) {
    this->~SystemAudioWriter();
    new (this) SystemAudioWriter(std::move(o));
  }
  return *this;
}

SystemAudioWriter::~SystemAudioWriter() {
  if (fd_ < 0) return;
  (void)flush_buffer();
  (void)::ftruncate(fd_, static_cast<off_t>(44 + data_bytes_));
  ::close(fd_);
}

Status SystemAudioWriter::write_header() {
  // The sizes are 32-bit: a longer track keeps its samples and a header clamped to the largest
  // describable size (about 37 hours), which readers treat as "read to the end".
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(data_bytes_, std::numeric_limits<std::uint32_t>::max() - 36));
  const auto h = wav::pcm16_mono_header(kOutputRate, data_bytes);
  return write_at(fd_, h.data(), h.size(), 0);
}

Status SystemAudioWriter::flush_buffer() {
  if (buffer_.empty()) return ok();
  auto r = write_at(fd_, buffer_.data(), buffer_.size(), 44 + data_bytes_);
  if (!r) {
    const double start = seconds(), length = static_cast<double>(buffer_.size()) / 2.0 / 16000.0;
    if (!silenced_.empty() && std::abs(silenced_.back().start_seconds + silenced_.back().length_seconds - start) < 1e-6)
      silenced_.back().length_seconds += length;
    else
      silenced_.push_back({start, length});
  }
  // Written or not, the block keeps its place: a later write past it leaves a hole, read as zeros.
  data_bytes_ += buffer_.size();
  buffer_.clear();
  auto h = write_header();
  return r ? h : r;
}

Status SystemAudioWriter::write(std::span<const float> x) {
  const std::size_t n = x.size();
  if (n == 0) return ok();
  if (fd_ < 0) return fail("the system-audio file is closed");
  const double step = static_cast<double>(source_rate_) / static_cast<double>(kOutputRate);
  double p = resample_position_;
  auto index = [](double pos) { return pos <= 0.0 ? std::size_t{0} : static_cast<std::size_t>(pos); };
  std::size_t i = index(p);
  Status status = ok();
  while (i + 1 < n) {
    float frac = static_cast<float>(p - static_cast<double>(i));
    float v = x[i] + (x[i + 1] - x[i]) * frac;
    if (buffer_.size() + 2 > kBufferBytes) {
      auto r = flush_buffer();
      // Told once per run of failures; the rest of the block still takes its place.
      if (!r && !failing_ && status) status = r;
      failing_ = !r;
    }
    buffer_.resize(buffer_.size() + 2);
    wav::put_pcm16(buffer_.data() + buffer_.size() - 2, wav::to_pcm16(v));
    samples_written_ += 1;
    p += step;
    i = index(p);
  }
  resample_position_ = std::max(0.0, p - static_cast<double>(n));
  return status;
}

Result<std::filesystem::path> SystemAudioWriter::finalize() {
  if (fd_ < 0) return fail("the system-audio file is closed");
  auto flushed = flush_buffer();
  // A last block that could not be written is still part of the track's length.
  if (::ftruncate(fd_, static_cast<off_t>(44 + data_bytes_)) != 0 && flushed) flushed = os_error("resize failed");
  if (flushed && ::fsync(fd_) != 0) flushed = os_error("sync failed");
  ::close(std::exchange(fd_, -1));
  if (!flushed) return flushed.error();
  log::info(kTarget, "System-audio file finalized: {} ({:.1f}s, {:.1f} MB)", path_.string(),
            static_cast<double>(samples_written_) / 16000.0, static_cast<double>(data_bytes_) / 1048576.0);
  return path_;
}

}  // namespace vl::audio
