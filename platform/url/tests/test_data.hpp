// The URL tests' data files (tests/data), read as JSON.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vk/testing/steps.hpp>

namespace url_test {

inline nlohmann::json load(const std::string& name) {
  std::ifstream f(vk::testing::env_or("VORKEL_URL_TEST_DATA", "platform/url/tests/data") + "/" + name,
                  std::ios::binary);
  EXPECT_TRUE(f) << "missing test data " << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return nlohmann::json::parse(ss.str());
}

}  // namespace url_test
