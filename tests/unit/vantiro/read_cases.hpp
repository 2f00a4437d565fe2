#pragma once
// A table of bodies for one record reader: each either reads or fails with exactly its error text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json.hpp"

namespace vl::test {

struct ReadCase {
  const char* name;
  std::string body;
  std::string error;  // the whole error text; empty when the read succeeds
};

template <class Read>
void expect_read_cases(const std::vector<ReadCase>& cases, Read read) {
  for (const auto& c : cases) {
    auto result = read(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error_text();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error_text(), c.error) << c.name;
    }
  }
}

// The same for a record read from text by the strict reader.
template <class T>
void expect_decode_cases(const std::vector<ReadCase>& cases) {
  expect_read_cases(cases, [](const std::string& body) { return json::decode_text<T>(body); });
}

}  // namespace vl::test
