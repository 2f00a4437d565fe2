#pragma once
// A test suite whose tests share one login realm, started once for the suite.
#include <gtest/gtest.h>

#include "fakes/login_realm.hpp"

namespace vl::test {

class RealmSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = LoginRealm::start();
    ASSERT_TRUE(started) << started.error_text();
    realm_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete realm_;
    realm_ = nullptr;
  }

  static inline LoginRealm* realm_ = nullptr;
};

}  // namespace vl::test
