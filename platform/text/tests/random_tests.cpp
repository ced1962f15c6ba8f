/*
 * Draws 200 UUIDs from vk::text::uuid_v4 and checks each for the 8-4-4-4-12 lower-case hex layout,
 * version nibble 4 and no repeats.
 */
#include <vk/random.hpp>

#include <gtest/gtest.h>

#include <set>

TEST(Uuid, VersionFourHyphenatedLowerCaseAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = vk::text::uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    for (std::size_t p = 0; p < u.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(u[p], '-') << u;
      } else {
        EXPECT_TRUE((u[p] >= '0' && u[p] <= '9') || (u[p] >= 'a' && u[p] <= 'f')) << u;
      }
    }
    EXPECT_EQ(u[14], '4') << u;
    // The variant bits 10 allow only 8, 9, a or b here.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_TRUE(seen.insert(u).second);
  }
}
