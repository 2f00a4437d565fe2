/*
 * Takes speech samples through three ONNX Runtime sessions in a chain, features, encoder and
 * joint, and counts the tokens a greedy loop picks. open() builds the sessions into an Impl, which
 * releases them again even when only some could be made. decode() runs the first two sessions once
 * over the whole audio, then the joint once per loop step. The joint's frame and target tensors
 * lie over local buffers, so the loop feeds it by writing to those buffers between runs.
 */
#include "bare_tdt.hpp"

#include <onnxruntime_c_api.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>

namespace vl::bench {
namespace {

// The deleter is a std::function because releasing a value takes the API table, a pointer known
// only at run time.
template <typename T>
using Owned = std::unique_ptr<T, std::function<void(T*)>>;

// Frames to move on for each duration index. The symbol cap below ends a run of tokens with
// duration 0, which would otherwise keep the loop on one frame for as long as the joint predicts
// them.
constexpr int kSteps[] = {0, 1, 2, 3, 4};
constexpr int kMaxSymbols = 3;

}  // namespace

// Holds the runtime for as long as `api` and the handles made through it are in use. The
// destructor's body runs before the members go, so the runtime is still there for the releases,
// and a handle that was never made is null and skipped.
struct BareTdt::Impl {
  std::shared_ptr<const OnnxRuntime> runtime;
  const OrtApi* api = nullptr;
  OrtMemoryInfo* memory = nullptr;
  OrtSession* features = nullptr;
  OrtSession* encoder = nullptr;
  OrtSession* joint = nullptr;
  int blank = 0;

  ~Impl() {
    for (OrtSession* s : {features, encoder, joint})
      if (s != nullptr) api->ReleaseSession(s);
    if (memory != nullptr) api->ReleaseMemoryInfo(memory);
  }

  // The C API reports success as a null status. The message belongs to the status, so it is copied
  // out before the release.
  bool ok(OrtStatus* status, std::string* error = nullptr) {
    if (status == nullptr) return true;
    if (error != nullptr) *error = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    return false;
  }

  Owned<OrtValue> own(OrtValue* v) {
    return Owned<OrtValue>(v, [a = api](OrtValue* p) {
      if (p != nullptr) a->ReleaseValue(p);
    });
  }

  // Makes a tensor over the caller's memory without copying: `data` must outlive the value, and
  // later writes to it are what the next run reads. The API wants bytes, so 1280 floats are passed
  // as 5120. The result is empty when the call fails.
  template <typename T>
  Owned<OrtValue> wrap(T* data, std::size_t count, const std::vector<int64_t>& shape, ONNXTensorElementDataType type) {
    OrtValue* v = nullptr;
    if (!ok(api->CreateTensorWithDataAsOrtValue(memory, data, count * sizeof(T), shape.data(), shape.size(), type, &v)))
      return own(nullptr);
    return own(v);
  }

  // An empty shape means failure; the info object is released on both paths once it has been
  // obtained.
  std::vector<int64_t> shape_of(const OrtValue* v) {
    OrtTensorTypeAndShapeInfo* info = nullptr;
    std::vector<int64_t> shape;
    if (!ok(api->GetTensorTypeAndShape(v, &info))) return shape;
    std::size_t rank = 0;
    if (ok(api->GetDimensionsCount(info, &rank))) {
      shape.resize(rank);
      if (!ok(api->GetDimensions(info, shape.data(), rank))) shape.clear();
    }
    api->ReleaseTensorTypeAndShapeInfo(info);
    return shape;
  }
};

BareTdt::BareTdt(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs that to delete it.
BareTdt::~BareTdt() = default;

std::unique_ptr<BareTdt> BareTdt::open(std::shared_ptr<const OnnxRuntime> runtime, const std::filesystem::path& folder,
                                       int blank, int intra_threads, std::string& error, SessionSetup setup) {
  auto env = runtime->environment();
  if (!env) {
    error = env.error_text();
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  // The table is fetched before the next line moves `runtime` away and leaves it null.
  impl->api = runtime->api();
  impl->runtime = std::move(runtime);
  impl->blank = blank;
  const OrtApi* api = impl->api;
  OrtSessionOptions* options = nullptr;
  if (!impl->ok(api->CreateSessionOptions(&options), &error)) return nullptr;
  // Each later step runs only while `set` holds, so `error` keeps the first failure's message and
  // control still reaches the release of the options.
  bool set = setup.sequential_with_counts
                 ? impl->ok(api->SetIntraOpNumThreads(options, intra_threads), &error) &&
                       impl->ok(api->SetInterOpNumThreads(options, 1), &error) &&
                       impl->ok(api->SetSessionExecutionMode(options, ORT_SEQUENTIAL), &error)
                 : impl->ok(api->SetSessionExecutionMode(options, ORT_PARALLEL), &error);
  if (setup.basic_optimisation_without_arena)
    set = set && impl->ok(api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_BASIC), &error) &&
          impl->ok(api->DisableCpuMemArena(options), &error);
  // The sessions are written straight into the Impl's slots, so if the third fails, its destructor
  // frees the first two.
  for (auto [slot, name] : std::array<std::pair<OrtSession**, const char*>, 3>{
           {{&impl->features, "nemo128.onnx"}, {&impl->encoder, "encoder-model.int8.onnx"},
            {&impl->joint, "decoder_joint-model.int8.onnx"}}})
    set = set && impl->ok(api->CreateSession(*env, (folder / name).c_str(), options, slot), &error);
  api->ReleaseSessionOptions(options);
  if (!set || !impl->ok(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &impl->memory), &error))
    return nullptr;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<BareTdt>(new BareTdt(std::move(impl)));
}

long BareTdt::decode(const std::vector<float>& samples) {
  Impl& m = *impl_;
  const OrtApi* api = m.api;
  // The API takes a pointer to non-const data, hence a copy of the const input. Ten seconds at 16
  // kHz give the shape {1, 160000}.
  std::vector<float> wave(samples);
  int64_t wave_length = static_cast<int64_t>(wave.size());
  auto wave_value = m.wrap(wave.data(), wave.size(), {1, wave_length}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  auto wave_lengths = m.wrap(&wave_length, 1, {1}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);

  const char* feature_in[] = {"waveforms", "waveforms_lens"};
  const char* feature_out[] = {"features", "features_lens"};
  const OrtValue* feature_args[] = {wave_value.get(), wave_lengths.get()};
  // Null outputs ask the runtime to allocate the tensors, which the caller then has to release.
  OrtValue* features[2] = {nullptr, nullptr};
  if (!m.ok(api->Run(m.features, nullptr, feature_in, feature_args, 2, feature_out, 2, features))) return -1;
  auto feats = m.own(features[0]), feat_lengths = m.own(features[1]);

  const char* encoder_in[] = {"audio_signal", "length"};
  const char* encoder_out[] = {"outputs", "encoded_lengths"};
  const OrtValue* encoder_args[] = {feats.get(), feat_lengths.get()};
  OrtValue* encoded[2] = {nullptr, nullptr};
  if (!m.ok(api->Run(m.encoder, nullptr, encoder_in, encoder_args, 2, encoder_out, 2, encoded))) return -1;
  auto frames_value = m.own(encoded[0]), lengths_value = m.own(encoded[1]);
  const std::vector<int64_t> shape = m.shape_of(frames_value.get());  // [1, dims, frames]
  float* frames = nullptr;
  int64_t* lengths = nullptr;
  if (shape.size() != 3 || !m.ok(api->GetTensorMutableData(frames_value.get(), reinterpret_cast<void**>(&frames))) ||
      !m.ok(api->GetTensorMutableData(lengths_value.get(), reinterpret_cast<void**>(&lengths))))
    return -1;
  // Frames past the encoder's reported length are not decoded, and the minimum keeps the loop
  // inside the tensor.
  const int64_t dims = shape[1], total = shape[2], length = std::min(lengths[0], total);

  std::vector<float> frame(static_cast<std::size_t>(dims));
  // Blank serves as the previous token before there is one.
  int32_t target = m.blank, target_length = 1;
  auto frame_value = m.wrap(frame.data(), frame.size(), {1, dims, 1}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  auto target_value = m.wrap(&target, 1, {1, 1}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
  auto target_length_value = m.wrap(&target_length, 1, {1}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
  std::vector<float> zeros1(2 * 640, 0.0f), zeros2(2 * 640, 0.0f);
  Owned<OrtValue> state1 = m.wrap(zeros1.data(), zeros1.size(), {2, 1, 640}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  Owned<OrtValue> state2 = m.wrap(zeros2.data(), zeros2.size(), {2, 1, 640}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);

  const char* joint_in[] = {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"};
  const char* joint_out[] = {"outputs", "output_states_1", "output_states_2"};
  long emitted = 0;
  int on_frame = 0;
  // The header has no increment, because the predicted duration decides at the end of each pass
  // how far `t` moves.
  for (int64_t t = 0; t < length;) {
    // A frame's values are not adjacent: each dimension holds all its frames in a row. With 126
    // frames, value 2 of frame 5 is at 2 * 126 + 5 = 257.
    for (int64_t d = 0; d < dims; ++d) frame[static_cast<std::size_t>(d)] = frames[d * total + t];
    const OrtValue* args[] = {frame_value.get(), target_value.get(), target_length_value.get(), state1.get(), state2.get()};
    OrtValue* out[3] = {nullptr, nullptr, nullptr};
    if (!m.ok(api->Run(m.joint, nullptr, joint_in, args, 5, joint_out, 3, out))) return -1;
    auto logits_value = m.own(out[0]);
    auto next1 = m.own(out[1]), next2 = m.own(out[2]);
    float* logits = nullptr;
    if (!m.ok(api->GetTensorMutableData(logits_value.get(), reinterpret_cast<void**>(&logits)))) return -1;
    const std::vector<int64_t> logit_shape = m.shape_of(logits_value.get());
    const auto width = static_cast<std::size_t>(logit_shape.empty() ? 0 : logit_shape.back());
    // The token scores come first, blank last among them, then the duration scores. With blank
    // 8192 and five durations the width is 8198: tokens at 0 to 8192, durations at 8193 to 8197.
    const std::size_t vocab = static_cast<std::size_t>(m.blank) + 1;
    std::size_t best = 0;
    // On equal scores the later index wins, so a tie between a token and blank goes to blank. The
    // duration loop below settles ties the same way, but its negated test also moves on when a
    // score is NaN.
    for (std::size_t i = 1; i < std::min(vocab, width); ++i)
      if (logits[i] >= logits[best]) best = i;
    std::size_t step = 0;
    for (std::size_t i = 1; vocab + i < width; ++i)
      if (!(logits[vocab + step] > logits[vocab + i])) step = i;
    const bool blank = static_cast<int>(best) == m.blank;
    // Only a token advances the decoder: after blank the new states are dropped and the old states
    // and target are used again.
    if (!blank) {
      state1 = std::move(next1);
      state2 = std::move(next2);
      target = static_cast<int32_t>(best);
      ++emitted;
      ++on_frame;
    }
    // A duration of 1 or more moves on after a token and after blank alike: a token with duration
    // 2 on frame 10 leads to frame 12. With duration 0, blank moves one frame, and a token stays
    // until it is the third on its frame. An index beyond the table also counts as one frame.
    if (step >= 1) {
      t += step <= 4 ? kSteps[step] : 1;
      on_frame = 0;
    } else if (blank || on_frame >= kMaxSymbols) {
      t += 1;
      on_frame = 0;
    }
  }
  return emitted;
}

}  // namespace vl::bench
