/*
 * Drives Budget through scripted steps and through threads, checking which reservations it grants
 * and how many bytes it counts as used. run_script applies each step and then compares the granted
 * names and used_bytes(). The scripts pin first-in-first-out order, whole-group grants, and what
 * cancelling or dropping does. Two more tests check that a grant wakes only a writer that is not
 * stopped, and that concurrent reserve and release never pass the limit and give every byte back.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "budget.hpp"

namespace zyr_strovane {
namespace {

// One step of a budget script: "+g a:40 b:20" enqueues a group, "-a" cancels a, "~a" drops
// the owner's reference. After each step the granted set and `used` are checked.
struct Step {
  std::string op;
  std::string granted;  // names granted so far and not cancelled, in name order
  uint64_t used;
};

struct Script {
  const char* name;
  uint64_t limit;
  std::vector<Step> steps;
};

void run_script(const Script& script) {
  Budget budget(script.limit);
  // held keeps the reservations a later "-name" can release, and seen is what the granted check
  // walks; "~name" erases the name from both, so the budget loses its only owner.
  std::map<std::string, std::shared_ptr<Reservation>> held;
  std::map<std::string, std::shared_ptr<Reservation>> seen;
  for (const auto& step : script.steps) {
    SCOPED_TRACE(std::string(script.name) + ": " + step.op);
    if (step.op[0] == '+') {
      std::vector<std::shared_ptr<Reservation>> group;
      size_t pos = 3;  // after "+g "
      while (pos < step.op.size()) {
        size_t end = step.op.find(' ', pos);
        if (end == std::string::npos) end = step.op.size();
        std::string item = step.op.substr(pos, end - pos);
        auto colon = item.find(':');
        auto r = std::make_shared<Reservation>();
        // The text after the colon is the size, so "a:40" reserves 40 bytes under the name a; a
        // repeated name replaces the earlier entry in both maps.
        r->bytes = std::stoull(item.substr(colon + 1));
        held[item.substr(0, colon)] = r;
        seen[item.substr(0, colon)] = r;
        group.push_back(r);
        pos = end + 1;
      }
      budget.enqueue(group);
    } else if (step.op[0] == '-') {
      // at() throws for a name that was never enqueued or was already dropped, so a script may
      // cancel only live names.
      budget.release(held.at(step.op.substr(1)));
    } else {
      held.erase(step.op.substr(1));
      seen.erase(step.op.substr(1));
    }
    std::string granted;
    for (auto& [name, r] : seen) {
      // cancelled() is given the budget mutex, so each check runs with that mutex locked.
      vk::MutexLock lock(budget.mutex);
      if (r->granted && !r->cancelled(budget.mutex)) granted += name;
    }
    EXPECT_EQ(step.granted, granted);
    EXPECT_EQ(step.used, budget.used_bytes());
  }
}

TEST(Budget, Scripts) {
  // With limit 100, a:40 and b:40 fit together (80), but c:30 would make 110 and waits; cancelling
  // a leaves 40, so c is granted and used becomes 70. In "no overtaking", c:10 would fit beside
  // a:60 but stays behind the waiting b:50. In "dropped owners", c is first granted at the enqueue
  // after b's owner is dropped.
  const Script scripts[] = {
      {"fifo groups grant whole", 100, {{"+g a:40 b:40", "ab", 80}, {"+g c:30", "ab", 80}, {"-a", "bc", 70}}},
      {"no overtaking", 100,
       {{"+g a:60", "a", 60}, {"+g b:50", "a", 60}, {"+g c:10", "a", 60}, {"-a", "bc", 60}}},
      {"cancel granted twice", 100, {{"+g a:100", "a", 100}, {"-a", "", 0}, {"-a", "", 0}}},
      {"cancel waiting gives nothing back", 100,
       {{"+g a:90", "a", 90}, {"+g b:20 c:20", "a", 90}, {"-b", "a", 90}, {"+g d:5", "a", 90},
        {"-a", "cd", 25}}},
      {"group of cancelled members discarded", 100,
       {{"+g a:90", "a", 90}, {"+g b:50", "a", 90}, {"+g c:10", "a", 90}, {"-b", "ac", 100}}},
      {"dropped owners leave their group", 100,
       {{"+g a:90", "a", 90}, {"+g b:50", "a", 90}, {"+g c:10", "a", 90}, {"~b", "a", 90}, {"+g d:1", "ac", 100}}},
      {"exact fit", 100, {{"+g a:99", "a", 99}, {"+g b:1", "ab", 100}, {"+g c:1", "ab", 100}}},
  };
  for (const auto& script : scripts) run_script(script);
}

TEST(Budget, GrantWakesTheWriterUnlessStopped) {
  Budget budget(10);
  auto running = std::make_shared<GrantWake>();
  auto stopped = std::make_shared<GrantWake>();
  {
    vk::MutexLock lock(stopped->mutex);
    stopped->stopped = true;
  }
  auto pending = [](GrantWake& wake) {
    vk::MutexLock lock(wake.mutex);
    return wake.grant_pending;
  };
  // blocker takes all 10 bytes, so a and b (5 bytes each) wait until it is released.
  auto blocker = reserve(budget, 1, 10, nullptr);
  auto a = reserve(budget, 2, 5, running);
  auto b = reserve(budget, 3, 5, stopped);
  EXPECT_FALSE(pending(*running));
  budget.release(blocker);
  EXPECT_TRUE(a->granted && b->granted);
  EXPECT_TRUE(pending(*running));
  EXPECT_FALSE(pending(*stopped));
  EXPECT_EQ(10u, budget.used_bytes());
}

// Many connections reserving and cancelling at once: used never passes the limit and every
// byte comes back. Run under ThreadSanitizer as well.
TEST(Budget, ConcurrentReserveAndCancel) {
  Budget budget(1000);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto wake = std::make_shared<GrantWake>();
      std::mt19937 random(t);
      std::vector<std::shared_ptr<Reservation>> mine;
      for (int i = 0; i < 400; ++i) {
        // Each thread holds at most four reservations of 1 to 300 bytes, so the four threads can
        // ask for up to 4800 bytes against a limit of 1000, and some reservations must wait.
        if (mine.size() < 4 && random() % 2) {
          mine.push_back(reserve(budget, i + 1, 1 + random() % 300, wake));
        } else if (!mine.empty()) {
          budget.release(mine.front());
          mine.erase(mine.begin());
        }
        // used and limit are read under the budget mutex, the same lock the budget's updates are
        // checked under elsewhere in this file.
        vk::MutexLock lock(budget.mutex);
        if (budget.used > budget.limit) over = true;
      }
      for (auto& r : mine) budget.release(r);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(over);
  EXPECT_EQ(0u, budget.used_bytes());
  vk::MutexLock lock(budget.mutex);
  // groups is read under the same mutex; it must be empty once every reservation has been
  // released.
  EXPECT_TRUE(budget.groups.empty());
}

}  // namespace
}  // namespace zyr_strovane
