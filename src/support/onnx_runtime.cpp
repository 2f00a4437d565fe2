/*
 * Loads ONNX Runtime from a library path given at run time and wraps its C API in owning objects
 * and error results. Checking a library opens and closes it, remembering the path; the first real
 * use opens it again for good, and the first session creates the one shared environment. Each
 * session keeps the runtime object alive, so the environment outlasts it. Running a session wraps
 * the caller's input buffers, times the call and copies the outputs into tensors. A mutex guards
 * the loading state, while the API pointer is atomic and can be read without it.
 */
#include "support/onnx_runtime.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fmt/format.h>
#include <onnxruntime_c_api.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>

#include "support/log.hpp"

namespace vl {
namespace {

constexpr const char* kNotLoaded = "ONNX Runtime is not loaded";

std::string load_failure(const std::filesystem::path& library, const std::string& why) {
  return fmt::format("Failed to load ONNX Runtime from {}: {}", library.string(), why);
}

// The loader maps a library's segments without checking that the file holds them: a file cut
// short ends the process with SIGBUS at the first touch of a missing page. So the segments of a
// 64-bit ELF file are checked against its size first; other files are left to the loader.
Status check_segments_present(const std::filesystem::path& library) {
  std::ifstream in(library, std::ios::binary);
  Elf64_Ehdr header{};
  // A file that cannot be read, or is shorter than the header, passes here so that dlopen gives
  // the reason.
  if (!in.read(reinterpret_cast<char*>(&header), sizeof(header))) return ok();
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return ok();
  std::error_code ec;
  const auto size = std::filesystem::file_size(library, ec);
  if (ec) return ok();
  const auto cut_short = [&](std::uint64_t needed) {
    return fail(fmt::format("the file is damaged: {} bytes where its contents need {}", size, needed));
  };
  // End of the program header table: at offset 64 with 9 entries of 56 bytes it is 568, and the
  // file must hold at least that much before the table is read.
  const std::uint64_t table_end = header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  if (header.e_phentsize != sizeof(Elf64_Phdr) || table_end > size) return cut_short(table_end);
  in.seekg(static_cast<std::streamoff>(header.e_phoff));
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    if (!in.read(reinterpret_cast<char*>(&segment), sizeof(segment))) return cut_short(table_end);
    // Only PT_LOAD segments are mapped. p_filesz counts, not p_memsz, since the memory beyond it
    // is zero-filled and has no bytes in the file. Offset 4096 with 1280 bytes needs a file of
    // 5376.
    if (segment.p_type == PT_LOAD && segment.p_offset + segment.p_filesz > size)
      return cut_short(segment.p_offset + segment.p_filesz);
  }
  return ok();
}

// Turns an OrtStatus into a Result, releasing it.
Status check(const OrtApi* api, OrtStatus* status) {
  if (status == nullptr) return ok();
  // Copied before the release, because the text belongs to the status.
  std::string message = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return fail(std::move(message));
}

// The release functions come from the API table at run time, so the deleter carries the one to
// call, and one template serves every kind of runtime object.
template <typename T>
using Owned = std::unique_ptr<T, std::function<void(T*)>>;

template <typename T>
Owned<T> own(T* object, void (*release)(T*)) {
  return Owned<T>(object, [release](T* p) {
    if (p != nullptr) release(p);
  });
}

}  // namespace

// `mutex` guards every field but `api`, which is atomic so that loaded() can skip the lock. Once
// set, `api` is not changed or cleared again.
struct OnnxRuntime::State {
  std::mutex mutex;
  std::atomic<const OrtApi*> api{nullptr};
  std::filesystem::path path;
  std::string version;
  bool checked = false;   // `path` passed verify() and is loaded on first use
  OrtEnv* env = nullptr;  // created on first use
};

OnnxRuntime::OnnxRuntime() : state_(std::make_unique<State>()) {}

OnnxRuntime::~OnnxRuntime() {
  // An environment exists only after `api` was set, so the pointer needs no check here.
  if (state_->env != nullptr) state_->api.load()->ReleaseEnv(state_->env);
}

Result<const OrtApi*> OnnxRuntime::load(const std::filesystem::path& library) {
  std::lock_guard lock(state_->mutex);
  // The first library loaded stays: a later call with another path gets the same API.
  if (const OrtApi* api = state_->api.load()) return api;
  return open_locked(library, true);
}

Status OnnxRuntime::verify(const std::filesystem::path& library) {
  std::lock_guard lock(state_->mutex);
  // With a library already in use there is nothing left to check, whatever path is given.
  if (state_->api.load() != nullptr) return ok();
  auto checked = open_locked(library, false);
  if (!checked) return checked.error();
  return ok();
}

// Opens the library and takes its api. Kept, the handle is never closed: sessions and the
// runtime's own threads may outlive this object. Not kept, it is closed at once; that is sound
// because only the entry point and the version were touched, so no thread, environment or
// per-thread state of the library exists yet, and the loader runs its static destructors.
Result<const OrtApi*> OnnxRuntime::open_locked(const std::filesystem::path& library, bool keep) const {
  // The caller holds the mutex; this function writes the shared state without locking.
  if (auto whole = check_segments_present(library); !whole) return fail(load_failure(library, whole.error_text()));
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail(load_failure(library, why != nullptr ? why : "unknown loader error"));
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
  const OrtApiBase* base = get_base != nullptr ? get_base() : nullptr;
  if (base == nullptr) {
    ::dlclose(handle);
    return fail(load_failure(library, "the library does not export OrtGetApiBase"));
  }
  // Read before the API is asked for, so that a version mismatch can name the version found.
  const std::string version = base->GetVersionString != nullptr ? base->GetVersionString() : "unknown";
  // Null when the library does not offer the API version of the header this was built with.
  const OrtApi* api = base->GetApi(ORT_API_VERSION);
  if (api == nullptr) {
    ::dlclose(handle);
    return fail(load_failure(library, fmt::format("version {} does not provide API version {}", version, ORT_API_VERSION)));
  }
  // Written only once the API was found, so a failed attempt leaves the earlier path and version
  // alone.
  state_->path = library;
  state_->version = version;
  if (!keep) {
    ::dlclose(handle);
    // From here loaded() may open the path by itself. The pointer returned belongs to a library
    // already closed and serves verify() only as a sign of success; it must not be used.
    state_->checked = true;
    return api;
  }
  // Set last, after path and version: from this moment other threads take the pointer without the
  // lock.
  state_->api.store(api);
  return api;
}

Result<const OrtApi*> OnnxRuntime::loaded() const {
  if (const OrtApi* api = state_->api.load()) return api;
  std::lock_guard lock(state_->mutex);
  // Looked at again under the lock, since another thread may have finished loading while this one
  // waited.
  if (const OrtApi* api = state_->api.load()) return api;
  if (!state_->checked) return fail(kNotLoaded);
  // If this fails `checked` stays set, so the next call tries again.
  return open_locked(state_->path, true);
}

// Gives null where loaded() gives an error; callers that need the reason call loaded().
const OrtApi* OnnxRuntime::api() const {
  auto api = loaded();
  return api ? *api : nullptr;
}

std::filesystem::path OnnxRuntime::path() const {
  std::lock_guard lock(state_->mutex);
  return state_->path;
}

std::string OnnxRuntime::version() const {
  std::lock_guard lock(state_->mutex);
  return state_->version;
}

Result<OrtEnv*> OnnxRuntime::environment() const {
  // Has to come before the lock below: loaded() may take the same mutex, which is not recursive.
  auto loaded_api = loaded();
  if (!loaded_api) return loaded_api.error();
  const OrtApi* api = *loaded_api;
  std::lock_guard lock(state_->mutex);
  if (state_->env == nullptr) {
    // A local pointer, so the shared one is set only after success and a failed attempt can be
    // repeated by the next call.
    OrtEnv* env = nullptr;
    // Made when the first engine needs it, not at start: the start only checks the library.
    if (auto created = check(api, api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "vantiro-log", &env)); !created) {
      log::error("app_lib", "Failed to initialize bundled ONNX Runtime from {}: {}", state_->path.string(),
                 created.error_text());
      return created.error();
    }
    log::info("app_lib", "Initialized bundled ONNX Runtime from {}", state_->path.string());
    state_->env = env;
  }
  return state_->env;
}

namespace ort {
namespace {

std::string shape_text(const std::vector<int64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

}  // namespace

// The number of values is not compared with the shape here; Session::run does that before the
// runtime sees the tensor.
Tensor Tensor::floats(std::vector<int64_t> shape, std::vector<float> values) {
  return Tensor{std::move(shape), std::move(values)};
}

Tensor Tensor::int64s(std::vector<int64_t> shape, std::vector<int64_t> values) {
  return Tensor{std::move(shape), std::move(values)};
}

std::size_t Tensor::size() const {
  return std::visit([](const auto& values) { return values.size(); }, data);
}

// Members are destroyed from last to first, so the memory info and session are released before
// `runtime`, whose destructor may release the environment they depend on. Keep `runtime` declared
// first.
struct Session::Impl {
  std::shared_ptr<const OnnxRuntime> runtime;  // outlives the session's objects
  const OrtApi* api = nullptr;
  Owned<OrtSession> session;
  Owned<OrtMemoryInfo> memory;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::optional<std::map<std::string, std::string>> metadata;
  std::atomic<std::int64_t> in_runtime{0};  // nanoseconds inside Run
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving leaves the source without an Impl: it may be assigned to or destroyed, but its other
// methods would follow a null pointer.
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

const std::vector<std::string>& Session::input_names() const { return impl_->inputs; }
const std::vector<std::string>& Session::output_names() const { return impl_->outputs; }
const std::optional<std::map<std::string, std::string>>& Session::custom_metadata() const { return impl_->metadata; }
// The sum over all runs so far. Runs that overlap on several threads each add their own time, so
// it can exceed the time that passed.
std::chrono::nanoseconds Session::time_in_runtime() const { return std::chrono::nanoseconds(impl_->in_runtime.load()); }

namespace {

// The custom metadata map of a loaded session; none when any step of reading it fails.
std::optional<std::map<std::string, std::string>> read_custom_metadata(const OrtApi* api, OrtSession* session,
                                                                       OrtAllocator* allocator) {
  OrtModelMetadata* raw = nullptr;
  if (!check(api, api->SessionGetModelMetadata(session, &raw))) return std::nullopt;
  auto metadata = own(raw, api->ReleaseModelMetadata);
  char** keys = nullptr;
  int64_t count = 0;
  // The key array and each key in it are allocated for the caller and freed below one by one, then
  // the array.
  if (!check(api, api->ModelMetadataGetCustomMetadataMapKeys(raw, allocator, &keys, &count))) return std::nullopt;
  std::map<std::string, std::string> out;
  bool complete = true;
  // The loop goes on after a failure, without further lookups, so that the remaining keys are
  // still freed.
  for (int64_t i = 0; i < count; ++i) {
    char* value = nullptr;
    if (complete && check(api, api->ModelMetadataLookupCustomMetadataMap(raw, allocator, keys[i], &value)) && value != nullptr) {
      out.emplace(keys[i], value);
      (void)check(api, api->AllocatorFree(allocator, value));
    } else {
      complete = false;
    }
    (void)check(api, api->AllocatorFree(allocator, keys[i]));
  }
  if (keys != nullptr) (void)check(api, api->AllocatorFree(allocator, keys));
  // A partly read map is dropped. A model without any keys gives an empty map instead, so the two
  // cases can be told apart.
  if (!complete) return std::nullopt;
  return out;
}

}  // namespace

Result<Session> Session::open(std::shared_ptr<const OnnxRuntime> runtime, const std::filesystem::path& model,
                              const SessionOptions& options) {
  if (!runtime) return fail(kNotLoaded);
  auto env = runtime->environment();
  if (!env) return env.error();
  // Not null here, because environment() has just succeeded and the API stays once loaded.
  const OrtApi* api = runtime->api();
  auto failed = [&](const Status& status) {
    return fail(fmt::format("Failed to load model {}: {}", model.string(), status.error_text()));
  };

  OrtSessionOptions* raw_options = nullptr;
  if (auto s = check(api, api->CreateSessionOptions(&raw_options)); !s) return failed(s);
  // Owned from here, so each early return below releases the options; the raw pointer stays in use
  // for the calls.
  auto session_options = own(raw_options, api->ReleaseSessionOptions);
  if (auto s = check(api, api->SetIntraOpNumThreads(raw_options, options.intra_op_threads)); !s) return failed(s);
  if (auto s = check(api, api->SetInterOpNumThreads(raw_options, options.inter_op_threads)); !s) return failed(s);
  if (auto s = check(api, api->SetSessionExecutionMode(raw_options, ORT_SEQUENTIAL)); !s) return failed(s);
  // Otherwise the runtime's own default level stands.
  if (options.all_optimizations) {
    if (auto s = check(api, api->SetSessionGraphOptimizationLevel(raw_options, ORT_ENABLE_ALL)); !s) return failed(s);
  }

  auto impl = std::make_unique<Impl>();
  // Moved in before the session is made: if a later step fails, destroying `impl` releases the
  // session first and lets go of the runtime last. The parameter is empty from here on.
  impl->runtime = std::move(runtime);
  impl->api = api;
  OrtSession* raw_session = nullptr;
  if (auto s = check(api, api->CreateSession(*env, model.c_str(), raw_options, &raw_session)); !s) return failed(s);
  impl->session = own(raw_session, api->ReleaseSession);

  // Describes plain CPU memory; run() needs it to wrap the caller's buffers.
  OrtMemoryInfo* raw_memory = nullptr;
  if (auto s = check(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &raw_memory)); !s) return failed(s);
  impl->memory = own(raw_memory, api->ReleaseMemoryInfo);

  OrtAllocator* allocator = nullptr;
  // The default allocator belongs to the runtime, so it is not wrapped for release.
  if (auto s = check(api, api->GetAllocatorWithDefaultOptions(&allocator)); !s) return failed(s);
  using NameGetter = OrtStatus* (*)(const OrtSession*, size_t, OrtAllocator*, char**);
  using CountGetter = OrtStatus* (*)(const OrtSession*, size_t*);
  // One reader for inputs and outputs, which differ only in the two API functions passed in. Each
  // name is copied into the list, then the runtime's copy is freed.
  auto read_names = [&](CountGetter count_of, NameGetter name_of, std::vector<std::string>& names) -> Status {
    size_t count = 0;
    VL_TRY(check(api, count_of(raw_session, &count)));
    for (size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      VL_TRY(check(api, name_of(raw_session, i, allocator, &name)));
      names.emplace_back(name);
      (void)check(api, api->AllocatorFree(allocator, name));
    }
    return ok();
  };
  if (auto s = read_names(api->SessionGetInputCount, api->SessionGetInputName, impl->inputs); !s) return failed(s);
  if (auto s = read_names(api->SessionGetOutputCount, api->SessionGetOutputName, impl->outputs); !s) return failed(s);
  impl->metadata = read_custom_metadata(api, raw_session, allocator);
  return Session(std::move(impl));
}

Result<std::vector<Tensor>> Session::run(const std::vector<std::pair<std::string, Tensor>>& inputs,
                                         const std::vector<std::string>& outputs) const {
  const OrtApi* api = impl_->api;
  std::vector<Owned<OrtValue>> input_values;
  std::vector<const OrtValue*> input_pointers;
  std::vector<const char*> input_names;
  for (const auto& [name, tensor] : inputs) {
    // Starts at 1 so that an empty shape, a scalar, expects one value; {1, 80, 3000} expects
    // 240000.
    std::size_t expected = 1;
    // A negative dimension counts as 0; cast directly it would become a huge unsigned number.
    for (int64_t d : tensor.shape) expected *= static_cast<std::size_t>(d < 0 ? 0 : d);
    if (expected != tensor.size()) {
      return fail(fmt::format("Input `{}` has {} values for shape {}", name, tensor.size(), shape_text(tensor.shape)));
    }
    OrtValue* value = nullptr;
    // The runtime reads the caller's buffer in place; it does not write to inputs.
    void* data = nullptr;
    std::size_t bytes = 0;
    ONNXTensorElementDataType type{};
    // as_floats() gives null when the tensor holds the other kind, int64 values.
    if (const auto* f = tensor.as_floats()) {
      data = const_cast<float*>(f->data());
      bytes = f->size() * sizeof(float);
      type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    } else {
      const auto* i = tensor.as_int64s();
      data = const_cast<int64_t*>(i->data());
      bytes = i->size() * sizeof(int64_t);
      type = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    }
    VL_TRY(check(api, api->CreateTensorWithDataAsOrtValue(impl_->memory.get(), data, bytes, tensor.shape.data(),
                                                          tensor.shape.size(), type, &value)));
    // Ownership and the plain pointer array are kept apart because Run wants bare pointers.
    // Values, pointers and names grow together, so the same index means the same input in each.
    input_values.push_back(own(value, api->ReleaseValue));
    input_pointers.push_back(value);
    // Points into the caller's strings, which stay in place until this call returns.
    input_names.push_back(name.c_str());
  }
  std::vector<const char*> output_names;
  for (const auto& name : outputs) output_names.push_back(name.c_str());
  // Null entries ask the runtime to allocate the outputs itself.
  std::vector<OrtValue*> raw_outputs(outputs.size(), nullptr);

  const auto started = std::chrono::steady_clock::now();
  Status ran = check(api, api->Run(impl_->session.get(), nullptr, input_names.data(), input_pointers.data(),
                                   input_pointers.size(), output_names.data(), output_names.size(), raw_outputs.data()));
  // Added before the result is looked at, so failed runs count too. The counter is atomic because
  // this const method may run on several threads.
  impl_->in_runtime += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  std::vector<Owned<OrtValue>> output_values;
  // Owned before the error check, so outputs that a failed run had already made are released as
  // well.
  for (OrtValue* value : raw_outputs) output_values.push_back(own(value, api->ReleaseValue));
  if (!ran) return ran.error();

  std::vector<Tensor> results;
  for (std::size_t k = 0; k < output_values.size(); ++k) {
    OrtValue* value = output_values[k].get();
    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    VL_TRY(check(api, api->GetTensorTypeAndShape(value, &raw_info)));
    auto info = own(raw_info, api->ReleaseTensorTypeAndShapeInfo);
    ONNXTensorElementDataType type{};
    size_t rank = 0;
    size_t count = 0;
    VL_TRY(check(api, api->GetTensorElementType(raw_info, &type)));
    VL_TRY(check(api, api->GetDimensionsCount(raw_info, &rank)));
    // The rank has to be known first, as GetDimensions fills a buffer of that size. A scalar has
    // rank 0 and an empty shape.
    std::vector<int64_t> shape(rank);
    VL_TRY(check(api, api->GetDimensions(raw_info, shape.data(), rank)));
    VL_TRY(check(api, api->GetTensorShapeElementCount(raw_info, &count)));
    void* data = nullptr;
    // Points into memory held by `value`, so the numbers are copied into vectors below before the
    // output values are released on return.
    VL_TRY(check(api, api->GetTensorMutableData(value, &data)));
    if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      const auto* p = static_cast<const float*>(data);
      results.push_back(Tensor::floats(std::move(shape), std::vector<float>(p, p + count)));
    } else if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
      const auto* p = static_cast<const int64_t*>(data);
      results.push_back(Tensor::int64s(std::move(shape), std::vector<int64_t>(p, p + count)));
    } else {
      // One output of another type fails the whole call, and results already copied are dropped.
      return fail(fmt::format("Output `{}` has unsupported element type {}", outputs[k], static_cast<int>(type)));
    }
  }
  return results;
}

}  // namespace ort
}  // namespace vl
