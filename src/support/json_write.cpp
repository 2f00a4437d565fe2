// Writing JSON text: compact or two-space indented, shortest round-trip numbers.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "support/json.hpp"
#include "support/json_internal.hpp"

namespace vl::json {

// Turns nlohmann JSON values, plain or ordered, into text through one recursive template. The
// public dump functions differ in the indent they pass: -1 for compact text, 2 for pretty.
// Everything appends to a single string handed down the recursion: finite floats go through the
// double formatter, strings and object keys through the escaping writer. Text that is already JSON
// can ride inside an ordered value as a binary node with a marker subtype, and is copied out as it
// stands. Nothing is kept between calls.
std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // The shortest digits come from to_chars; the layout (plain up to 16 integer digits, "0.000ddd"
  // down to four leading zeros, else "d.ddde-7") is ours to fix.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    // The sign is written now and skipped below, so that `digits` holds nothing but digits.
    out += '-';
    i = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exponent = 0;
  // from_chars takes a leading minus but no plus, so the plus is stepped over: "1.5e+03" is read
  // from "03", "1e-07" from "-07".
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // digits before the decimal point
  // Zeros to add after the digits when the number is whole. 1500 comes as "1.5e+03": digits "15",
  // kk 4, k 2, written "1500.0".
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2, so "12", the point, then
    // "5".
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00012 has digits "12" and kk -3, so three zeros follow the point.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // What is left is too large or too small for a plain layout: 1.5e16 has kk 17 and stays
    // "1.5e16", with no plus sign and no padding of the exponent.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Widens through the float's own shortest decimal text, so 0.1f becomes the double 0.1 and prints
// as such; a plain cast would print 0.10000000149011612.
nlohmann::json f32(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  double widened = 0.0;
  std::from_chars(buf, res.ptr, widened);
  return widened;
}

namespace {

// Binary subtypes are one byte on the wire formats that carry them; none of those is written here.
constexpr std::uint64_t kWrittenJson = 0x4A;

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of printable ASCII that needs no escape goes in at once.
    std::size_t plain = i;
    // Eight bytes at a time while none of them is a control, a quote, a backslash or above ASCII.
    while (s.size() - plain >= 8) {
      // memcpy reads the eight bytes at any alignment.
      std::uint64_t v;
      std::memcpy(&v, s.data() + plain, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
      // Sets a high bit when some byte of x is zero. A borrow may also mark a byte above the zero
      // one, which does no harm: only hit or no hit matters.
      auto has_zero = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
      // Four tests in one word: a high bit already set (above ASCII), a byte below 0x20, and a
      // byte that XOR turns to zero because it is a quote or a backslash. A hit just ends the fast
      // loop; the byte loop below finds the exact place.
      if ((v | ((v - 0x20 * kOnes) & ~v) | has_zero(v ^ ('"' * kOnes)) | has_zero(v ^ ('\\' * kOnes))) & kHigh) break;
      plain += 8;
    }
    while (plain < s.size()) {
      const auto p = static_cast<unsigned char>(s[plain]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      // Back to the loop condition, since the run may have reached the end and s[i] must not be
      // read there.
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t start = i;
      // Progress relies on next_code_point moving `i` past what it read. A negative result is
      // written as U+FFFD, a good sequence is copied unchanged.
      if (internal::next_code_point(s, i) < 0) out += "\xEF\xBF\xBD";
      else out.append(s.substr(start, i - start));
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void newline(std::string& out, int indent, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

// indent < 0 writes compact text.
template <class J>
void write(std::string& out, const J& v, int indent, int level) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      // JSON has no NaN or infinity, so these become null and format_double's words for them do
      // not reach the output.
      out += std::isfinite(d) ? format_double(d) : "null";
      return;
    }
    case nlohmann::json::value_t::string:
      write_string(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary: {
      const auto& bytes = v.get_binary();
      if (bytes.has_subtype() && bytes.subtype() == kWrittenJson) {
        // Spliced in byte for byte: no quoting, no check, and no re-indenting even in pretty text.
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return;
      }
      out += '[';
      bool first = true;
      // Other binary values become an array of byte numbers, on one line whatever the indent.
      for (auto byte : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(byte);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, level + 1);
        write(out, item, indent, level + 1);
      }
      // `first` still being true means nothing was written, so an empty array stays "[]" with no
      // line break inside.
      if (!first && indent >= 0) newline(out, indent, level);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, level + 1);
        // Keys need the same escaping as string values.
        write_string(out, it.key());
        out += indent >= 0 ? ": " : ":";
        write(out, it.value(), indent, level + 1);
      }
      if (!first && indent >= 0) newline(out, indent, level);
      out += '}';
      return;
    }
  }
}

template <class J>
std::string dump(const J& v, int indent) {
  std::string out;
  write(out, v, indent, 0);
  return out;
}

}  // namespace

std::string dump_compact(const nlohmann::json& v) { return dump(v, -1); }

void append_string(std::string& out, std::string_view text) { write_string(out, text); }

// The text is neither parsed nor checked here. It has to be one complete JSON value, or the
// document it is later spliced into will not parse.
nlohmann::ordered_json written_json(std::string text) {
  return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kWrittenJson);
}

bool is_written_json(const nlohmann::ordered_json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kWrittenJson;
}
std::string dump_compact(const nlohmann::ordered_json& v) { return dump(v, -1); }
std::string dump_pretty(const nlohmann::json& v) { return dump(v, 2); }
std::string dump_pretty(const nlohmann::ordered_json& v) { return dump(v, 2); }

}  // namespace vl::json
