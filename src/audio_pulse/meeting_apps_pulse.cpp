// The audio-session scan on the sound server: source outputs (recording streams) and sink inputs
// (playback streams) that are not corked, with the client's process id and /proc/<pid>/exe.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "audio_pulse/pulse_connection.hpp"
#include "audio_pulse/pulse_module.hpp"

namespace vl::audio {
namespace {

// One uncorked stream. The device is a source index for recording and a sink index for playback,
// so only recording entries may be compared with Scan::monitors.
struct Session {
  std::uint32_t pid = 0;
  std::uint32_t device = PA_INVALID_INDEX;
};

// Gives 0 for "unknown": property absent, empty, not wholly a number ("12a") or above 32 bits.
// "123" gives 123.
std::uint32_t pid_of(const pa_proplist* props) {
  const char* v = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
  if (!v) return 0;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  return end && *end == '\0' && n <= 0xffffffffUL ? static_cast<std::uint32_t>(n) : 0;
}

// An unreadable link, for instance because the process has already exited, gives an empty path;
// the session is still reported by its id.
std::string image_of(std::uint32_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : target.string();
}

struct Scan {
  std::set<std::uint32_t> monitors;  // source indexes that are monitors of sinks
  std::vector<Session> recording;
  std::vector<Session> playing;
};

}  // namespace

// Runs three list queries in turn on one connection, all filling the same Scan, and then merges
// the streams into one entry per process.
Result<std::vector<AudioSessionProcess>> scan_pulse_sessions() {
  auto pulse = PulseConnection::open("vantiro log scan");
  if (!pulse) return pulse.error();
  Scan scan;
  auto sources = (*pulse)->run([](pa_context* c, PulseConnection::Done* done) {
    return pa_context_get_source_info_list(
        c,
        [](pa_context*, const pa_source_info* i, int eol, void* data) {
          auto* d = static_cast<PulseConnection::Done*>(data);
          // A non-zero eol closes the list, negative meaning an error. The info pointer must not
          // be read then, so this test comes first.
          if (eol != 0) return d->finish(eol < 0);
          if (i->monitor_of_sink != PA_INVALID_INDEX) static_cast<Scan*>(d->out)->monitors.insert(i->index);
        },
        done);
  }, &scan);
  // A failed step skips the later queries and passes its error along, so the single check of
  // inputs covers all three.
  auto outputs = sources ? (*pulse)->run([](pa_context* c, PulseConnection::Done* done) {
    return pa_context_get_source_output_info_list(
        c,
        [](pa_context*, const pa_source_output_info* i, int eol, void* data) {
          auto* d = static_cast<PulseConnection::Done*>(data);
          if (eol != 0) return d->finish(eol < 0);
          if (!i->corked) static_cast<Scan*>(d->out)->recording.push_back({pid_of(i->proplist), i->source});
        },
        done);
  }, &scan) : sources;
  auto inputs = outputs ? (*pulse)->run([](pa_context* c, PulseConnection::Done* done) {
    return pa_context_get_sink_input_info_list(
        c,
        [](pa_context*, const pa_sink_input_info* i, int eol, void* data) {
          auto* d = static_cast<PulseConnection::Done*>(data);
          if (eol != 0) return d->finish(eol < 0);
          if (!i->corked) static_cast<Scan*>(d->out)->playing.push_back({pid_of(i->proplist), i->sink});
        },
        done);
  }, &scan) : outputs;
  if (!inputs) return inputs.error();

  std::vector<AudioSessionProcess> out;
  auto add = [&](std::uint32_t pid, bool input) {
    // Without a process id the stream cannot be matched to a process.
    if (pid == 0) return;
    auto it = std::find_if(out.begin(), out.end(), [&](const AudioSessionProcess& p) { return p.process_id == pid; });
    if (it == out.end()) {
      out.push_back({image_of(pid), pid, false, false});
      // push_back may have moved the elements, so the iterator is taken anew.
      it = out.end() - 1;
    }
    (input ? it->input_active : it->output_active) = true;
  };
  // A stream that records a monitor captures what plays, not a microphone.
  for (const auto& s : scan.recording)
    if (!scan.monitors.count(s.device)) add(s.pid, true);
  // A process 42 that both records and plays ends as one entry with both flags set.
  for (const auto& s : scan.playing) add(s.pid, false);
  return out;
}

}  // namespace vl::audio
