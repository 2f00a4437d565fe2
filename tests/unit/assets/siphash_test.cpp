#include <gtest/gtest.h>

#include <string>

#include "shell/assets_siphash.hpp"

namespace vl::shell::phf {
namespace {

std::string counting_bytes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

constexpr std::uint64_t kK0 = 0x0706050403020100ULL;  // key bytes 00..0f, little endian
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHash, matches_published_vectors_for_two_four_rounds) {
  EXPECT_EQ(siphash64(2, 4, kK0, kK1, ""), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash64(2, 4, kK0, kK1, counting_bytes(15)), 0xa129ca6149be45e5ULL);
  // 128-bit output of the empty message: bytes a3 81 7f 04 ba 25 a8 e6 | 6d f6 72 14 c7 55 02 93.
  const Hash128 wide = siphash128(2, 4, kK0, kK1, "");
  EXPECT_EQ(wide.low, 0xe6a825ba047f81a3ULL);
  EXPECT_EQ(wide.high, 0x930255c71472f66dULL);
}

// Values from CPython's siphash13 bytes hash with hash randomisation off (an all-zero key).
TEST(SipHash, one_three_rounds_match_an_independent_implementation) {
  struct Case {
    const char* text;
    std::uint64_t expected;
  };
  for (const Case& c : {Case{"12345678", 0x3489982430560a87ULL}, Case{"/index.html", 0x400c586a6e2df20aULL},
                        Case{"/fonts/interface-regular.woff2", 0x89bac60b830ee057ULL}})
    EXPECT_EQ(siphash64(1, 3, 0, 0, c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace vl::shell::phf
