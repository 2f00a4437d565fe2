/*
 * Loads a Whisper model file through an already checked descriptor and turns audio samples into
 * text with it. load picks GPU or CPU, has whisper.cpp read the file, then publishes the context
 * and after it the model name. decode works under the context's read lock and gives each call a
 * fresh whisper_state, so concurrent decodes share only the model. The segment texts are then
 * joined, filtered and scored. A model must be loaded before decode can succeed.
 */
#include "whisper_engine/decoder.hpp"

#include <malloc.h>
#include <sys/stat.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include "audio/devices/hardware_detector.hpp"
#include "support/beneath.hpp"
#include "support/errno_text.hpp"
#include "support/log.hpp"
#include "whisper_engine/compute_backend.hpp"
#include "whisper_engine/engine_internal.hpp"
#include "whisper_engine/model_catalogue.hpp"
#include "whisper_engine/model_check.hpp"
#include "whisper_engine/transcript_text.hpp"

namespace vl::whisper_engine {
namespace {

// whisper.cpp takes C strings; a NUL inside would silently cut the text, so it is dropped.
std::string without_nul(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  return s;
}

struct StateCloser {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};

// Carries the caller's check into whisper.cpp's C callback and remembers whether it fired, so an
// aborted decode is told apart from a failed one. ggml may ask from more than one of its threads.
struct AbortProbe {
  const speech::AbortCheck* check;
  std::atomic<bool> fired{false};
};

// Once fired is set the answer stays true, even if a later check says no, so an abort cannot be
// taken back while whisper.cpp winds down.
bool ask_abort(void* data) noexcept {
  auto* probe = static_cast<AbortProbe*>(data);
  try {
    if ((*probe->check)()) probe->fired = true;
  } catch (...) {
    probe->fired = true;  // a check that cannot answer ends the decode rather than throw into C
  }
  return probe->fired;
}

// The CPUs this process may use, at most 8: what the load reports and every decode runs with.
unsigned decode_threads(const audio::HardwareProfile& hw) { return std::clamp<unsigned>(hw.cpu_cores, 1, 8); }

// The model file opened in its folder without following a link (a regular file only), and its
// structure checked: the engine is then fed from this same descriptor.
Result<vl::fs::Fd> open_checked_model(const std::filesystem::path& file) {
  auto folder = vl::fs::open_folder(file.parent_path());
  if (!folder) return fail("Failed to open model file: " + errno_text(folder.error().code));
  auto opened = vl::fs::open_beneath(folder->get(), file.filename(), {.one_link = false});
  if (!opened) {
    if (opened.error().code == vl::fs::kNotRegular) return fail(std::string("Invalid model file: not a regular file"));
    if (opened.error().code == ELOOP) return fail(std::string("Invalid model file: a link"));
    return fail("Failed to open model file: " + errno_text(opened.error().code));
  }
  // The size comes from the open descriptor rather than the path, so the check measures the very
  // file that will be read, even if the path is replaced meanwhile.
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0) return fail("Failed to open model file: " + errno_text(errno));
  VL_TRY(check_model_structure(opened->get(), static_cast<std::uint64_t>(info.st_size)));
  return opened;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::size_t feed_read(void* file, void* out, std::size_t n) { return std::fread(out, 1, n, static_cast<std::FILE*>(file)); }
bool feed_eof(void* file) { return std::feof(static_cast<std::FILE*>(file)) != 0; }
// Nothing to close here: the FILE belongs to the unique_ptr in load, and closing it from
// whisper.cpp's callback as well would close it twice.
void feed_close(void*) {}

}  // namespace

// Owns the whisper_context and frees it when the last shared_ptr goes. Copying is deleted because
// two owners would free the same pointer twice.
struct WhisperDecoder::Context {
  explicit Context(whisper_context* c) : ctx(c) {}
  ~Context() { whisper_free(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  whisper_context* ctx;
};

WhisperDecoder::WhisperDecoder() = default;
WhisperDecoder::~WhisperDecoder() = default;

const char* language_code(int id) { return whisper_lang_str(id); }

Status WhisperDecoder::load(const std::string& name, const std::filesystem::path& file) {
  log::info(kEngineTarget, "Loading model: {}", name);
  const audio::HardwareProfile& hw = audio::hardware_profile();
  const unsigned threads = decode_threads(hw);
  // The hardware profile only sees a GPU runtime on the machine; ggml must also have a GPU device.
  const ComputeBackend backend = compute_backend();
  const bool use_gpu = hw.has_gpu_acceleration && backend.gpu;
  log::info(kEngineTarget, "Whisper acceleration: compiled_backend={} runtime_gpu={} use_gpu={} flash_attn={}",
            backend.name, audio::gpu_type_name(hw.gpu_type), use_gpu, false);

  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = use_gpu;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_mem_size = 134217728;
  auto checked = open_checked_model(file);
  if (!checked) return fail(fmt::format("Failed to load model {}: {}", name, checked.error_text()));
  // fdopen takes over the descriptor only when it succeeds. So checked keeps ownership until the
  // test below, closing it on failure, and gives it up afterwards so that only fclose closes it.
  std::unique_ptr<std::FILE, FileCloser> feed(::fdopen(checked->get(), "rb"));
  if (!feed) return fail(fmt::format("Failed to load model {}: {}", name, errno_text(errno)));
  (void)checked->release();
  whisper_model_loader loader{feed.get(), feed_read, feed_eof, feed_close};
  // No default state is created with the context, since decode makes its own for each call. The
  // weights are read during this call, so the file can be closed right after it.
  whisper_context* raw = whisper_init_with_params_no_state(&loader, params);
  feed.reset();
  if (!raw)
    return fail(fmt::format("Failed to load model {}: {}", name, "whisper.cpp could not create a context from the file"));
  context_.set(std::make_shared<Context>(raw));
  model_name_.set(name);
  log::info(kEngineTarget, "Successfully loaded model: {} with {} (Performance Tier: {}, Beam Size: {}, Threads: {})",
            name, use_gpu ? backend.name + " GPU acceleration" : std::string("CPU"),
            audio::performance_tier_name(hw.performance_tier), 2, fmt::format("Some({})", threads));
  return ok();
}

bool WhisperDecoder::unload() {
  // The name is cleared while the context's write lock is held, which keeps the lock order
  // context, then name. It is cleared even when no context was loaded.
  const bool unloaded = context_.write([&](std::shared_ptr<Context>& context) {
    const bool loaded = context != nullptr;
    if (loaded) {
      context.reset();
      log::info(kEngineTarget, "📉Whisper model unloaded");
    }
    model_name_.set(std::nullopt);
    return loaded;
  });
  // The model's memory goes back to the system, not only to the allocator's arenas.
  if (unloaded) ::malloc_trim(0);
  return unloaded;
}

bool WhisperDecoder::is_loaded() const {
  return context_.read([](const std::shared_ptr<Context>& c) { return c != nullptr; });
}

std::optional<std::string> WhisperDecoder::model_name() const { return model_name_.get(); }

Result<Decoded> WhisperDecoder::decode(const std::vector<float>& samples, const DecodeRequest& request,
                                       const std::function<void(double)>& before_decode) {
  // The read lock lasts until the lambda returns, so before_decode and should_abort run under it:
  // a load or unload called from either would wait for this decode to end, which it then cannot.
  return context_.read([&](const std::shared_ptr<Context>& context) -> Result<Decoded> {
    if (!context) return fail("No model loaded. Please load a model first.");
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    params.n_threads = static_cast<int>(decode_threads(audio::hardware_profile()));
    params.beam_search.beam_size = 2;
    params.beam_search.patience = 1.0f;
    params.no_timestamps = true;
    params.single_segment = false;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    // whisper.cpp applies max_len, counted in characters, only when token timestamps are on, so
    // these two settings belong together.
    params.token_timestamps = true;
    params.max_len = 200;
    params.suppress_blank = true;
    params.suppress_nst = true;
    params.temperature = 0.0f;
    params.max_initial_ts = 1.0f;
    // A result that misses the entropy or log-probability limit below is decoded again at a higher
    // temperature: 0.0, then 0.2, 0.4 and so on up to 1.0.
    params.temperature_inc = 0.2f;
    params.entropy_thold = 2.4f;
    params.logprob_thold = -1.0f;
    params.no_speech_thold = 0.55f;

    // params keeps only a raw pointer into this string, so it is declared outside the branch to
    // live until whisper_full_with_state returns; prompt below follows the same rule.
    std::string language_text;
    if (request.language) {
      language_text = without_nul(*request.language);
      params.language = language_text.c_str();
    } else {
      params.language = nullptr;
    }
    params.translate = request.translate;
    std::string prompt;
    if (request.prompt) {
      prompt = without_nul(*request.prompt);
      params.initial_prompt = prompt.c_str();
    }
    // At 16 kHz, 40000 samples give 2.5 seconds. An empty buffer gives 0 and is still reported to
    // before_decode, as the empty check comes later.
    const double duration = static_cast<double>(samples.size()) / speech::kSampleRate;
    if (before_decode) before_decode(duration);

    AbortProbe probe{&request.should_abort};
    if (request.should_abort) {
      params.abort_callback = ask_abort;
      params.abort_callback_user_data = &probe;
    }

    std::unique_ptr<whisper_state, StateCloser> state(whisper_init_state(context->ctx));
    if (!state) return fail("Failed to create a new whisper context.");
    if (samples.empty()) return fail("Input sample buffer was empty.");
    const int code = whisper_full_with_state(context->ctx, state.get(), params, samples.data(),
                                             static_cast<int>(samples.size()));
    // Tested before the code, because an aborted decode can also come back as an error code and
    // would then be reported as a generic failure.
    if (probe.fired) return fail(speech::kRecognitionAborted);
    if (code < 0) return fail(fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", code));

    Decoded decoded;
    // An unknown language id gives null, which leaves detected_language empty rather than building
    // a string from null.
    if (const char* detected = whisper_lang_str(whisper_full_lang_id_from_state(state.get())))
      decoded.detected_language = detected;
    std::vector<std::string> segments;
    const int count = whisper_full_n_segments_from_state(state.get());
    for (int i = 0; i < count; ++i) {
      const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
      if (text) segments.emplace_back(text);
    }
    decoded.raw = join_segment_texts(segments);
    decoded.text = clean_whisper_hallucinations(decoded.raw);
    // Scored from the segments as decoded, not from the filtered text.
    decoded.confidence = segments_confidence(segments);
    return decoded;
  });
}

}  // namespace vl::whisper_engine
