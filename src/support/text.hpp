#pragma once
// Unicode text helpers over UTF-8 (ICU). Case mapping is locale-independent (the root locale),
// so a Turkish or Lithuanian system locale never changes results. Functions that return a new
// string always return valid UTF-8: an ill-formed input sequence becomes U+FFFD. Functions that
// return a std::string_view return a part of their argument. Safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vl::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed sequence (each maximal ill-formed part) replaced by U+FFFD.
std::string repair_utf8(std::string_view text);

// One decoded character: its code point (U+FFFD for an ill-formed sequence) and its byte length
// in the text (at least 1 while `offset` is inside the text; 0 at or past the end).
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
};
Decoded decode_at(std::string_view text, std::size_t offset);

// UTF-8 of one code point; a surrogate or a value past U+10FFFF gives U+FFFD.
std::string encode(char32_t code_point);

// Number of characters (code points; each ill-formed sequence counts as one).
std::size_t char_count(std::string_view text);

// Full Unicode case mappings: "ß" upper-cases to "SS", "İ" lower-cases to "i" + U+0307.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Only A-Z lowered; every other byte kept (for matching ASCII keywords in names).
std::string ascii_lower(std::string_view text);

// Full Unicode case folding ("ß" and "SS" both fold to "ss"); the basis of the comparisons below.
std::string fold_case(std::string_view text);
// Compares the case-folded forms by code point: negative, zero or positive.
int compare_ignore_case(std::string_view a, std::string_view b);
bool equals_ignore_case(std::string_view a, std::string_view b);
// True when the folded `needle` occurs in the folded `haystack`; an empty needle always occurs.
bool contains_ignore_case(std::string_view haystack, std::string_view needle);

// Character properties in the Unicode sense.
bool is_whitespace(char32_t c);    // White_Space
bool is_alphabetic(char32_t c);    // Alphabetic
bool is_lowercase(char32_t c);     // Lowercase
bool is_uppercase(char32_t c);     // Uppercase
bool is_numeric(char32_t c);       // general category Nd, Nl or No
bool is_alphanumeric(char32_t c);  // alphabetic or numeric
// The bidirectional marks, embeddings, overrides and isolates (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069): they reorder what a reader sees around them.
bool is_bidi_control(char32_t c);

// `text` without leading and/or trailing Unicode white space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The largest byte position <= `pos` (or >= `pos`) that starts a character or is the end; a
// position past the end gives the end.
std::size_t floor_char_boundary(std::string_view text, std::size_t pos);
std::size_t ceil_char_boundary(std::string_view text, std::size_t pos);

// The longest leading part of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);
// The leading part of at most `max_chars` code points.
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);
// As truncate_chars, but the cut moves back to the start of a user-perceived character
// (grapheme cluster), so a base letter never loses its combining marks and an emoji sequence
// stays whole; a first cluster longer than `max_chars` gives an empty result.
std::string_view truncate_chars_keep_graphemes(std::string_view text, std::size_t max_chars);

// NFC (canonical composition) normalisation.
std::string normalize_nfc(std::string_view text);

// The words of `text` in order, split on Unicode word boundaries (UAX #29): runs of letters,
// digits, kana or ideographs. Spaces and punctuation between them are not returned; a word keeps
// an inner apostrophe or full stop ("can't", "3.5").
std::vector<std::string_view> words(std::string_view text);

}  // namespace vl::text
