/*
 * Pins down the strict JSON reader by exact results: which texts it refuses, with what message and
 * position, and what the accepted ones turn into. Malformed texts go through parse_strict and
 * Document::parse alike, so both entry points are held to the same wording. Further tests cover
 * the nesting limit, number kinds, escapes, repeated keys and the source spans a Document keeps
 * for its nodes. The last test ties ValueCounter to the parser's own bound by feeding the count
 * back as the limit of a parse.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace {

using nlohmann::json;
namespace vj = vl::json;

// One refused input with its complete message. The message is compared for equality, so a shift of
// one column fails the case.
struct BadText {
  std::string text;
  std::string error;
};

TEST(JsonReader, reports_syntax_errors_with_their_positions) {
  const BadText cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[\n1,\n x]", "expected value at line 3 column 2"},
      {"{\r\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
  };
  for (const auto& c : cases) {
    // An accepted text has no error to compare, so ASSERT ends the whole test there, while a wrong
    // message only marks its case and the loop goes on.
    auto parsed = vj::parse_strict(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error_text(), c.error) << c.text;
    auto doc = vj::Document::parse(c.text);
    ASSERT_FALSE(doc.ok()) << c.text;
    EXPECT_EQ(doc.error_text(), c.error) << c.text;
  }
}

TEST(JsonReader, refuses_nesting_beyond_the_limit_without_exhausting_the_stack) {
  // 127 open arrays are still accepted; the 128th bracket is the one refused below, hence column
  // 128.
  const std::string ok_depth = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(vj::parse_strict(ok_depth).ok());
  // No bracket is ever closed, so a reader that went on to the end would report an end of input.
  // The message at column 128 shows that it stopped at the limit.
  auto deep = vj::parse_strict(std::string(100000, '['));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error_text(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, keeps_integer_kinds_and_turns_the_rest_into_floats) {
  // The large values sit on the edges of the 64-bit types: 18446744073709551615 is the greatest
  // unsigned value and -9223372036854775808 the least signed one. One step beyond either edge
  // gives a float instead of an error. 1e-400 underflows to zero and is accepted, whereas 1e400 is
  // refused as out of range.
  auto v = vj::parse_strict(
      R"([0, 18446744073709551615, -9223372036854775808, 18446744073709551616,
          -9223372036854775809, -0, 1.5e2, 1e-400, 2.50])");
  ASSERT_TRUE(v.ok()) << v.error_text();
  const json& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), 18446744073709551615ull);
  // is_number_integer also holds for unsigned values, so the second check is what proves the
  // signed kind.
  EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
  EXPECT_EQ(a[2].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  // -0.0 compares equal to 0.0, so only the sign bit shows that the minus survived. An integer
  // could not hold it, which is why -0 has to become a float.
  EXPECT_TRUE(std::signbit(a[5].get<double>()));
  EXPECT_EQ(a[6].get<double>(), 150.0);
  EXPECT_EQ(a[7].get<double>(), 0.0);
  EXPECT_EQ(a[8].get<double>(), 2.5);
}

TEST(JsonReader, decodes_escapes_and_keeps_utf8) {
  auto v = vj::parse_strict(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é", "\u0000"])");
  ASSERT_TRUE(v.ok()) << v.error_text();
  EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1], "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ((*v)[2], "\xC3\xA9");
  // Built with an explicit length, because a plain literal would end at the zero byte and compare
  // as empty.
  EXPECT_EQ((*v)[3].get<std::string>(), std::string(1, '\0'));
}

TEST(JsonReader, repeated_key_keeps_the_later_value) {
  auto plain = vj::parse_strict(R"({"b": 1, "a": 2, "b": 3})");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, json::parse(R"({"a": 2, "b": 3})"));

  auto ordered = vj::parse_strict_ordered(R"({"b": 1, "a": 2, "b": 3})");
  ASSERT_TRUE(ordered.ok());
  // Compared as text since the order matters here: b keeps the place of its first appearance but
  // takes the later value 3.
  EXPECT_EQ(ordered->dump(), R"({"b":3,"a":2})");

  auto doc = vj::Document::parse(R"({"b": 1, "a": 2, "b": 3} )");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->root(), *plain);
}

TEST(JsonReader, document_survives_a_move_with_its_positions) {
  auto parsed = vj::Document::parse("{\n  \"list\": [1, 2, {\"x\": true}]\n}");
  ASSERT_TRUE(parsed.ok());
  vj::Document doc = std::move(parsed).value();
  // Looked up only after the move, so the span is asked for a node of the moved document and not
  // of the one it came from.
  const json& x = doc.root()["list"][2]["x"];
  const auto* span = doc.span(x);
  ASSERT_NE(span, nullptr);
  // The column here counts the characters before the value: on the second line, true starts after
  // 23 of them. The span is half open, so end minus begin is the 4 letters of true.
  EXPECT_EQ(doc.line_column(span->begin), (std::pair<std::size_t, std::size_t>{2, 23}));
  EXPECT_EQ(span->end - span->begin, 4u);
  EXPECT_NE(doc.span(doc.root()), nullptr);
}

// The counter charges what the parser's bound charges, however the text is split, so a body
// can be refused while it arrives exactly where its parse would be.
TEST(ValueCounter, counts_what_the_parser_charges_in_any_parts) {
  // Several strings hold brackets, commas or an escaped quote, which must not be taken for
  // structure.
  const std::vector<std::string> texts = {
      "[1,2,3]", "{}", "[]", "  7 ", "\"a\\\"[{b\"", "{\"k\":\"v\",\"n\":[true,false,null,-1.5e+3]}",
      "[{\"a\":{\"b\":[\"[\",\"{\",\",\"]}}, \"x\"]", "{\"a\":[],\"b\":{},\"c\":\"\\u0041\"}",
  };
  for (const auto& text : texts) {
    vj::ValueCounter whole, bytes;
    whole.feed(text);
    // One byte at a time puts a split at every possible place, even between a backslash and the
    // quote it escapes, so the counter has to carry its state from one feed to the next.
    for (char c : text) bytes.feed(std::string_view(&c, 1));
    EXPECT_EQ(whole.count(), bytes.count()) << text;
    EXPECT_TRUE(vj::parse_strict(text, whole.count()).ok()) << text;
    // Together with the parse above this fixes the count from both sides: a limit equal to it lets
    // the text through, and one less is refused with the too-many-values message.
    auto short_by_one = vj::parse_strict(text, whole.count() - 1);
    ASSERT_FALSE(short_by_one.ok()) << text;
    EXPECT_NE(short_by_one.error_text().find(vj::kTooManyValues), std::string::npos) << text;
  }
}

}  // namespace
