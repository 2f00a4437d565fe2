/*
 * Exercises the build-time asset generator: the perfect hash that gives each path its own row, and
 * the HTML scanner that finds inline scripts and adds nonces to styles. The hash tests recompute a
 * key's row with the shell::phf functions from the table's own key and displacements, so builder
 * and lookup are checked against each other.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "html_scan.hpp"
#include "perfect_hash.hpp"

namespace vl::asset_gen {
namespace {

// Multiplying by 7919 spreads the numbers but keeps the paths distinct, which the builder needs
// since it refuses duplicates.
std::vector<std::string> paths(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("/static/chunk-" + std::to_string(i * 7919) + ".js");
  return out;
}

std::size_t row_of(const PerfectHash& t, const std::string& key) {
  return shell::phf::row_index(shell::phf::hash(key, t.key), t.displacements.data(), t.displacements.size(),
                               t.order.size());
}

TEST(PerfectHash, every_key_lands_on_its_own_row) {
  for (std::size_t n : {1u, 2u, 5u, 15u, 154u, 1000u}) {
    const auto keys = paths(n);
    const auto table = build_perfect_hash(keys);
    ASSERT_TRUE(table) << n;
    // One displacement serves about five keys, rounded up: 154 keys give (154 + 4) / 5 = 31.
    EXPECT_EQ(table->displacements.size(), (n + 4) / 5) << n;
    ASSERT_EQ(table->order.size(), n);
    std::set<std::size_t> stored(table->order.begin(), table->order.end());
    EXPECT_EQ(stored.size(), n) << "a key is stored twice";
    // `order` maps a row to the index of its key, so hashing that key must lead back to the same
    // row.
    for (std::size_t row = 0; row < n; ++row) EXPECT_EQ(row_of(*table, keys[table->order[row]]), row) << n;
  }
}

TEST(PerfectHash, same_keys_give_the_same_tables) {
  const auto a = build_perfect_hash(paths(154));
  const auto b = build_perfect_hash(paths(154));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->key, b->key);
  EXPECT_EQ(a->order, b->order);
}

TEST(PerfectHash, refuses_duplicate_keys_and_accepts_none) {
  EXPECT_FALSE(build_perfect_hash({"/a.js", "/b.js", "/a.js"}));
  const auto empty = build_perfect_hash({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->displacements.empty());
  EXPECT_TRUE(empty->order.empty());
}

TEST(HtmlScan, finds_inline_scripts_only) {
  // The '>' in the quoted data-x value must not end the tag, and the newline after the last
  // script's name must still count as the end of that name.
  const std::string html =
      "<head><SCRIPT type=\"text/javascript\">one()</SCRIPT>"
      "<script src=\"/app.js\"></script>"
      "<script data-x='a>b'>two()</script>"
      "<scripts>not a script</scripts>"
      "<script\n>three()</script></head>";
  const auto scripts = inline_scripts(html);
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0], "one()");
  EXPECT_EQ(scripts[1], "two()");
  EXPECT_EQ(scripts[2], "three()");
}

TEST(HtmlScan, src_is_told_apart_from_look_alike_attributes) {
  EXPECT_TRUE(has_attribute(" src=\"/a.js\"", "src"));
  EXPECT_TRUE(has_attribute(" defer SRC=/a.js", "src"));
  EXPECT_FALSE(has_attribute(" data-src=\"/a.js\"", "src"));
  EXPECT_FALSE(has_attribute(" title=\"src=/a.js\"", "src"));
  EXPECT_FALSE(has_attribute(" srcset=x", "src"));
}

TEST(HtmlScan, style_placeholder_goes_into_styles_without_a_nonce) {
  std::size_t added = 0;
  const std::string out =
      add_style_nonces("<style>a{}</style><style nonce=\"1\">b{}</style><link rel=stylesheet href=x.css>", "P", added);
  EXPECT_EQ(added, 1u);
  EXPECT_EQ(out, "<style nonce=\"P\">a{}</style><style nonce=\"1\">b{}</style><link rel=stylesheet href=x.css>");
}

}  // namespace
}  // namespace vl::asset_gen
