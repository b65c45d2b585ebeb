/*
 * Checks the constant fields of a BuildInfo, that its time is sampled anew on a later call, and
 * the exact JSON text with and without a time.
 */
#include "internal/platform/build_info.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace korvane::platform {
namespace {

TEST(BuildInfo, ConstantsAndTime) {
  auto a = CurrentBuildInfo();
  EXPECT_EQ(a.Version, "0.2.31");
  EXPECT_EQ(a.OS, "linux");
  EXPECT_EQ(a.Arch, "amd64");
  EXPECT_FALSE(a.ToolchainVersion.empty());
  // 2026-01-31T08:15:00Z
  ASSERT_EQ(a.Time.size(), 20u);
  // Index 10 comes right after the ten characters of the date, as in 2026-01-31.
  EXPECT_EQ(a.Time[10], 'T');
  EXPECT_EQ(a.Time.back(), 'Z');
}

TEST(BuildInfo, CallsDifferOnlyInTime) {
  // The time has whole seconds: poll until the next one has begun.
  auto a = CurrentBuildInfo();
  auto b = a;
  // The steady-clock bound of five seconds ends the loop even if the text never changes; the
  // inequality check on Time then reports the failure.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       b.Time == a.Time && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    b = CurrentBuildInfo();
  }
  EXPECT_EQ(a.Version, b.Version);
  EXPECT_EQ(a.ToolchainVersion, b.ToolchainVersion);
  EXPECT_NE(a.Time, b.Time);
}

TEST(BuildInfo, JSONKeysInOrder) {
  BuildInfo info{"0.2.31", "g++ 12", "linux", "amd64", "2026-01-31T08:15:00Z"};
  EXPECT_EQ(BuildInfoJSON(info),
            R"({"version":"0.2.31","toolchain_version":"g++ 12","os":"linux","arch":"amd64","time":"2026-01-31T08:15:00Z"})");
  info.Time.clear();
  EXPECT_EQ(BuildInfoJSON(info), R"({"version":"0.2.31","toolchain_version":"g++ 12","os":"linux","arch":"amd64"})");
}

}  // namespace
}  // namespace korvane::platform
