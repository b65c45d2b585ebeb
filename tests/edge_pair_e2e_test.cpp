// korvane-edge pair join and pair inspect as real processes, against the
// hub's pairing listener run in this test process on loopback.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/app/edge/pairing_hub_for_test.hpp"
#include "internal/base/process.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/certificates.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using app::edge::testing::readFile;
using app::edge::testing::writeFile;

const std::string kEdge = KORVANE_EDGE_BIN;

std::vector<std::string> childEnv() {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = ::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

base::ProcessResult run(const std::string& path, std::vector<std::string> args) {
  base::ProcessSpec spec;
  spec.Path = path;
  spec.Args = std::move(args);
  spec.Env = childEnv();
  spec.Timeout = 60s;
  spec.StdoutLimit = spec.StderrLimit = 1 << 20;
  auto r = base::RunProcess(base::Context::Background(), spec);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : base::ProcessResult{};
}

class EdgePairProgramTest : public app::edge::testing::EdgePairFixture {
 protected:
  base::ProcessResult join(const std::string& cfg, const std::string& token, std::vector<std::string> pre = {}) {
    std::vector<std::string> args = {"pair", "join", "--config", cfg, "--token-file", token, "--json"};
    if (pre.empty()) return run(kEdge, args);
    pre.push_back(kEdge);
    pre.insert(pre.end(), args.begin(), args.end());
    return run("/usr/bin/strace", pre);
  }

  // Every pair file is absent or whole, never torn.
  void expectWholeFiles(const std::string& when) {
    for (const char* name : {"/pending-pair.json", "/pair-recovery.json"}) {
      std::string path = state_ + name;
      if (!fs::exists(path)) continue;
      EXPECT_TRUE(nlohmann::json::accept(readFile(path))) << when << ": " << name;
    }
    for (const char* name : {"/carrier.pem", "/carrier-ca.pem"}) {
      std::string path = creds_ + name;
      if (!fs::exists(path)) continue;
      EXPECT_TRUE(pairing::ParseCertificatePEM(readFile(path))) << when << ": " << name;
    }
  }
};

TEST_F(EdgePairProgramTest, JoinInspectAndASpentBundle) {
  std::string cfg = writeConfig({});

  // Inspection first: it prints the bundle and leaves it where it was.
  auto b = registered();
  std::string token = bundleFile(b);
  auto inspected = run(kEdge, {"pair", "inspect", "--token-file", token});
  ASSERT_EQ(inspected.ExitCode, 0) << inspected.Stderr;
  EXPECT_NE(inspected.Stdout.find("Pair bundle and its signed Hub identity bindings are valid.\n"), std::string::npos);
  EXPECT_NE(inspected.Stdout.find("Endpoint: \"" + endpoint_ + "\"\n"), std::string::npos) << inspected.Stdout;
  EXPECT_NE(inspected.Stdout.find("Expires at: " + base::FormatRFC3339(std::chrono::system_clock::time_point(
                                                      std::chrono::seconds(b.Claims.ExpiresAt))) +
                                  "\n"),
            std::string::npos)
      << inspected.Stdout;
  EXPECT_TRUE(fs::exists(token));

  auto joined = join(cfg, token);
  ASSERT_EQ(joined.ExitCode, 0) << joined.Stderr;
  auto out = nlohmann::json::parse(joined.Stdout);
  EXPECT_EQ(out["joined"], true);
  EXPECT_EQ(out["hub_key_hash"], hub_.id.PublicHash());
  EXPECT_FALSE(fs::exists(token)) << "the bundle is removed";

  // The edge certificate verifies as a client certificate under the stored CA.
  auto verified = run("/usr/bin/openssl", {"verify", "-purpose", "sslclient", "-CAfile", creds_ + "/carrier-ca.pem",
                                           creds_ + "/carrier.pem"});
  EXPECT_EQ(verified.ExitCode, 0) << verified.Stdout << verified.Stderr;
  EXPECT_EQ(verified.Stdout, creds_ + "/carrier.pem: OK\n");

  // The same bundle again: its one-time token is spent.
  std::string copy = bundleFile(b);
  auto again = join(cfg, copy);
  EXPECT_EQ(again.ExitCode, 1);
  EXPECT_TRUE(again.Stderr.starts_with("Error: edge app: authenticated pair join: pair join TLS dial: ")) << again.Stderr;
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_EQ(issued_.load(), 1);
}

// A join killed at each of its writes leaves every file whole (the old or the
// new content), and the next join completes the pair.
TEST_F(EdgePairProgramTest, KilledJoinsLeaveWholeFilesAndTheNextJoinProceeds) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  std::string cfg = writeConfig({});
  struct Point {
    const char* name;
    std::vector<std::string> strace;
  };
  auto inject = [](const char* call, int when) {
    return std::vector<std::string>{"-f", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + call, "-e",
                                    fmt::format("inject={}:signal=KILL:when={}", call, when)};
  };
  std::vector<Point> points = {
      {"before the receipt is renamed into place", inject("renameat", 1)},
      {"before the certificate is renamed into place", inject("renameat", 2)},
      {"before the CA is renamed into place", inject("renameat", 3)},
      {"before the pair state is renamed into place", inject("renameat", 4)},
      {"before the bundle is removed", inject("unlinkat", 1)},
  };
  // The first join makes the node key; killed as it renames the public key
  // file into place (the private key is already whole there), it has not
  // reached the hub, and the next join goes on with that key.
  {
    auto b = registered();
    auto killed = join(cfg, bundleFile(b), inject("renameat", 1));
    EXPECT_EQ(killed.Signal, SIGKILL) << killed.Stderr;
    EXPECT_EQ(attemptsLeft(b.Claims.TokenID), 5) << "no exchange yet";
    EXPECT_TRUE(identity::Load(creds_ + "/node.key")) << "the private key is whole";
    EXPECT_FALSE(fs::exists(state_ + "/pending-pair.json"));
  }
  std::string previousPair;
  // A temporary of a file no join writes is not a join's to sweep.
  const std::string kUnrelated = ".korvane-state-1-unrelated.json";
  ASSERT_TRUE(::mkdir(state_.c_str(), 0700) == 0 || errno == EEXIST);
  writeFile(state_ + "/" + kUnrelated, "theirs\n");
  for (const auto& p : points) {
    auto b = registered();
    std::string token = bundleFile(b);
    auto killed = join(cfg, token, p.strace);
    EXPECT_EQ(killed.Signal, SIGKILL) << p.name << ": exit " << killed.ExitCode << " " << killed.Stderr;
    expectWholeFiles(p.name);
    EXPECT_EQ(attemptsLeft(b.Claims.TokenID), -1) << p.name << ": the exchange had finished";
    // Before the bundle's removal the new pair state is complete and the
    // bundle stays; at any earlier point the pair state is still the previous
    // one (or absent), never one that the certificate files do not back.
    if (std::string_view(p.name) == "before the bundle is removed") {
      EXPECT_NE(readFile(state_ + "/pending-pair.json").find("pair-" + b.Claims.TokenID.substr(0, 8)),
                std::string::npos);
      EXPECT_TRUE(fs::exists(token));
    } else if (fs::exists(state_ + "/pending-pair.json")) {
      EXPECT_EQ(readFile(state_ + "/pending-pair.json"), previousPair) << p.name;
    }

    auto next = registered();
    auto joined = join(cfg, bundleFile(next));
    ASSERT_EQ(joined.ExitCode, 0) << p.name << ": " << joined.Stderr;
    auto out = nlohmann::json::parse(joined.Stdout);
    EXPECT_EQ(out["pair_id"], "pair-" + next.Claims.TokenID.substr(0, 8)) << p.name;
    previousPair = readFile(state_ + "/pending-pair.json");
    auto verified = run("/usr/bin/openssl", {"verify", "-purpose", "sslclient", "-CAfile", creds_ + "/carrier-ca.pem",
                                             creds_ + "/carrier.pem"});
    EXPECT_EQ(verified.ExitCode, 0) << p.name;
    // What the killed join left of its files' writes, the join that
    // completed swept; nothing else of the directories was touched.
    for (const std::string& dir : {state_, creds_}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name == kUnrelated) continue;
        EXPECT_FALSE(name.starts_with(".korvane-state-")) << p.name << ": " << e.path();
      }
    }
    EXPECT_EQ(readFile(state_ + "/" + kUnrelated), "theirs\n");
  }
}

}  // namespace
}  // namespace korvane
