// The strict reader: one recursive-descent pass over the bytes. Error texts and positions are the
// ones the interface expects: "error" positions count the bytes consumed so far, "peek" positions
// also count the byte being looked at.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "support/json.hpp"
#include "support/json_internal.hpp"

namespace vl::json {

// Parses JSON text strictly into nlohmann values, either plainly or into a Document that can later
// tell where each node stood. Parser does the work for both; when tracking, it fills the tables
// here, keyed by node address, so the root must be in place before parsing starts and the tree
// must not be changed afterwards. Errors stop the descent at once and are worded with a line and
// column. Bytes after the value are merely noted, and the callers decide whether to refuse them.
// ValueCounter estimates the same element cost from text that arrives in pieces, without building
// anything.
struct Document::Impl {
  nlohmann::json root;
  std::unordered_map<const nlohmann::json*, detail::NodeSpan> spans;
  std::unordered_map<const nlohmann::json*, std::vector<detail::Member>> members;
  // A deque, because push_back leaves the elements already in it where they are, and members and
  // spans hold their addresses.
  std::deque<nlohmann::json> shadowed;  // earlier values of repeated keys, for record readers
  // Starts with 0, then the offset after each newline, in ascending order for the binary search in
  // line_column.
  std::vector<std::size_t> line_starts;
  std::optional<std::size_t> trailing;  // offset of the first non-blank byte after the value
};

namespace internal {

// Needs i < s.size(). The lead byte gives the length, its payload bits and the smallest value that
// needs this length; each further byte adds six bits. C3 A9 gives 0x03, then 0x03 << 6 | 0x29 =
// 0xE9.
std::int32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  if (s.size() - i < static_cast<std::size_t>(len)) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The min test refuses overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return static_cast<std::int32_t>(cp);
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else if (next_code_point(s, i) < 0) {
      return false;
    }
  }
  return true;
}

// Does not check cp, so callers must keep surrogates and values above U+10FFFF out. U+20AC becomes
// E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string position_text(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t nl = before.rfind('\n');
  const std::size_t column = nl == std::string_view::npos ? offset : offset - nl - 1;
  return fmt::format(" at line {} column {}", line, column);
}

}  // namespace internal

namespace {

// Parser counts down from this and fails on reaching zero, so 127 nested containers are read and
// the 128th is refused.
constexpr int kMaxDepth = 128;
// What an array or object costs against an element bound, in scalars: its own allocation besides
// its slot.
constexpr std::size_t kContainerCost = 4;

// Where a parsed node stood, handed to the parent, which registers it once the node has reached
// its final address (container storage moves while it grows).
struct Pending {
  detail::NodeSpan span;
  // Kept apart from members so that an empty object is still registered, with an empty list.
  bool object = false;
  std::vector<detail::Member> members;
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Whether a number that from_chars could not represent is too large (rather than too small).
bool overflows(std::string_view token) {
  // Works out the decimal place of the first nonzero digit and adds the exponent. 1e400 gives 1 +
  // 400, above zero, so too large; 0.001e-400 gives -2 - 400, so too small.
  std::size_t i = token[0] == '-' ? 1 : 0;
  long long magnitude = 0;
  bool seen_nonzero = false;
  for (; i < token.size() && is_digit(token[i]); ++i) {
    if (token[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++magnitude;
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && is_digit(token[i]); ++i) {
      if (seen_nonzero) continue;
      if (token[i] != '0') seen_nonzero = true;
      else --magnitude;
    }
  }
  if (!seen_nonzero) return false;
  long long exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
    // The cap keeps a very long exponent from overflowing the arithmetic.
    for (; i < token.size(); ++i) exponent = std::min(exponent * 10 + (token[i] - '0'), 100000LL);
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

// J picks the plain or the key-ordered value type. With Track the parser writes spans and members
// through impl_, which must then not be null. A function that returns false has set the error text
// and position, and callers pass the false straight up, leaving `out` half filled.
template <class J, bool Track>
class Parser {
 public:
  Parser(std::string_view text, Document::Impl* impl, std::size_t budget = SIZE_MAX)
      : s_(text), impl_(impl), budget_(budget) {}

  // Parses the leading value into `out`, which must already be at its final address.
  bool root(J& out) {
    Pending p;
    if (!value(out, p)) return false;
    // The root has no parent to register it, so that happens here.
    if constexpr (Track) place(&out, std::move(p));
    skip_ws();
    if (i_ < s_.size()) trailing_ = i_;
    return true;
  }

  std::optional<std::size_t> trailing() const { return trailing_; }
  std::string error_text() const { return err_ + internal::position_text(s_, err_at_); }

 private:
  // The cast keeps bytes from 0x80 up positive, so none of them can be taken for the -1 that marks
  // the end.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }

  bool fail(const char* text) {
    err_ = text;
    err_at_ = i_;
    return false;
  }
  bool fail_peek(const char* text) {
    err_ = text;
    err_at_ = std::min(s_.size(), i_ + 1);
    return false;
  }

  void place(const nlohmann::json* node, Pending&& p) {
    impl_->spans.emplace(node, p.span);
    if (p.object) impl_->members.emplace(node, std::move(p.members));
  }

  // Charges the budget, then dispatches on the first byte. A scalar costs 1 and a container
  // kContainerCost, while keys are free, so [1,2] costs 4 + 1 + 1 = 6. The span starts after
  // leading blanks and ends just past the value.
  bool value(J& out, Pending& p) {
    skip_ws();
    const int c = peek();
    if (c < 0) return fail_peek("EOF while parsing a value");
    const std::size_t cost = c == '[' || c == '{' ? kContainerCost : 1;
    // Tested before the subtraction, since the unsigned budget would otherwise wrap round to a
    // huge allowance.
    if (budget_ < cost) return fail_peek(kTooManyValues);
    budget_ -= cost;
    p.span.begin = i_;
    bool good = true;
    switch (c) {
      case 'n':
        ++i_;
        good = ident("ull");
        out = nullptr;
        break;
      case 't':
        ++i_;
        good = ident("rue");
        out = true;
        break;
      case 'f':
        ++i_;
        good = ident("alse");
        out = false;
        break;
      case '-':
        ++i_;
        good = number(false, out);
        break;
      case '"': {
        ++i_;
        std::string text;
        good = string(text);
        out = std::move(text);
        break;
      }
      case '[':
        good = array(out, p);
        break;
      case '{':
        good = object(out, p);
        break;
      default:
        if (is_digit(c)) {
          good = number(true, out);
          break;
        }
        return fail_peek("expected value");
    }
    p.span.end = i_;
    return good;
  }

  bool ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      // The mismatching byte is consumed before the failure, so nulx is reported at column 4.
      if (s_[i_++] != expected) return fail("expected ident");
    }
    return true;
  }

  // When `positive` is false the minus sign is already consumed, so the token starts one byte
  // back. Integers that fit are stored exactly; the rest are converted from the whole token as a
  // double.
  bool number(bool positive, J& out) {
    const std::size_t start = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) return fail("EOF while parsing a value");
    const char first = s_[i_++];
    std::uint64_t significand = 0;
    bool is_float = false;
    if (first == '0') {
      if (is_digit(peek())) return fail_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      while (is_digit(peek())) {
        const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
        // Tests for overflow before multiplying. 18446744073709551615 still fits; with a last
        // digit of 6 the number becomes a float, and significand is not used any more.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) is_float = true;
        else significand = significand * 10 + digit;
        ++i_;
      }
    } else {
      return fail("invalid number");
    }
    if (peek() == '.') {
      ++i_;
      if (!is_digit(peek())) {
        return peek() < 0 ? fail_peek("EOF while parsing a value") : fail_peek("invalid number");
      }
      while (is_digit(peek())) ++i_;
      is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (i_ >= s_.size()) return fail("EOF while parsing a value");
      if (!is_digit(s_[i_++])) return fail("invalid number");
      while (is_digit(peek())) ++i_;
      is_float = true;
    }
    if (!is_float) {
      if (positive) {
        out = significand;
        return true;
      }
      // -0 and integers below the signed range are floating point, as in the reader we follow.
      if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
        // Negating as unsigned also covers 2^63, which has no positive int64 counterpart:
        // -9223372036854775808 stays an integer.
        out = static_cast<std::int64_t>(std::uint64_t{0} - significand);
        return true;
      }
    }
    const std::string_view token = s_.substr(start, i_ - start);
    double parsed = 0.0;
    const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), parsed);
    (void)ptr;
    // from_chars reports too large and too small alike, so overflows tells them apart: 1e400 is an
    // error, while -1e-400 becomes -0.0.
    if (ec == std::errc::result_out_of_range || std::isinf(parsed)) {
      if (overflows(token)) return fail("number out of range");
      parsed = positive ? 0.0 : -0.0;
    }
    out = parsed;
    return true;
  }

  bool hex4(std::uint16_t& v) {
    if (s_.size() - i_ < 4) {
      // Moves to the end so that the error position counts the whole cut-off escape.
      i_ = s_.size();
      return fail("EOF while parsing a string");
    }
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_ + k];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) {
        // Steps over all four characters whichever one was wrong, so the position follows the
        // whole group.
        i_ += 4;
        return fail("invalid escape");
      }
      v = static_cast<std::uint16_t>(v * 16 + d);
    }
    i_ += 4;
    return true;
  }

  bool unicode_escape(std::string& out) {
    std::uint16_t n1 = 0;
    if (!hex4(n1)) return false;
    // A low surrogate cannot come first; letting it through would make append_utf8 write
    // ill-formed bytes.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      internal::append_utf8(out, n1);
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      if (i_ >= s_.size()) return fail("EOF while parsing a string");
      if (s_[i_++] != expected) return fail("unexpected end of hex escape");
    }
    std::uint16_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
    internal::append_utf8(out, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  bool escape(std::string& out) {
    if (i_ >= s_.size()) return fail("EOF while parsing a string");
    switch (s_[i_++]) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': return unicode_escape(out);
      default: return fail("invalid escape");
    }
  }

  // Called after the opening quote.
  bool string(std::string& out) {
    // Marks the start of a run without escapes. Runs are appended in one piece when a quote or
    // backslash ends them, and the mark moves past each escape.
    std::size_t start = i_;
    for (;;) {
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20) ++i_;
      if (i_ == s_.size()) return fail("EOF while parsing a string");
      if (s_[i_] == '"') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        // Raw bytes are copied unchecked above, so the finished text is checked as a whole, and an
        // error is placed after the closing quote.
        if (!internal::valid_utf8(out)) return fail("invalid unicode code point");
        return true;
      }
      if (s_[i_] == '\\') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        if (!escape(out)) return false;
        start = i_;
        continue;
      }
      ++i_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  // Steps over the separator before the next item of an array or object; `done` at the close.
  bool next_item(char close, bool& first, bool& done, const char* eof_text, const char* comma_text) {
    // Leaves the closing bracket for the caller to step over. A comma before the first item is not
    // caught here: it is taken as the start of an item, so for [,1] value reports "expected
    // value".
    skip_ws();
    int c = peek();
    done = c == close;
    if (done) return true;
    if (c == ',' && !first) {
      ++i_;
      skip_ws();
      c = peek();
      if (c == close) return fail_peek("trailing comma");
      if (c < 0) return fail_peek("EOF while parsing a value");
    } else if (c < 0) {
      return fail_peek(eof_text);
    } else if (first) {
      first = false;
    } else {
      return fail_peek(comma_text);
    }
    return true;
  }

  bool array(J& out, Pending& p) {
    (void)p;
    // The level is given back on success alone, which is enough because a failure ends the parse.
    if (--depth_ == 0) return fail_peek("recursion limit exceeded");
    ++i_;
    out = J::array();
    auto& items = out.template get_ref<typename J::array_t&>();
    std::vector<Pending> pending;
    bool first = true;
    for (;;) {
      bool done = false;
      if (!next_item(']', first, done, "EOF while parsing a list", "expected `,` or `]`")) return false;
      if (done) break;
      items.emplace_back();
      Pending child;
      // The element is parsed in place; nested calls do not touch `items`, so the reference holds
      // until the next emplace_back.
      if (!value(items.back(), child)) return false;
      if constexpr (Track) pending.push_back(std::move(child));
    }
    ++i_;
    ++depth_;
    if constexpr (Track) {
      // Registration waits for the closing bracket, because growth of the vector would have
      // changed the addresses.
      for (std::size_t k = 0; k < items.size(); ++k) place(&items[k], std::move(pending[k]));
    }
    return true;
  }

  // Notes on one occurrence of a key. The iterator stays good while the map grows because tracking
  // is used with the node-based map of nlohmann::json. `next` is the offset of the comma or brace
  // after the value.
  struct PendingMember {
    typename J::object_t::iterator it;
    std::size_t key_end;
    std::size_t colon;
    std::size_t next;
    Pending value;
    const nlohmann::json* shadow = nullptr;  // set when a later occurrence replaced this value
  };

  bool object(J& out, Pending& p) {
    if (--depth_ == 0) return fail_peek("recursion limit exceeded");
    ++i_;
    out = J::object();
    auto& map = out.template get_ref<typename J::object_t&>();
    std::vector<PendingMember> pending;
    bool first = true;
    for (;;) {
      bool done = false;
      if (!next_item('}', first, done, "EOF while parsing an object", "expected `,` or `}`")) return false;
      if (done) break;
      if (peek() != '"') return fail_peek("key must be a string");
      ++i_;
      std::string key;
      if (!string(key)) return false;
      const std::size_t key_end = i_;
      skip_ws();
      if (peek() != ':') return peek() < 0 ? fail_peek("EOF while parsing an object") : fail_peek("expected `:`");
      const std::size_t colon = i_++;
      // Parsed apart from the map, so that an earlier value under the same key is still whole when
      // it has to be set aside. Moving the item later hands over its storage, so nodes inside it
      // keep their registered addresses.
      J item;
      Pending child;
      if (!value(item, child)) return false;
      skip_ws();
      auto [it, inserted] = map.emplace(std::move(key), J());
      if constexpr (Track) {
        if (!inserted) {
          impl_->shadowed.push_back(std::move(it->second));
          // Finds the occurrence whose value was just moved out, searching from the latest. For
          // {"a":1,"a":2,"a":3} the deque ends up with 1 and 2, the map with 3, and the member
          // list with all three.
          for (auto r = pending.rbegin(); r != pending.rend(); ++r) {
            if (r->it == it && r->shadow == nullptr) {
              r->shadow = &impl_->shadowed.back();
              break;
            }
          }
        }
        pending.push_back(PendingMember{it, key_end, colon, i_, std::move(child), nullptr});
      }
      it->second = std::move(item);
    }
    ++i_;
    ++depth_;
    if constexpr (Track) {
      p.object = true;
      p.members.reserve(pending.size());
      for (auto& m : pending) {
        const nlohmann::json* node = m.shadow ? m.shadow : &m.it->second;
        place(node, std::move(m.value));
        // The name comes from the map because the local key was moved from in emplace.
        p.members.push_back(detail::Member{m.it->first, node, m.key_end, m.colon, m.next});
      }
    } else {
      (void)p;
    }
    return true;
  }

  std::string_view s_;
  Document::Impl* impl_;
  std::size_t i_ = 0;
  int depth_ = kMaxDepth;
  std::size_t budget_;
  std::string err_;
  std::size_t err_at_ = 0;
  std::optional<std::size_t> trailing_;
};

template <class J>
Result<J> parse_plain(std::string_view text, std::size_t max_elements = SIZE_MAX) {
  J out;
  Parser<J, false> parser(text, nullptr, max_elements);
  if (!parser.root(out)) return fail(parser.error_text());
  // The added 1 counts the offending byte itself, as peek positions do.
  if (auto at = parser.trailing()) return fail("trailing characters" + internal::position_text(text, *at + 1));
  return out;
}

}  // namespace

// State is kept between calls, so a piece may end inside a string, an escape or a number.
// {"a":[1,2]} counts 4 + 4 + 1 + 1 = 10, the cost the parser would charge. Nothing is validated,
// and counting stops for good once the nesting is too deep.
void ValueCounter::feed(std::string_view part) {
  for (const char c : part) {
    if (too_deep_) return;
    if (in_string_) {
      if (escaped_) escaped_ = false;
      else if (c == '\\') escaped_ = true;
      else if (c == '"') in_string_ = false;
      continue;
    }
    if (in_token_) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') continue;
      // No `continue` here: the byte that ends the token, perhaps a comma or bracket, still has to
      // go through the switch.
      in_token_ = false;
    }
    switch (c) {
      case ' ': case '\t': case '\r': case '\n': case ':':
        break;
      case '"':
        in_string_ = true;
        // A string where a key is due is not counted; it switches the level to value until the
        // next comma switches it back.
        if (!levels_.empty() && levels_.back() == Level::key) levels_.back() = Level::value;
        else ++count_;
        break;
      case '[':
      case '{':
        if (levels_.size() >= static_cast<std::size_t>(kMaxDepth)) {
          too_deep_ = true;
          return;
        }
        count_ += kContainerCost;
        levels_.push_back(c == '[' ? Level::array : Level::key);
        break;
      case ']':
      case '}':
        if (!levels_.empty()) levels_.pop_back();
        break;
      case ',':
        if (!levels_.empty() && levels_.back() == Level::value) levels_.back() = Level::key;
        break;
      default:
        ++count_;
        in_token_ = true;
    }
  }
}

Result<nlohmann::json> parse_strict(std::string_view text) { return parse_plain<nlohmann::json>(text); }

// The bound is in cost units, where a container weighs kContainerCost, not in plain items.
Result<nlohmann::json> parse_strict(std::string_view text, std::size_t max_elements) {
  return parse_plain<nlohmann::json>(text, max_elements);
}

Result<nlohmann::ordered_json> parse_strict_ordered(std::string_view text) {
  return parse_plain<nlohmann::ordered_json>(text);
}

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
// Defaulted here, where Impl is complete, as its deletion requires. Moving a Document hands over
// the Impl without moving the nodes, so the address tables hold; a moved-from Document must not be
// queried.
Document::~Document() = default;

// Accepts text after the value and leaves it to check_end. The text itself is not kept, so the
// line starts are gathered now for later positions.
Result<Document> Document::parse_value(std::string_view text) {
  auto impl = std::make_unique<Impl>();
  Parser<nlohmann::json, true> parser(text, impl.get());
  if (!parser.root(impl->root)) return fail(parser.error_text());
  impl->trailing = parser.trailing();
  impl->line_starts.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') impl->line_starts.push_back(i + 1);
  }
  return Document(std::move(impl));
}

Result<Document> Document::parse(std::string_view text) {
  auto doc = parse_value(text);
  if (!doc) return doc;
  VL_TRY(doc->check_end());
  return doc;
}

Status Document::check_end() const {
  if (!impl_->trailing) return ok();
  const auto [line, column] = line_column(*impl_->trailing + 1);
  return fail(fmt::format("trailing characters at line {} column {}", line, column));
}

const nlohmann::json& Document::root() const { return impl_->root; }

std::pair<std::size_t, std::size_t> Document::line_column(std::size_t offset) const {
  const auto& starts = impl_->line_starts;
  const auto it = std::upper_bound(starts.begin(), starts.end(), offset) - 1;
  return {static_cast<std::size_t>(it - starts.begin()) + 1, offset - *it};
}

// Finds nodes of this tree by address; a copy of one, even if equal, gives null.
const detail::NodeSpan* Document::span(const nlohmann::json& node) const {
  const auto it = impl_->spans.find(&node);
  return it == impl_->spans.end() ? nullptr : &it->second;
}

const std::vector<detail::Member>* Document::members(const nlohmann::json& node) const {
  const auto it = impl_->members.find(&node);
  return it == impl_->members.end() ? nullptr : &it->second;
}

}  // namespace vl::json
