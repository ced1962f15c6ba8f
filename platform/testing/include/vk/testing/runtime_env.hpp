// The run time for a whole test program: started before its first test, shut down after its last.
// Header only: for test programs that link the run time and GoogleTest.
#pragma once

#include <vk/runtime.hpp>

#include <gtest/gtest.h>

namespace vk::testing {

class RuntimeEnvironment : public ::testing::Environment {
 public:
  explicit RuntimeEnvironment(vk::runtime::Options sizes) : sizes_(sizes) {}
  void SetUp() override {
    if (!vk::runtime::started()) vk::runtime::start(sizes_);
  }
  void TearDown() override { vk::runtime::shutdown(); }

 private:
  vk::runtime::Options sizes_;
};

// Registers the run time with GoogleTest; once a test program, at namespace scope.
inline const ::testing::Environment* run_time_for_all_tests(vk::runtime::Options sizes) {
  return ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment(sizes));
}

}  // namespace vk::testing
