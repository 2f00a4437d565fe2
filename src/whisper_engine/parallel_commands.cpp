/*
 * Handles the interface's requests for parallel transcription and turns their outcomes into JSON
 * or error text. The handlers, apart from the one that cuts chunks, fetch the shared
 * ParallelProcessorState, which holds one monitor and one processor slot. Initialization has to
 * fill that slot before start, stop, pause, resume or status can work. Handlers that replace the
 * processor or change its thread lists take slot_mutex exclusively, the others that use the slot
 * take it shared. The table at the end ties command names to handlers.
 */
#include "whisper_engine/parallel_commands.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "whisper_engine/whisper_service.hpp"

namespace vl::whisper_engine {
namespace {

using nlohmann::json;
constexpr const char* kNotInitialized = "Parallel processor not initialized";

// Settles the worker count in two caps, builds the processor without holding the slot, then swaps
// it in. A request for 9 workers becomes 4, and then 2 if the monitor finds 2 safe. A failure
// before the swap leaves the current processor in place.
CommandResult initialize_parallel_processor(CommandContext& context) {
  auto state = context.state<ParallelProcessorState>();
  if (!state) return state.error();
  auto max_workers = context.optional_arg<std::uint64_t>("maxWorkers");
  if (!max_workers) return max_workers.error();
  auto budget = context.optional_arg<std::uint64_t>("memoryBudgetMb");
  if (!budget) return budget.error();
  ProcessingConfig config;
  // The outer optional-like layer is the parse result and the inner one the argument itself, hence
  // two dereferences. An absent argument keeps the config's default.
  if (*max_workers) config.max_workers = std::min<std::uint64_t>(**max_workers, 4);
  if (*budget) config.memory_budget_mb = **budget;
  auto safe = (*state)->system_monitor->calculate_optimal_workers();
  if (!safe) return fail("Failed to calculate safe worker count: " + safe.error_text());
  config.max_workers = std::min(config.max_workers, *safe);
  if (auto whisper = context.app().try_state<WhisperService>()) {
    config.models_dir = whisper->models_directory();
    // The weak pointer keeps the processor from prolonging the service's life. Once the service is
    // gone, workers fall back to "auto".
    config.language_preference = [service = std::weak_ptr<WhisperService>(whisper)]() -> std::optional<std::string> {
      if (auto held = service.lock()) return held->language_preference();
      return std::string("auto");
    };
  }
  auto created = ParallelProcessor::create(config, (*state)->system_monitor);
  if (!created) return fail("Failed to create parallel processor: " + created.error_text());
  created->second->close();  // nobody reads the notices
  // Declared outside the locked block so that the old processors outlive the lock. Destroying one
  // joins its threads, which could otherwise block every command waiting for the slot.
  std::vector<std::unique_ptr<ParallelProcessor>> finished;
  {
    std::unique_lock lock((*state)->slot_mutex);
    finished = (*state)->replace_processor(std::move(created->first));
  }
  finished.clear();  // joins their watchers with the slot already free for the other commands
  return json(fmt::format("Parallel processor initialized with {} workers, {}MB memory per worker", config.max_workers,
                          config.memory_budget_mb));
}

// Asks the monitor to refresh before reading it, which the other monitor queries here don't do
// themselves.
CommandResult get_system_resources(CommandContext& context) {
  auto state = context.state<ParallelProcessorState>();
  if (!state) return state.error();
  (*state)->system_monitor->refresh();
  auto r = (*state)->system_monitor->get_current_resources();
  if (!r) return fail("Failed to get system resources: " + r.error_text());
  return to_json(*r);
}

// A violated limit is a normal answer carried in the JSON. The command fails only when the check
// itself can't be made.
CommandResult check_resource_constraints(CommandContext& context) {
  auto state = context.state<ParallelProcessorState>();
  if (!state) return state.error();
  auto s = (*state)->system_monitor->check_resource_constraints();
  if (!s) return fail("Failed to check resource constraints: " + s.error_text());
  return to_json(*s);
}

// Gives the same figure that caps initialization and that start_processing asks for again at each
// start.
CommandResult calculate_optimal_workers(CommandContext& context) {
  auto state = context.state<ParallelProcessorState>();
  if (!state) return state.error();
  auto n = (*state)->system_monitor->calculate_optimal_workers();
  if (!n) return fail("Failed to calculate optimal workers: " + n.error_text());
  return json(*n);
}

// Failed probes become lines of the report, so they don't make the command fail.
CommandResult test_parallel_processing_setup(CommandContext& context) {
  auto state = context.state<ParallelProcessorState>();
  if (!state) return state.error();
  return json(parallel_setup_report((*state)->system_monitor));
}

// Needs neither the state nor a processor, so it works before initialization. The JSON it returns
// has the fields that AudioChunk::from_json reads, so the list can be passed on as audioChunks.
CommandResult prepare_audio_chunks(CommandContext& context) {
  auto samples = context.arg<std::vector<float>>("audioData");
  if (!samples) return samples.error();
  auto rate = context.arg<std::uint32_t>("sampleRate");
  if (!rate) return rate.error();
  auto chunk_ms = context.optional_arg<double>("chunkDurationMs");
  if (!chunk_ms) return chunk_ms.error();
  auto chunks = prepare_chunks(*samples, *rate, *chunk_ms);
  if (!chunks) return chunks.error();
  auto list = nlohmann::ordered_json::array();
  for (const auto& c : *chunks) list.push_back(to_json(c));
  return list;
}

// Parses the whole list before touching the slot: one malformed chunk refuses the batch with
// nothing started, and a long parse doesn't hold up other commands.
CommandResult start_parallel_processing(CommandContext& context) {
  auto state = context.state<ParallelProcessorState>();
  if (!state) return state.error();
  auto raw = context.arg<std::vector<json>>("audioChunks");
  if (!raw) return raw.error();
  auto model = context.arg<std::string>("modelName");
  if (!model) return model.error();
  std::vector<AudioChunk> chunks;
  for (const auto& element : *raw) {
    auto chunk = AudioChunk::from_json(element);
    if (!chunk) return fail("Failed to parse audio chunks: " + chunk.error_text());
    chunks.push_back(std::move(*chunk));
  }
  // Exclusive, because start_processing rebuilds the processor's worker and thread lists, which
  // have no lock of their own.
  std::unique_lock lock((*state)->slot_mutex);
  if (!(*state)->processor) return fail(kNotInitialized);
  // Taken now because the vector is moved away before the message is built.
  const std::size_t count = chunks.size();
  if (auto started = (*state)->processor->start_processing(std::move(chunks), *model); !started)
    return fail("Failed to start parallel processing: " + started.error_text());
  return json(fmt::format("Started parallel processing of {} chunks with model {}", count, *model));
}

// Returns once the stop is requested, without waiting for the workers. The processor stays in the
// slot, so another start needs no new initialization.
CommandResult stop_parallel_processing(CommandContext& context) {
  auto state = context.state<ParallelProcessorState>();
  if (!state) return state.error();
  std::unique_lock lock((*state)->slot_mutex);
  if (!(*state)->processor) return fail(kNotInitialized);
  (*state)->processor->stop();
  return json("Processing stopped");
}

// One body serves both commands. A shared lock is enough, since pausing and resuming set an atomic
// flag and post an event but leave the thread lists alone.
template <bool Pause>
CommandResult pause_or_resume(CommandContext& context) {
  auto state = context.state<ParallelProcessorState>();
  if (!state) return state.error();
  std::shared_lock lock((*state)->slot_mutex);
  if (!(*state)->processor) return fail(kNotInitialized);
  if constexpr (Pause) (*state)->processor->pause();
  else (*state)->processor->resume();
  return json(Pause ? "Processing paused" : "Processing resumed");
}

// The shared slot lock only keeps the processor from being replaced meanwhile. The counts are
// guarded by the processor's own state lock.
CommandResult get_parallel_processing_status(CommandContext& context) {
  auto state = context.state<ParallelProcessorState>();
  if (!state) return state.error();
  std::shared_lock lock((*state)->slot_mutex);
  if (!(*state)->processor) return fail(kNotInitialized);
  return to_json((*state)->processor->get_status());
}

}  // namespace

// At 16000 Hz and 30000 ms a chunk holds 480000 samples, so 1000000 samples give pieces of 480000,
// 480000 and 40000. The last one starts at 60000 ms and lasts 2500 ms. Empty input gives an empty
// list, not an error.
Result<std::vector<AudioChunk>> prepare_chunks(const std::vector<float>& samples, std::uint32_t sample_rate,
                                               std::optional<double> chunk_ms) {
  const double duration = chunk_ms.value_or(30000.0);
  const double per_chunk_f = duration * sample_rate / 1000.0;
  std::uint64_t per_chunk = 0;
  // Converting a double beyond the integer's range is undefined, so huge sizes are clamped first.
  // Negative and NaN sizes pass neither test and stay 0, which is refused below.
  if (per_chunk_f >= 18446744073709551615.0) per_chunk = std::numeric_limits<std::uint64_t>::max();
  else if (per_chunk_f > 0) per_chunk = static_cast<std::uint64_t>(per_chunk_f);
  if (per_chunk == 0) return fail("Chunk duration and sample rate give less than one sample per chunk");
  std::vector<AudioChunk> chunks;
  for (std::uint64_t start = 0, i = 0; start < samples.size(); start += per_chunk, ++i) {
    // The chunk size is limited to the sample count before the addition, so a clamped maximum
    // can't wrap the sum around.
    const std::uint64_t end = std::min<std::uint64_t>(samples.size(), start + std::min<std::uint64_t>(per_chunk, samples.size()));
    std::vector<float> piece(samples.begin() + static_cast<std::ptrdiff_t>(start),
                             samples.begin() + static_cast<std::ptrdiff_t>(end));
    const double length_ms = static_cast<double>(piece.size()) / sample_rate * 1000.0;
    chunks.push_back(AudioChunk{static_cast<std::uint32_t>(i), std::move(piece), sample_rate,
                                static_cast<double>(i) * duration, length_ms});
    if (end == samples.size()) break;
  }
  return chunks;
}

// Runs four independent probes, and a failing one doesn't keep the later ones from reporting. The
// last builds a processor from default settings and discards it. No worker runs for that, as
// threads are created only by start_processing.
std::string parallel_setup_report(const std::shared_ptr<SystemMonitor>& monitor) {
  std::string out;
  if (auto r = monitor->get_current_resources())
    out += fmt::format("✅ System Resources: {:.1f}% CPU, {:.1f}% Memory, {} cores\n", r->cpu_usage_percent,
                       r->memory_used_percent, r->cpu_cores);
  else
    out += fmt::format("❌ System monitoring failed: {}\n", r.error_text());
  if (auto s = monitor->check_resource_constraints(); !s)
    out += fmt::format("❌ Resource constraint check failed: {}\n", s.error_text());
  else if (s->can_proceed)
    out += "✅ Resource constraints: All clear\n";
  else
    out += fmt::format("⚠️ Resource constraints: {}\n", s->violation_reason().value_or("Unknown constraint"));
  if (auto n = monitor->calculate_optimal_workers())
    out += fmt::format("✅ Safe worker count: {}\n", *n);
  else
    out += fmt::format("❌ Worker calculation failed: {}\n", n.error_text());
  if (auto trial = ParallelProcessor::create(ProcessingConfig{}, monitor))
    out += "✅ Parallel processor: Can be initialized\n";
  else
    out += fmt::format("❌ Parallel processor initialization failed: {}\n", trial.error_text());
  return out;
}

std::span<const std::pair<std::string_view, CommandFn>> parallel_commands() {
  // Static, because the returned span only refers to the array and must stay valid after the call.
  static const std::pair<std::string_view, CommandFn> kCommands[] = {
      {"initialize_parallel_processor", initialize_parallel_processor},
      {"get_system_resources", get_system_resources},
      {"check_resource_constraints", check_resource_constraints},
      {"calculate_optimal_workers", calculate_optimal_workers},
      {"test_parallel_processing_setup", test_parallel_processing_setup},
      {"prepare_audio_chunks", prepare_audio_chunks},
      {"start_parallel_processing", start_parallel_processing},
      {"stop_parallel_processing", stop_parallel_processing},
      {"pause_parallel_processing", pause_or_resume<true>},
      {"resume_parallel_processing", pause_or_resume<false>},
      {"get_parallel_processing_status", get_parallel_processing_status},
  };
  return kCommands;
}

}  // namespace vl::whisper_engine
