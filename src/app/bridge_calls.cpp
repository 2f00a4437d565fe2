#include "app/bridge_calls.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "support/json.hpp"

namespace vl::app {
namespace {

shell::BridgeReply error_reply(int status, std::string_view text) {
  return {status, json::dump_compact(nlohmann::json(text)), {}};
}

// The decimal digits of one byte.
void append_byte(std::string& out, std::uint8_t byte) {
  if (byte >= 100) out.push_back(static_cast<char>('0' + byte / 100));
  if (byte >= 10) out.push_back(static_cast<char>('0' + byte / 10 % 10));
  out.push_back(static_cast<char>('0' + byte % 10));
}

// "[0,16,255]" produced 64 KiB of bytes at a time, so a large file never exists as one text.
std::function<bool(std::string&)> byte_array_stream(nlohmann::ordered_json value) {
  auto holder = std::make_shared<nlohmann::ordered_json>(std::move(value));
  return [holder, pos = std::size_t{0}, opened = false](std::string& out) mutable {
    const auto& bytes = holder->get_binary();
    if (!opened) {
      opened = true;
      out.push_back('[');
    }
    std::size_t end = std::min(bytes.size(), pos + 65536);
    out.reserve(out.size() + 4 * (end - pos) + 1);
    for (; pos < end; ++pos) {
      if (pos) out.push_back(',');
      append_byte(out, bytes[pos]);
    }
    if (pos < bytes.size()) return true;
    out.push_back(']');
    return false;
  };
}

constexpr std::size_t kMi = std::size_t{1} << 20;

// How long a call still waits for its command once the exit began; a command that watches the
// exit's token has ended by then.
constexpr std::chrono::milliseconds kClosingAnswerWait{1500};

constexpr std::string_view kTextCommands[] = {
    "api_save_transcript",      "save_transcript", "api_process_transcript",     "api_save_meeting_notes",
    "api_save_meeting_summary", "api_ask_meeting", "vantiro_sync_transcription", "plugin:store|set",
};
constexpr std::string_view kNumberCommands[] = {
    "write_file_to_path", "whisper_transcribe_audio", "parakeet_transcribe_audio", "prepare_audio_chunks",
    "start_parallel_processing",
};

// Commands whose records refuse a repeated key, which the parsed values no longer show: they are
// given the call's text too.
constexpr std::string_view kTextReaders[] = {"api_save_transcript"};

bool listed(std::span<const std::string_view> names, std::string_view command) {
  return std::find(names.begin(), names.end(), command) != names.end();
}

}  // namespace

shell::ArgumentLimits argument_limits(std::string_view command) {
  if (listed(kTextCommands, command)) return {64 * kMi, 4 * kMi};
  if (listed(kNumberCommands, command)) return {64 * kMi, 16 * kMi};
  return {4 * kMi, 256 * 1024};
}

shell::BridgeReply answer_bridge_call(const Dispatcher& dispatcher, const shell::BridgeCall& call,
                                      const rt::CancelToken& closing) {
  nlohmann::json args = nlohmann::json::object();
  std::shared_ptr<const std::string> text;
  if (call.body.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto parsed = json::parse_strict(call.body, call.max_elements);
    if (!parsed) return shell::unreadable_arguments(parsed.error_text(), call.max_elements);
    args = std::move(parsed).value();
    if (listed(kTextReaders, call.command)) text = std::make_shared<const std::string>(call.body);
  }

  // Filled by whichever comes first, the command's answer or the exit.
  struct Waiting {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<CommandResult> result;
    AnswerParts parts;
    bool closing = false;
  };
  auto waiting = std::make_shared<Waiting>();
  // A child, so that the exit's token forgets this call once it has been answered.
  const rt::CancelToken watch = closing.child();
  watch.on_cancel([waiting] {
    {
      std::lock_guard lock(waiting->mutex);
      waiting->closing = true;
    }
    waiting->changed.notify_all();
  });
  if (watch.is_cancelled()) return error_reply(422, shell::kProgramClosing);
  bool taken = dispatcher.invoke_in_parts(call.command, std::move(args), call.window, [waiting](CommandResult result, AnswerParts parts) {
    {
      std::lock_guard lock(waiting->mutex);
      waiting->result.emplace(std::move(result));
      waiting->parts = std::move(parts);
    }
    waiting->changed.notify_all();
  }, std::move(text));
  if (!taken) return error_reply(422, command_not_found(call.command));

  std::unique_lock lock(waiting->mutex);
  waiting->changed.wait(lock, [&] { return waiting->result.has_value() || waiting->closing; });
  // A command under way as the exit begins may still finish (a summary being stored): its answer
  // says what happened, if it comes while the exit lets the answers be written.
  if (!waiting->result) waiting->changed.wait_for(lock, kClosingAnswerWait, [&] { return waiting->result.has_value(); });
  if (!waiting->result) return error_reply(422, shell::kProgramClosing);
  CommandResult result = std::move(*waiting->result);
  AnswerParts parts = std::move(waiting->parts);
  // A command that failed as the exit cancelled it failed because the program is closing.
  const bool closed = waiting->closing;
  lock.unlock();
  if (!result) return error_reply(422, closed ? std::string(shell::kProgramClosing) : result.error_text());
  if (parts) return {200, {}, std::move(parts)};
  if (result->is_binary() && !json::is_written_json(*result)) return {200, {}, byte_array_stream(std::move(result).value())};
  return {200, json::dump_compact(*result), {}};
}

}  // namespace vl::app
