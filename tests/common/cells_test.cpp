/*
 * PoisonCell is poisoned only when a throw happens while a lock guard is alive: after that, load
 * returns no value and store returns false. A throw after the guard is gone leaves the cell
 * usable. Lazy, raced by eight threads, must run its creator once and give each thread the same
 * object.
 */
#include "common/cells.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::common {
namespace {

TEST(PoisonCell, AFailureInsideTheLockPoisonsIt) {
  PoisonCell<std::string> cell("first");
  EXPECT_TRUE(cell.store("second"));
  EXPECT_EQ(cell.load(), "second");
  try {
    auto g = cell.lock();
    *g = "half-written";
    // The guard is still in scope here, so unwinding destroys it during the exception, and that is
    // the case expected to poison the cell.
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(cell.poisoned());
  EXPECT_FALSE(cell.load().has_value());  // readers see nothing
  EXPECT_FALSE(cell.store("third"));      // writers' values are dropped
  EXPECT_FALSE(cell.load().has_value());
}

TEST(PoisonCell, AnExceptionOutsideTheLockDoesNotPoison) {
  PoisonCell<int> cell(1);
  try {
    {
      auto g = cell.lock();
      *g = 2;
    }
    throw std::runtime_error("later");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(cell.poisoned());
  EXPECT_EQ(cell.load(), 2);
}

TEST(Lazy, ConcurrentFirstUsersRunTheCreatorOnce) {
  std::atomic<int> runs{0};
  Lazy<std::vector<int>> value([&] {
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::vector<int>{1, 2, 3};
  });
  std::vector<const std::vector<int>*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &value.get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(*seen[0], (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace velmora::common
