// Reading typed values and records out of a parsed value, with the reader's error texts.
#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/json.hpp"
#include "support/debug_quoted.hpp"
#include "support/json_internal.hpp"

namespace vl::json {

namespace {

// Turns parsed nlohmann values into typed results and records, and words the errors for values
// that do not fit. ActiveScope points this thread-local at the document being decoded and later
// puts the old pointer back. While it is set, the error helpers look a node up by address and
// append its line and column; with no document, or a node it does not know, the text ends without
// a position. read_record hands members or array elements to the matching field callbacks, and
// variant maps a name to its index.
thread_local const Document* g_active = nullptr;

// Characters a debug-quoted text shows as \u{..}: those that are not printable and those that
// combine with the character before them.
bool needs_hex_escape(UChar32 c) {
  if (c == ' ') return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}


// Nodes are recognised by address, so a copy of a parsed value counts as not coming from the
// document.
bool in_document(const nlohmann::json& v) { return g_active != nullptr && g_active->span(v) != nullptr; }

std::string length_text(std::string_view name, std::size_t n) {
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

}  // namespace

}  // namespace vl::json

namespace vl {

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    std::int32_t cp = json::internal::next_code_point(s, i);
    // An ill-formed sequence answers -1 and moves i by one byte, so the bytes FF FF give two
    // replacement characters.
    if (cp < 0) cp = 0xFFFD;
    switch (cp) {
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (json::needs_hex_escape(cp)) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else if (cp == 0xFFFD && i - start == 1 && static_cast<unsigned char>(s[start]) >= 0x80) {
      // A real U+FFFD in the input is three bytes long and is copied below. A one-byte step from a
      // high byte means an ill-formed sequence, and copying that byte would make the output
      // invalid UTF-8.
      json::internal::append_utf8(out, 0xFFFD);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace vl

namespace vl::json {

namespace detail {

// The scope keeps a bare pointer, so the document must outlive it and stay in place. Saving the
// previous pointer lets scopes nest, provided they end in reverse order on the thread that opened
// them.
ActiveScope::ActiveScope(const Document& doc) : previous_(g_active) { g_active = &doc; }
ActiveScope::~ActiveScope() { g_active = previous_; }

std::string at_offset(std::size_t offset) {
  if (g_active == nullptr) return {};
  const auto [line, column] = g_active->line_column(offset);
  return fmt::format(" at line {} column {}", line, column);
}

std::string at(const nlohmann::json& node, Anchor anchor) {
  if (g_active == nullptr) return {};
  const NodeSpan* span = g_active->span(node);
  if (span == nullptr) return {};
  switch (anchor) {
    case Anchor::token:
      // A container is refused as soon as its bracket is seen; a scalar once it has been read.
      return at_offset(node.is_structured() ? span->begin : span->end);
    case Anchor::end:
      return at_offset(span->end);
    case Anchor::peek_begin:
      return at_offset(span->begin + 1);
  }
  return {};
}

// For an object of the active document this is the recorded list, in text order with repeated keys
// kept. Otherwise it is built from the map, which holds a key once, so duplicates cannot show. The
// value pointers lead into existing nodes and are good for as long as those live.
std::vector<Member> members(const nlohmann::json& object) {
  if (g_active != nullptr) {
    if (const auto* found = g_active->members(object)) return *found;
  }
  std::vector<Member> out;
  if (!object.is_object()) return out;
  out.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(Member{it.key(), &it.value()});
  return out;
}

bool is_null(const nlohmann::json& v) { return v.is_null(); }
bool is_array(const nlohmann::json& v) { return v.is_array(); }
bool is_object(const nlohmann::json& v) { return v.is_object(); }
std::size_t array_size(const nlohmann::json& v) { return v.size(); }
const nlohmann::json& element(const nlohmann::json& v, std::size_t i) { return v[i]; }

const nlohmann::json& null_value() {
  static const nlohmann::json null;
  return null;
}

Result<bool> decode_bool(const nlohmann::json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

// is_number_integer is also true for unsigned storage, so the unsigned case goes first. A number
// out of range, such as 300 with max 255, or -1, is an invalid value; a float such as 3.0 is an
// invalid type.
Result<std::uint64_t> decode_unsigned(const nlohmann::json& v, std::uint64_t max, std::string_view name) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return invalid_value(v, name);
    return n;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) return invalid_value(v, name);
    return static_cast<std::uint64_t>(n);
  }
  return invalid_type(v, name);
}

// Unsigned values are compared with max alone, cast to unsigned, so callers must pass a max that
// is not negative and a min that is not above zero.
Result<std::int64_t> decode_signed(const nlohmann::json& v, std::int64_t min, std::int64_t max,
                                   std::string_view name) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(max)) return invalid_value(v, name);
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < min || n > max) return invalid_value(v, name);
    return n;
  }
  return invalid_type(v, name);
}

Result<double> decode_float(const nlohmann::json& v, std::string_view name) {
  if (!v.is_number()) return invalid_type(v, name);
  return v.get<double>();
}

// Casting a finite double beyond the float range is undefined, so those values are settled by
// hand: 1e39 becomes infinity and -1e39 negative infinity. NaN goes through the cast.
float to_f32(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::abs(v) <= kMax || std::isnan(v)) return static_cast<float>(v);
  // Between the largest float and half a step above it the nearest float is still the largest.
  constexpr double kHalfStep = 0x1p103;
  // The comparison is strict because the exact midpoint, 2^128 - 2^103, rounds to even, which is
  // infinity.
  const float edge = std::abs(v) < kMax + kHalfStep ? std::numeric_limits<float>::max()
                                                    : std::numeric_limits<float>::infinity();
  return v < 0 ? -edge : edge;
}

Result<std::string> decode_string(const nlohmann::json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

nlohmann::json copy(const nlohmann::json& v) { return v; }

}  // namespace detail

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", format_double(v.get<double>()));
    case nlohmann::json::value_t::string:
      return "string " + debug_quoted(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "null";
}

Error invalid_type(const nlohmann::json& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}{}", describe(v), expected, detail::at(v, detail::Anchor::token)));
}

Error invalid_value(const nlohmann::json& v, std::string_view expected) {
  return invalid_value(v, describe(v), expected);
}

Error invalid_value(const nlohmann::json& v, std::string_view found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}{}", found, expected, detail::at(v, detail::Anchor::end)));
}

Error invalid_length(const nlohmann::json& v, std::size_t n, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}{}", n, expected, detail::at(v, detail::Anchor::end)));
}

Error missing_field(const nlohmann::json& object, std::string_view key) {
  return Error(fmt::format("missing field `{}`{}", key, detail::at(object, detail::Anchor::end)));
}

namespace {

std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> variants) {
  if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  std::string expected;
  if (variants.size() == 1) {
    expected = fmt::format("`{}`", variants[0]);
  } else if (variants.size() == 2) {
    expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", variants[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

}  // namespace

Error unknown_variant(const nlohmann::json& v, std::string_view name, std::span<const std::string_view> variants) {
  return Error(unknown_variant_text(name, variants) + detail::at(v, detail::Anchor::end));
}

// Accepts a name, or a map from that name to null, and answers its index: with variants a and b,
// both "b" and {"b": null} give 1. For a value from text the checks follow reading order, so
// moving one changes which error is reported first.
Result<std::size_t> variant(const nlohmann::json& v, std::span<const std::string_view> variants) {
  if (v.is_string()) {
    const auto& name = v.get_ref<const std::string&>();
    if (auto i = index_of(variants, name)) return *i;
    return unknown_variant(v, name, variants);
  }
  const bool textual = in_document(v);
  if (v.is_object()) {
    const std::vector<detail::Member> entries = detail::members(v);
    if (!textual && entries.size() != 1) return invalid_value(v, "map", "map with a single key");
    // Read from text, the name is read first and anything but one key is a syntax error there.
    if (entries.empty()) return Error("expected value" + detail::at(v, detail::Anchor::end));
    const detail::Member& m = entries.front();
    const auto i = index_of(variants, m.key);
    if (!i) return Error(unknown_variant_text(m.key, variants) + (textual ? detail::at_offset(m.key_end) : ""));
    if (!m.value->is_null()) return invalid_type(*m.value, "unit");
    // next lies after the first value and its trailing blanks, so {"a":null,"b":null} fails at
    // column 9, just before the comma.
    if (entries.size() > 1) return Error("expected value" + detail::at_offset(m.next));
    return *i;
  }
  if (textual) return Error("expected value" + detail::at(v, detail::Anchor::peek_begin));
  return invalid_type(v, "string or map");
}

// Unknown keys are skipped, known ones go to their callback in member order, and absent fields are
// settled afterwards in list order. An array is matched by position instead. Fields read before a
// failure are not rolled back.
Status read_record(const nlohmann::json& v, std::string_view name, std::initializer_list<Field> fields) {
  const std::span<const Field> list(fields.begin(), fields.size());
  if (v.is_object()) {
    std::vector<bool> seen(list.size(), false);
    for (const detail::Member& m : detail::members(v)) {
      const auto it = std::find_if(list.begin(), list.end(), [&](const Field& f) { return f.key == m.key; });
      if (it == list.end()) continue;
      const auto k = static_cast<std::size_t>(it - list.begin());
      // Repeats show up when the member list was recorded from text. {"a":1,"a":2} fails at column
      // 10, the bytes before the second colon, after the first value has already been read.
      if (seen[k]) return Error(fmt::format("duplicate field `{}`{}", m.key, detail::at_offset(m.colon)));
      seen[k] = true;
      VL_TRY(it->read(*m.value));
    }
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (seen[k]) continue;
      switch (list[k].missing) {
        case Field::Missing::error:
          return missing_field(v, list[k].key);
        case Field::Missing::none:
          // An absent field is read as null, so its callback decides what that means. The shared
          // null belongs to no document, so an error about it has no position.
          VL_TRY(list[k].read(detail::null_value()));
          break;
        case Field::Missing::keep:
          break;
      }
    }
    return ok();
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (k < n) {
        VL_TRY(list[k].read(v[k]));
      } else if (list[k].missing != Field::Missing::keep) {
        // k is the first absent position whose field is not marked keep: [7] against three
        // required fields reports length 1. Missing::none is refused here too, unlike in an
        // object.
        return invalid_length(v, k, length_text(name, list.size()));
      }
    }
    if (n > list.size()) {
      // Read from text, the reader stops at the first extra element; a parsed value is counted.
      if (in_document(v)) return Error("trailing characters" + detail::at(v[list.size()], detail::Anchor::peek_begin));
      return invalid_length(v, n, "fewer elements in array");
    }
    return ok();
  }
  return invalid_type(v, fmt::format("struct {}", name));
}

}  // namespace vl::json
