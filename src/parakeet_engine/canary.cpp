/*
 * Turns audio samples into text with three ONNX sessions run in a chain: preprocessor, encoder,
 * decoder. create loads the sessions and the vocabulary and checks what decoding depends on,
 * namely an end token and the decoder memory's dimensions. transcribe_samples runs the first two
 * sessions once, then calls the decoder token by token, handing the memory from each step to the
 * next. The language comes from the caller's preference or the UI locale and enters only through
 * the prompt tokens.
 */
#include "parakeet_engine/canary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "parakeet_engine/model.hpp"
#include "parakeet_engine/model_error.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::parakeet {
namespace {

constexpr const char* kTarget = "app_lib::parakeet_engine::canary";
constexpr const char* kEndOfText = "<|endoftext|>";
constexpr std::array<const char*, 25> kLanguages = {"bg", "cs", "da", "de", "el", "en", "es", "et", "fi",
                                                    "fr", "hr", "hu", "it", "lt", "lv", "mt", "nl", "pl",
                                                    "pt", "ro", "ru", "sk", "sl", "sv", "uk"};
// Largest memory a model may declare per position, so a bad file cannot exhaust memory.
constexpr int64_t kMaxMemsValues = int64_t{1} << 20;

bool supported(const std::string& code) {
  return std::find(kLanguages.begin(), kLanguages.end(), code) != kLanguages.end();
}

// "de-DE" and "de_DE" both give "de". Without a separator the search returns npos and substr keeps
// the whole text.
std::string before_separator(const std::string& text) { return text.substr(0, text.find_first_of("_-")); }

Error missing_token(const std::string& token) {
  return model_error(ModelErrorKind::Io, fmt::format("Missing {} token in Canary vocabulary", token));
}

}  // namespace

// Always returns a code from kLanguages. The UI locale is consulted only when the preference is
// absent, blank or starts with "auto"; an explicit but unsupported preference goes straight to
// English. So " pt_BR " gives "pt", while "ja" gives "en" even under a German UI.
std::string resolve_canary_language(const std::optional<std::string>& language, const std::string& ui_language) {
  const std::string wanted = text::to_lower(text::trim(language.value_or("auto")));
  if (wanted.empty() || wanted.rfind("auto", 0) == 0) {
    const std::string code = before_separator(text::to_lower(text::trim(ui_language)));
    if (code.size() == 2 && supported(code)) {
      log::info(kTarget, "Canary cannot auto-detect; using UI locale '{}' as the source language", code);
      return code;
    }
    log::warn(kTarget, "Canary cannot auto-detect and UI locale '{}' is unsupported; falling back to English", ui_language);
    return "en";
  }
  const std::string code = before_separator(wanted);
  if (code.size() == 2 && supported(code)) return code;
  log::warn(kTarget, "Canary does not support language '{}', falling back to English", wanted);
  return "en";
}

// The order is part of what the decoder is conditioned on. The language token fills two
// neighbouring slots, so "de" puts "<|de|>" there twice. Each text must exist in the vocabulary,
// or transcription fails.
std::vector<std::string> canary_prompt(const std::string& code) {
  const std::string lang = "<|" + code + "|>";
  return {" ", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang,
          "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"};
}

CanaryModel::~CanaryModel() {
  // A moved-from model has an empty vocabulary, so the moves on the way out of create log nothing.
  if (!vocab_.empty()) log::debug(kTarget, "Dropping CanaryModel with {} vocab tokens", vocab_.size());
}

// Everything is loaded into locals and checked first, then moved into the model, so a failure at
// any point returns an error and no half-filled model.
Result<CanaryModel> CanaryModel::create(const std::shared_ptr<const OnnxRuntime>& runtime,
                                        const std::filesystem::path& folder, bool quantized) {
  CanaryModel model;
  auto encoder = create_onnx_session(runtime, folder, "encoder-model", quantized);
  if (!encoder) return encoder.error();
  auto decoder = create_onnx_session(runtime, folder, "decoder-model", quantized);
  if (!decoder) return decoder.error();
  // Loaded with the quantized flag off whatever the caller chose; the other two sessions follow
  // that choice.
  auto preprocessor = create_onnx_session(runtime, folder, "nemo128", false);
  if (!preprocessor) return preprocessor.error();
  auto vocabulary = load_vocabulary(folder);
  if (!vocabulary) return vocabulary.error();
  // Ids without text are left out of the reverse map. If two ids share a text, the higher one
  // wins.
  for (std::size_t id = 0; id < vocabulary->pieces.size(); ++id)
    if (!vocabulary->pieces[id].empty()) model.token_to_id_[vocabulary->pieces[id]] = id;
  // Required up front because this token is what ends the decoding loop before the length limit.
  auto eos = model.token_to_id_.find(kEndOfText);
  if (eos == model.token_to_id_.end()) return missing_token(kEndOfText);
  model.eos_id_ = eos->second;
  // Read while the decoder is still a local, before it is moved into the model. Dimensions 0 and 3
  // must be fixed positive numbers, since they size the empty memory tensor of the first step;
  // dimensions 1 and 2 are filled in there as 1 and 0.
  const DeclaredInput* mems = decoder->input("decoder_mems");
  if (mems == nullptr) return model_error(ModelErrorKind::InputNotFound, "decoder_mems");
  if (!mems->is_tensor || mems->dims.size() < 4 || mems->dims[0] <= 0 || mems->dims[3] <= 0 ||
      mems->dims[0] * mems->dims[3] > kMaxMemsValues)
    return model_error(ModelErrorKind::TensorShape, "decoder_mems");
  model.mems_layers_ = mems->dims[0];
  model.mems_hidden_ = mems->dims[3];
  model.encoder_.emplace(std::move(encoder).value());
  model.decoder_.emplace(std::move(decoder).value());
  model.preprocessor_.emplace(std::move(preprocessor).value());
  model.vocab_ = std::move(vocabulary->pieces);
  log::info(kTarget, "Loaded Canary vocabulary with {} tokens, eos_id={}, decoder_mems layers={} hidden={}",
            model.vocab_.size(), model.eos_id_, model.mems_layers_, model.mems_hidden_);
  return model;
}

Result<TranscriptionResult> CanaryModel::transcribe_samples(std::vector<float> samples,
                                                            const std::optional<std::string>& language,
                                                            const std::string& ui_language) {
  // Taken before samples is moved into the input tensor. At 16000 samples a second, 48000 samples
  // give 3.0 s.
  const auto n = static_cast<int64_t>(samples.size());
  const float duration = static_cast<float>(n) / 16000.0f;
  log::trace(kTarget, "Running Canary preprocessor inference...");
  const Array waveforms = Array::floats({1, n}, std::move(samples));
  const Array lengths = Array::int64s({1}, {n});
  auto features = run_named(*preprocessor_, {{"waveforms", &waveforms}, {"waveforms_lens", &lengths}},
                            {"features", "features_lens"});
  if (!features) return features.error();
  log::trace(kTarget, "Running Canary encoder inference...");
  auto encoded = run_named(*encoder_, {{"audio_signal", &(*features)[0]}, {"length", &(*features)[1]}},
                           {"encoder_embeddings", "encoder_mask"});
  if (!encoded) return encoded.error();

  const std::string code = resolve_canary_language(language, ui_language);
  std::vector<int64_t> sequence;
  // The prompt texts become ids in order; they open the sequence that the decoder continues.
  for (const auto& token : canary_prompt(code)) {
    auto it = token_to_id_.find(token);
    if (it == token_to_id_.end()) return missing_token(token);
    sequence.push_back(static_cast<int64_t>(it->second));
  }
  const std::size_t prompt_length = sequence.size();
  // Zero length on the third axis means nothing is remembered yet, and the loop recognises its
  // first step by it.
  Array memory = Array::floats({mems_layers_, 1, 0, mems_hidden_}, {});
  bool ended = false;
  // The limit covers the prompt too: with ten prompt tokens, at most 1014 are generated.
  while (sequence.size() < kCanaryMaxSequence) {
    const bool first = memory.shape.size() == 4 && memory.shape[2] == 0;
    // The first step feeds the whole prompt. Later steps feed just the newest token, as the memory
    // already stands for those before it.
    const Array input_ids = first ? Array::int64s({1, static_cast<int64_t>(sequence.size())}, sequence)
                                  : Array::int64s({1, 1}, {sequence.back()});
    auto out = run_named(*decoder_,
                         {{"input_ids", &input_ids},
                          {"encoder_embeddings", &(*encoded)[0]},
                          {"encoder_mask", &(*encoded)[1]},
                          {"decoder_mems", &memory}},
                         {"logits", "decoder_hidden_states"});
    if (!out) return out.error();
    const auto* logits = (*out)[0].as_floats();
    if (logits == nullptr || (*out)[1].as_floats() == nullptr)
      return model_error(ModelErrorKind::Ort, "decoder outputs are not float32");
    const auto& shape = (*out)[0].shape;
    // One row holds a score for each token id. The output may carry a row per input position, and
    // only the last predicts the next token: with ten positions and row width V, it starts at 9 *
    // V.
    const std::size_t row = shape.empty() ? logits->size() : static_cast<std::size_t>(std::max<int64_t>(shape.back(), 0));
    // Defaults to the end token, so logits without a full row stop the loop instead of yielding a
    // made-up token.
    uint64_t next = eos_id_;
    if (row > 0 && logits->size() >= row) {
      const float* last = logits->data() + (logits->size() - row);
      std::size_t best = 0;
      // With >=, equal scores go to the higher id.
      for (std::size_t i = 1; i < row; ++i)
        if (last[i] >= last[best]) best = i;
      next = best;
    }
    memory = std::move((*out)[1]);
    // The end token is not appended, so it never shows up among the text tokens.
    if (next == eos_id_) {
      ended = true;
      break;
    }
    sequence.push_back(static_cast<int64_t>(next));
  }
  if (!ended)
    log::warn(kTarget, "Canary decoding hit the {} token sequence limit before <|endoftext|>", kCanaryMaxSequence);

  std::vector<std::string> kept;
  // Starts past the prompt. Ids beyond the vocabulary and control pieces such as "<|pnc|>" are
  // skipped, leaving the text pieces.
  for (std::size_t k = prompt_length; k < sequence.size(); ++k) {
    const auto id = static_cast<std::uint64_t>(sequence[k]);
    if (id >= vocab_.size()) continue;
    const auto& piece = vocab_[id];
    if (piece.rfind("<|", 0) == 0) continue;
    kept.push_back(piece);
  }
  TranscriptionResult result;
  // Silence is not an error: the result is returned with empty text, tokens and timestamps.
  if (kept.empty()) {
    log::debug(kTarget, "Canary decoded zero text tokens for {:.1f}s of audio - audio may be too short or low energy",
               duration);
    return result;
  }
  result.text = join_token_pieces(kept);
  // The times are spread evenly, not measured: four pieces over 2.0 s get 0.0, 0.5, 1.0 and 1.5.
  for (std::size_t i = 0; i < kept.size(); ++i)
    result.timestamps.push_back(static_cast<float>(i) * duration / static_cast<float>(kept.size()));
  // Moved last, because the text and the timestamps are both derived from kept.
  result.tokens = std::move(kept);
  return result;
}

}  // namespace vl::parakeet
