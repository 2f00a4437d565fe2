#pragma once
// A whole recording read as 16 kHz mono, and the one kind of reader that whole-file work on a
// meeting (the source check, retranscription, the diarization run) is given. The composition root
// connects the import's streaming decoder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "support/beneath.hpp"
#include "support/result.hpp"

namespace vl::audio {

struct Mono16kFile {
  std::vector<float> samples;      // 16 kHz mono, within -1..1
  double duration_seconds = 0.0;   // of the file at its own rate
  std::uint32_t source_rate = 0;   // the file's own rate and channel count
  std::uint16_t source_channels = 1;
};

// The error of a decode ended because `cancelled` answered true.
inline constexpr const char* kDecodingCancelled = "Decoding was cancelled";

// Reads a file opened already whole, taking it over and reading from its start; `name` only names
// it (its extension and the error texts) and is never opened. `cancelled` (may be empty) is asked
// as the decode goes and also stops a format conversion under way. Errors are the decoder's texts
// or kDecodingCancelled. Blocking.
using DecodeOpenedMono16k = std::function<Result<Mono16kFile>(fs::Fd file, const std::filesystem::path& name,
                                                              const std::function<bool()>& cancelled)>;

}  // namespace vl::audio
