// The URL tests' data files (tests/data), read as JSON.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace url_test {

inline nlohmann::json load(const std::string& name) {
  std::ifstream f(std::string(VK_URL_TEST_DATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f) << "missing test data " << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return nlohmann::json::parse(ss.str());
}

}  // namespace url_test
