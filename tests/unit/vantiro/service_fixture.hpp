#pragma once
// The scheduling service's fake on loopback, with the API origin pointed at it and a client of its
// account; the fetch, client and validation tests share it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fakes/vantiro_service_fake.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "vantiro/client.hpp"

namespace vl::vantiro {

// Lines of the capture that hold `needle`.
inline std::size_t lines_with(test::LogCapture& logs, const std::string& needle) {
  const auto lines = logs.lines();
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

class ServiceFakeTest : public ::testing::Test {
 protected:
  VantiroClient account_client() const {
    return VantiroClient(test::VantiroServiceFake::kApiKey, test::VantiroServiceFake::kUserId);
  }

  test::VantiroServiceFake service_;
  test::ScopedEnv api_{"VANTIRO_API_BASE_URL", service_.origin()};
};

}  // namespace vl::vantiro
