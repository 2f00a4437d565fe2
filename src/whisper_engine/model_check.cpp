/*
 * Walks an open model file from front to back and refuses it at the first value that does not fit.
 * check_model_structure takes the magic, hyperparameters, mel filters and vocabulary in turn, then
 * hands the same Reader to check_tensors, which carries on from the position reached. The steps
 * follow the file's layout, so none can be moved or left out without misreading what comes after.
 * Filter values, words and tensor data are stepped over by length and not examined.
 */
#include "whisper_engine/model_check.hpp"

#include <ggml.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/errno_text.hpp"

namespace vl::whisper_engine {
namespace {

// Narrower than validate_model_file, which also lets GGUF and other headers through.
constexpr std::uint32_t kWhisperMagic = 0x67676d6c;
constexpr std::size_t kChunk = std::size_t{1} << 20;

// Reads forward through the file with pread, a chunk at a time.
class Reader {
 public:
  Reader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::uint64_t position() const { return pos_; }
  // Cannot wrap below zero, because read and skip compare against it before they move the
  // position.
  std::uint64_t left() const { return size_ - pos_; }
  // Zero after a failed read means the data ran out; cut_short relies on this to choose its
  // message.
  int error() const { return error_; }

  // Refuses before copying when the file is too short. The loop serves requests that cross the end
  // of the buffer: 12 bytes wanted 6 bytes before it are copied as 6, a refill, then 6 more. If
  // that refill fails, part of the output is already written.
  bool read(void* out, std::size_t n) {
    if (n > left()) return false;
    auto* to = static_cast<char*>(out);
    while (n > 0) {
      // True on the first read, when the buffer is empty, and after a skip that went past the
      // buffered part.
      if (pos_ < start_ || pos_ >= start_ + buffer_.size())
        if (!fill()) return false;
      const std::size_t offset = static_cast<std::size_t>(pos_ - start_);
      const std::size_t take = std::min(n, buffer_.size() - offset);
      std::memcpy(to, buffer_.data() + offset, take);
      to += take;
      n -= take;
      pos_ += take;
    }
    return true;
  }
  bool skip(std::uint64_t n) {
    // Comparing with what is left, instead of adding n to the position, keeps a huge length from
    // wrapping around.
    if (n > left()) return false;
    pos_ += n;
    return true;
  }
  template <typename T>
  bool value(T& out) {
    // Takes the bytes as they stand in host order, so T must be trivially copyable.
    return read(&out, sizeof(T));
  }

 private:
  bool fill() {
    // read calls this with at least one byte left, so the buffer is not empty and its loop makes
    // progress.
    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, left())));
    std::size_t got = 0;
    while (got < buffer_.size()) {
      const ssize_t n = ::pread(fd_, buffer_.data() + got, buffer_.size() - got, static_cast<off_t>(pos_ + got));
      // pread may be interrupted or return less than asked, so the loop goes on until the buffer
      // is full.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A return of 0 means the file is shorter than the size given, which is reported as
        // truncation and not as an I/O error. Clearing the buffer keeps half-filled data from
        // being served later.
        error_ = n < 0 ? errno : 0;
        buffer_.clear();
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    start_ = pos_;
    return true;
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  // File offset of the first byte in buffer_.
  std::uint64_t start_ = 0;
  std::vector<char> buffer_;
  int error_ = 0;
};

// The file types ggml can convert a whole model to (its ftype values), without the quantisation
// version the file adds in thousands.
bool known_file_type(std::int32_t ftype) {
  // Must precede the remainder: -2000 % 1000 is 0 and would pass as a valid type.
  if (ftype < 0) return false;
  // For example 2007 is quantisation version 2 with type 7.
  const std::int32_t type = ftype % GGML_QNT_VERSION_FACTOR;
  return (type >= GGML_FTYPE_ALL_F32 && type <= GGML_FTYPE_MOSTLY_Q4_1_SOME_F16) ||
         (type >= GGML_FTYPE_MOSTLY_Q8_0 && type <= GGML_FTYPE_MOSTLY_F8_E4M3);
}

// A tensor type ggml still reads: removed types keep their number with no block size.
bool known_tensor_type(std::int32_t type) {
  // The number comes straight from the file, so its range is checked before ggml looks up the
  // type.
  if (type < 0 || type >= GGML_TYPE_COUNT) return false;
  const auto t = static_cast<ggml_type>(type);
  return ggml_blck_size(t) > 0 && ggml_type_size(t) > 0;
}

Error refused(const std::string& why) { return fail("Invalid model file: " + why); }

Error cut_short(const Reader& reader, const char* what) {
  if (reader.error() != 0) return fail(std::string("Failed to read model file: ") + errno_text(reader.error()));
  return refused(std::string("the file ends inside its ") + what);
}

// Filled by one raw read of 44 bytes, so the order and width of these fields are the file format
// and must not change.
struct Hparams {
  std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
  std::int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

bool within(std::int32_t value, std::int32_t most) { return value >= 1 && value <= most; }

Status check_hparams(const Hparams& h, std::uint64_t size) {
  // Comes first because the later steps need it: no head count is zero when used as a divisor, and
  // the products below stay far from 64-bit overflow.
  if (!within(h.n_vocab, 1 << 20) || !within(h.n_audio_ctx, 1 << 16) || !within(h.n_text_ctx, 1 << 16) ||
      !within(h.n_audio_state, 1 << 14) || !within(h.n_text_state, 1 << 14) || !within(h.n_audio_head, 1 << 10) ||
      !within(h.n_text_head, 1 << 10) || !within(h.n_audio_layer, 1 << 8) || !within(h.n_text_layer, 1 << 8) ||
      !within(h.n_mels, 1 << 10))
    return refused("its dimensions are out of range");
  if (h.n_audio_state % h.n_audio_head != 0 || h.n_text_state % h.n_text_head != 0)
    return refused("its attention heads do not divide its width");
  // The decoder assumes these: one width for both halves, 30 s of audio as 1500 frames, and the
  // special tokens (and at most the 100 languages it names) at the end of a whisper vocabulary.
  if (h.n_audio_state != h.n_text_state) return refused("its encoder and decoder differ in width");
  if (h.n_audio_ctx != 1500) return refused("its audio context is not 1500 frames");
  if (h.n_vocab < 51864 || h.n_vocab > 51866)
    return refused("its vocabulary of " + std::to_string(h.n_vocab) + " tokens is not a whisper vocabulary");
  if (!known_file_type(h.ftype)) return refused("unknown weight type " + std::to_string(h.ftype));
  // What the engine sets aside for these dimensions (weights and caches, in values) may not pass
  // what the file could hold by far: 8 values a byte covers the smallest quantised types.
  const std::uint64_t sa = static_cast<std::uint64_t>(h.n_audio_state);
  const std::uint64_t st = static_cast<std::uint64_t>(h.n_text_state);
  // Example: width 384, 1500 frames, 80 mels, text context 448, vocabulary 51865 and 4 layers on
  // either side give 44877696 values, so a file under 5609712 bytes is refused.
  const std::uint64_t values =
      sa * static_cast<std::uint64_t>(h.n_audio_ctx) + 3 * sa * (static_cast<std::uint64_t>(h.n_mels) + sa) +
      static_cast<std::uint64_t>(h.n_audio_layer) * 13 * sa * sa + st * static_cast<std::uint64_t>(h.n_text_ctx) +
      st * static_cast<std::uint64_t>(h.n_vocab) +
      static_cast<std::uint64_t>(h.n_text_layer) *
          (17 * st * st + 2 * st * static_cast<std::uint64_t>(h.n_text_ctx + h.n_audio_ctx));
  if (values / 8 > size) return refused("its dimensions ask for more than the file holds");
  return ok();
}

Status check_tensors(Reader& in) {
  std::size_t count = 0;
  // The table has no count, so it must end exactly at the end of the file. Five stray bytes count
  // as the start of another tensor and are refused.
  while (in.left() > 0) {
    std::array<std::int32_t, 3> head{};
    if (!in.read(head.data(), sizeof(head))) return cut_short(in, "tensor table");
    const auto [n_dims, name_length, type] = head;
    const std::string which = "tensor " + std::to_string(count);
    // Bounds the read into ne below, which has room for GGML_MAX_DIMS entries.
    if (n_dims < 1 || n_dims > GGML_MAX_DIMS) return refused(which + " has " + std::to_string(n_dims) + " dimensions");
    if (name_length < 1 || name_length > 256) return refused(which + " has a name of " + std::to_string(name_length) + " bytes");
    if (!known_tensor_type(type)) return refused(which + " has unknown type " + std::to_string(type));
    const auto t = static_cast<ggml_type>(type);
    std::uint64_t elements = 1;
    std::array<std::int32_t, GGML_MAX_DIMS> ne{};
    if (!in.read(ne.data(), sizeof(std::int32_t) * static_cast<std::size_t>(n_dims))) return cut_short(in, "tensor table");
    for (int i = 0; i < n_dims; ++i) {
      if (ne[static_cast<std::size_t>(i)] < 1) return refused(which + " has an empty dimension");
      elements *= static_cast<std::uint64_t>(ne[static_cast<std::size_t>(i)]);
      // Tested after each factor: two numbers below 2^31 multiply to less than 2^62, so the
      // product cannot wrap before it is caught.
      if (elements > static_cast<std::uint64_t>(INT32_MAX)) return refused(which + " is larger than the file");
    }
    const auto block = static_cast<std::uint64_t>(ggml_blck_size(t));
    // Quantised rows are stored in whole blocks: with 32 values a block, a first dimension of 384
    // is 12 blocks and 400 is refused. This also makes the division below exact.
    if (static_cast<std::uint64_t>(ne[0]) % block != 0) return refused(which + " does not fill whole blocks");
    const std::uint64_t bytes = elements / block * ggml_type_size(t);
    if (!in.skip(static_cast<std::uint64_t>(name_length))) return cut_short(in, "tensor table");
    if (!in.skip(bytes)) return refused(which + " holds more data than the file");
    ++count;
  }
  if (count == 0) return refused("it holds no tensors");
  return ok();
}

}  // namespace

Status check_model_structure(int fd, std::uint64_t size) {
  Reader in(fd, size);
  std::uint32_t magic = 0;
  if (!in.value(magic)) return cut_short(in, "header");
  if (magic != kWhisperMagic) return refused("not a whisper ggml model");
  Hparams h{};
  if (!in.read(&h, sizeof(h))) return cut_short(in, "header");
  VL_TRY(check_hparams(h, size));

  std::int32_t n_mel = 0, n_fft = 0;
  if (!in.value(n_mel) || !in.value(n_fft)) return cut_short(in, "mel filters");
  // The filters meet the spectrum of a 400-sample window (201 bins) and feed the model's input.
  if (n_mel != h.n_mels || n_fft != 201) return refused("its mel filters do not match its input");
  if (!in.skip(std::uint64_t{4} * static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft)))
    return cut_short(in, "mel filters");

  std::int32_t words = 0;
  if (!in.value(words)) return cut_short(in, "vocabulary");
  // The count may be zero and is not compared with n_vocab.
  if (words < 0 || words > (1 << 20)) return refused("its vocabulary is out of range");
  for (std::int32_t i = 0; i < words; ++i) {
    std::uint32_t length = 0;
    if (!in.value(length)) return cut_short(in, "vocabulary");
    if (length > (1u << 16)) return refused("word " + std::to_string(i) + " is " + std::to_string(length) + " bytes long");
    if (!in.skip(length)) return cut_short(in, "vocabulary");
  }
  return check_tensors(in);
}

}  // namespace vl::whisper_engine
