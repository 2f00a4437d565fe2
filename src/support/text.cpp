/*
 * Decodes, repairs, compares, trims and cuts UTF-8 text, with ICU supplying the Unicode rules.
 * Offsets and lengths are in bytes, and most scanning goes through one decoder that treats a
 * malformed sequence as a single replacement character, so loops always advance. Case mapping and
 * normalisation share a helper that repairs bad input before ICU sees it. Trimming, cutting and
 * word splitting return views into the caller's text, which must outlive them.
 */
#include "support/text.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace vl::text {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

const std::uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// ICU takes lengths as int32_t; texts past 2 GiB are not something this program handles.
icu::StringPiece as_icu(std::string_view text) {
  return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

// ICU's UTF-8 functions want well-formed input; repair only when needed.
template <typename F>
std::string map_valid(std::string_view text, F&& map) {
  // Declared at function level because `text` may be pointed at it and is still read after the
  // mapping, in the fallback.
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = repair_utf8(text);
    text = repaired;
  }
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  map(as_icu(text), sink, status);
  // The mappings only fail on allocation failure; the repaired input is the best answer left.
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

// Break iterators are costly to create and not thread-safe: one of each kind per thread.
icu::BreakIterator* break_iterator(bool words) {
  // The iterator is shared by all callers on the thread, so two scopes of the same kind must not
  // overlap: the second would point the first one's iterator at another text.
  thread_local std::unique_ptr<icu::BreakIterator> character, word;
  auto& slot = words ? word : character;
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    slot.reset(words ? icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status)
                     : icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // An empty slot makes this call answer null and lets the next call try to create the iterator
    // again.
    if (U_FAILURE(status)) slot.reset();
  }
  return slot.get();
}

// Points `iterator` at `text` for the lifetime of the object. Indexes are byte offsets.
class BreakScope {
 public:
  BreakScope(icu::BreakIterator* iterator, std::string_view text) : iterator_(iterator) {
    UErrorCode status = U_ZERO_ERROR;
    // The text is referred to, not copied, so it must stay alive and unchanged as long as the
    // scope is used.
    utext_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_SUCCESS(status) && iterator_) iterator_->setText(utext_, status);
    ok_ = U_SUCCESS(status) && iterator_ != nullptr;
  }
  ~BreakScope() { utext_close(utext_); }
  BreakScope(const BreakScope&) = delete;
  BreakScope& operator=(const BreakScope&) = delete;
  icu::BreakIterator* get() const { return ok_ ? iterator_ : nullptr; }

 private:
  icu::BreakIterator* iterator_;
  UText* utext_ = nullptr;
  bool ok_ = false;
};

template <typename Pred>
bool has(char32_t c, Pred pred) {
  // Rejecting values past the last code point also keeps the cast to ICU's signed type in range.
  return c <= 0x10FFFF && pred(static_cast<UChar32>(c));
}

}  // namespace

// The length is the number of bytes consumed, at least 1 inside the text. The bytes C3 A9 give
// U+00E9 with length 2; E2 82 followed by "A" gives the replacement character with length 2,
// leaving the "A" for the next call.
Decoded decode_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return {};
  std::size_t i = offset;
  UChar32 c = 0;
  U8_NEXT(bytes_of(text), i, text.size(), c);
  return {c < 0 ? kReplacementCharacter : static_cast<char32_t>(c), i - offset};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII bytes are valid on their own, so plain text skips the full decoder.
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(bytes_of(text), i, text.size(), c);
    if (c < 0) return false;
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes_of(text), i, text.size(), c);
    if (c < 0) {
      out += kReplacementUtf8;
    } else {
      // Well-formed characters are copied byte for byte. The bytes 61 E2 82 62 become "a", one
      // replacement character and "b". The result can be longer than the input, since a single bad
      // byte turns into three.
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::string encode(char32_t code_point) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, and the append macro below does not
  // check for them. What passes needs at most the buffer's four bytes: U+20AC takes three.
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return std::string(kReplacementUtf8);
  }
  char buffer[4];
  std::size_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, code_point);
  return std::string(buffer, length);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // A malformed sequence counts as one character, matching what repair_utf8 would put in its
  // place.
  for (std::size_t i = 0; i < text.size(); i += decode_at(text, i).length) ++count;
  return count;
}

// Bytes of multi-byte characters lie outside A to Z, so they pass through unchanged and the length
// stays the same.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_lower(std::string_view text) {
  return map_valid(text, [](icu::StringPiece s, icu::ByteSink& sink, UErrorCode& status) {
    // The empty locale name selects ICU's root rules, so the result does not depend on the user's
    // language: "I" becomes "i" under a Turkish locale too.
    icu::CaseMap::utf8ToLower("", 0, s, sink, nullptr, status);
  });
}

std::string to_upper(std::string_view text) {
  return map_valid(text, [](icu::StringPiece s, icu::ByteSink& sink, UErrorCode& status) {
    // The byte length may change, and so may the number of characters: "ß" becomes "SS".
    icu::CaseMap::utf8ToUpper("", 0, s, sink, nullptr, status);
  });
}

// Meant for comparing rather than showing: "ß" folds to "ss", so "Straße" and "STRASSE" fold to
// the same text.
std::string fold_case(std::string_view text) {
  return map_valid(text, [](icu::StringPiece s, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, s, sink, nullptr, status);
  });
}

int compare_ignore_case(std::string_view a, std::string_view b) {
  // Byte order of UTF-8 is code point order.
  return fold_case(a).compare(fold_case(b));
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return compare_ignore_case(a, b) == 0;
}

bool contains_ignore_case(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  // Answers only yes or no; an offset found in the folded text need not match one in the original,
  // since folding can change lengths.
  return fold_case(haystack).find(fold_case(needle)) != std::string::npos;
}

bool is_whitespace(char32_t c) { return has(c, u_isUWhiteSpace); }

bool is_bidi_control(char32_t c) {
  return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}
bool is_alphabetic(char32_t c) { return has(c, u_isUAlphabetic); }
bool is_lowercase(char32_t c) { return has(c, u_isULowercase); }
bool is_uppercase(char32_t c) { return has(c, u_isUUppercase); }

// Wider than the digits 0 to 9: "½" and the Roman numeral character "Ⅷ" count as numeric as well.
bool is_numeric(char32_t c) {
  return has(c, [](UChar32 u) {
    const auto category = u_charType(u);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
           category == U_OTHER_NUMBER;
  });
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_at(text, i);
    // Malformed bytes decode to the replacement character, which is not whitespace, so trimming
    // stops at them.
    if (!is_whitespace(d.code_point)) break;
    i += d.length;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Finds the start of the last character by stepping back from its final byte. In "a" followed
    // by U+3000 (61 E3 80 80), end is 4 and start is 1; the three bytes are whitespace, so end
    // becomes 1, and the "a" then stops the loop.
    const std::size_t start = floor_char_boundary(text, end - 1);
    const Decoded d = decode_at(text, start);
    // The decoded character must finish exactly at `end`; otherwise the bytes there are not one
    // whole character and are kept.
    if (start + d.length != end || !is_whitespace(d.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::size_t floor_char_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  // A character starts at most three bytes back; it contains `pos` when it reaches past it.
  for (std::size_t back = 0; back <= 3 && back <= pos; ++back) {
    const std::size_t start = pos - back;
    if (!U8_IS_TRAIL(static_cast<std::uint8_t>(text[start]))) {
      // For C3 A9 and position 1, the lead byte at 0 reaches to 2, so the answer is 0. For "a"
      // followed by a stray 80, the "a" ends at 1, so the stray byte is its own boundary and
      // position 1 stands.
      return start + decode_at(text, start).length > pos ? start : pos;
    }
  }
  // Reached when only continuation bytes were found in the range searched; they belong to no
  // character, so the position stands.
  return pos;
}

std::size_t ceil_char_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  const std::size_t start = floor_char_boundary(text, pos);
  // Inside a character the answer is that character's end: position 1 in C3 A9 gives 2.
  return start == pos ? pos : start + decode_at(text, start).length;
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
  // Rounds down, so the limit is not exceeded: "aé" is three bytes, and a limit of 2 leaves "a".
  return text.substr(0, floor_char_boundary(text, max_bytes));
}

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) i += decode_at(text, i).length;
  return text.substr(0, i);
}

std::string_view truncate_chars_keep_graphemes(std::string_view text, std::size_t max_chars) {
  const std::size_t cut = truncate_chars(text, max_chars).size();
  if (cut == text.size()) return text;
  BreakScope scope(break_iterator(false), text);
  auto* it = scope.get();
  // Without a usable iterator the cut falls back to whole code points, which may split a visible
  // character but still respects the limit.
  if (!it) return text.substr(0, cut);
  const auto index = static_cast<int32_t>(cut);
  if (it->isBoundary(index)) return text.substr(0, cut);
  // Moves back to the start of the visible character that the cut would split. For "e" followed by
  // U+0301 and a limit of 1, the cut at byte 1 is no boundary and the one before is 0, so the
  // result is empty.
  const int32_t before = it->preceding(index);
  return text.substr(0, before == icu::BreakIterator::DONE ? 0 : std::size_t(before));
}

std::string normalize_nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance, so it must not be deleted here.
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return is_valid_utf8(text) ? std::string(text) : repair_utf8(text);
  return map_valid(text, [nfc](icu::StringPiece s, icu::ByteSink& sink, UErrorCode& st) {
    nfc->normalizeUTF8(0, s, sink, nullptr, st);
  });
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  BreakScope scope(break_iterator(true), text);
  auto* it = scope.get();
  if (!it) return out;
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    // The status describes the segment ending at `end`; spaces and punctuation rank below this
    // limit. "Hi, 42" splits into "Hi", ",", " " and "42", of which "Hi" and "42" are kept.
    if (it->getRuleStatus() >= UBRK_WORD_NONE_LIMIT) {
      out.push_back(text.substr(std::size_t(start), std::size_t(end - start)));
    }
  }
  return out;
}

}  // namespace vl::text
