#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/clock.h"
#include "platform/process.h"

namespace dudivizo::platform {
namespace {

TEST(RunDirectory, IsTheExecutablesFolderWithTrailingSlash) {
  std::string dir = RunDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_TRUE(std::filesystem::exists(dir + "platform_tests"));
}

TEST(Clock, RealTickCountAdvancesNoFasterThanTheSteadyClock) {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t before = TickCount64();
  uint64_t after = before;
  while (after - before < 15) after = TickCount64();  // it does advance
  const auto steady = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  EXPECT_LE(static_cast<int64_t>(after - before), steady + 1);  // in milliseconds
}

TEST(Clock, FakeClockDrivesTheTickCountAndWraps) {
  {
    FakeClock clock((uint64_t{1} << 32) - 10);
    EXPECT_EQ(TickCount(), 0xFFFFFFF6u);
    clock.Advance(15);
    EXPECT_EQ(TickCount(), 5u);  // the 32-bit count wraps
    EXPECT_EQ(TickCount64(), (uint64_t{1} << 32) + 5);
  }
  EXPECT_NE(TickCount64(), (uint64_t{1} << 32) + 5);  // back to the system clock
}

}  // namespace
}  // namespace dudivizo::platform
