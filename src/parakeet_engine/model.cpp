/*
 * Turns audio samples into text with three ONNX sessions: a preprocessor that makes features, an
 * encoder that makes frames, and a joint decoder run step by step over those frames. Creation
 * opens the sessions and the vocabulary and needs a blank token. Transcription wraps the samples
 * as a batch of one and decodes greedily, taking one token at a time and moving on by the duration
 * the model predicts. The decoder state advances only with an emitted token. Types and shapes are
 * checked where a session's outputs arrive, so later code can index them directly.
 */
#include "parakeet_engine/model.hpp"

#include <fmt/format.h>

#include <system_error>

#include "parakeet_engine/model_error.hpp"
#include "parakeet_engine/vocabulary_bias.hpp"
#include "support/log.hpp"

namespace vl::parakeet {
namespace {

constexpr const char* kTarget = "app_lib::parakeet_engine::model";
namespace fs = std::filesystem;

// The values of a float array, or a Shape error naming what was expected.
Result<const std::vector<float>*> floats_of(const Array& a, const char* name) {
  // The pointer leads into the array, so it is valid only while that array lives. A wrong type is
  // reported with the kind Ort.
  if (const auto* f = a.as_floats()) return f;
  return model_error(ModelErrorKind::Ort, fmt::format("output {} is not float32", name));
}

Result<const std::vector<int64_t>*> int64s_of(const Array& a, const char* name) {
  if (const auto* i = a.as_int64s()) return i;
  return model_error(ModelErrorKind::Ort, fmt::format("output {} is not int64", name));
}

std::string shape_text(const std::vector<int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

}  // namespace

// Checks the output names first, so a model lacking one fails with that name rather than with a
// general run error. Callers pick the results by their position in `outputs`, so the two orders
// must agree. The input arrays are borrowed and must live until the call returns.
Result<std::vector<Array>> run_named(const OrtModelSession& session,
                                     const std::vector<std::pair<std::string, const Array*>>& inputs,
                                     const std::vector<std::string>& outputs) {
  for (const auto& name : outputs)
    if (!session.has_output(name)) return model_error(ModelErrorKind::OutputNotFound, name);
  auto ran = session.run(inputs, outputs);
  if (!ran) return model_error(ModelErrorKind::Ort, ran.error_text());
  return ran;
}

// For base "encoder-model" and quantized, it tries "encoder-model.int8.onnx" and falls back to
// "encoder-model.onnx". The regular file is not looked for beforehand; if it is missing, opening
// the session fails.
Result<OrtModelSession> create_onnx_session(const std::shared_ptr<const OnnxRuntime>& runtime, const fs::path& folder,
                                            const std::string& base, bool quantized) {
  std::string name;
  if (quantized) {
    name = base + ".int8.onnx";
    std::error_code ec;
    if (!fs::exists(fs::status(folder / name, ec)) || ec) {
      name = base + ".onnx";
      log::info(kTarget, "Quantized model not found, loading regular Parakeet model from {}...", name);
    } else {
      log::info(kTarget, "Loading quantized Parakeet model from {}...", name);
    }
  } else {
    name = base + ".onnx";
    log::info(kTarget, "Loading Parakeet model from {}...", name);
  }
  auto session = OrtModelSession::open(runtime, folder / name);
  if (!session) return model_error(ModelErrorKind::Ort, session.error_text());
  for (const auto& in : session->inputs())
    log::info(kTarget, "Parakeet Model '{}' input: name={}, type={}", name, in.name, in.type_text);
  return session;
}

ParakeetModel::ParakeetModel(OrtModelSession encoder, OrtModelSession decoder_joint, OrtModelSession preprocessor,
                             std::vector<std::string> vocab, int32_t blank_idx)
    : encoder_(std::move(encoder)),
      decoder_joint_(std::move(decoder_joint)),
      preprocessor_(std::move(preprocessor)),
      vocab_(std::move(vocab)),
      blank_idx_(blank_idx) {}

// A moved-from model has an empty vocabulary, so the moves on the way out of create() log nothing.
ParakeetModel::~ParakeetModel() {
  if (!vocab_.empty()) log::debug(kTarget, "Dropping ParakeetModel with {} vocab tokens", vocab_.size());
}

// Returns the first failure; sessions opened before it are released with their locals.
Result<ParakeetModel> ParakeetModel::create(const std::shared_ptr<const OnnxRuntime>& runtime, const fs::path& folder,
                                            bool quantized) {
  auto encoder = create_onnx_session(runtime, folder, "encoder-model", quantized);
  if (!encoder) return encoder.error();
  auto decoder = create_onnx_session(runtime, folder, "decoder_joint-model", quantized);
  if (!decoder) return decoder.error();
  // Asked for unquantized whatever the caller chose, so no int8 variant is looked for.
  auto preprocessor = create_onnx_session(runtime, folder, "nemo128", false);
  if (!preprocessor) return preprocessor.error();
  auto vocabulary = load_vocabulary(folder);
  if (!vocabulary) return vocabulary.error();
  // Decoding cannot do without it: blank is the first target fed to the decoder and the sign that
  // a step emitted nothing.
  if (!vocabulary->blank_id) return model_error(ModelErrorKind::Io, "Missing <blk> token in vocabulary");
  const auto blank = static_cast<int32_t>(*vocabulary->blank_id);
  log::info(kTarget, "Loaded Parakeet vocabulary with {} tokens, blank_idx={}", vocabulary->pieces.size(), blank);
  return ParakeetModel(std::move(encoder).value(), std::move(decoder).value(), std::move(preprocessor).value(),
                       std::move(vocabulary->pieces), blank);
}

Result<TranscriptionResult> ParakeetModel::transcribe_samples(std::vector<float> samples,
                                                              const std::vector<std::string>& terms) {
  // Read before the samples are moved into the array, after which their size would be lost. 16,000
  // samples give the shape {1, 16000} and the length 16000.
  const auto n = static_cast<int64_t>(samples.size());
  const Array waveforms = Array::floats({1, n}, std::move(samples));
  const Array lengths = Array::int64s({1}, {n});
  auto results = greedy_decode(waveforms, lengths, terms);
  if (!results) return results.error();
  if (results->empty()) return model_error(ModelErrorKind::Io, "No transcription result returned");
  return std::move(results->front());
}

Result<std::pair<Array, Array>> ParakeetModel::preprocess(const Array& waveforms, const Array& lengths) {
  log::trace(kTarget, "Running Parakeet preprocessor inference...");
  auto out = run_named(preprocessor_, {{"waveforms", &waveforms}, {"waveforms_lens", &lengths}},
                       {"features", "features_lens"});
  if (!out) return out.error();
  // The types are checked before the arrays are handed on, so a mismatch is reported under the
  // output's name and not as a failure of the encoder.
  VL_TRY(floats_of((*out)[0], "features"));
  VL_TRY(int64s_of((*out)[1], "features_lens"));
  return std::pair<Array, Array>(std::move((*out)[0]), std::move((*out)[1]));
}

// Reorders the encoder's [batch, dims, frames] to [batch, frames, dims], so the values of one
// frame lie side by side and greedy_decode can copy them as one run. With 4 dims and 3 frames, dim
// 1 of frame 2 moves from index 5 to index 9.
Result<std::pair<Array, Array>> ParakeetModel::encode(const Array& features, const Array& feature_lengths) {
  log::trace(kTarget, "Running Parakeet encoder inference...");
  auto out = run_named(encoder_, {{"audio_signal", &features}, {"length", &feature_lengths}},
                       {"outputs", "encoded_lengths"});
  if (!out) return out.error();
  auto values = floats_of((*out)[0], "outputs");
  if (!values) return values.error();
  // greedy_decode dereferences the lengths without a check of its own and relies on this one.
  VL_TRY(int64s_of((*out)[1], "encoded_lengths"));
  const auto& shape = (*out)[0].shape;
  if (shape.size() != 3) return model_error(ModelErrorKind::Shape, "encoder outputs are not 3-D: " + shape_text(shape));
  const int64_t batch = shape[0], dims = shape[1], frames = shape[2];
  std::vector<float> reordered(static_cast<std::size_t>(batch * dims * frames));
  const auto& in = **values;
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t d = 0; d < dims; ++d)
      for (int64_t t = 0; t < frames; ++t)
        reordered[static_cast<std::size_t>((b * frames + t) * dims + d)] =
            in[static_cast<std::size_t>((b * dims + d) * frames + t)];
  return std::pair<Array, Array>(Array::floats({batch, frames, dims}, std::move(reordered)), std::move((*out)[1]));
}

// Builds the zero states from the shapes the decoder declares, with the middle size fixed at 1
// because one batch entry is decoded at a time. Declared sizes {2, -1, 640} give {2, 1, 640}, that
// is 1,280 zeros.
Result<DecoderState> ParakeetModel::initial_decoder_states() const {
  auto zeros = [&](const std::string& name) -> Result<Array> {
    const DeclaredInput* in = decoder_joint_.input(name);
    if (in == nullptr) return model_error(ModelErrorKind::InputNotFound, name);
    if (!in->is_tensor) return model_error(ModelErrorKind::TensorShape, name);
    // A state needs fixed first and third sizes; anything else cannot size the zero state.
    if (in->dims.size() < 3 || in->dims[0] <= 0 || in->dims[2] <= 0 || in->dims[0] * in->dims[2] > kMaxStateValues)
      return model_error(ModelErrorKind::TensorShape, name);
    const int64_t d0 = in->dims[0], d2 = in->dims[2];
    return Array::floats({d0, 1, d2}, std::vector<float>(static_cast<std::size_t>(d0 * d2), 0.0f));
  };
  auto first = zeros("input_states_1");
  if (!first) return first.error();
  auto second = zeros("input_states_2");
  if (!second) return second.error();
  return DecoderState(std::move(first).value(), std::move(second).value());
}

// Runs the decoder for one frame and returns the raw scores with the new state. The state passed
// in is not changed, so the caller can drop the new one after a blank.
Result<std::pair<std::vector<float>, DecoderState>> ParakeetModel::decoder_joint_step(const std::vector<int32_t>& emitted,
                                                                                    const DecoderState& state,
                                                                                    const std::vector<float>& frame) {
  log::trace(kTarget, "Running Parakeet decoder inference...");
  // The target is the last emitted token, or blank before there is one.
  const Array targets = Array::int32s({1, 1}, {emitted.empty() ? blank_idx_ : emitted.back()});
  const Array target_length = Array::int32s({1}, {1});
  // A single frame goes in as {1, dims, 1}, dims before frames, which is the encoder's own order
  // and not the reordered one.
  const Array encoder_outputs = Array::floats({1, static_cast<int64_t>(frame.size()), 1}, frame);
  auto out = run_named(decoder_joint_,
                       {{"encoder_outputs", &encoder_outputs},
                        {"targets", &targets},
                        {"target_length", &target_length},
                        {"input_states_1", &state.first},
                        {"input_states_2", &state.second}},
                       {"outputs", "output_states_1", "output_states_2"});
  if (!out) return out.error();
  auto logits = floats_of((*out)[0], "outputs");
  if (!logits) return logits.error();
  log::trace(kTarget, "Parakeet Logits shape: {}, vocab_size: {}", shape_text((*out)[0].shape), vocab_.size());
  if ((*out)[0].shape.empty()) return model_error(ModelErrorKind::Shape, "joint outputs have no batch axis");
  // The new states become inputs of a later step, so their type and rank are checked here, next to
  // the run that made them.
  for (int k : {1, 2}) {
    VL_TRY(floats_of((*out)[k], k == 1 ? "output_states_1" : "output_states_2"));
    if ((*out)[k].shape.size() != 3)
      return model_error(ModelErrorKind::Shape, "decoder state is not 3-D: " + shape_text((*out)[k].shape));
  }
  std::vector<float> flat = **logits;
  return std::pair<std::vector<float>, DecoderState>(std::move(flat),
                                                     DecoderState(std::move((*out)[1]), std::move((*out)[2])));
}

// For each batch entry, walks the encoder frames, picks the best token per step and lets the
// predicted duration decide how far to move. A failing step ends the whole call, and no partial
// results are returned.
Result<std::vector<TranscriptionResult>> ParakeetModel::greedy_decode(const Array& waveforms, const Array& lengths,
                                                                      const std::vector<std::string>& terms) {
  const BiasTable bias = build_bias_table(vocab_, terms);
  auto features = preprocess(waveforms, lengths);
  if (!features) return features.error();
  auto encoded = encode(features->first, features->second);
  if (!encoded) return encoded.error();
  const Array& frames = encoded->first;
  // Both dereferences rely on encode, which builds the frames as floats and has checked the
  // lengths as int64.
  const auto& values = *frames.as_floats();
  const auto& lens = *encoded->second.as_int64s();
  const int64_t batch = frames.shape[0], total_frames = frames.shape[1], dims = frames.shape[2];
  if (static_cast<int64_t>(lens.size()) < batch)
    return model_error(ModelErrorKind::Shape, "encoded_lengths has fewer entries than the batch");

  std::vector<TranscriptionResult> results;
  for (int64_t b = 0; b < batch; ++b) {
    // A length beyond the frames the encoder gave would read past them.
    const int64_t length = lens[static_cast<std::size_t>(b)];
    if (length < 0 || length > total_frames)
      return model_error(ModelErrorKind::Shape,
                         fmt::format("encoded length {} outside 0..{} frames", length, total_frames));
    // Each batch entry starts from zero states and an empty token list, so nothing carries over
    // from the entry before.
    auto state = initial_decoder_states();
    if (!state) return state.error();
    std::vector<int32_t> emitted;
    std::vector<int64_t> emitted_frames;
    int64_t t = 0;
    int on_frame = 0;
    std::vector<float> frame(static_cast<std::size_t>(dims));
    while (t < length) {
      // The start of frame t in the reordered values: for entry 0, frame 2 and 4 dims it is index
      // 8.
      const float* src = values.data() + static_cast<std::size_t>((b * total_frames + t) * dims);
      frame.assign(src, src + dims);
      auto step = decoder_joint_step(emitted, *state, frame);
      if (!step) return step.error();
      const auto& logits = step->first;
      // The scores begin with one value per vocabulary token; what follows scores the durations.
      // With 1,000 tokens and 1,005 values, the last 5 are durations. Without extra values there
      // are none, and d below stays 0.
      const std::size_t token_count = std::min(logits.size(), vocab_.size());
      const float* durations = logits.size() > vocab_.size() ? logits.data() + vocab_.size() : nullptr;
      const std::size_t duration_count = durations != nullptr ? logits.size() - vocab_.size() : 0;
      const int32_t token = pick_token_with_bias(logits.data(), token_count, blank_idx_, emitted, bias);
      const bool blank = token == blank_idx_;
      // After a blank the old state is kept, because the next step again feeds the same last token
      // and the state has to match it.
      if (!blank) {
        *state = std::move(step->second);
        emitted.push_back(token);
        // Noted before t moves, so the timestamp is that of the frame on which the token was
        // chosen.
        emitted_frames.push_back(t);
        ++on_frame;
      }
      // Picks the highest duration score. The negated comparison lets a later entry win a tie:
      // scores 1, 3, 3 give d = 2.
      std::size_t d = 0;
      if (durations != nullptr) {
        for (std::size_t i = 1; i < duration_count; ++i)
          if (!(durations[d] > durations[i])) d = i;
      }
      // d is an index into kDurations, not a number of frames. An index above 4 moves one frame,
      // and d = 0 stays on the frame unless the last branch steps in.
      if (d >= 1 && d <= 4) {
        t += kDurations[d];
        on_frame = 0;
      } else if (d > 4) {
        t += 1;
        on_frame = 0;
      } else if (blank || on_frame >= kMaxSymbolsPerFrame) {
        // Guards against standing still: a blank with d = 0 would repeat the same step with the
        // same inputs for ever, and the symbol limit ends a long run of tokens on one frame.
        t += 1;
        on_frame = 0;
      }
    }
    // Finding no tokens is not an error; the entry still gets a result, with empty lists.
    if (emitted.empty())
      log::debug(kTarget,
                 "Parakeet decoded zero tokens (all blank) for audio with {} encoding timesteps - audio may be too "
                 "short or low energy",
                 length);
    TranscriptionResult result;
    for (std::size_t k = 0; k < emitted.size(); ++k) {
      const int32_t id = emitted[k];
      // Skips the token and its timestamp together, so both lists keep the same length and order.
      if (id < 0 || static_cast<std::size_t>(id) >= vocab_.size()) continue;
      result.tokens.push_back(vocab_[static_cast<std::size_t>(id)]);
      // Converts the encoder frame index to seconds from the start of the audio.
      result.timestamps.push_back(static_cast<float>(emitted_frames[k]) * kSecondsPerFrame);
    }
    result.text = join_token_pieces(result.tokens);
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace vl::parakeet
