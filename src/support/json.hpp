#pragma once
// Strict JSON reading and writing for records.
//
// Reading follows one rule set everywhere, with error texts the interface shows as they stand:
// "missing field `k`", "duplicate field `k`", "invalid type: {found}, expected {what}",
// "invalid value: ...", "invalid length N, expected ...", "unknown variant `x`, expected ...",
// "trailing characters", and the syntax texts ("EOF while parsing a value", "expected value", ...).
// A value read from text (decode_text, Document::decode) carries " at line L column C"; a value
// that was already parsed elsewhere (command arguments) is read with the same rules, without it.
//
// Records implement `static vl::Result<T> from_json(const nlohmann::json&)`, usually with
// read_record(); decode<T>() finds them. While a Document is being decoded, errors about its
// nodes get their positions by node address, so decode the nodes in place: a copy has no position.
#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/result.hpp"

namespace vl::json {

// Parses one JSON value (RFC 8259); white space may surround it, nothing else. A key that occurs
// twice keeps its later value (records refuse duplicates of their own keys, see read_record).
// Nesting deeper than 127 levels is refused ("recursion limit exceeded").
Result<nlohmann::json> parse_strict(std::string_view text);
// The same, bounding what the parsed value may hold: past `max_elements` elements (an array or
// an object counts as 4, as holding one costs about that much more than a scalar) the text is
// refused with kTooManyValues and its position, so that a small text cannot take much memory.
inline constexpr const char* kTooManyValues = "too many values";
Result<nlohmann::json> parse_strict(std::string_view text, std::size_t max_elements);
// The same, keeping keys in text order (a repeated key stays where it first appeared).
Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text);

// Counts the values of JSON text as its parts arrive, by the rule of parse_strict's bound (a
// scalar 1, an array or object 4; keys are no values): valid text gives the count the parser
// charges, so a text past a bound can be refused before it is whole or parsed. Past the nesting
// the parser takes, counting stops: the parser refuses the text there. Text that is not JSON is
// counted roughly, and the parser refuses it.
class ValueCounter {
 public:
  void feed(std::string_view part);
  std::size_t count() const { return count_; }

 private:
  enum class Level : char { array, key, value };  // an array; an object before a key or a value
  std::vector<Level> levels_;
  bool too_deep_ = false;
  std::size_t count_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool in_token_ = false;
};

class Document;

namespace detail {

struct NodeSpan {
  std::size_t begin = 0;  // offset of the value's first byte
  std::size_t end = 0;    // offset just past its last byte
};

// One key of an object as it stood in the text (repeated keys included), or as the value holds it.
struct Member {
  std::string_view key;
  const nlohmann::json* value = nullptr;
  std::size_t key_end = 0;  // just past the key's closing quote
  std::size_t colon = 0;    // at the colon after the key
  std::size_t next = 0;     // at the comma or brace after the value
};

// Makes `doc` the document whose positions decode errors report, on this thread, for its lifetime.
class ActiveScope {
 public:
  explicit ActiveScope(const Document& doc);
  ~ActiveScope();
  ActiveScope(const ActiveScope&) = delete;
  ActiveScope& operator=(const ActiveScope&) = delete;

 private:
  const Document* previous_;
};

// Where an error about a node is reported: `token` after a scalar or at a container's bracket (a
// wrong type), `end` just past the value, `peek_begin` counting the value's first byte.
enum class Anchor { token, end, peek_begin };
std::string at(const nlohmann::json& node, Anchor anchor);
std::string at_offset(std::size_t offset);  // "" unless a document is active

// The object's members in reading order: text order with repeats for a document node, else the
// value's own (sorted) order.
std::vector<Member> members(const nlohmann::json& object);
bool is_null(const nlohmann::json& v);
bool is_array(const nlohmann::json& v);
bool is_object(const nlohmann::json& v);
std::size_t array_size(const nlohmann::json& v);
const nlohmann::json& element(const nlohmann::json& v, std::size_t i);
const nlohmann::json& null_value();

Result<bool> decode_bool(const nlohmann::json& v);
Result<std::uint64_t> decode_unsigned(const nlohmann::json& v, std::uint64_t max, std::string_view name);
Result<std::int64_t> decode_signed(const nlohmann::json& v, std::int64_t min, std::int64_t max,
                                   std::string_view name);
Result<double> decode_float(const nlohmann::json& v, std::string_view name);
float to_f32(double v);  // nearest float; beyond the float range an infinity
Result<std::string> decode_string(const nlohmann::json& v);
nlohmann::json copy(const nlohmann::json& v);

template <class T>
inline constexpr const char* int_name = "";
template <> inline constexpr const char* int_name<std::int8_t> = "i8";
template <> inline constexpr const char* int_name<std::int16_t> = "i16";
template <> inline constexpr const char* int_name<std::int32_t> = "i32";
template <> inline constexpr const char* int_name<std::int64_t> = "i64";
template <> inline constexpr const char* int_name<long long> = "i64";
template <> inline constexpr const char* int_name<std::uint8_t> = "u8";
template <> inline constexpr const char* int_name<std::uint16_t> = "u16";
template <> inline constexpr const char* int_name<std::uint32_t> = "u32";
template <> inline constexpr const char* int_name<std::uint64_t> = "u64";
template <> inline constexpr const char* int_name<unsigned long long> = "u64";

template <class T> struct is_optional : std::false_type {};
template <class U> struct is_optional<std::optional<U>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class U> struct is_vector<std::vector<U>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <class U> struct is_string_map<std::map<std::string, U>> : std::true_type {};

}  // namespace detail

// A parsed text that remembers where each value stood, for errors with positions.
class Document {
 public:
  // Fails with the syntax error, or "trailing characters" when more than white space follows.
  static Result<Document> parse(std::string_view text);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // The parsed value; a repeated key holds its later value, as with parse_strict.
  const nlohmann::json& root() const;

  // decode<T>(root()) with " at line L column C" on every error about this document's nodes.
  template <class T>
  Result<T> decode() const {
    detail::ActiveScope scope(*this);
    return decode_root<T>();
  }

  // 1-based line and the byte count before `offset` on its line.
  std::pair<std::size_t, std::size_t> line_column(std::size_t offset) const;
  const detail::NodeSpan* span(const nlohmann::json& node) const;
  const std::vector<detail::Member>* members(const nlohmann::json& node) const;

 struct Impl;  // the parsed value and its position tables; defined by the reader

 private:
  explicit Document(std::unique_ptr<Impl> impl);
  // Parses the leading value only; the rest is checked by check_end() after decoding, so that an
  // error inside the value is reported before characters after it.
  static Result<Document> parse_value(std::string_view text);
  Status check_end() const;
  template <class T> Result<T> decode_root() const;
  template <class T> friend Result<T> decode_text(std::string_view text);

  std::unique_ptr<Impl> impl_;
};

// "integer `5`", "floating point `1.5`", "string \"abc\"", "boolean `true`", "null", "map", "sequence".
std::string describe(const nlohmann::json& v);

// Error builders for record readers; each adds the node's position when its document is active.
Error invalid_type(const nlohmann::json& v, std::string_view expected);
Error invalid_value(const nlohmann::json& v, std::string_view expected);
Error invalid_value(const nlohmann::json& v, std::string_view found, std::string_view expected);
Error invalid_length(const nlohmann::json& v, std::size_t n, std::string_view expected);
Error missing_field(const nlohmann::json& object, std::string_view key);
Error unknown_variant(const nlohmann::json& v, std::string_view name,
                      std::span<const std::string_view> variants);

// Reads a unit variant: its name as a string, or an object whose one key is the name and whose
// value is null. Answers the index into `variants` (declaration order).
Result<std::size_t> variant(const nlohmann::json& v, std::span<const std::string_view> variants);

// Reads any supported type from a parsed value:
// bool; every integer width (range-checked, fractions refused); float/double (integers accepted);
// std::string; nlohmann::json (anything); std::optional<U> (null is empty); std::vector<U>;
// std::map<std::string, U> (a repeated key keeps its later value); records with T::from_json;
// unit enums E for which `std::span<const std::string_view> json_variants(E)` is found by
// argument-dependent lookup (names in declaration order, read with variant()).
template <class T>
Result<T> decode(const nlohmann::json& v);

// Parses `text` as one value and decodes it, with positions in every error.
template <class T>
Result<T> decode_text(std::string_view text) {
  auto doc = Document::parse_value(text);
  if (!doc) return doc.error();
  detail::ActiveScope scope(*doc);
  auto value = doc->decode_root<T>();
  if (!value) return value;
  VL_TRY(doc->check_end());
  return value;
}

// One field of a record for read_record().
struct Field {
  enum class Missing {
    error,  // a required key: "missing field `k`"; in the array form an element is required
    none,   // an optional key (std::optional target): absent reads as empty; array element required
    keep,   // the target keeps its value when the key or the array element is absent
  };
  std::string_view key;
  Missing missing = Missing::error;
  std::function<Status(const nlohmann::json&)> read;
};

// A field read with decode<T>; required unless T is std::optional.
template <class T>
Field field(std::string_view key, T& target) {
  auto missing = detail::is_optional<T>::value ? Field::Missing::none : Field::Missing::error;
  return Field{key, missing, [&target](const nlohmann::json& v) -> Status {
                 auto r = decode<T>(v);
                 if (!r) return r.error();
                 target = std::move(r).value();
                 return ok();
               }};
}

// A field whose target keeps its current value (its default) when absent.
template <class T>
Field defaulted(std::string_view key, T& target) {
  Field f = field(key, target);
  f.missing = Field::Missing::keep;
  return f;
}

// Reads record `name` from an object (keys matched exactly, unknown keys skipped, a repeated key
// refused, the first absent required field in declaration order reported) or from an array of the
// fields in declaration order. Any other value is "invalid type: ..., expected struct {name}".
Status read_record(const nlohmann::json& v, std::string_view name, std::initializer_list<Field> fields);

// A number whose text is the shortest one that reads back as the same float (0.1f writes 0.1).
nlohmann::json f32(float value);

// Compact and two-space indented text. Numbers are written as the shortest text that reads back
// as the same double ("1.0", "1e16"); NaN and infinities are written as null; text is UTF-8
// (only quotes, backslashes and control characters are escaped; invalid UTF-8 becomes U+FFFD).
std::string dump_compact(const nlohmann::json& v);
std::string dump_compact(const nlohmann::ordered_json& v);
std::string dump_pretty(const nlohmann::json& v);
std::string dump_pretty(const nlohmann::ordered_json& v);

// The shortest text of a double as the writer and the error texts use it ("1.0", "1.5e-7").
std::string format_double(double value);

// Appends `text` as a JSON string the way the writers above write one.
void append_string(std::string& out, std::string_view text);

// A value whose JSON text is already written, for an answer too large to build value by value:
// the writers above copy the text as it stands. It travels as a binary value of its own subtype.
nlohmann::ordered_json written_json(std::string text);
bool is_written_json(const nlohmann::ordered_json& value);

template <class T>
Result<T> decode(const nlohmann::json& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return detail::decode_bool(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_unsigned_v<T>) {
      auto r = detail::decode_unsigned(v, std::numeric_limits<T>::max(), detail::int_name<T>);
      if (!r) return r.error();
      return static_cast<T>(*r);
    } else {
      auto r = detail::decode_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                     detail::int_name<T>);
      if (!r) return r.error();
      return static_cast<T>(*r);
    }
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    auto r = detail::decode_float(v, std::is_same_v<T, float> ? "f32" : "f64");
    if (!r) return r.error();
    if constexpr (std::is_same_v<T, float>) return detail::to_f32(*r);
    else return *r;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::decode_string(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return detail::copy(v);
  } else if constexpr (detail::is_optional<T>::value) {
    if (detail::is_null(v)) return T();
    auto r = decode<typename T::value_type>(v);
    if (!r) return r.error();
    return T(std::move(r).value());
  } else if constexpr (detail::is_vector<T>::value) {
    if (!detail::is_array(v)) return invalid_type(v, "a sequence");
    T out;
    const std::size_t n = detail::array_size(v);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto r = decode<typename T::value_type>(detail::element(v, i));
      if (!r) return r.error();
      out.push_back(std::move(r).value());
    }
    return out;
  } else if constexpr (detail::is_string_map<T>::value) {
    if (!detail::is_object(v)) return invalid_type(v, "a map");
    T out;
    for (const detail::Member& m : detail::members(v)) {
      auto r = decode<typename T::mapped_type>(*m.value);
      if (!r) return r.error();
      out.insert_or_assign(std::string(m.key), std::move(r).value());
    }
    return out;
  } else if constexpr (std::is_enum_v<T> && requires { json_variants(T{}); }) {
    auto i = variant(v, json_variants(T{}));
    if (!i) return i.error();
    return static_cast<T>(*i);
  } else if constexpr (requires { { T::from_json(v) } -> std::same_as<Result<T>>; }) {
    return T::from_json(v);
  } else {
    static_assert(sizeof(T) == 0, "json::decode: unsupported type");
  }
}

template <class T>
Result<T> Document::decode_root() const {
  return json::decode<T>(root());
}

}  // namespace vl::json
