// The audio device input facility over libpulse's threaded main loop. Every query opens a short
// connection of its own, so a restarted or vanished server is simply seen on the next call; every
// stream owns its connection and main-loop thread, so two streams never share a callback thread.
#include <pulse/pulseaudio.h>

#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "audio_pulse/pulse_connection.hpp"
#include "audio_pulse/pulse_module.hpp"

namespace vl::audio {
namespace {

// Formats without a counterpart here, such as big-endian or 24-bit ones, give nothing;
// native_config then chooses a substitute.
std::optional<SampleFormat> from_pulse(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_S16LE: return SampleFormat::I16;
    case PA_SAMPLE_S32LE: return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32LE: return SampleFormat::F32;
    default: return std::nullopt;
  }
}

// The inverse of from_pulse for the same four formats; PulseStream::open turns an empty result
// into an error.
std::optional<pa_sample_format_t> to_pulse(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16LE;
    case SampleFormat::I32: return PA_SAMPLE_S32LE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    default: return std::nullopt;
  }
}

// A 24-bit stereo endpoint at 48000 Hz is reported as F32 with its channels and rate kept. That
// works because the server converts samples to whatever format a stream asks for.
StreamConfig native_config(const pa_sample_spec& spec) {
  StreamConfig c;
  c.channels = spec.channels;
  c.sample_rate = spec.rate;
  c.sample_format = from_pulse(spec.format).value_or(SampleFormat::F32);
  return c;
}

struct ServerDefaults {
  std::string sink;
  std::string source;
};

struct Listing {
  std::vector<HostDevice> sinks;
  std::vector<HostDevice> sources;  // not monitors
};

// Asks for sinks, then sources, on the caller's connection. The callbacks run on the loop thread
// while run() waits, each appending one endpoint to the vector passed as `out`. If either query
// fails, the whole listing fails.
Result<Listing> list_endpoints(PulseConnection& pulse) {
  Listing out;
  auto sinks = pulse.run([&](pa_context* c, PulseConnection::Done* done) {
    return pa_context_get_sink_info_list(
        c,
        [](pa_context*, const pa_sink_info* i, int eol, void* data) {
          auto* d = static_cast<PulseConnection::Done*>(data);
          // The closing call carries no endpoint, so it has to be handled before `i` is read.
          if (eol != 0) return d->finish(eol < 0);
          auto* list = static_cast<std::vector<HostDevice>*>(d->out);
          HostDevice dev;
          // The strings belong to libpulse and last only for the callback, hence the copies; a
          // null name becomes empty.
          dev.id = i->name ? i->name : "";
          dev.description = i->description ? i->description : "";
          dev.can_play = true;
          // A sink is recorded through its monitor source. PulseStream::open connects to this
          // name, not to the id.
          dev.record_from = i->monitor_source_name ? i->monitor_source_name : "";
          dev.native = native_config(i->sample_spec);
          list->push_back(std::move(dev));
        },
        done);
  }, &out.sinks);
  if (!sinks) return sinks.error();
  auto sources = pulse.run([&](pa_context* c, PulseConnection::Done* done) {
    return pa_context_get_source_info_list(
        c,
        [](pa_context*, const pa_source_info* i, int eol, void* data) {
          auto* d = static_cast<PulseConnection::Done*>(data);
          if (eol != 0) return d->finish(eol < 0);
          // Left out here because a monitor is already reachable through record_from of its sink.
          if (i->monitor_of_sink != PA_INVALID_INDEX) return;
          auto* list = static_cast<std::vector<HostDevice>*>(d->out);
          HostDevice dev;
          dev.id = i->name ? i->name : "";
          dev.description = i->description ? i->description : "";
          dev.can_record = true;
          dev.record_from = dev.id;
          dev.native = native_config(i->sample_spec);
          list->push_back(std::move(dev));
        },
        done);
  }, &out.sources);
  if (!sources) return sources.error();
  return out;
}

// Unlike the list queries, this callback comes once and has no eol; a null info pointer is the
// sign of failure.
Result<ServerDefaults> server_defaults(PulseConnection& pulse) {
  ServerDefaults out;
  auto r = pulse.run([&](pa_context* c, PulseConnection::Done* done) {
    return pa_context_get_server_info(
        c,
        [](pa_context*, const pa_server_info* i, void* data) {
          auto* d = static_cast<PulseConnection::Done*>(data);
          auto* o = static_cast<ServerDefaults*>(d->out);
          if (i) {
            o->sink = i->default_sink_name ? i->default_sink_name : "";
            o->source = i->default_source_name ? i->default_source_name : "";
          }
          d->finish(i == nullptr);
        },
        done);
  }, &out);
  if (!r) return r.error();
  return out;
}

// The two formats every endpoint accepts without loss of meaning: the server converts.
std::vector<ConfigRange> ranges_of(const HostDevice& d) {
  // The native rate stands at both ends of the range, so a 48000 Hz device offers 48000 to 48000
  // and no other rate.
  return {{d.native.channels, d.native.sample_rate, d.native.sample_rate, SampleFormat::F32},
          {d.native.channels, d.native.sample_rate, d.native.sample_rate, SampleFormat::I16}};
}

// Keeps the native channels and rate but always asks for F32, even where the endpoint itself runs
// in I16.
StreamConfig default_of(const HostDevice& d) {
  StreamConfig c = d.native;
  c.sample_format = SampleFormat::F32;
  return c;
}

// One recording stream with its own connection. Call open once, and play or pause only after it
// has succeeded. The data and error callbacks run on the loop thread with the loop lock held, so
// slow work in them delays the stream.
class PulseStream final : public HostStream {
 public:
  PulseStream(std::unique_ptr<PulseConnection> pulse, DataCallback on_data, StreamErrorCallback on_error)
      : pulse_(std::move(pulse)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~PulseStream() override {
    // Null when open was never reached or failed before creating the stream. Otherwise the loop
    // thread is still running, so the lock is needed, and the callbacks are cleared first so that
    // disconnecting cannot call back into this object.
    if (stream_) {
      pulse_->lock();
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      pulse_->unlock();
    }
    // Reset by hand, after unlocking: members are destroyed in reverse order, so pulse_, declared
    // first, would otherwise outlive on_data_ and on_error_.
    pulse_.reset();  // stops the loop thread: no callback runs after this
  }

  // Blocks until the server has accepted or refused the stream. It stays corked, so audio starts
  // with play(). After a failure stream_ may still be set; the destructor releases it.
  Status open(const HostDevice& device, const StreamConfig& config) {
    auto format = to_pulse(config.sample_format);
    if (!format) return fail(fmt::format("Unsupported sample format: {}", sample_format_name(config.sample_format)));
    pa_sample_spec spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec)) return fail(fmt::format("Invalid stream configuration: {}", describe(config)));
    // Bytes of one sample for every channel: stereo F32 gives 2 * 4 = 8.
    frame_bytes_ = pa_frame_size(&spec);
    pulse_->lock();
    stream_ = pa_stream_new(pulse_->context(), "capture", &spec, nullptr);
    if (!stream_) {
      auto text = pulse_->error_text();
      pulse_->unlock();
      return fail(fmt::format("Failed to create audio stream: {}", text));
    }
    // Installed before connecting, since on_state is what wakes the wait loop below.
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    // Short fragments: the server's own default would hand over audio in two-second lumps.
    pa_buffer_attr attr;
    // All bits set means "server default" in each field; only fragsize is then chosen here.
    std::memset(&attr, 0xff, sizeof attr);
    // For stereo F32 at 48000 Hz, 20 ms is 960 frames of 8 bytes, or 7680 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
    // Corked holds the audio back until play(), and adjusted latency lets the device follow the
    // fragment size. Without the no-move flag the stream could be shifted to another source and go
    // on recording the wrong device.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, device.record_from.c_str(), &attr, flags) < 0) {
      auto text = pulse_->error_text();
      pulse_->unlock();
      return fail(fmt::format("Failed to open audio stream on {}: {}", device.id, text));
    }
    for (;;) {
      auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        auto text = pulse_->error_text();
        pulse_->unlock();
        return fail(fmt::format("Failed to open audio stream on {}: {}", device.id, text));
      }
      // Waiting gives up the lock, which lets the loop thread process the server's answer and call
      // on_state.
      pulse_->wait();
    }
    // From here on a failure goes to on_error_; earlier ones are returned by open. Set under the
    // lock because on_state reads it on the loop thread.
    ready_ = true;
    pulse_->unlock();
    return ok();
  }

  Status play() override { return cork(false); }
  Status pause() override { return cork(true); }

 private:
  // Waits for the server's acknowledgement through run(), which takes the lock. That answer
  // arrives on the loop thread, so play and pause must not be called from the stream's own
  // callbacks.
  Status cork(bool corked) {
    auto r = pulse_->run([&](pa_context*, PulseConnection::Done* done) {
      return pa_stream_cork(
          stream_, corked ? 1 : 0,
          [](pa_stream*, int success, void* data) { static_cast<PulseConnection::Done*>(data)->finish(!success); },
          done);
    });
    if (!r) return fail(fmt::format("Audio stream {} failed: {}", corked ? "pause" : "start", r.error_text()));
    return ok();
  }

  static void on_state(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED && self->ready_) {
      int err = pa_context_errno(pa_stream_get_context(s));
      // The server kills streams whose device went away.
      std::string text = err == PA_ERR_KILLED || err == PA_ERR_NOENTITY
                             ? std::string("The requested device is no longer available")
                             : fmt::format("Audio stream failed: {}", pa_strerror(err));
      if (self->on_error_) self->on_error_(text);
    }
    // Signalled for every state, not just failures, because open also waits for the ready state.
    self->pulse_->signal();
  }

  // Takes fragments until none is left. The span points into libpulse's buffer and is valid only
  // until the drop, so on_data_ must copy whatever it keeps.
  static void on_read(pa_stream* s, std::size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0) return;
      // Zero bytes means the buffer is empty, and pa_stream_drop may not be called without a
      // fragment.
      if (bytes == 0) return;
      // A hole (data null) carries no samples; it is dropped like a block.
      if (data && self->on_data_) {
        // Hands over whole frames only: with 8-byte frames, 1003 bytes become 1000 and the last 3
        // go with the drop.
        std::size_t whole = bytes - bytes % self->frame_bytes_;
        if (whole > 0) self->on_data_(std::span<const std::byte>(static_cast<const std::byte*>(data), whole));
      }
      pa_stream_drop(s);
    }
  }

  std::unique_ptr<PulseConnection> pulse_;
  DataCallback on_data_;
  StreamErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  // Starts at 1 so that the remainder in on_read never divides by zero.
  std::size_t frame_bytes_ = 1;
  bool ready_ = false;
};

class PulseHost final : public AudioHost {
 public:
  Result<std::vector<HostDevice>> all_devices() override {
    auto l = listing();
    if (!l) return l.error();
    // Sinks come first, then sources, each group in the order the server listed it.
    auto all = std::move(l->sinks);
    for (auto& s : l->sources) all.push_back(std::move(s));
    return all;
  }
  Result<std::vector<HostDevice>> output_devices() override {
    auto l = listing();
    if (!l) return l.error();
    return std::move(l->sinks);
  }
  Result<std::vector<HostDevice>> input_devices() override {
    auto l = listing();
    if (!l) return l.error();
    return std::move(l->sources);
  }
  std::optional<HostDevice> default_input_device() override { return default_device(false); }
  std::optional<HostDevice> default_output_device() override { return default_device(true); }

  // Prefers the readable description and falls back to the id; only a device with neither is an
  // error.
  Result<std::string> device_name(const HostDevice& device) override {
    if (!device.description.empty()) return device.description;
    if (!device.id.empty()) return device.id;
    return fail("The device has no name");
  }
  Result<StreamConfig> default_input_config(const HostDevice& device) override {
    if (!device.can_record) return fail("The device does not support input");
    return default_of(device);
  }
  Result<StreamConfig> default_output_config(const HostDevice& device) override {
    if (!device.can_play) return fail("The device does not support output");
    return default_of(device);
  }
  Result<std::vector<ConfigRange>> supported_input_configs(const HostDevice& device) override {
    // The wrong direction gives an empty list here, whereas default_input_config reports an error
    // for it.
    if (!device.can_record) return std::vector<ConfigRange>{};
    return ranges_of(device);
  }
  Result<std::vector<ConfigRange>> supported_output_configs(const HostDevice& device) override {
    if (!device.can_play) return std::vector<ConfigRange>{};
    return ranges_of(device);
  }

  // Does not test can_record: a sink may be passed too, and is then captured through the monitor
  // named in record_from.
  Result<std::unique_ptr<HostStream>> build_input_stream(const HostDevice& device, const StreamConfig& config,
                                                        DataCallback on_data, StreamErrorCallback on_error) override {
    auto pulse = PulseConnection::open("vantiro log capture");
    if (!pulse) return pulse.error();
    auto stream = std::make_unique<PulseStream>(std::move(pulse).value(), std::move(on_data), std::move(on_error));
    VL_TRY(stream->open(device, config));
    return std::unique_ptr<HostStream>(std::move(stream));
  }

 private:
  Result<Listing> listing() {
    auto pulse = PulseConnection::open("vantiro log");
    if (!pulse) return pulse.error();
    return list_endpoints(**pulse);
  }

  // Looks up the server's default name among the listed ids, over one connection. Any failure
  // gives no device and drops the error text. A default source that is itself a monitor is not
  // found either, since list_endpoints leaves monitors out.
  std::optional<HostDevice> default_device(bool output) {
    auto pulse = PulseConnection::open("vantiro log");
    if (!pulse) return std::nullopt;
    auto defaults = server_defaults(**pulse);
    if (!defaults) return std::nullopt;
    auto l = list_endpoints(**pulse);
    if (!l) return std::nullopt;
    const std::string& wanted = output ? defaults->sink : defaults->source;
    for (const auto& d : output ? l->sinks : l->sources)
      if (d.id == wanted) return d;
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<AudioHost> make_pulse_host() { return std::make_shared<PulseHost>(); }

namespace {

// Creates one host and shares it with each caller of host(). Building it contacts no server, so
// this succeeds even when none is running.
class PulseServer final : public SoundServer {
 public:
  std::shared_ptr<AudioHost> host() override { return host_; }
  Result<std::vector<AudioSessionProcess>> audio_sessions() override { return scan_pulse_sessions(); }

 private:
  std::shared_ptr<AudioHost> host_ = make_pulse_host();
};

}  // namespace

// The module's exported function releases this pointer, so ownership passes to whoever calls that
// function.
std::unique_ptr<SoundServer> make_pulse_server() { return std::make_unique<PulseServer>(); }

}  // namespace vl::audio
