// The name a downloaded setup program is kept under.
#include <updater/flow.hpp>

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace vorkel::updater {
namespace {

// Each case pairs a raw asset name with the name safe_file_name must give: path parts dropped, ":"
// and "<>|?*\"" and control characters turned into "_", device names such as CON, CONIN$ and COM1
// given a leading "_" (CONSOLE is left alone), trailing dots and spaces trimmed, and
// "update-setup.exe" when nothing usable remains.
TEST(SafeFileName, LastComponentThatWindowsStoresAsIs) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Vorkel_1.2.3_x64-setup.exe", "Vorkel_1.2.3_x64-setup.exe"},
      {"../../a/b\\setup.exe", "setup.exe"},
      {"c:setup\x01.exe", "c_setup_.exe"},
      {"", "update-setup.exe"},
      {"x/..", "update-setup.exe"},
      {"CON.exe", "_CON.exe"},
      {"conin$.exe", "_conin$.exe"},
      {"COM1", "_COM1"},
      {"CONSOLE.exe", "CONSOLE.exe"},
      {"a<b>c|d?e*f\"g.exe", "a_b_c_d_e_f_g.exe"},
      {"setup.exe. .", "setup.exe"},
      {"CON. ", "_CON"},
      {". .", "update-setup.exe"},
      {"Vorkel Setup caf\xc3\xa9.exe", "Vorkel Setup caf\xc3\xa9.exe"},
  };
  // The input is streamed with a failing expectation so the report names the case that broke.
  for (const auto& [name, want] : cases) EXPECT_EQ(safe_file_name(name), want) << name;
}

}  // namespace
}  // namespace vorkel::updater
