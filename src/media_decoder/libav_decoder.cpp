/*
 * Decodes the first usable audio track of a media file into interleaved float blocks. Opening a
 * file checks the descriptor, probes the container through custom read and seek callbacks, and
 * builds a header from the metadata; the resulting reader takes over the libav contexts. Reading
 * then passes packets to the codec, frames to the resampler and converted samples to the caller's
 * sink. What the first decoded frame says about rate and channels overrides the metadata.
 */
#include "media_decoder/libav_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vl::media_decoder {
namespace {

using import::BlockSink;
using import::kMinSampleRate;
using import::low_sample_rate_error;
using import::MediaLog;
using import::MediaReader;
using import::TrackHeader;
using log::Level;

// Size of the buffer libavformat fills through read_fd; one callback asks for at most the room in
// that buffer.
constexpr int kReadAheadBytes = 64 * 1024;
// The demuxers a supported file can need; anything else (playlists, image sequences, network
// formats) is refused at probing.
constexpr const char* kDemuxers = "wav,w64,mp3,mov,mp4,m4a,3gp,flac,ogg,aac,matroska,webm,asf,caf,aiff";

// The decoder's records, formatted here and handed to the program's log.
class Log {
 public:
  explicit Log(MediaLog sink) : sink_(std::move(sink)) {}
  template <typename... A>
  void operator()(Level level, fmt::format_string<A...> format, A&&... args) const {
    // The text is formatted only when a sink is set, so records cost almost nothing without one.
    if (sink_) sink_(level, fmt::format(format, std::forward<A>(args)...));
  }

 private:
  MediaLog sink_;
};

std::string av_text(int code) {
  // av_strerror writes a generic text even for a code it does not know, so its result needs no
  // check.
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

// Read callback of the custom AVIOContext. End of file must be reported as AVERROR_EOF, not 0; a
// short read is fine, and a read interrupted by a signal is repeated.
int read_fd(void* opaque, std::uint8_t* buffer, int size) {
  const int fd = *static_cast<int*>(opaque);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    return static_cast<int>(n);
  }
}

std::int64_t seek_fd(void* opaque, std::int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  // A size query, not a seek: it answers the length and must leave the file position alone.
  if (whence == AVSEEK_SIZE) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : AVERROR(errno);
  }
  // AVSEEK_FORCE is a libav hint bit that lseek would reject as part of whence, so it is masked
  // out.
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

// A container asking for another file (a playlist entry, an external reference) is refused.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Owns the handles of one open file. Members are filled step by step while opening, so the
// destructor must cope with a set that is only partly built. The address of fd is the callbacks'
// opaque pointer, so an object must stay where it was created: copying is deleted, and only the
// unique_ptr holding it moves.
struct Contexts {
  int fd = -1;
  AVIOContext* io = nullptr;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  int stream = -1;

  Contexts() = default;
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;
  // Released from user to used: the format context reads through io, and io reaches the descriptor
  // through fd, so the descriptor is closed last.
  ~Contexts() {
    swr_free(&swr);
    avcodec_free_context(&codec);
    if (format) avformat_close_input(&format);  // frees a custom context's pb only when we do
    if (io) {
      // libavformat may have replaced the buffer allocated at opening, so the one to free is
      // whatever io points to now.
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (fd >= 0) ::close(fd);
  }
};

class LibavReader final : public MediaReader {
 public:
  LibavReader(std::unique_ptr<Contexts> contexts, TrackHeader header, std::shared_ptr<const Log> log)
      : m_(std::move(contexts)), header_(header), log_(std::move(log)) {}

  const TrackHeader& header() const override { return header_; }
  Status read(const BlockSink& sink) override;
  // Call this before read: the rate is taken over at the first decoded frame and the mono choice
  // whenever the converter is set up.
  void convert_to(std::uint32_t rate, bool mono) override {
    rate_ = rate;
    mono_ = mono;
  }

 private:
  std::unique_ptr<Contexts> m_;
  TrackHeader header_;
  std::uint32_t rate_ = 0;  // 0: the track's own
  bool mono_ = false;
  std::shared_ptr<const Log> log_;
};

class LibavDecoder final : public import::MediaDecoder {
 public:
  // The libav log level belongs to the whole process, not to this decoder.
  explicit LibavDecoder(MediaLog log) : log_(std::make_shared<const Log>(std::move(log))) { av_log_set_level(AV_LOG_ERROR); }

  Result<std::unique_ptr<MediaReader>> open(const std::filesystem::path& path, bool decoder) override;
  Result<std::unique_ptr<MediaReader>> open_file(int fd, const std::filesystem::path& name, bool decoder) override;

 private:
  // Shared with the readers, so a reader can outlive the decoder that opened it.
  std::shared_ptr<const Log> log_;
};

Result<std::unique_ptr<MediaReader>> LibavDecoder::open(const std::filesystem::path& path, bool decoder) {
  // Opened without blocking until fstat shows a regular file: a FIFO or device is refused at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return fail(fmt::format("Failed to open audio file '{}': {} (os error {})", path.string(),
                            std::generic_category().message(error), error));
  }
  return open_file(fd, path, decoder);
}

// Takes ownership of fd at once by storing it in the Contexts, so each error return below also
// closes it. Without `decoder` the codec stays null: the header is available, but read fails.
Result<std::unique_ptr<MediaReader>> LibavDecoder::open_file(int fd, const std::filesystem::path& path, bool decoder) {
  const Log& log = *log_;
  auto m = std::make_unique<Contexts>();
  m->fd = fd;
  struct stat info {};
  if (::fstat(m->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    return fail(fmt::format("Failed to open audio file '{}': {} (os error {})", path.string(),
                            std::generic_category().message(error), error));
  }
  // Clears the non-blocking flag that open set, or that a caller's descriptor carries, now that
  // the file is known to be regular.
  const int status = ::fcntl(m->fd, F_GETFL);
  if (status >= 0 && (status & O_NONBLOCK)) (void)::fcntl(m->fd, F_SETFL, status & ~O_NONBLOCK);
  // A descriptor handed in may stand anywhere; probing has to start at byte 0.
  if (::lseek(m->fd, 0, SEEK_SET) < 0) {
    const int error = errno;
    return fail(fmt::format("Failed to open audio file '{}': {} (os error {})", path.string(),
                            std::generic_category().message(error), error));
  }
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kReadAheadBytes));
  m->io = avio_alloc_context(buffer, kReadAheadBytes, 0, &m->fd, read_fd, nullptr, seek_fd);
  m->format = avformat_alloc_context();
  if (!buffer || !m->io || !m->format) {
    // Until avio_alloc_context succeeds nothing else owns the buffer; afterwards the Contexts
    // destructor frees it through io.
    if (!m->io) av_free(buffer);
    return fail("Failed to probe audio format: out of memory");
  }
  m->format->pb = m->io;
  m->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  m->format->io_open = refuse_nested_open;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", kDemuxers, 0);
  // The file name is the extension hint of probing; it is never opened by name.
  const std::string hint = path.filename().string();
  int rc = avformat_open_input(&m->format, hint.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (rc < 0) {
    m->format = nullptr;  // freed by the failed open
    return fail("Failed to probe audio format: " + av_text(rc));
  }
  rc = avformat_find_stream_info(m->format, nullptr);
  // Not fatal: the container header may already hold enough, and the checks below refuse a track
  // without a usable codec or sample rate.
  if (rc < 0) log(Level::debug, "Stream info incomplete: {}", av_text(rc));

  // The first audio stream with a known codec wins; later audio tracks are ignored.
  for (unsigned i = 0; i < m->format->nb_streams; ++i) {
    const AVCodecParameters* par = m->format->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
      m->stream = static_cast<int>(i);
      break;
    }
  }
  if (m->stream < 0) return fail("No audio track found in file");
  AVStream* stream = m->format->streams[m->stream];
  const AVCodecParameters* par = stream->codecpar;
  if (par->sample_rate <= 0) return fail("Unknown sample rate");
  if (static_cast<std::uint32_t>(par->sample_rate) < kMinSampleRate) return fail(low_sample_rate_error(par->sample_rate));

  TrackHeader header;
  header.sample_rate = static_cast<std::uint32_t>(par->sample_rate);
  header.channels = par->ch_layout.nb_channels > 0 ? static_cast<std::uint16_t>(par->ch_layout.nb_channels) : 1;
  // Negative means unknown, and then header.frames keeps its default. The stream's own duration
  // comes first, then the container's, counted in AV_TIME_BASE units. For example 10240 ticks of
  // 1/1024 s are 10 s, which at 48000 Hz gives 480000 frames.
  double seconds = -1.0;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
    seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  else if (m->format->duration != AV_NOPTS_VALUE && m->format->duration > 0)
    seconds = static_cast<double>(m->format->duration) / AV_TIME_BASE;
  else if (stream->duration == 0)
    seconds = 0.0;
  if (seconds >= 0.0 && std::isfinite(seconds))
    header.frames = static_cast<std::uint64_t>(std::llround(seconds * header.sample_rate));
  log(Level::debug, "Audio track: {}Hz, {} channels (from metadata)", header.sample_rate, header.channels);

  if (decoder) {
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return fail(fmt::format("Failed to create decoder: no decoder for {}", avcodec_get_name(par->codec_id)));
    m->codec = avcodec_alloc_context3(codec);
    if (!m->codec) return fail("Failed to create decoder: out of memory");
    rc = avcodec_parameters_to_context(m->codec, par);
    if (rc >= 0) {
      // Tells the codec the unit of the packet timestamps; it has to be set before avcodec_open2.
      m->codec->pkt_timebase = stream->time_base;
      rc = avcodec_open2(m->codec, codec, nullptr);
    }
    if (rc < 0) return fail("Failed to create decoder: " + av_text(rc));
  }
  // Packets of other tracks are never read into memory.
  for (unsigned i = 0; i < m->format->nb_streams; ++i)
    if (static_cast<int>(i) != m->stream) m->format->streams[i]->discard = AVDISCARD_ALL;

  return std::unique_ptr<MediaReader>(std::make_unique<LibavReader>(std::move(m), header, log_));
}

// Runs the whole track through three nested steps: the packet loop feeds the codec, drain collects
// its frames, and deliver converts each one and calls the sink. Damaged packets are logged and
// skipped, while an error from deliver, the sink's included, ends the loop and is returned after
// cleanup.
Status LibavReader::read(const BlockSink& sink) {
  Contexts& m = *m_;
  const Log& log = *log_;
  if (!m.codec) return fail("Failed to create decoder: the file was opened for its header only");
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<float> interleaved;
  std::uint32_t out_rate = 0;
  AVChannelLayout out_layout{};
  AVChannelLayout in_layout{};
  int in_format = -1;
  int in_rate = 0;
  bool first = true;
  Status outcome = ok();

  // Builds the converter from this frame's format to the fixed output format. The in_ values are
  // recorded only after swr_init succeeds, and deliver compares later frames with them.
  auto configure = [&](const AVFrame& f) -> Status {
    swr_free(&m.swr);
    int rc = swr_alloc_set_opts2(&m.swr, &out_layout, AV_SAMPLE_FMT_FLT, static_cast<int>(out_rate), const_cast<AVChannelLayout*>(&f.ch_layout),
                                 static_cast<AVSampleFormat>(f.format), f.sample_rate, 0, nullptr);
    if (rc >= 0 && mono_) {
      // The mean of the first two channels, whatever the layout names them.
      const int channels = std::max(1, f.ch_layout.nb_channels);
      // One output row with a weight per input channel: mono gives 1.0, stereo 0.5 and 0.5, six
      // channels 0.5, 0.5 and four zeros. The matrix must be set before swr_init.
      std::vector<double> matrix(static_cast<std::size_t>(channels), 0.0);
      const int used = std::min(channels, 2);
      for (int c = 0; c < used; ++c) matrix[static_cast<std::size_t>(c)] = 1.0 / used;
      rc = swr_set_matrix(m.swr, matrix.data(), channels);
    }
    if (rc >= 0) rc = swr_init(m.swr);
    if (rc < 0) return fail("Failed to create decoder: " + av_text(rc));
    av_channel_layout_uninit(&in_layout);
    av_channel_layout_copy(&in_layout, &f.ch_layout);
    in_format = f.format;
    in_rate = f.sample_rate;
    return ok();
  };

  // Converts one frame, or with null flushes the converter. The output rate and layout are fixed
  // at the first frame, so the sink sees one format throughout.
  auto deliver = [&](const AVFrame* f) -> Status {
    if (f) {
      if (first) {
        first = false;
        const auto channels = static_cast<std::uint16_t>(std::max(1, f->ch_layout.nb_channels));
        if (channels != header_.channels)
          log(Level::info, "Channel count corrected: metadata={} actual={} (using actual)", header_.channels, channels);
        if (static_cast<std::uint32_t>(f->sample_rate) != header_.sample_rate)
          log(Level::info, "Sample rate corrected: metadata={} actual={} (using actual)", header_.sample_rate,
              f->sample_rate);
        // The decoder may find another rate than the header stated: the floor holds for it too.
        if (f->sample_rate < static_cast<int>(kMinSampleRate)) return fail(low_sample_rate_error(f->sample_rate));
        out_rate = rate_ ? rate_ : static_cast<std::uint32_t>(f->sample_rate);
        if (f->ch_layout.nb_channels > 0 && !mono_) av_channel_layout_copy(&out_layout, &f->ch_layout);
        else av_channel_layout_default(&out_layout, 1);
      }
      // A track may change format midway, which needs a new converter. If it goes from 44100 to
      // 48000 Hz with no rate requested, the output stays at 44100.
      if (!m.swr || f->format != in_format || f->sample_rate != in_rate ||
          av_channel_layout_compare(&f->ch_layout, &in_layout) != 0)
        VL_TRY(configure(*f));
    } else if (!m.swr) {
      // No frame was ever decoded, so there is nothing to flush.
      return ok();
    }
    const int in_frames = f ? f->nb_samples : 0;
    // An upper bound that counts samples the converter still holds; swr_convert returns the real
    // number, which may be smaller.
    const int capacity = swr_get_out_samples(m.swr, in_frames);
    if (capacity <= 0) return ok();
    const int channels = out_layout.nb_channels;
    interleaved.resize(static_cast<std::size_t>(capacity) * static_cast<std::size_t>(channels));
    auto* out = reinterpret_cast<std::uint8_t*>(interleaved.data());
    const int got = swr_convert(m.swr, &out, capacity, f ? const_cast<const std::uint8_t**>(f->extended_data) : nullptr,
                                in_frames);
    if (got < 0) return fail("Failed to convert decoded audio: " + av_text(got));
    if (got == 0) return ok();
    // The sizes are per channel, so 1024 converted stereo frames make a span of 2048 floats. The
    // span points into a buffer the next frame overwrites, so the sink must not keep it.
    return sink(std::span<const float>(interleaved.data(), static_cast<std::size_t>(got) * channels), out_rate,
                static_cast<std::uint16_t>(channels));
  };

  auto drain = [&]() -> Status {
    for (;;) {
      const int rc = avcodec_receive_frame(m.codec, frame);
      // EAGAIN means the codec wants another packet, and end of file that it is fully drained;
      // both are normal ends here.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return ok();
      if (rc < 0) {
        log(Level::warn, "Error decoding packet: {}", av_text(rc));
        return ok();
      }
      Status delivered = deliver(frame);
      // Released before the result is checked, so the frame is also let go when the sink fails.
      av_frame_unref(frame);
      if (!delivered) return delivered;
    }
  };

  for (;;) {
    const int rc = av_read_frame(m.format, packet);
    if (rc == AVERROR_EOF) break;
    if (rc < 0) {
      log(Level::warn, "Error reading packet: {}", av_text(rc));
      // Treated like the end of the file: outcome stays ok, so what was decoded so far is still
      // flushed and delivered.
      break;
    }
    if (packet->stream_index != m.stream) {
      av_packet_unref(packet);
      continue;
    }
    const int sent = avcodec_send_packet(m.codec, packet);
    // The codec keeps its own reference to the data, so the packet can be released and reused at
    // once.
    av_packet_unref(packet);
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
      log(Level::warn, "Error decoding packet: {}", av_text(sent));
      continue;
    }
    outcome = drain();
    if (!outcome) break;
  }
  if (outcome) {
    // A null packet switches the codec to draining, which releases the frames it held back. This
    // must precede the converter's flush below, because those frames still pass through the
    // converter.
    avcodec_send_packet(m.codec, nullptr);
    outcome = drain();
  }
  if (outcome) outcome = deliver(nullptr);  // what the converter still holds
  av_channel_layout_uninit(&out_layout);
  av_channel_layout_uninit(&in_layout);
  av_frame_free(&frame);
  av_packet_free(&packet);
  return outcome;
}

}  // namespace

std::unique_ptr<import::MediaDecoder> make_libav_decoder(import::MediaLog log) {
  return std::make_unique<LibavDecoder>(std::move(log));
}

}  // namespace vl::media_decoder
