/*
 * Checks how Result and Status carry either a value or an error through returns, copies and moves.
 * half and quarter form a small call chain in which an error from the inner call becomes the outer
 * call's answer.
 */
#include "support/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

vl::Result<int> half(int v) {
  if (v % 2) return vl::fail("odd value");
  return v / 2;
}

vl::Result<int> quarter(int v) {
  auto h = half(v);
  VL_TRY(h);
  // quarter(6) gets past VL_TRY with 3 and fails here, since 3 is odd.
  return half(*h);
}

TEST(Result, CarriesValueOrErrorAndPropagates) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "odd value");
  EXPECT_EQ(half(3).value_or(-1), -1);

  vl::Result<std::unique_ptr<int>> owned = std::make_unique<int>(4);
  ASSERT_TRUE(owned);
  // The pointer cannot be copied, so the result must be an rvalue for value() to give it up.
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 4);

  vl::Status s = vl::fail("disk full", 28);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, 28);
  EXPECT_TRUE(vl::ok().ok());
}

// A Result<bool> is itself convertible to bool: a copy must stay a copy, not become a success
// holding the original's ok().
TEST(Result, CopiesOfABooleanResultKeepTheirErrorAndValue) {
  vl::Result<bool> failed = vl::fail("no settings");
  vl::Result<bool> no = false;
  vl::Result<bool> failed_copy = failed;
  vl::Result<bool> no_copy = no;
  EXPECT_FALSE(failed_copy.ok());
  EXPECT_EQ(failed_copy.error_text(), "no settings");
  ASSERT_TRUE(no_copy.ok());
  EXPECT_FALSE(*no_copy);
  vl::Result<bool> moved = std::move(failed);
  EXPECT_EQ(moved.error_text(), "no settings");
}

}  // namespace
