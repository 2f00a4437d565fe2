/*
 * Hashing, message authentication, random bytes and text encodings over OpenSSL and the kernel's
 * generator. Input comes as string views, and binary output is held in a digest array or a
 * std::string. The hex forms pass the raw digest through hex_encode, and both base64 variants
 * share one encoder and one decoder that differ by alphabet and padding rule. Decoding and file
 * hashing can fail and return a result, while random_bytes ends the process rather than return
 * without random data. No state is kept between calls.
 */
#include "support/crypto.hpp"
#include "support/errno_text.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace vl::crypto {
namespace {

// An empty view may hold a null pointer, so a static byte is given instead; with a length of 0 it
// is not read.
const unsigned char* bytes_of(std::string_view s) {
  static const unsigned char empty = 0;
  return s.empty() ? &empty : reinterpret_cast<const unsigned char*>(s.data());
}

std::string hex_of(const Sha256Digest& digest) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard alphabet in the last two characters only. A character's position is
// its 6-bit value.
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become one 24-bit number, cut into four 6-bit indexes: "Man" is 0x4D616E, giving
    // 19, 22, 5, 46 and so "TWFu". The casts keep a negative char from spreading its sign bits.
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                      std::uint8_t(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, and the missing low bits count as zero. "M" gives 19 and 16, so
    // "TQ" or padded "TQ==", and "Ma" gives "TWE=".
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= std::uint8_t(bytes[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> decode(std::string_view text, std::string_view alphabet,
                           bool padding_required) {
  const auto invalid = [] { return fail("Invalid base64 input"); };
  std::size_t padding = 0;
  // Takes at most two signs; a third stays in the text and fails the table lookup below.
  while (padding < 2 && !text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    ++padding;
  }
  // Padding that is present must fill the last group of four, even where it is optional: "TQ=" is
  // refused.
  if (padding > 0 && (text.size() + padding) % 4 != 0) return invalid();
  if (padding_required && text.size() % 4 != 0 && padding == 0) return invalid();
  // A single leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return invalid();

  std::array<int, 256> value;
  value.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k) value[std::uint8_t(alphabet[k])] = int(k);

  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value[std::uint8_t(c)];
    if (v < 0) return invalid();
    // Older bits run off the top of the 32-bit value harmlessly, as only the lowest `bits` matter.
    // For "TQ", 19 and 16 make 1232 with 12 bits; shifting by 4 gives 77, "M", and the 4 bits left
    // are zero. "TR" would leave a 1 and is refused.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so that every byte string has exactly one encoding.
  if ((acc & ((1u << bits) - 1)) != 0) return invalid();
  return out;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_Digest(bytes_of(bytes), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256_hex(std::string_view bytes) { return hex_of(sha256(bytes)); }

Result<Sha256Digest> sha256_file(const std::filesystem::path& file) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!in) return fail(fmt::format("Failed to open {}: {}", file.string(), errno_text(errno)));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail("Failed to start SHA-256");
  }
  std::vector<unsigned char> buffer(1 << 16);
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), n);
    // A short read means either the end or an error, and ferror tells them apart. A file of
    // exactly 65536 bytes takes a second read that returns 0.
    if (n < buffer.size()) {
      if (std::ferror(in.get())) {
        return fail(fmt::format("Failed to read {}: {}", file.string(), errno_text(errno)));
      }
      break;
    }
  }
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  return digest;
}

Result<std::string> sha256_file_hex(const std::filesystem::path& file) {
  auto digest = sha256_file(file);
  if (!digest) return digest.error();
  return hex_of(*digest);
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  Sha256Digest digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), bytes_of(key), int(key.size()), bytes_of(message), message.size(),
       digest.data(), &length);
  return digest;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  return hex_of(hmac_sha256(key, message));
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  auto* data = reinterpret_cast<unsigned char*>(out.data());
  // The kernel's generator first: OpenSSL's would cost a start-up its seeding and a few
  // megabytes of its code paged in for a token.
  std::size_t filled = 0;
  while (filled < count) {
    // With flags 0 the call waits until the kernel's generator is ready. It may return fewer bytes
    // than asked or be interrupted, hence the loop.
    const ssize_t n = getrandom(data + filled, count - filled, 0);
    if (n >= 0) {
      filled += std::size_t(n);
      continue;
    }
    if (errno == EINTR) continue;
    // The fallback fills the whole buffer from the start, replacing what getrandom had already
    // delivered.
    if (RAND_bytes(data, int(count)) == 1) return out;
    std::fputs("no cryptographic random generator available\n", stderr);
    // Going on would hand the caller zeros or a partly filled buffer as if it were random.
    std::abort();
  }
  return out;
}

std::string uuid_v4() {
  std::string b = random_bytes(16);
  // The upper half of byte 6 holds the version, 4, so 0xAB becomes 0x4B. The next line sets the
  // top two bits of byte 8 to the variant 10, so 0xFF becomes 0xBF.
  b[6] = char((std::uint8_t(b[6]) & 0x0F) | 0x40);
  b[8] = char((std::uint8_t(b[8]) & 0x3F) | 0x80);
  const std::string h = hex_encode(b);
  // The 32 digits are cut into groups of 8, 4, 4, 4 and 12, making 36 characters with the hyphens.
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) +
         '-' + h.substr(20);
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // The cast matters: a negative char would otherwise give a negative index.
    out += kDigits[std::uint8_t(c) >> 4];
    out += kDigits[std::uint8_t(c) & 0x0F];
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandardAlphabet, true); }

Result<std::string> base64_decode(std::string_view text) {
  return decode(text, kStandardAlphabet, true);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, false); }

Result<std::string> base64url_decode(std::string_view text) {
  return decode(text, kUrlAlphabet, false);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Different lengths answer at once, so the length is not hidden. For equal lengths,
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(bytes_of(a), bytes_of(b), a.size()) == 0;
}

}  // namespace vl::crypto
