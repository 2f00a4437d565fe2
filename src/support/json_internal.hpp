#pragma once
// Pieces shared by the JSON reader, decoder and writer; not part of the public surface.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vl::json::internal {

// Decodes the UTF-8 sequence at s[i] and advances i past it. Answers -1 (advancing one byte) for an
// ill-formed sequence: overlong forms, surrogates and values above U+10FFFF are ill-formed.
std::int32_t next_code_point(std::string_view s, std::size_t& i);

bool valid_utf8(std::string_view s);
void append_utf8(std::string& out, std::uint32_t cp);

// Line/column of a byte offset as error texts give it: 1-based line, bytes before the offset on that line.
std::string position_text(std::string_view text, std::size_t offset);

}  // namespace vl::json::internal
