/*
 * Checks the text that the JSON writer produces, in compact and pretty form, against exact
 * strings. Numbers are also read back, so the short forms are shown to lose nothing. The string
 * tests cover which bytes are escaped, which pass through and what replaces invalid UTF-8.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "support/json.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace vj = vl::json;

TEST(JsonWrite, f32_writes_the_shortest_text_of_the_float) {
  // Widened to double, 0.1f is 0.10000000149011612; the text must be the shortest one that still
  // names the same float.
  EXPECT_EQ(vj::dump_compact(vj::f32(0.1f)), "0.1");
  EXPECT_EQ(vj::dump_compact(vj::f32(1.0f)), "1.0");
  EXPECT_EQ(vj::dump_compact(vj::f32(0.3f)), "0.3");
  EXPECT_EQ(vj::dump_compact(vj::f32(16777216.0f)), "16777216.0");
  EXPECT_EQ(vj::dump_compact(vj::f32(-2.5e-7f)), "-2.5e-7");
  EXPECT_EQ(vj::dump_compact(vj::f32(std::numeric_limits<float>::quiet_NaN())), "null");
  EXPECT_EQ(vj::decode<float>(vj::f32(0.1f)).value(), 0.1f);
}

TEST(JsonWrite, doubles_use_shortest_round_trip_text_and_non_finite_becomes_null) {
  // The cases sit on both sides of each change of notation: 1e15 is written out and 1e16 is not,
  // 0.00001 is written out and 1e-6 is not. The mantissa is normalised too, so 17e20 comes out as
  // 1.7e21.
  const std::pair<double, std::string> cases[] = {
      {1.0, "1.0"},          {-0.0, "-0.0"},        {0.1, "0.1"},
      {123.456, "123.456"},  {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {1.5e300, "1.5e300"},  {0.0001, "0.0001"},    {0.00001, "0.00001"},
      {1e-6, "1e-6"},        {1.25e-7, "1.25e-7"},  {17e20, "1.7e21"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(vj::dump_compact(json(value)), text) << text;
    auto back = vj::parse_strict(text);
    ASSERT_TRUE(back.ok()) << text;
    // -0.0 equals 0.0 in this comparison, so the sign of zero is held by the text check alone.
    EXPECT_EQ(back->get<double>(), value) << text;
  }
  EXPECT_EQ(vj::dump_compact(json::array({std::nan(""), HUGE_VAL, -HUGE_VAL})), "[null,null,null]");
  EXPECT_EQ(vj::describe(json(1e16)), "floating point `1e16`");
}

TEST(JsonWrite, pretty_and_compact_shapes) {
  // The ordered type keeps b before a, while plain json sorts its keys, as the last check of this
  // test shows.
  ordered_json v = ordered_json::object();
  v["b"] = 1;
  v["a"] = ordered_json::array({1, "x"});
  v["c"] = ordered_json::object();
  v["d"] = ordered_json::array();
  v["e"] = ordered_json::object({{"k", nullptr}});
  EXPECT_EQ(vj::dump_compact(v), R"({"b":1,"a":[1,"x"],"c":{},"d":[],"e":{"k":null}})");
  // Empty objects and arrays stay on one line even in the pretty form.
  EXPECT_EQ(vj::dump_pretty(v),
            "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    \"x\"\n  ],\n  \"c\": {},\n  \"d\": [],\n"
            "  \"e\": {\n    \"k\": null\n  }\n}");
  EXPECT_EQ(vj::dump_pretty(json::object()), "{}");
  EXPECT_EQ(vj::dump_compact(json::parse(R"({"z":true,"a":-5})")), R"({"a":-5,"z":true})");
}

TEST(JsonWrite, strings_stay_utf8_and_escape_only_what_json_requires) {
  EXPECT_EQ(vj::dump_compact(json("é😀\"\\/\n\t\x01\x7f")), "\"é😀\\\"\\\\/\\n\\t\\u0001\x7f\"");
  // The stray byte becomes U+FFFD, the bytes EF BF BD. The literals are split before the b because
  // it is a hex digit and would be read as part of the escape.
  EXPECT_EQ(vj::dump_compact(json(std::string("a\xff") + "b")), "\"a\xEF\xBF\xBD" "b\"");
  const std::string text = R"({"k":"é\u0000 \"q\""})";
  auto parsed = vj::parse_strict(text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(vj::dump_compact(*parsed), R"({"k":"é\u0000 \"q\""})");
  // Long plain runs are taken several bytes at once: whatever needs care is found at every place.
  const std::pair<std::string, std::string> cares[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x01", "\\u0001"}, {"\x1f", "\\u001f"},
      {" ", " "}, {"\x7f", "\x7f"}, {"é", "é"}, {"\xff", "\xEF\xBF\xBD"}};
  for (const auto& [raw, written] : cares)
    for (std::size_t at = 0; at <= 17; ++at) {
      // There are 17 plain bytes around the piece in each round, so only its offset moves, from
      // the very start to the very end.
      const std::string before(at, 'a'), after(17 - at, 'b');
      EXPECT_EQ(vj::dump_compact(json(before + raw + after)), "\"" + before + written + after + "\"") << at;
    }
}

}  // namespace
