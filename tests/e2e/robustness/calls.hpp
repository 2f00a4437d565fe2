#pragma once
// How the tests here read the running program's answers.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

#include <gtest/gtest.h>

namespace vl::test {

// "<status> <body>", or "no answer".
inline std::string answer(const httplib::Result& res) {
  return res ? std::to_string(res->status) + " " + res->body : "no answer";
}

// The body of a 200 answer (a failed expectation otherwise).
inline nlohmann::json body(const httplib::Result& res) {
  EXPECT_TRUE(res && res->status == 200) << answer(res);
  return res && res->status == 200 ? nlohmann::json::parse(res->body) : nlohmann::json();
}

}  // namespace vl::test
