#pragma once
// Hashes, message authentication, secure random numbers and byte encodings (OpenSSL).
// Bytes travel as std::string / std::string_view. Every function is safe from any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `bytes`, raw and as 64 lower-case hexadecimal digits.
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// SHA-256 of a file's contents, read in blocks (large files are never held in memory).
// Fails with a text naming the file when it cannot be opened or read.
Result<Sha256Digest> sha256_file(const std::filesystem::path& file);
Result<std::string> sha256_file_hex(const std::filesystem::path& file);

// HMAC-SHA-256 (RFC 2104) of `message` keyed with the bytes of `key`; a key longer than the
// 64-byte block is hashed first, as the standard says.
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// `count` bytes from the operating system's cryptographic generator. The process terminates
// rather than return weak bytes when no generator works.
std::string random_bytes(std::size_t count);

// A random version-4 UUID (RFC 4122 variant) as 36 lower-case characters, 8-4-4-4-12.
std::string uuid_v4();

// Two lower-case hexadecimal digits per byte, high half first.
std::string hex_encode(std::string_view bytes);

// Standard Base64 with "=" padding (RFC 4648 section 4).
std::string base64_encode(std::string_view bytes);
// Decodes standard Base64; padding is required, and any other character, a wrong length or
// non-zero unused bits fail with "Invalid base64 input".
Result<std::string> base64_decode(std::string_view text);

// URL-safe Base64 ("-" and "_") without padding (RFC 4648 section 5).
std::string base64url_encode(std::string_view bytes);
// Decodes URL-safe Base64; correct trailing padding is accepted but not required.
Result<std::string> base64url_decode(std::string_view text);

// Compares in time that depends only on the lengths; different lengths are unequal.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace vl::crypto
