/*
 * Runs a recording through an ONNX speaker model one chunk at a time and joins the results into
 * one activity matrix, or into turns. Each model call gets a chunk's mel features with some right
 * context, plus the frame embeddings carried over from earlier chunks. That carried state lives in
 * Impl: new embeddings enter the FIFO, its oldest frames move on to the speaker cache, and the
 * cache is compressed when it outgrows its limit. Every run empties the state first. The chunk,
 * FIFO and cache sizes come from the model's metadata, read once at load.
 */
#include "diarization_engine/sortformer/model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "diarization_engine/sortformer/cache_compression.hpp"
#include "diarization_engine/sortformer/features.hpp"
#include "diarization_engine/sortformer/turns.hpp"
#include "support/text.hpp"

namespace vl::diarization {
namespace {

constexpr std::uint32_t kSampleRate = 16000;
constexpr std::size_t kFramesPerModelFrame = 8;  // feature frames (10 ms) per model frame (80 ms)

// "+", then digits only; anything else (blanks, a sign, overflow) is no number.
std::optional<std::uint32_t> parse_unsigned(std::string_view text) {
  // from_chars does not take a leading plus sign, so it is removed here; a lone "+" is then empty
  // and gives no number.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  // A value past 32 bits, such as 4294967296, sets ec, so read_streaming_metadata keeps its
  // default.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<float> parse_float(std::string_view text) {
  // strtof needs a terminated string, which a string_view does not promise, hence the copy.
  // Trimming first lets "0.5 " pass the check below that the whole piece was consumed.
  const std::string piece(text::trim(text));
  if (piece.empty()) return std::nullopt;
  char* end = nullptr;
  const float value = std::strtof(piece.c_str(), &end);
  if (end != piece.c_str() + piece.size()) return std::nullopt;
  return value;
}

// Takes the list whole or not at all: one bad or empty piece, as after a trailing comma, or a
// count other than kSortformerEmbeddingWidth gives nullopt, and the default silence embedding
// stays.
std::optional<std::vector<float>> parse_silence(std::string_view text) {
  std::vector<float> values;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = text.find(',', from);
    auto value = parse_float(text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (!value) return std::nullopt;
    values.push_back(*value);
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  if (values.size() != kSortformerEmbeddingWidth) return std::nullopt;
  return values;
}

std::string shape_text(const std::vector<int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// An output as a batch-1 matrix of frames x width, checked against what the chunk needs.
Result<Matrix> extract_output_3d(const ort::Tensor& tensor, const std::string& name, std::size_t min_rows,
                                 std::size_t width) {
  const auto* values = tensor.as_floats();
  if (values == nullptr) return fail(fmt::format("Failed to extract {}: the output is not a tensor of 32-bit floats", name));
  if (tensor.shape.size() != 3) return fail(fmt::format("Expected 3D tensor for {}, got shape: {}", name, shape_text(tensor.shape)));
  const auto batch = tensor.shape[0];
  const auto rows = tensor.shape[1];
  const auto cols = tensor.shape[2];
  // The signs are checked before the casts, since a negative dimension would become a huge size_t.
  // The value count must match the shape because the copy below relies on it to stay inside the
  // buffer.
  if (batch < 1 || rows < 0 || cols < 0 || values->size() != static_cast<std::size_t>(batch * rows * cols))
    return fail(fmt::format("Failed to reshape {}: {} values for shape {}", name, values->size(), shape_text(tensor.shape)));
  if (static_cast<std::size_t>(cols) != width || static_cast<std::size_t>(rows) < min_rows)
    return fail(fmt::format("Sortformer output {} has shape {}, but this chunk needs at least [1, {}, {}]", name,
                            shape_text(tensor.shape), min_rows, width));
  Matrix out;
  out.rows = static_cast<std::size_t>(rows);
  out.cols = width;
  // Values lie batch by batch, so the first rows * width of them are batch 0 and further batches
  // are ignored. Rows beyond min_rows are kept; the caller slices out what it needs.
  out.data.assign(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(out.rows * width));
  return out;
}

// A matrix without rows becomes shape [1, 0, cols]. The cache and the FIFO enter a recording's
// first call this way, so their cols must be right even when they are empty.
ort::Tensor frames_tensor(const Matrix& m) {
  return ort::Tensor::floats({1, static_cast<int64_t>(m.rows), static_cast<int64_t>(m.cols)}, m.data);
}

ort::Tensor length_tensor(std::size_t n) { return ort::Tensor::int64s({1}, {static_cast<int64_t>(n)}); }

}  // namespace

SortformerStreaming read_streaming_metadata(const std::optional<std::map<std::string, std::string>>& metadata) {
  SortformerStreaming s;
  if (!metadata) return s;
  auto number = [&](const char* key, std::uint32_t& into) {
    const auto found = metadata->find(key);
    if (found == metadata->end()) return;
    if (auto value = parse_unsigned(found->second)) into = *value;
  };
  number("chunk_len", s.chunk_len);
  number("fifo_len", s.fifo_len);
  number("spkcache_len", s.spkcache_len);
  number("right_context", s.right_context);
  number("spkcache_update_period", s.spkcache_update_period);
  if (const auto found = metadata->find("learnable_sil_emb"); found != metadata->end()) {
    if (auto values = parse_silence(found->second)) s.silence_embedding = std::move(*values);
  }
  return s;
}

struct SortformerModel::Impl {
  ort::Session session;
  SortformerStreaming streaming;
  SortformerPostprocessConfig postprocess;
  Matrix mel_filterbank;
  Matrix spkcache{0, kSortformerEmbeddingWidth};
  // Unset from a reset until the cache first outgrows spkcache_len. From then on it gains the same
  // frames as spkcache, in the same order.
  std::optional<Matrix> spkcache_preds;
  Matrix fifo{0, kSortformerEmbeddingWidth};
  // Row for row the predictions for the frames in fifo; both must gain and lose the same frames
  // together.
  Matrix fifo_preds{0, kSortformerSpeakers};
};

// The special members are defined here because unique_ptr can destroy an Impl only where the type
// is complete. A moved-from model has a null impl_, so it may only be assigned to or destroyed.
SortformerModel::SortformerModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SortformerModel::SortformerModel(SortformerModel&&) noexcept = default;
SortformerModel& SortformerModel::operator=(SortformerModel&&) noexcept = default;
SortformerModel::~SortformerModel() = default;

Result<SortformerModel> SortformerModel::create(std::shared_ptr<const OnnxRuntime> runtime,
                                                const std::filesystem::path& model, int threads,
                                                SortformerPostprocessConfig postprocess) {
  ort::SessionOptions options;
  options.intra_op_threads = threads;
  options.all_optimizations = true;
  auto session = ort::Session::open(std::move(runtime), model, options);
  if (!session) return fail(fmt::format("Failed to load Sortformer model {}: {}", model.string(), session.error_text()));
  const auto& outputs = session->output_names();
  auto has = [&](std::string_view name) { return std::find(outputs.begin(), outputs.end(), name) != outputs.end(); };
  if (!has("preds_diar") || !has("preds_hires"))
    return fail("this ONNX has no preds_diar/preds_hires outputs; it looks like a Sortformer v2 export. Export Nemotron-3 "
                "Diarization with scripts/export_diar_sortformer.py");
  if (!has("chunk_pre_encode_embs"))
    return fail(fmt::format("Sortformer model {} has no chunk_pre_encode_embs output, which the streaming cache needs",
                            model.string()));
  SortformerStreaming streaming = read_streaming_metadata(session->custom_metadata());
  // speaker_activity divides by the chunk length to count its chunks, so a zero must be stopped
  // here.
  if (streaming.chunk_len == 0)
    return fail(fmt::format("Sortformer model {} declares a chunk_len of 0 in its metadata; a chunk needs at least one frame",
                            model.string()));

  auto impl = std::make_unique<Impl>(Impl{std::move(session).value(), std::move(streaming), postprocess, {}, {}, {}, {}, {}});
  impl->mel_filterbank = slaney_mel_filterbank(kSortformerFftSize, kSortformerMelBands, kSampleRate);
  for (float& w : impl->mel_filterbank.data) w = round_to_bf16(w);
  SortformerModel out(std::move(impl));
  // The empty braces above override Impl's member initialisers and leave the state matrices with 0
  // columns. This gives them their real widths, which the input tensors and slices depend on.
  out.reset_state();
  return out;
}

void SortformerModel::reset_state() {
  impl_->spkcache = Matrix(0, kSortformerEmbeddingWidth);
  impl_->spkcache_preds.reset();
  impl_->fifo = Matrix(0, kSortformerEmbeddingWidth);
  impl_->fifo_preds = Matrix(0, kSortformerSpeakers);
}

const SortformerStreaming& SortformerModel::streaming() const { return impl_->streaming; }
const SortformerPostprocessConfig& SortformerModel::postprocess() const { return impl_->postprocess; }
const Matrix& SortformerModel::mel_filterbank() const { return impl_->mel_filterbank; }
std::size_t SortformerModel::cache_frames() const { return impl_->spkcache.rows; }
std::size_t SortformerModel::fifo_frames() const { return impl_->fifo.rows; }
bool SortformerModel::has_cache_predictions() const { return impl_->spkcache_preds.has_value(); }

Result<SpeakerActivity> SortformerModel::speaker_activity(std::vector<float> samples, std::uint32_t sample_rate,
                                                          std::uint16_t channels, const SortformerRunOptions& options) {
  if (sample_rate != kSampleRate) return fail(fmt::format("Expected {} Hz, got {} Hz", kSampleRate, sample_rate));
  if (channels > 1) {
    // Rounds up, so an incomplete last group still gives a sample; its absent channels count as
    // silence. Five stereo samples give three mono ones, the last being half of the fifth.
    std::vector<float> mono((samples.size() + channels - 1) / channels, 0.0f);
    for (std::size_t i = 0; i < mono.size(); ++i) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels && i * channels + c < samples.size(); ++c) sum += samples[i * channels + c];
      mono[i] = sum / static_cast<float>(channels);
    }
    samples = std::move(mono);
  }
  const std::uint64_t n = samples.size();
  // Speaker identities must not leak from one recording into the next. It also clears what a run
  // that failed or was cancelled midway left behind.
  reset_state();

  // Each chunk's features are made when it is run (a chunk's right context is the next one's
  // start, and is kept rather than made again), so an hour's features are never held at once.
  auto features = LogMelFrames::create(impl_->mel_filterbank);
  if (!features) return features.error();
  // At least 1 even for an empty recording, so the loop below always has a chunk to run.
  const std::size_t total = LogMelFrames::rows_for(samples.size());
  Matrix previous;  // the last chunk's feature rows: previous_rows of them from previous_start, then padding
  std::size_t previous_start = 0, previous_rows = 0;

  Impl& m = *impl_;
  const SortformerStreaming& p = m.streaming;
  // With the defaults a chunk is 340 * 8 = 2720 feature frames and its context 40 * 8 = 320. A
  // minute of audio has 960000 / 160 + 1 = 6001 rows and so takes 3 chunks.
  const std::size_t chunk_frames = std::size_t{p.chunk_len} * kFramesPerModelFrame;
  const std::size_t context_frames = std::size_t{p.right_context} * kFramesPerModelFrame;
  const std::size_t chunks = (total + chunk_frames - 1) / chunk_frames;

  Matrix result(0, kSortformerSpeakers);
  result.data.reserve(total * kSortformerSpeakers + chunk_frames * kSortformerSpeakers);
  for (std::size_t c = 0; c < chunks; ++c) {
    if (options.cancelled && options.cancelled()) return fail(kSortformerCancelled);
    SortformerChunkTrace trace;
    trace.index = c;
    trace.start = c * chunk_frames;
    trace.end = std::min(total, trace.start + chunk_frames + context_frames);
    const std::size_t t_frames = trace.end - trace.start;
    // The rows added to reach a multiple of 8 stay zero, and chunk_lengths carries the unpadded
    // count. The third chunk of that minute has 6001 - 5440 = 561 rows, padded to 568.
    trace.padded = (t_frames + kFramesPerModelFrame - 1) / kFramesPerModelFrame * kFramesPerModelFrame;
    const std::size_t s = m.spkcache.rows;
    const std::size_t f = m.fifo.rows;
    trace.cache_in = s;
    trace.fifo_in = f;

    Matrix chunk(trace.padded, kSortformerMelBands);
    std::size_t kept = 0;  // rows the previous chunk already made
    if (previous_rows > 0 && previous_start + previous_rows > trace.start) {
      // With the defaults chunk 0 covers rows 0 to 3039 and chunk 1 starts at 2720, so 320 rows
      // are copied and only the rest computed. A short last chunk may lie wholly inside the old
      // context, which min() covers; then nothing is left to compute.
      kept = std::min(t_frames, previous_start + previous_rows - trace.start);
      std::copy_n(previous.data.begin() + static_cast<std::ptrdiff_t>((trace.start - previous_start) * kSortformerMelBands),
                  kept * kSortformerMelBands, chunk.data.begin());
    }
    VL_TRY(features->compute(samples, trace.start + kept, t_frames - kept, chunk.data.data() + kept * kSortformerMelBands));
    std::vector<std::pair<std::string, ort::Tensor>> inputs;
    inputs.emplace_back("chunk", frames_tensor(chunk));
    previous = std::move(chunk);
    previous_start = trace.start;
    previous_rows = t_frames;
    inputs.emplace_back("chunk_lengths", length_tensor(t_frames));
    inputs.emplace_back("spkcache", frames_tensor(m.spkcache));
    inputs.emplace_back("spkcache_lengths", length_tensor(s));
    inputs.emplace_back("fifo", frames_tensor(m.fifo));
    inputs.emplace_back("fifo_lengths", length_tensor(f));
    const auto began = std::chrono::steady_clock::now();
    auto outputs = m.session.run(inputs, {"preds_diar", "preds_hires", "chunk_pre_encode_embs"});
    trace.session_time = std::chrono::steady_clock::now() - began;
    if (!outputs) return outputs.error();

    // Capped at chunk_len because the right context only informs the prediction; its frames are
    // counted when the next chunk runs them as its own.
    const std::size_t v = std::min((t_frames + kFramesPerModelFrame - 1) / kFramesPerModelFrame, std::size_t{p.chunk_len});
    trace.valid = v;
    // The rows of both prediction outputs are read in the order cache, FIFO, chunk, so this
    // chunk's own start at s + f. preds_hires has 8 rows for each row of preds_diar.
    auto diar = extract_output_3d((*outputs)[0], "preds_diar", s + f + v, kSortformerSpeakers);
    if (!diar) return diar.error();
    auto hires = extract_output_3d((*outputs)[1], "preds_hires", kFramesPerModelFrame * (s + f + v), kSortformerSpeakers);
    if (!hires) return hires.error();
    auto embs = extract_output_3d((*outputs)[2], "chunk_pre_encode_embs", v, kSortformerEmbeddingWidth);
    if (!embs) return embs.error();

    result.append(hires->slice(kFramesPerModelFrame * (s + f), kFramesPerModelFrame * (s + f + v)));
    Matrix chunk_preds = diar->slice(s + f, s + f + v);
    // The predictions for frames already in the FIFO are replaced by this call's newer ones, not
    // kept from the earlier chunk.
    Matrix fifo_preds = f > 0 ? diar->slice(s, s + f) : Matrix(0, kSortformerSpeakers);
    fifo_preds.append(chunk_preds);
    m.fifo.append(embs->slice(0, v));
    m.fifo_preds = std::move(fifo_preds);

    const std::size_t fifo_now = m.fifo.rows;
    if (fifo_now > p.fifo_len) {
      const std::size_t over = f + v > p.fifo_len ? f + v - p.fifo_len : 0;
      // Moves at least the update period, but no more than the FIFO holds. With the defaults the
      // first chunk brings 340 frames: 300 are over the limit of 40, 300 move and 40 stay. If a
      // last chunk then adds 71, all 111 move, since the period of 300 exceeds them.
      const std::size_t pop = std::min(std::max(over, std::size_t{p.spkcache_update_period}), fifo_now);
      trace.moved = pop;
      const Matrix popped_preds = m.fifo_preds.slice(0, pop);
      m.spkcache.append(m.fifo.slice(0, pop));
      m.fifo.drop_front(pop);
      m.fifo_preds.drop_front(pop);
      if (m.spkcache_preds) m.spkcache_preds->append(popped_preds);
      if (m.spkcache.rows > p.spkcache_len) {
        if (!m.spkcache_preds) {
          // On the first compression the older cache frames have no stored predictions, so this
          // call's first s rows serve. s was taken before the append above, so with the popped
          // rows there is one row per cache frame.
          m.spkcache_preds = diar->slice(0, s);
          m.spkcache_preds->append(popped_preds);
        }
        // Both matrices are moved out here, so the two assignments that follow must put the
        // results back before the state is read again.
        SpeakerCache compressed =
            compress_speaker_cache({std::move(m.spkcache), std::move(*m.spkcache_preds)}, p.spkcache_len, p.silence_embedding);
        m.spkcache = std::move(compressed.embeddings);
        m.spkcache_preds = std::move(compressed.predictions);
        trace.compressed = true;
      }
    }
    trace.cache_out = m.spkcache.rows;
    trace.fifo_out = m.fifo.rows;
    if (options.on_chunk) options.on_chunk(trace);
  }
  // The last chunk yields whole groups of 8 rows. For the 6001 rows above, the chunks give 2720 +
  // 2720 + 568 = 6008, and the 7 padding rows are cut.
  if (result.rows > total) result.data.resize(total * kSortformerSpeakers), result.rows = total;
  return SpeakerActivity{std::move(result), n};
}

Result<std::vector<SortformerSampleTurn>> SortformerModel::diarize(std::vector<float> samples, std::uint32_t sample_rate,
                                                                   std::uint16_t channels, const SortformerRunOptions& options) {
  auto activity = speaker_activity(std::move(samples), sample_rate, channels, options);
  if (!activity) return activity.error();
  // activity->samples counts mono samples, after any downmix, so turns are clipped in the same
  // unit as their positions.
  return sortformer_activity_to_turns(impl_->postprocess, activity->probabilities, activity->samples);
}

}  // namespace vl::diarization
