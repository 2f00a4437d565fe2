/*
 * Wraps the ONNX Runtime C API in a session object that owns its handles and reports failures as
 * results. Opening a session fixes the threading options, loads the model and records the declared
 * input and output names. A run then checks each input against its shape, lends its memory to the
 * runtime and copies the outputs into arrays of their own. Every API status goes through one
 * helper that frees it, and created handles are put into owning pointers so that early returns
 * release them.
 */
#include "parakeet_engine/ort_session.hpp"

#include <chrono>

#include <fmt/format.h>
#include <onnxruntime_c_api.h>

#include <functional>

#include "support/allowed_cpus.hpp"
#include "support/onnx_runtime.hpp"

namespace vl::parakeet {
namespace {

// A null status means success. The message is copied before the release because its text belongs
// to the status object.
Status check(const OrtApi* api, OrtStatus* status) {
  if (status == nullptr) return ok();
  std::string message = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return fail(std::move(message));
}

// The release functions are pointers found in the API table at run time, so the deleter has to
// carry one instead of being a fixed type.
template <typename T>
using Owned = std::unique_ptr<T, std::function<void(T*)>>;

template <typename T>
Owned<T> own(T* object, void (*release)(T*)) {
  return Owned<T>(object, [release](T* p) {
    if (p != nullptr) release(p);
  });
}

// These names serve log and error texts only; run accepts just float32, int32 and int64 outputs.
const char* element_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    default: return "other";
  }
}

// Reads one input's name, element type and dimensions. An input that is not a tensor is recorded
// as such and does not fail the opening of the model.
Result<DeclaredInput> declared_input(const OrtApi* api, const OrtSession* session, std::size_t index,
                                     OrtAllocator* allocator) {
  DeclaredInput out;
  char* name = nullptr;
  VL_TRY(check(api, api->SessionGetInputName(session, index, allocator, &name)));
  // The runtime allocated the name with this allocator, so it is copied first and then given back
  // to the same allocator.
  out.name = name;
  (void)check(api, api->AllocatorFree(allocator, name));
  OrtTypeInfo* raw_type = nullptr;
  VL_TRY(check(api, api->SessionGetInputTypeInfo(session, index, &raw_type)));
  auto type = own(raw_type, api->ReleaseTypeInfo);
  // Borrowed from the type info held by `type`, so it is not released itself and must not be used
  // after `type` is gone.
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  VL_TRY(check(api, api->CastTypeInfoToTensorInfo(raw_type, &tensor)));
  if (tensor == nullptr) {
    out.type_text = "non-tensor";
    return out;
  }
  out.is_tensor = true;
  ONNXTensorElementDataType element{};
  std::size_t rank = 0;
  VL_TRY(check(api, api->GetTensorElementType(tensor, &element)));
  VL_TRY(check(api, api->GetDimensionsCount(tensor, &rank)));
  out.dims.resize(rank);
  VL_TRY(check(api, api->GetDimensions(tensor, out.dims.data(), rank)));
  // Dynamic dimensions keep their negative value: an int64 input with the single dimension -1
  // becomes "int64[-1]", and a float scalar "float32[]".
  out.type_text = fmt::format("{}[{}]", element_name(element), fmt::join(out.dims, ", "));
  return out;
}

}  // namespace

// Counts the values really held, not the product of the shape; run compares the two.
std::size_t Array::size() const {
  return std::visit([](const auto& values) { return values.size(); }, data);
}

// Member order matters: members are destroyed in reverse, so the session and memory info are
// released while `runtime` is still held. The time counter is mutable because run is const, and it
// is updated without a lock.
struct OrtModelSession::Impl {
  std::shared_ptr<const OnnxRuntime> runtime;  // outlives the session's objects
  const OrtApi* api = nullptr;
  Owned<OrtSession> session;
  Owned<OrtMemoryInfo> memory;
  std::vector<DeclaredInput> inputs;
  std::vector<std::string> outputs;
  mutable std::chrono::nanoseconds in_runtime{0};  // inside Run, for the decode's overhead
};

// The constructor, moves and destructor are defined here because unique_ptr needs the complete
// Impl to delete it. A moved-from session has no Impl, so it may only be assigned to or destroyed.
OrtModelSession::OrtModelSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OrtModelSession::OrtModelSession(OrtModelSession&&) noexcept = default;
OrtModelSession& OrtModelSession::operator=(OrtModelSession&&) noexcept = default;
OrtModelSession::~OrtModelSession() = default;

const std::vector<DeclaredInput>& OrtModelSession::inputs() const { return impl_->inputs; }

// The pointer leads into the heap-held Impl, so it survives a move of the session but not its
// destruction. An unknown name gives null.
const DeclaredInput* OrtModelSession::input(const std::string& name) const {
  for (const auto& in : impl_->inputs)
    if (in.name == name) return &in;
  return nullptr;
}

std::chrono::nanoseconds OrtModelSession::time_in_runtime() const { return impl_->in_runtime; }

bool OrtModelSession::has_output(const std::string& name) const {
  for (const auto& out : impl_->outputs)
    if (out == name) return true;
  return false;
}

Result<OrtModelSession> OrtModelSession::open(std::shared_ptr<const OnnxRuntime> runtime,
                                              const std::filesystem::path& model) {
  if (!runtime) return fail("ONNX Runtime is not loaded");
  auto env = runtime->environment();
  if (!env) return env.error();
  const OrtApi* api = runtime->api();

  OrtSessionOptions* raw_options = nullptr;
  VL_TRY(check(api, api->CreateSessionOptions(&raw_options)));
  auto options = own(raw_options, api->ReleaseSessionOptions);
  VL_TRY(check(api, api->SetSessionGraphOptimizationLevel(raw_options, ORT_ENABLE_BASIC)));
  // The CPU provider is the default one; only its arena is switched off.
  VL_TRY(check(api, api->DisableCpuMemArena(raw_options)));
  // One pool as wide as the CPUs this process may use, and the graph's nodes run in order: the
  // runtime's defaults (a pool per machine core, and another for parallel execution, in each of
  // the three sessions) oversubscribe the CPUs many times over under a CPU limit.
  VL_TRY(check(api, api->SetSessionExecutionMode(raw_options, ORT_SEQUENTIAL)));
  VL_TRY(check(api, api->SetIntraOpNumThreads(raw_options, static_cast<int>(allowed_cpus()))));
  VL_TRY(check(api, api->SetInterOpNumThreads(raw_options, 1)));

  auto impl = std::make_unique<Impl>();
  // Empties the parameter, which is why the environment and the API table were taken from it
  // earlier.
  impl->runtime = std::move(runtime);
  impl->api = api;
  OrtSession* raw_session = nullptr;
  VL_TRY(check(api, api->CreateSession(*env, model.c_str(), raw_options, &raw_session)));
  impl->session = own(raw_session, api->ReleaseSession);
  OrtMemoryInfo* raw_memory = nullptr;
  // Describes plain CPU memory; run reuses it for each input tensor it wraps.
  VL_TRY(check(api, api->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &raw_memory)));
  impl->memory = own(raw_memory, api->ReleaseMemoryInfo);

  // The default allocator belongs to the runtime and must not be released here.
  OrtAllocator* allocator = nullptr;
  VL_TRY(check(api, api->GetAllocatorWithDefaultOptions(&allocator)));
  std::size_t count = 0;
  VL_TRY(check(api, api->SessionGetInputCount(raw_session, &count)));
  for (std::size_t i = 0; i < count; ++i) {
    auto in = declared_input(api, raw_session, i, allocator);
    if (!in) return in.error();
    impl->inputs.push_back(std::move(in).value());
  }
  VL_TRY(check(api, api->SessionGetOutputCount(raw_session, &count)));
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    VL_TRY(check(api, api->SessionGetOutputName(raw_session, i, allocator, &name)));
    impl->outputs.emplace_back(name);
    (void)check(api, api->AllocatorFree(allocator, name));
  }
  return OrtModelSession(std::move(impl));
}

Result<std::vector<Array>> OrtModelSession::run(const std::vector<std::pair<std::string, const Array*>>& inputs,
                                                const std::vector<std::string>& outputs) const {
  const OrtApi* api = impl_->api;
  std::vector<Owned<OrtValue>> input_values;
  std::vector<const OrtValue*> input_pointers;
  std::vector<const char*> input_names;
  for (const auto& [name, array] : inputs) {
    // The runtime trusts the shape it is given, so the count is checked first. Shape [1, 80, 3]
    // needs 240 values, an empty shape needs 1, and a negative dimension counts as 0.
    std::size_t expected = 1;
    for (int64_t d : array->shape) expected *= static_cast<std::size_t>(d < 0 ? 0 : d);
    if (expected != array->size())
      return fail(fmt::format("Input `{}` has {} values for shape [{}]", name, array->size(), fmt::join(array->shape, ", ")));
    void* data = nullptr;
    std::size_t bytes = 0;
    ONNXTensorElementDataType type{};
    std::visit(
        [&](const auto& values) {
          using V = typename std::decay_t<decltype(values)>::value_type;
          // The tensor uses the array's own storage without a copy, so the caller's arrays must
          // stay alive and unchanged until Run returns. The cast is needed because the API takes a
          // mutable pointer.
          data = const_cast<V*>(values.data());
          // The API wants bytes, not values: 16000 floats are 64000 bytes.
          bytes = values.size() * sizeof(V);
          if constexpr (std::is_same_v<V, float>) type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
          else if constexpr (std::is_same_v<V, int32_t>) type = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
          else type = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
        },
        array->data);
    // An empty tensor still needs a valid pointer.
    static float empty_slot = 0.0f;
    if (data == nullptr) data = &empty_slot;
    OrtValue* value = nullptr;
    VL_TRY(check(api, api->CreateTensorWithDataAsOrtValue(impl_->memory.get(), data, bytes, array->shape.data(),
                                                          array->shape.size(), type, &value)));
    // One list owns the tensors and the other holds the bare pointers Run expects. Values,
    // pointers and names must stay in the same order; the names point into the caller's strings.
    input_values.push_back(own(value, api->ReleaseValue));
    input_pointers.push_back(value);
    input_names.push_back(name.c_str());
  }
  std::vector<const char*> output_names;
  for (const auto& name : outputs) output_names.push_back(name.c_str());
  // Null entries ask the runtime to allocate the outputs itself, since their sizes need not be
  // known before the run.
  std::vector<OrtValue*> raw_outputs(outputs.size(), nullptr);
  const auto started = std::chrono::steady_clock::now();
  Status ran = check(api, api->Run(impl_->session.get(), nullptr, input_names.data(), input_pointers.data(),
                                   input_pointers.size(), output_names.data(), output_names.size(), raw_outputs.data()));
  // Failed runs are counted too, but wrapping the inputs and copying the outputs are not.
  impl_->in_runtime += std::chrono::steady_clock::now() - started;
  std::vector<Owned<OrtValue>> output_values;
  // Ownership is taken before the result is checked, so outputs already created by a failed run
  // are released as well.
  for (OrtValue* value : raw_outputs) output_values.push_back(own(value, api->ReleaseValue));
  if (!ran) return ran.error();

  std::vector<Array> results;
  for (std::size_t k = 0; k < output_values.size(); ++k) {
    OrtValue* value = output_values[k].get();
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    VL_TRY(check(api, api->GetTensorTypeAndShape(value, &raw_info)));
    auto info = own(raw_info, api->ReleaseTensorTypeAndShapeInfo);
    ONNXTensorElementDataType type{};
    std::size_t rank = 0;
    std::size_t count = 0;
    VL_TRY(check(api, api->GetTensorElementType(raw_info, &type)));
    VL_TRY(check(api, api->GetDimensionsCount(raw_info, &rank)));
    std::vector<int64_t> shape(rank);
    VL_TRY(check(api, api->GetDimensions(raw_info, shape.data(), rank)));
    VL_TRY(check(api, api->GetTensorShapeElementCount(raw_info, &count)));
    void* data = nullptr;
    if (count > 0) VL_TRY(check(api, api->GetTensorMutableData(value, &data)));
    // The argument is a typed null pointer that only selects the element type. The values are
    // copied because the runtime's tensors are released when this function returns; an empty
    // output never touches the null `data`.
    auto copy = [&](auto* typed) {
      using V = std::remove_pointer_t<decltype(typed)>;
      const auto* p = static_cast<const V*>(data);
      return count > 0 ? std::vector<V>(p, p + count) : std::vector<V>();
    };
    // The element type the model produced decides the kind of array; one output of another type
    // fails the whole call.
    if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      results.push_back(Array::floats(std::move(shape), copy(static_cast<float*>(nullptr))));
    else if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)
      results.push_back(Array::int64s(std::move(shape), copy(static_cast<int64_t*>(nullptr))));
    else if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32)
      results.push_back(Array::int32s(std::move(shape), copy(static_cast<int32_t*>(nullptr))));
    else
      return fail(fmt::format("Output `{}` has unsupported element type {}", outputs[k], element_name(type)));
  }
  return results;
}

}  // namespace vl::parakeet
