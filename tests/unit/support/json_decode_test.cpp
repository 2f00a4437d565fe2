/*
 * Decodes JSON into C++ values and compares the results and the exact error texts. Level, Tag and
 * Workspace are small sample types: an enum supplies its names through json_variants, a record
 * supplies from_json, and both can then be nested in vectors, optionals and maps. The same types
 * are read by two routes: decode takes a parsed value and reports errors without a position, while
 * decode_text and Document::decode add line and column. Some messages also differ in wording
 * between the routes, so each has its own table.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace {

using nlohmann::json;
namespace vj = vl::json;

enum class Level { Low, High, Critical };
// The names stand in the order of the enumerators, so the two lists have to change together. The
// error for an unknown variant prints them in this order too.
constexpr std::array<std::string_view, 3> kLevels{"Low", "High", "Critical"};
// The argument's value is ignored; its type alone selects the overload for this enum.
std::span<const std::string_view> json_variants(Level) { return kLevels; }

struct Tag {
  std::string text;
  std::uint32_t weight = 0;
  static vl::Result<Tag> from_json(const json& v) {
    Tag t;
    // The order of the fields matters: a record may also be written as an array, and then ["b", 3]
    // fills text and weight by position. Neither field has a default here, so both must be
    // present.
    VL_TRY(vj::read_record(v, "Tag", {vj::field("text", t.text), vj::field("weight", t.weight)}));
    return t;
  }
};

struct Workspace {
  std::string name;
  // An optional member may be null or absent in an object and is then empty.
  std::optional<bool> pinned;
  std::vector<Tag> tags;
  Level level = Level::Low;
  static vl::Result<Workspace> from_json(const json& v) {
    Workspace w;
    VL_TRY(vj::read_record(
        v, "Workspace",
        {vj::field("name", w.name), vj::field("pinned", w.pinned), vj::defaulted("tags", w.tags),
         vj::defaulted("level", w.level)}));
    return w;
  }
};

// Success becomes "<ok>", so input that is wrongly accepted shows up as a plain mismatch in the
// tables.
template <class T>
std::string error_of(const vl::Result<T>& r) {
  return r.ok() ? "<ok>" : r.error_text();
}

TEST(JsonDecode, reads_primitives_from_parsed_values) {
  EXPECT_EQ(*vj::decode<bool>(json(true)), true);
  EXPECT_EQ(*vj::decode<std::uint8_t>(json(255)), 255);
  EXPECT_EQ(*vj::decode<std::int64_t>(json(INT64_MIN)), INT64_MIN);
  EXPECT_EQ(*vj::decode<std::uint64_t>(json(UINT64_MAX)), UINT64_MAX);
  // Whole numbers are accepted for floating point targets; the reverse is refused, even for 2.0.
  EXPECT_EQ(*vj::decode<double>(json(3)), 3.0);
  EXPECT_EQ(*vj::decode<float>(json(0.5)), 0.5f);
  // 1e300 is beyond the range of float and becomes infinity instead of an error, unlike integers,
  // which are refused when out of range.
  EXPECT_EQ(*vj::decode<float>(json(1e300)), HUGE_VALF);
  EXPECT_EQ(*vj::decode<Level>(json("Critical")), Level::Critical);
  EXPECT_EQ(*vj::decode<std::string>(json("é")), "é");
  EXPECT_EQ(*vj::decode<json>(json::parse(R"({"a":[null]})")), json::parse(R"({"a":[null]})"));
  EXPECT_FALSE(vj::decode<std::optional<int>>(json(nullptr))->has_value());
  // The first star opens the result, the second the optional inside it.
  EXPECT_EQ(**vj::decode<std::optional<int>>(json(7)), 7);
  EXPECT_EQ(*vj::decode<std::vector<int>>(json::parse("[1,2]")), (std::vector<int>{1, 2}));
  EXPECT_EQ((*vj::decode<std::map<std::string, std::string>>(json::parse(R"({"k":"v"})"))),
            (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST(JsonDecode, refuses_wrong_types_and_out_of_range_numbers_without_positions) {
  const std::pair<std::string, std::string> cases[] = {
      {error_of(vj::decode<std::uint32_t>(json(-1))), "invalid value: integer `-1`, expected u32"},
      {error_of(vj::decode<std::uint32_t>(json(4294967296ull))), "invalid value: integer `4294967296`, expected u32"},
      {error_of(vj::decode<std::int8_t>(json(128))), "invalid value: integer `128`, expected i8"},
      {error_of(vj::decode<std::int32_t>(json(-2147483649ll))), "invalid value: integer `-2147483649`, expected i32"},
      {error_of(vj::decode<std::uint64_t>(json(1.5))), "invalid type: floating point `1.5`, expected u64"},
      {error_of(vj::decode<std::uint32_t>(json(2.0))), "invalid type: floating point `2.0`, expected u32"},
      {error_of(vj::decode<std::uint32_t>(json("90"))), "invalid type: string \"90\", expected u32"},
      {error_of(vj::decode<std::string>(json(5))), "invalid type: integer `5`, expected a string"},
      {error_of(vj::decode<std::string>(json(nullptr))), "invalid type: null, expected a string"},
      {error_of(vj::decode<bool>(json(1))), "invalid type: integer `1`, expected a boolean"},
      {error_of(vj::decode<bool>(json("true"))), "invalid type: string \"true\", expected a boolean"},
      {error_of(vj::decode<float>(json(false))), "invalid type: boolean `false`, expected f32"},
      {error_of(vj::decode<double>(json::array())), "invalid type: sequence, expected f64"},
      {error_of(vj::decode<std::vector<int>>(json::object())), "invalid type: map, expected a sequence"},
      {error_of(vj::decode<std::vector<std::string>>(json::parse(R"(["a", 1])"))),
       "invalid type: integer `1`, expected a string"},
      {error_of(vj::decode<std::map<std::string, int>>(json::array())), "invalid type: sequence, expected a map"},
      {error_of(vj::decode<bool>(json("a\"b\\\n\x01\xCC\x81\xC3\xA9"))),
       "invalid type: string \"a\\\"b\\\\\\n\\u{1}\\u{301}\xC3\xA9\", expected a boolean"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(JsonDecode, reads_records_from_objects_and_arrays) {
  // Keys are matched with their case, so "Name" is an unknown key like "extra", and both are
  // skipped whatever their values. The tags mix the object and the array form of one record.
  auto w = vj::decode_text<Workspace>(
      R"({"name": "w", "Name": 1, "extra": {"deep": [1]}, "pinned": null, "tags": [{"text": "a", "weight": 2}, ["b", 3]], "level": "High"})");
  ASSERT_TRUE(w.ok()) << w.error_text();
  EXPECT_EQ(w->name, "w");
  EXPECT_FALSE(w->pinned.has_value());
  ASSERT_EQ(w->tags.size(), 2u);
  EXPECT_EQ(w->tags[1].text, "b");
  EXPECT_EQ(w->tags[1].weight, 3u);
  EXPECT_EQ(w->level, Level::High);

  // The array stops after two of four fields, which is allowed because tags and level have
  // defaults.
  auto short_form = vj::decode<Workspace>(json::parse(R"(["x", true])"));
  ASSERT_TRUE(short_form.ok()) << short_form.error_text();
  EXPECT_EQ(short_form->pinned, true);
  EXPECT_TRUE(short_form->tags.empty());

  // A variant may also be written as a map with its name as the single key and null as the value.
  auto with_variant_map = vj::decode<Workspace>(json::parse(R"({"name": "x", "level": {"Critical": null}})"));
  ASSERT_TRUE(with_variant_map.ok()) << with_variant_map.error_text();
  EXPECT_EQ(with_variant_map->level, Level::Critical);
}

TEST(JsonDecode, record_errors_from_text_carry_the_reader_position) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"pinned": true})", "missing field `name` at line 1 column 16"},
      {"{\n  \"name\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 11"},
      {R"({"name": [1]})", "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"name": {"a": 1}})", "invalid type: map, expected a string at line 1 column 9"},
      {R"({"name": "a", "name": "b"})", "duplicate field `name` at line 1 column 20"},
      {R"({"name" : "a", "name" : "b"})", "duplicate field `name` at line 1 column 22"},
      {R"({"name": 1, "name": "b"})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"name": "a", "pinned": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 25"},
      {R"({"name": "a", "tags": [{"text": "t", "weight": -1}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 49"},
      {R"({"name": "a", "tags": [{"text": "t", "weight": 1.5}]})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 50"},
      {R"({"name": "a", "tags": [{"text": "t"}]})", "missing field `weight` at line 1 column 36"},
      {R"({"name": "a", "tags": [null]})", "invalid type: null, expected struct Tag at line 1 column 27"},
      {R"({"name": "a", "tags": {}})", "invalid type: map, expected a sequence at line 1 column 22"},
      {R"({"name": "a", "tags": [["t"]]})", "invalid length 1, expected struct Tag with 2 elements at line 1 column 28"},
      {R"({"name": "a", "tags": [["t", 1, 2]]})", "trailing characters at line 1 column 33"},
      {R"({"name": "a", "level": "Medium"})",
       "unknown variant `Medium`, expected one of `Low`, `High`, `Critical` at line 1 column 31"},
      {R"({"name": "a", "level": 3})", "expected value at line 1 column 24"},
      {R"({"name": "a", "level": {"Low": 1}})", "invalid type: integer `1`, expected unit at line 1 column 32"},
      {R"(["a"])", "invalid length 1, expected struct Workspace with 4 elements at line 1 column 5"},
      {R"("a")", "invalid type: string \"a\", expected struct Workspace at line 1 column 3"},
      {R"({"name": 5} x)", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"name": "a"} x)", "trailing characters at line 1 column 15"},
  };
  // Errors come in reading order: a wrong first value is reported before the repeated key after
  // it, and text after the record matters only once the record itself is good.
  for (const auto& [text, want] : cases) EXPECT_EQ(error_of(vj::decode_text<Workspace>(text)), want) << text;
}

TEST(JsonDecode, record_errors_from_parsed_values_have_no_position) {
  // Compare with the table for text: the three-element tag is an "invalid length 3" here but
  // "trailing characters" there, as a parsed array knows its size in advance.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"pinned": true})", "missing field `name`"},
      {R"({"name": "a", "tags": [["t", 1, 2]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"name": "a", "level": 3})", "invalid type: integer `3`, expected string or map"},
      {R"({"name": "a", "level": {}})", "invalid value: map, expected map with a single key"},
      {R"({"name": "a", "level": {"Low": null, "High": null}})", "invalid value: map, expected map with a single key"},
      {R"({"name": "a", "level": "low"})", "unknown variant `low`, expected one of `Low`, `High`, `Critical`"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(error_of(vj::decode<Workspace>(json::parse(text))), want) << text;
}

TEST(JsonDecode, maps_read_from_text_keep_the_later_of_repeated_keys) {
  // Maps differ from records, where a repeated key is an error. Every value is still checked, so a
  // wrong type in the earlier entry fails even though the later one would replace it.
  auto headers = vj::decode_text<std::map<std::string, std::string>>(R"({"X-A": "1", "X-A": "2"})");
  ASSERT_TRUE(headers.ok());
  EXPECT_EQ(headers->at("X-A"), "2");
  EXPECT_EQ(error_of(vj::decode_text<std::map<std::string, std::string>>(R"({"X-A": 1, "X-A": "2"})")),
            "invalid type: integer `1`, expected a string at line 1 column 9");
}

TEST(JsonDecode, document_decode_is_positioned_and_copies_are_not) {
  auto doc = vj::Document::parse(R"({"n": -3})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(error_of(doc->decode<std::map<std::string, std::uint16_t>>()),
            "invalid value: integer `-3`, expected u16 at line 1 column 8");
  const json copy = doc->root();
  EXPECT_EQ(error_of(vj::decode<std::map<std::string, std::uint16_t>>(copy)),
            "invalid value: integer `-3`, expected u16");
}

}  // namespace
