#include "internal/sixfourhelper/helper.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "internal/base/crypto.hpp"
#include "internal/base/files_for_test.hpp"
#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/fixture_for_test.hpp"
#include "internal/sixfour/pair_context.hpp"
#include "internal/sixfour/transcript.hpp"

namespace korvane::sixfourhelper {
namespace {

namespace fs = std::filesystem;
using namespace sixfour::testing;

constexpr std::string_view kConfig = "schema_version = 1\n";

// A kernel that remembers what was added, so that a second add collides as
// `ip` answers it, and records every call.
struct FakeKernel {
  std::set<std::string> objects;
  std::vector<std::string> calls;

  ToolRunner Runner() {
    return [this](const std::vector<std::string>& args) {
      std::string line;
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      calls.push_back(line);
      // The object a step names: everything but the verb.
      std::string key;
      for (const auto& a : args) {
        if (a != "add" && a != "del" && a != "up" && a != "down") key += a + " ";
      }
      const bool adds = std::find(args.begin(), args.end(), "add") != args.end();
      if (adds && !objects.insert(key).second) {
        return ToolAnswer{"RTNETLINK answers: File exists\n", base::Error("exit status 2")};
      }
      return ToolAnswer{};
    };
  }
};

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-sixfour-helper-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/plan";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The edge's plan of the fixture's Prepare, and a Decision that names it.
  struct Signed {
    sixfour::DecisionClaims Decision;
    std::string Token, TokenHash;
    std::optional<sixfour::PreparedYesClaims> Yes;
    std::string YesHash = std::string(sixfour::kZeroHash);
  };
  Signed Decide(std::string_view decision, std::int64_t decidedAt = kT0 + 20, bool vote = true) {
    const sixfour::Time t0 = sixfour::FromUnix(kT0);
    auto prepare = *sixfour::BuildPrepare(pair_.Request(), pair_.Binding(), pair_.HubIPv4, t0);
    auto prepareToken = *sixfour::SignWithHash(&pair_.Hub, sixfour::kDomainPrepare, prepare, t0);
    auto plan = NewPlan(kRoleForeign, prepare.Spec, prepare.HubKeyHash, prepare.ExpiresAt);
    EXPECT_TRUE(plan) << Err(plan);
    auto written = WritePlan(dir_, *plan, kConfig);
    EXPECT_TRUE(written) << Err(written);
    Signed s;
    if (vote) {
      sixfour::PreparedYesRequest yes{1, written->ConfigSHA256, written->PlanSHA256, written->PendingReceiptSHA256,
                                      kT0 + 10};
      s.Yes = *sixfour::BuildPreparedYes(yes, prepare, prepareToken.Hash, sixfour::FromUnix(kT0 + 10));
      s.YesHash = sixfour::SignWithHash(&pair_.Edge, sixfour::kDomainPreparedYes, *s.Yes, sixfour::FromUnix(kT0 + 10))->Hash;
    }
    sixfour::DecisionRequest req{1, std::string(decision), "operator_ok", decidedAt};
    s.Decision = *sixfour::BuildDecision(req, prepareToken.Hash, prepare, s.YesHash, s.Yes);
    auto token = *sixfour::SignWithHash(&pair_.Hub, sixfour::kDomainDecision, s.Decision, sixfour::FromUnix(decidedAt));
    s.Token = token.Token;
    s.TokenHash = token.Hash;
    return s;
  }

  base::Result<ApplyResult> Run(const Signed& s) {
    return Apply(dir_, kRoleForeign, s.Token, dir_ + "/final-receipt.json", kernel_.Runner());
  }

  // The receipt passes the edge's own judgement: an Ack can be built from it.
  void ExpectAckable(const Signed& s) {
    auto decoded = sixfour::DecodeFinalReceipt(base::testing::readFile(dir_ + "/final-receipt.json"));
    ASSERT_TRUE(decoded) << Err(decoded);
    auto ack = sixfour::BuildAckFromFinalReceipt(decoded->Receipt, decoded->Hash, s.Decision, s.TokenHash,
                                                 sixfour::FromUnix(kT0 + 40), s.Yes, s.YesHash);
    EXPECT_TRUE(ack) << Err(ack);
  }

  std::vector<std::string> Steps(const char* which) {
    auto plan = DecodePlan(base::testing::readFile(dir_ + "/plan.json"));
    std::vector<std::string> out;
    for (const auto& step : plan->Steps) {
      std::string line;
      for (const auto& a : std::string_view(which) == "apply" ? step.Apply : step.Undo) line += (line.empty() ? "" : " ") + a;
      out.push_back(line);
    }
    return out;
  }

  Pair pair_;
  FakeKernel kernel_;
  std::string root_, dir_;
};

TEST(SixFourHelperPlan, StepsOfEachSide) {
  Pair pair;
  auto prepare = *sixfour::BuildPrepare(pair.Request(), pair.Binding(), pair.HubIPv4, sixfour::FromUnix(kT0));
  auto edge = NewPlan(kRoleForeign, prepare.Spec, prepare.HubKeyHash, prepare.ExpiresAt);
  ASSERT_TRUE(edge) << Err(edge);
  using Args = std::vector<std::string>;
  const std::vector<Step> want = {
      {Args{"tunnel", "add", "tun0", "mode", "sit", "local", "5.6.7.8", "remote", "1.2.3.4", "ttl", "255"},
       Args{"tunnel", "del", "tun0"}},
      {Args{"-6", "addr", "add", "2002:506:708::1/16", "dev", "tun0"}, Args{"-6", "addr", "del", "2002:506:708::1/16", "dev", "tun0"}},
      {Args{"link", "set", "dev", "tun0", "up"}, Args{"link", "set", "dev", "tun0", "down"}},
      {Args{"-6", "route", "add", "2002:102:304::/48", "dev", "tun0"}, Args{"-6", "route", "del", "2002:102:304::/48", "dev", "tun0"}},
  };
  EXPECT_EQ(edge->Steps, want);
  EXPECT_EQ(edge->SpecSHA256, prepare.TunnelSpecSHA256);
  auto hub = NewPlan(kRoleIran, prepare.Spec, prepare.HubKeyHash, 0);
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->Steps[0].Apply[6], "1.2.3.4");
  EXPECT_EQ(hub->Steps[0].Apply[8], "5.6.7.8");
  EXPECT_EQ(hub->Steps[3].Apply[3], "2002:506:708::/48");

  struct Case {
    std::string ipv4, prefix;
  };
  for (const auto& c : {Case{"1.2.3.4", "2002:102:304"}, Case{"11.0.0.1", "2002:b00:1"}, Case{"203.0.113.9", ""},
                        Case{"10.0.0.5", ""}, Case{"01.2.3.4", ""}}) {
    auto p = SixToFourPrefix(c.ipv4);
    EXPECT_EQ(p ? *p : "", c.prefix) << c.ipv4;
  }
}

TEST(SixFourHelperPlan, OnlyItsOwnBytesDecode) {
  Pair pair;
  auto prepare = *sixfour::BuildPrepare(pair.Request(), pair.Binding(), pair.HubIPv4, sixfour::FromUnix(kT0));
  auto plan = *NewPlan(kRoleForeign, prepare.Spec, prepare.HubKeyHash, prepare.ExpiresAt);
  const std::string bytes = *sixfour::Canonical(plan);
  auto back = DecodePlan(bytes);
  ASSERT_TRUE(back) << Err(back);
  EXPECT_EQ(back->Steps, plan.Steps);
  for (auto [from, to] : {std::pair{"\"remote\",\"1.2.3.4\"", "\"remote\",\"1.2.3.5\""}, std::pair{"\"v\":1,", "\"v\": 1,"},
                          std::pair{"\"role\":\"foreign\"", "\"role\":\"iran\""}}) {
    std::string changed = bytes;
    ASSERT_NE(changed.find(from), std::string::npos) << from;
    changed.replace(changed.find(from), std::string_view(from).size(), to);
    EXPECT_EQ(Err(DecodePlan(changed)), "six-four helper: the plan file is not a plan this helper wrote") << to;
  }
}

TEST(SixFourHelperPlan, HubSpecIsThePrepareBuildersSpec) {
  Pair pair;
  sixfour::Context context;
  context.Role = "iran";
  context.Binding = pair.Binding();
  context.PairBindingSHA256 = *context.Binding.Hash();
  context.ForwardingPolicy = pair.Policy;
  context.PublicIPv4 = pair.HubIPv4;
  const std::string bytes = *sixfour::Canonical(context);
  auto hub = HubSpecFromContext(bytes, HubSpecInput{"tun0", pair.ForeignIPv4, 22});
  ASSERT_TRUE(hub) << Err(hub);
  auto prepare = *sixfour::BuildPrepare(pair.Request(), pair.Binding(), pair.HubIPv4, sixfour::FromUnix(kT0));
  EXPECT_EQ(*hub->Spec.Hash(), prepare.TunnelSpecSHA256);
  EXPECT_EQ(hub->HubKeyHash, pair.Hub.PublicHash());
  // An SSH port outside the policy joins the TCP exclusions, as the policy check requires.
  auto other = HubSpecFromContext(bytes, HubSpecInput{"tun0", pair.ForeignIPv4, 2222});
  ASSERT_TRUE(other) << Err(other);
  EXPECT_EQ(*other->Spec.ProtectedTCP, (std::vector<std::uint16_t>{22, 443, 2222, 15001}));
  EXPECT_NE(Err(HubSpecFromContext(bytes, HubSpecInput{"tun0", pair.HubIPv4, 22})), "ok");
}

TEST_F(HelperTest, CommitRunsThePlanOnceAndItsReceiptMakesAnAck) {
  const Signed s = Decide("commit");
  auto done = Run(s);
  ASSERT_TRUE(done) << Err(done);
  EXPECT_EQ(done->Outcome, "commit_active");
  EXPECT_EQ(kernel_.calls, Steps("apply"));
  EXPECT_EQ(done->ReceiptSHA256, base::Sha256Hex(base::testing::readFile(dir_ + "/final-receipt.json")));
  EXPECT_EQ(base::testing::modeOf(dir_ + "/final-receipt.json") & 0777, 0600);
  ExpectAckable(s);
  // Again: the journal answers, the kernel is not asked.
  const std::string receipt = base::testing::readFile(dir_ + "/final-receipt.json");
  fs::remove(dir_ + "/final-receipt.json");
  ASSERT_TRUE(Run(s));
  EXPECT_EQ(kernel_.calls.size(), 4u);
  EXPECT_EQ(base::testing::readFile(dir_ + "/final-receipt.json"), receipt);
}

TEST_F(HelperTest, ACommitDecidedAfterThePrepareExpiredIsOnlyRecorded) {
  const Signed s = Decide("commit", kT0 + 301);
  auto done = Run(s);
  ASSERT_TRUE(done) << Err(done);
  EXPECT_EQ(done->Outcome, "commit_recorded_inactive");
  EXPECT_TRUE(kernel_.calls.empty());
  ExpectAckable(s);
}

TEST_F(HelperTest, AbortOutcomeFollowsTheVote) {
  for (bool vote : {false, true}) {
    SCOPED_TRACE(vote ? "after a vote" : "early");
    fs::remove_all(dir_);
    const Signed s = Decide("abort", kT0 + 20, vote);
    auto done = Run(s);
    ASSERT_TRUE(done) << Err(done);
    EXPECT_EQ(done->Outcome, vote ? "abort_restored" : "abort_clean");
    EXPECT_TRUE(kernel_.calls.empty());
    ExpectAckable(s);
  }
}

TEST_F(HelperTest, AStepLeftHalfWrittenInTheJournalIsDroppedAndTheRunFinishes) {
  const Signed s = Decide("commit");
  // A helper that died while writing its second record: the first step had started.
  {
    std::ofstream j(dir_ + "/journal.log", std::ios::binary);
    j << "decision commit " << s.TokenHash << "\nstart 0\nstart";
  }
  ::chmod((dir_ + "/journal.log").c_str(), 0600);
  kernel_.objects.insert("tunnel tun0 mode sit local 5.6.7.8 remote 1.2.3.4 ttl 255 ");
  auto done = Run(s);
  ASSERT_TRUE(done) << Err(done);
  EXPECT_EQ(done->Outcome, "commit_active");
  EXPECT_EQ(kernel_.calls, Steps("apply"));
}

TEST_F(HelperTest, AnotherDecisionOrSignerIsRefused) {
  const Signed s = Decide("commit");
  ASSERT_TRUE(Run(s));
  // Another Decision of the same Prepare for the same plan.
  const Signed other = Decide("commit", kT0 + 21);
  EXPECT_NE(other.TokenHash, s.TokenHash);
  EXPECT_EQ(Err(Run(other)), "six-four helper: " + dir_ + " already carries out another Decision (" + s.TokenHash + ")");
  Signed forged = s;
  forged.Token = sixfour::SignWithHash(&pair_.Edge, sixfour::kDomainDecision, s.Decision, sixfour::FromUnix(kT0 + 20))->Token;
  EXPECT_TRUE(Err(Run(forged)).starts_with("six-four helper: Decision token: ")) << Err(Run(forged));
  EXPECT_EQ(kernel_.calls.size(), 4u);
}

TEST_F(HelperTest, ANewPlanNeverOverwritesAnother) {
  Decide("commit");
  auto prepare = *sixfour::BuildPrepare(pair_.Request(0x43), pair_.Binding(), pair_.HubIPv4, sixfour::FromUnix(kT0));
  auto plan = *NewPlan(kRoleForeign, prepare.Spec, prepare.HubKeyHash, prepare.ExpiresAt + 1);
  EXPECT_EQ(Err(WritePlan(dir_, plan, kConfig)), "six-four helper: " + dir_ + " already holds another plan; plan into a new directory");
  auto same = *NewPlan(kRoleForeign, prepare.Spec, prepare.HubKeyHash, prepare.ExpiresAt);
  EXPECT_TRUE(WritePlan(dir_, same, kConfig));
}

}  // namespace
}  // namespace korvane::sixfourhelper
