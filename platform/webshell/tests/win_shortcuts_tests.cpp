// Global shortcuts as the system's hot keys (under wine): keys pressed through the system's input
// reach the handler of their shortcut, once per press; a combination someone else holds is refused.
#include <webshell/windows_shortcuts.hpp>

#include <vk/testing/steps.hpp>
#include <vk/thread_annotations.hpp>
#include <vk/win_input.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

using webshell::GlobalShortcuts;
using webshell::Shortcut;
using webshell::ShortcutState;
using vk::testing::press_keys;

// What the handlers saw, in order: "<shortcut> pressed".
class Seen {
 public:
  // Handlers run on the plug-in's own thread here.
  static webshell::windows::Post post() {
    // fn runs inline on whatever thread delivers the event, which is why the record below takes
    // mu_.
    return [](std::function<void()> fn) { fn(); };
  }
  webshell::ShortcutHandler handler() {
    // All handlers from one Seen write to one list, so a press reaching another shortcut's handler
    // still shows, under its own text; any state but Pressed is written as released, which no
    // expected list holds.
    return [this](const Shortcut& s, ShortcutState state) {
      vk::MutexLock lock(mu_);
      seen_.push_back(s.to_string() + (state == ShortcutState::Pressed ? " pressed" : " released"));
    };
  }
  // Polls every 5 ms for up to 30 s until count entries exist, then returns the whole list even if
  // the wait ran out, so the caller's comparison shows what is missing or extra.
  std::vector<std::string> wait_for(std::size_t count) {
    vk::testing::eventually([&] { return get().size() >= count; }, std::chrono::seconds(30),
                            std::chrono::milliseconds(5));
    return get();
  }
  // A copy taken under the lock, so a caller compares a snapshot while handlers may still append.
  std::vector<std::string> get() {
    vk::MutexLock lock(mu_);
    return seen_;
  }

 private:
  vk::Mutex mu_;
  std::vector<std::string> seen_ TS_GUARDED_BY(mu_);
};

// Unwraps the parse result without checking it; every text in these tests is meant to parse.
Shortcut parsed(const std::string& text) { return webshell::parse_shortcut(text).value(); }

TEST(WindowsShortcuts, EachKeyReachesItsOwnHandler) {
  const struct {
    const char* shortcut;
    std::initializer_list<WORD> keys;
  } cases[] = {
      {"Control+Shift+k", {VK_CONTROL, VK_SHIFT, 'K'}},
      {"Super+Escape", {VK_LWIN, VK_ESCAPE}},
      {"Alt+F24", {VK_MENU, VK_F24}},
      {"Control+Alt+F1", {VK_CONTROL, VK_MENU, VK_F1}},
      {"Control+Alt+z", {VK_CONTROL, VK_MENU, 'Z'}},
      {"Control+Alt+0", {VK_CONTROL, VK_MENU, '0'}},
      {"Control+Alt+Space", {VK_CONTROL, VK_MENU, VK_SPACE}},
      {"Control+Alt+Enter", {VK_CONTROL, VK_MENU, VK_RETURN}},
      {"Control+Alt+Tab", {VK_CONTROL, VK_MENU, VK_TAB}},
      {"Control+Alt+Backspace", {VK_CONTROL, VK_MENU, VK_BACK}},
      {"Control+Alt+Delete", {VK_CONTROL, VK_MENU, VK_DELETE}},
      {"Control+Alt+Insert", {VK_CONTROL, VK_MENU, VK_INSERT}},
      {"Control+Alt+Home", {VK_CONTROL, VK_MENU, VK_HOME}},
      {"Control+Alt+End", {VK_CONTROL, VK_MENU, VK_END}},
      {"Control+Alt+PageUp", {VK_CONTROL, VK_MENU, VK_PRIOR}},
      {"Control+Alt+PageDown", {VK_CONTROL, VK_MENU, VK_NEXT}},
      {"Control+Alt+ArrowUp", {VK_CONTROL, VK_MENU, VK_UP}},
      {"Control+Alt+ArrowDown", {VK_CONTROL, VK_MENU, VK_DOWN}},
      {"Control+Alt+ArrowLeft", {VK_CONTROL, VK_MENU, VK_LEFT}},
      {"Control+Alt+ArrowRight", {VK_CONTROL, VK_MENU, VK_RIGHT}},
  };
  Seen seen;
  auto shortcuts = webshell::windows::make_global_shortcuts(seen.post());
  // All at once, so a key that reached the wrong handler shows.
  for (const auto& c : cases) ASSERT_TRUE(shortcuts->register_shortcut(parsed(c.shortcut), seen.handler())) << c.shortcut;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    // The whole list so far is compared after each press, so a second event for one press, or an
    // event under another shortcut, fails at that press.
    ASSERT_TRUE(press_keys(c.keys));
    expected.push_back(std::string(c.shortcut) + " pressed");
    EXPECT_EQ(seen.wait_for(expected.size()), expected);
  }
  // Each unregistration must succeed, so every registration above still held at the end.
  for (const auto& c : cases) EXPECT_TRUE(shortcuts->unregister(parsed(c.shortcut))) << c.shortcut;
}

TEST(WindowsShortcuts, AHeldKeyIsOnePress) {
  // Detects wine by ntdll exporting wine_get_version.
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "wine reports a held hot key's repeats although it was registered without them";
  }
  Seen seen;
  auto shortcuts = webshell::windows::make_global_shortcuts(seen.post());
  ASSERT_TRUE(shortcuts->register_shortcut(parsed("Control+Shift+k"), seen.handler()));
  ASSERT_TRUE(shortcuts->register_shortcut(parsed("Control+Shift+j"), seen.handler()));
  // The key repeats while held; then another shortcut, whose press comes after any repeat would.
  ASSERT_TRUE(press_keys({VK_CONTROL, VK_SHIFT, 'K', 'K', 'K'}));
  ASSERT_TRUE(press_keys({VK_CONTROL, VK_SHIFT, 'J'}));
  // A delivered repeat of K would take the second entry and the list would not match.
  EXPECT_EQ(seen.wait_for(2), (std::vector<std::string>{"Control+Shift+k pressed", "Control+Shift+j pressed"}));
}

TEST(WindowsShortcuts, TakenKnownAndUnknownCombinations) {
  Seen seen;
  auto ours = webshell::windows::make_global_shortcuts(seen.post());
  auto other = webshell::windows::make_global_shortcuts(seen.post());  // stands for another program
  const Shortcut k = parsed("Control+Shift+k");
  ASSERT_TRUE(ours->register_shortcut(k, seen.handler()));

  // The same object refuses a second registration of its own combination, with a text of its own.
  auto again = ours->register_shortcut(k, seen.handler());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "shortcut Control+Shift+k is already registered");
  // A second object is refused because the combination is already held, with the text for another
  // program.
  auto taken = other->register_shortcut(k, seen.handler());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "shortcut Control+Shift+k is taken by another program");
  // Unregistering fails on an object that never registered k, though ours holds it.
  auto unknown = other->unregister(k);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "shortcut Control+Shift+k is not registered");

  // Released to the system by an unregistration, and by the end of the plug-in.
  ASSERT_TRUE(ours->unregister(k));
  // Succeeds only because ours released k just before.
  ASSERT_TRUE(other->register_shortcut(k, seen.handler()));
  const Shortcut j = parsed("Alt+F5");
  ASSERT_TRUE(other->register_shortcut(j, seen.handler()));
  // Destroying other without unregistering must free both k and j, as the two registrations on
  // ours then show.
  other.reset();
  EXPECT_TRUE(ours->register_shortcut(k, seen.handler()));
  EXPECT_TRUE(ours->register_shortcut(j, seen.handler()));
}

}  // namespace
