// Replays every stored corpus input of every target: each one of them once
// found a new path, and a crash found by the fuzzer stays here as a test.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/fuzz_target.hpp"

namespace korvane::fuzz {
namespace {

namespace fs = std::filesystem;

TEST(FuzzCorpus, EveryTargetReplaysItsCorpus) {
  const fs::path root = fs::path(KORVANE_SOURCE_DIR) / "fuzz" / "corpus";
  ASSERT_FALSE(Registry().empty());
  for (const auto& [name, target] : Registry()) {
    SCOPED_TRACE(name);
    const fs::path dir = root / name;
    ASSERT_TRUE(fs::is_directory(dir)) << "no corpus for " << name;
    int inputs = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      target(bytes.data(), bytes.size());
      ++inputs;
    }
    EXPECT_GT(inputs, 0) << "empty corpus for " << name;
  }
}

}  // namespace
}  // namespace korvane::fuzz
