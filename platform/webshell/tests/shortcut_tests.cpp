/*
 * Checks parse_shortcut against a table: each accepted text must print back in canonical form,
 * with modifiers in a fixed order and "ctrl" and upper-case keys normalized, and each refused text
 * must carry a non-empty error.
 */
#include <webshell/plugins.hpp>

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* text;
  // A text with a null canonical form is expected to be refused.
  const char* canonical;  // nullptr: refused
};

TEST(ParseShortcut, AcceptsModifiersThenOneKey) {
  const Case cases[] = {
      {"Control+Shift+k", "Control+Shift+k"},
      {"Super+Escape", "Super+Escape"},
      {"Alt+Super+s", "Alt+Super+s"},
      {"ctrl+K", "Control+k"},
      {"Shift+Control+F12", "Control+Shift+F12"},
      {"Escape", "Escape"},
      {"Control+", nullptr},
      {"", nullptr},
      {"Control+Shift", nullptr},
      {"commandorcontrol+x", nullptr},
      {"Control+k+Shift", nullptr},
      {"Control+k+j", nullptr},
      {"Control++k", nullptr},
      {"F25", nullptr},
  };
  for (const auto& c : cases) {
    auto r = webshell::parse_shortcut(c.text);
    if (c.canonical) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(r->to_string(), c.canonical) << c.text;
    } else {
      EXPECT_FALSE(r.ok()) << c.text;
      // error() is read only on a failed result, because EXPECT_FALSE does not end the loop.
      if (!r.ok()) {
        EXPECT_FALSE(r.error().empty());
      }
    }
  }
}

}  // namespace
