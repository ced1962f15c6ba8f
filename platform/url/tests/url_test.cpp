#include <gtest/gtest.h>

#include "vk/url.hpp"

TEST(Url, Smoke) { EXPECT_TRUE(vk::url::parse("http://a/").ok()); }
