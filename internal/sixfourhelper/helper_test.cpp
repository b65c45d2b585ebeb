/*
 * Exercises planning, journal reading and applying for both sides of a 6to4 tunnel against an
 * in-memory kernel, so no real `ip` is run. Plan and journal tests call the parsers and builders
 * directly and compare exact bytes, arguments or messages. Apply tests go through a fixture that
 * plays the whole exchange in order: hub plan, Prepare, edge plan, optional vote, signed Decision.
 * The plans land in a temporary directory per test, and crashes are simulated by writing a journal
 * there by hand before the run. Results are then judged by the outcome, the recorded kernel calls
 * and the receipt on disk.
 */
#include "internal/sixfourhelper/helper.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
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

// Given to WritePlan as the raw configuration of both nodes, so repeated planning in one test
// always has the same configuration input.
constexpr std::string_view kConfig = "schema_version = 1\n";

// A kernel that remembers what was added, so that a second add collides as
// `ip` answers it, and records every call. Lookups of the tunnel's name are
// answered as `ip -d -j link show` does and recorded apart: `devices` holds
// what other devices are there, by name.
struct FakeKernel {
  // Each key is the arguments without the verb, every one followed by a space. Tests that insert
  // an object by hand must keep this form, the trailing space included, or the helper's add will
  // not collide with it.
  std::set<std::string> objects;
  // Lookups stay out of `calls` so that `calls` can be compared directly with the steps of a plan.
  std::vector<std::string> calls, lookups;
  // The value is the raw text a lookup answers. A `tunnel del` erases from `objects` only, so an
  // entry here stays until a test changes it.
  std::map<std::string, std::string> devices;

  // The returned function holds a pointer to this object, so the FakeKernel must outlive it.
  // Assigning a fresh FakeKernel to the same variable is fine, since the address stays the same.
  ToolRunner Runner() {
    return [this](const std::vector<std::string>& args) {
      std::string line;
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      // Matches the form `-d -j link show dev tun0`, where the sixth argument is the name.
      if (args.size() == 6 && args[0] == "-d" && args[2] == "link" && args[3] == "show") {
        lookups.push_back(line);
        return Lookup(args[5]);
      }
      calls.push_back(line);
      // An undo names only the tunnel, while the stored key also holds mode and endpoints, so the
      // match is by prefix. The space after the name keeps a delete of tun0 from also removing a
      // tun01.
      if (args.size() == 4 && args[0] == "tunnel" && args[1] == "del") {
        std::erase_if(objects, [&](const std::string& o) { return o.starts_with("tunnel name " + args[3] + " "); });
        return ToolAnswer{};
      }
      // The object a step names: everything but the verb.
      std::string key;
      // `-6 addr add 2002:506:708::1/16 dev tun0` becomes "-6 addr 2002:506:708::1/16 dev tun0 ".
      // Only an add uses the key; other verbs that reach this point simply succeed.
      for (const auto& a : args) {
        if (a != "add" && a != "del" && a != "up" && a != "down") key += a + " ";
      }
      const bool adds = std::find(args.begin(), args.end(), "add") != args.end();
      // Tested before the insert below, so an add that hits a foreign device leaves `objects`
      // unchanged and later lookups still describe that device.
      if (adds && args[0] == "tunnel" && devices.contains(args[3])) {
        return ToolAnswer{"add tunnel \"sit0\" failed: File exists\n", base::Error("exit status 1")};
      }
      // The insert both records the object and detects the duplicate: `second` is false when the
      // same key was already there, and the set is then unchanged.
      if (adds && !objects.insert(key).second) {
        return ToolAnswer{"RTNETLINK answers: File exists\n", base::Error("exit status 2")};
      }
      return ToolAnswer{};
    };
  }

  // Foreign devices win over added tunnels. A tunnel from `objects` is described by its own add
  // arguments, so the helper sees the endpoints that were really used; an unknown name gets the
  // error text and failure of `ip`.
  ToolAnswer Lookup(const std::string& name) {
    if (auto it = devices.find(name); it != devices.end()) return ToolAnswer{it->second, std::nullopt};
    for (const auto& o : objects) {
      // "tunnel name N mode sit local L remote R ttl 255 "
      std::vector<std::string> w;
      // Splits at each space. The last word is kept only because every key ends in a space. The
      // words used are 2 for the name, 6 for the local and 8 for the remote address.
      for (std::size_t at = 0, next; (next = o.find(' ', at)) != std::string::npos; at = next + 1) w.push_back(o.substr(at, next - at));
      if (w.size() >= 9 && w[0] == "tunnel" && w[2] == name) return ToolAnswer{SitJSON(name, w[6], w[8]), std::nullopt};
    }
    return ToolAnswer{"Device \"" + name + "\" does not exist.\n", base::Error("exit status 1")};
  }
  // The endpoints appear twice, as link address and broadcast and again in `info_data`, so both
  // places must agree. Static, so that tests can also describe a sit device the helper did not
  // add.
  static std::string SitJSON(const std::string& name, const std::string& local, const std::string& remote) {
    return "[{\"ifindex\":7,\"ifname\":\"" + name + "\",\"flags\":[\"POINTOPOINT\",\"NOARP\"],\"mtu\":1480,"
           "\"link_type\":\"sit\",\"address\":\"" + local + "\",\"link_pointtopoint\":true,\"broadcast\":\"" + remote +
           "\",\"linkinfo\":{\"info_kind\":\"sit\",\"info_data\":{\"proto\":\"ip6ip\",\"remote\":\"" + remote +
           "\",\"local\":\"" + local + "\",\"ttl\":255,\"pmtudisc\":true}}}]\n";
  }
};

// Holds one edge and one hub for a single tunnel. Each has its own plan directory and its own
// kernel, because both sides use the name tun0 and would collide in a shared one.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a literal: mkdtemp replaces the X characters in place, and `root_`
    // takes the resulting path afterwards.
    char tmpl[] = "/tmp/korvane-sixfour-helper-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only the paths are set here; WritePlan creates the plan directories, which is why tests can
    // remove them and plan again.
    dir_ = root_ + "/plan";
    hubDir_ = root_ + "/hub-plan";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The edge's plan of the fixture's Prepare, and a Decision that names it.
  struct Signed {
    sixfour::DecisionClaims Decision;
    std::string Token, TokenHash, PrepareToken;
    // Stays empty without a vote, and `YesHash` then keeps the zero hash. The two must change
    // together, as the Decision and the Ack are built from both.
    std::optional<sixfour::PreparedYesClaims> Yes;
    std::string YesHash = std::string(sixfour::kZeroHash);
  };
  // Runs the exchange up to a signed Decision and leaves both plans on disk, without applying
  // either. `decidedAt` does not enter the plans, so calling it twice in one test reuses the same
  // plan files and yields another Decision on them. `vote` chooses whether the edge has answered
  // the Prepare first.
  Signed Decide(std::string_view decision, std::int64_t decidedAt = kT0 + 20, bool vote = true) {
    const sixfour::Time t0 = sixfour::FromUnix(kT0);
    // The hub plans first; its hashes go into the Prepare request.
    sixfour::PrepareRequest request = pair_.Request();
    // Only the spec of this first Prepare is used. The one that gets signed is built again below,
    // once the request carries the hashes of the hub's written plan.
    const auto spec = sixfour::BuildPrepare(request, pair_.Binding(), pair_.HubIPv4, t0)->Spec;
    // Zero means no deadline: the Prepare that would set it does not exist yet. This is why a
    // COMMIT on the hub needs the Prepare token later.
    auto hubPlan = NewPlan(kRoleIran, spec, pair_.Hub.PublicHash(), 0);
    EXPECT_TRUE(hubPlan) << Err(hubPlan);
    auto hubWritten = WritePlan(hubDir_, *hubPlan, kConfig);
    EXPECT_TRUE(hubWritten) << Err(hubWritten);
    request.IranConfigSHA256 = hubWritten->ConfigSHA256;
    request.IranPlanSHA256 = hubWritten->PlanSHA256;
    request.IranPendingReceiptSHA256 = hubWritten->PendingReceiptSHA256;
    auto prepare = *sixfour::BuildPrepare(request, pair_.Binding(), pair_.HubIPv4, t0);
    auto prepareToken = *sixfour::SignWithHash(&pair_.Hub, sixfour::kDomainPrepare, prepare, t0);
    // The edge plans from the finished Prepare, so its plan carries the expiry as its COMMIT
    // deadline.
    auto plan = NewPlan(kRoleForeign, prepare.Spec, prepare.HubKeyHash, prepare.ExpiresAt);
    EXPECT_TRUE(plan) << Err(plan);
    auto written = WritePlan(dir_, *plan, kConfig);
    EXPECT_TRUE(written) << Err(written);
    Signed s;
    s.PrepareToken = prepareToken.Token;
    if (vote) {
      // The vote binds the edge's written files by their hashes. It is dated ten seconds after the
      // Prepare and ten before the default decision time, and is signed by the edge, while Prepare
      // and Decision are signed by the hub.
      sixfour::PreparedYesRequest yes{1, written->ConfigSHA256, written->PlanSHA256, written->PendingReceiptSHA256,
                                      kT0 + 10};
      s.Yes = *sixfour::BuildPreparedYes(yes, prepare, prepareToken.Hash, sixfour::FromUnix(kT0 + 10));
      s.YesHash = sixfour::SignWithHash(&pair_.Edge, sixfour::kDomainPreparedYes, *s.Yes, sixfour::FromUnix(kT0 + 10))->Hash;
    }
    sixfour::DecisionRequest req{1, std::string(decision), "operator_ok", decidedAt};
    // The Decision takes the Prepare's hash from the signed token and the vote as set above, so
    // these steps cannot be reordered.
    s.Decision = *sixfour::BuildDecision(req, prepareToken.Hash, prepare, s.YesHash, s.Yes);
    auto token = *sixfour::SignWithHash(&pair_.Hub, sixfour::kDomainDecision, s.Decision, sixfour::FromUnix(decidedAt));
    s.Token = token.Token;
    s.TokenHash = token.Hash;
    return s;
  }

  // The edge's helper, with or without the Prepare token.
  base::Result<ApplyResult> Run(const Signed& s, bool withPrepare = false) {
    // By default no Prepare token is passed, which suffices because the edge's plan already holds
    // the deadline.
    return Apply(dir_, kRoleForeign, s.Token, withPrepare ? s.PrepareToken : "", dir_ + "/final-receipt.json",
                 kernel_.Runner());
  }
  // The Prepare token has no default here, so each hub test states whether it supplies the
  // deadline.
  base::Result<ApplyResult> RunHub(const Signed& s, std::string_view prepareToken) {
    return Apply(hubDir_, kRoleIran, s.Token, prepareToken, hubDir_ + "/final-receipt.json", hubKernel_.Runner());
  }

  // The receipt passes the edge's own judgement: an Ack can be built from it.
  void ExpectAckable(const Signed& s) {
    // Reads the edge's receipt only. A failed ASSERT in this function leaves just the function,
    // not the calling test.
    auto decoded = sixfour::DecodeFinalReceipt(base::testing::readFile(dir_ + "/final-receipt.json"));
    ASSERT_TRUE(decoded) << Err(decoded);
    auto ack = sixfour::BuildAckFromFinalReceipt(decoded->Receipt, decoded->Hash, s.Decision, s.TokenHash,
                                                 sixfour::FromUnix(kT0 + 40), s.Yes, s.YesHash);
    EXPECT_TRUE(ack) << Err(ack);
  }

  // Gives the steps of the edge's plan on disk, joined as FakeKernel joins its calls, so the two
  // lists compare directly. Any word other than "apply" selects the undo arguments. The literal
  // arguments themselves are pinned by the StepsOfEachSide test.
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
  FakeKernel kernel_, hubKernel_;
  std::string root_, dir_, hubDir_;
};

TEST(SixFourHelperPlan, StepsOfEachSide) {
  Pair pair;
  auto prepare = *sixfour::BuildPrepare(pair.Request(), pair.Binding(), pair.HubIPv4, sixfour::FromUnix(kT0));
  auto edge = NewPlan(kRoleForeign, prepare.Spec, prepare.HubKeyHash, prepare.ExpiresAt);
  ASSERT_TRUE(edge) << Err(edge);
  using Args = std::vector<std::string>;
  const std::vector<Step> want = {
      {Args{"tunnel", "add", "name", "tun0", "mode", "sit", "local", "5.6.7.8", "remote", "1.2.3.4", "ttl", "255"},
       Args{"tunnel", "del", "name", "tun0"}},
      {Args{"-6", "addr", "add", "2002:506:708::1/16", "dev", "tun0"}, Args{"-6", "addr", "del", "2002:506:708::1/16", "dev", "tun0"}},
      {Args{"link", "set", "dev", "tun0", "up"}, Args{"link", "set", "dev", "tun0", "down"}},
      {Args{"-6", "route", "add", "2002:102:304::/48", "dev", "tun0"}, Args{"-6", "route", "del", "2002:102:304::/48", "dev", "tun0"}},
  };
  EXPECT_EQ(edge->Steps, want);
  EXPECT_EQ(edge->SpecSHA256, prepare.TunnelSpecSHA256);
  auto hub = NewPlan(kRoleIran, prepare.Spec, prepare.HubKeyHash, 0);
  ASSERT_TRUE(hub);
  // The hub's plan mirrors the edge's: arguments 7 and 9 are the local and remote address, and the
  // route leads to the edge's prefix instead of its own.
  EXPECT_EQ(hub->Steps[0].Apply[7], "1.2.3.4");
  EXPECT_EQ(hub->Steps[0].Apply[9], "5.6.7.8");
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
  // Each change keeps the JSON valid: a step that no longer follows from the spec, one added
  // space, and a role whose steps would differ. All must be refused, which shows that the check is
  // on bytes and not only on meaning.
  for (auto [from, to] : {std::pair{"\"remote\",\"1.2.3.4\"", "\"remote\",\"1.2.3.5\""}, std::pair{"\"v\":1,", "\"v\": 1,"},
                          std::pair{"\"role\":\"foreign\"", "\"role\":\"iran\""}}) {
    std::string changed = bytes;
    // Guards the test itself: if the encoding changes and the text is no longer found, this names
    // it, where the replace below would throw.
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
  // The input must match what the fixture's request says, since the hashes of the two specs are
  // compared below.
  auto hub = HubSpecFromContext(bytes, HubSpecInput{"tun0", pair.ForeignIPv4, 22});
  ASSERT_TRUE(hub) << Err(hub);
  auto prepare = *sixfour::BuildPrepare(pair.Request(), pair.Binding(), pair.HubIPv4, sixfour::FromUnix(kT0));
  // Comparing hashes covers the whole spec at once. The hub plans from this spec before the
  // Prepare exists, so any difference would leave its plan on another tunnel than the one agreed.
  EXPECT_EQ(*hub->Spec.Hash(), prepare.TunnelSpecSHA256);
  EXPECT_EQ(hub->HubKeyHash, pair.Hub.PublicHash());
  // An SSH port outside the policy joins the TCP exclusions, as the policy check requires.
  auto other = HubSpecFromContext(bytes, HubSpecInput{"tun0", pair.ForeignIPv4, 2222});
  ASSERT_TRUE(other) << Err(other);
  // 2222 appears in numeric order between 443 and 15001, not at the end; the order counts in this
  // comparison.
  EXPECT_EQ(*other->Spec.ProtectedTCP, (std::vector<std::uint16_t>{22, 443, 2222, 15001}));
  // The hub's own address as the edge's address is refused; the test does not fix the message.
  EXPECT_NE(Err(HubSpecFromContext(bytes, HubSpecInput{"tun0", pair.HubIPv4, 22})), "ok");
}

TEST_F(HelperTest, CommitRunsThePlanOnceAndItsReceiptMakesAnAck) {
  const Signed s = Decide("commit");
  auto done = Run(s);
  ASSERT_TRUE(done) << Err(done);
  EXPECT_EQ(done->Outcome, "commit_active");
  // Compares order as well as content: each step ran once, in plan order, with no undo.
  EXPECT_EQ(kernel_.calls, Steps("apply"));
  EXPECT_EQ(done->ReceiptSHA256, base::Sha256Hex(base::testing::readFile(dir_ + "/final-receipt.json")));
  EXPECT_EQ(base::testing::modeOf(dir_ + "/final-receipt.json") & 0777, 0600);
  ExpectAckable(s);
  // Again: the journal answers, the kernel is not asked.
  const std::string receipt = base::testing::readFile(dir_ + "/final-receipt.json");
  // Only the receipt goes; the journal stays and still holds the outcome, so the next run has just
  // the receipt to write again.
  fs::remove(dir_ + "/final-receipt.json");
  ASSERT_TRUE(Run(s));
  EXPECT_EQ(kernel_.calls.size(), 4u);
  // The rewritten receipt must be byte for byte the same, or a hash already taken from the first
  // one would no longer match.
  EXPECT_EQ(base::testing::readFile(dir_ + "/final-receipt.json"), receipt);
}

TEST_F(HelperTest, ACommitDecidedAfterThePrepareExpiredIsOnlyRecorded) {
  // The plan is the same as for a timely COMMIT and only the time in the Decision differs, so it
  // is this time that decides between setting up and merely recording.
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
    // The journal of the first round names its own Decision, and a second one would be refused on
    // the same directory. The hub's directory can stay, since its plan is the same in both rounds.
    fs::remove_all(dir_);
    const Signed s = Decide("abort", kT0 + 20, vote);
    auto done = Run(s);
    ASSERT_TRUE(done) << Err(done);
    EXPECT_EQ(done->Outcome, vote ? "abort_restored" : "abort_clean");
    // No step had started, so the ABORT has nothing to take back and must not run the undo
    // commands blindly.
    EXPECT_TRUE(kernel_.calls.empty());
    ExpectAckable(s);
  }
}

TEST_F(HelperTest, AStepLeftHalfWrittenInTheJournalIsDroppedAndTheRunFinishes) {
  const Signed s = Decide("commit");
  // A helper that died while writing its second record: the first step had started.
  {
    std::ofstream j(dir_ + "/journal.log", std::ios::binary);
    // The last "start" has no line feed. ReadJournal refuses such a tail, so the run has to drop
    // it before reading, and then finds only step 0 started.
    j << "decision commit " << s.TokenHash << "\nfree\nstart 0\nstart";
  }
  ::chmod((dir_ + "/journal.log").c_str(), 0600);
  // The killed add had already reached the kernel. The rerun issues it again, gets "File exists",
  // and counts it as done, so all four steps still appear in the calls below.
  kernel_.objects.insert("tunnel name tun0 mode sit local 5.6.7.8 remote 1.2.3.4 ttl 255 ");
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
  // The claims are unchanged and only the signing key differs: the edge's key in place of the hub
  // key the plan names.
  forged.Token = sixfour::SignWithHash(&pair_.Edge, sixfour::kDomainDecision, s.Decision, sixfour::FromUnix(kT0 + 20))->Token;
  EXPECT_TRUE(Err(Run(forged)).starts_with("six-four helper: Decision token: ")) << Err(Run(forged));
  // Still the four calls of the first COMMIT; neither refused run reached the kernel.
  EXPECT_EQ(kernel_.calls.size(), 4u);
}

TEST_F(HelperTest, ANewPlanNeverOverwritesAnother) {
  // Called only for the plan it leaves in `dir_`; the Decision is not needed.
  Decide("commit");
  auto prepare = *sixfour::BuildPrepare(pair_.Request(0x43), pair_.Binding(), pair_.HubIPv4, sixfour::FromUnix(kT0));
  // The deadline is the one thing that makes this plan differ, and one second is enough for a
  // refusal.
  auto plan = *NewPlan(kRoleForeign, prepare.Spec, prepare.HubKeyHash, prepare.ExpiresAt + 1);
  EXPECT_EQ(Err(WritePlan(dir_, plan, kConfig)), "six-four helper: " + dir_ + " already holds another plan; plan into a new directory");
  // Though it comes from another request, this plan equals the one on disk, so it is accepted: the
  // contents count, not the Prepare they came from.
  auto same = *NewPlan(kRoleForeign, prepare.Spec, prepare.HubKeyHash, prepare.ExpiresAt);
  EXPECT_TRUE(WritePlan(dir_, same, kConfig));
}

// `ip tunnel` takes at most 15 characters and reads a bare "csum" or a
// prefix of "help" as its own word; after "name" every valid name is a name.
TEST(SixFourHelperPlan, TunnelNamesTheKernelAndIpTake) {
  Pair pair;
  auto prepare = *sixfour::BuildPrepare(pair.Request(), pair.Binding(), pair.HubIPv4, sixfour::FromUnix(kT0));
  struct Case {
    std::string name;
    bool accepted;
  };
  // The first two names have 15 and 16 characters, just inside and just outside the limit. The
  // short ones are words `ip tunnel` could take for its own if they did not follow "name".
  for (const auto& c : {Case{"abcdefghijklmno", true}, Case{"abcdefghijklmnop", false}, Case{std::string(32, 'x'), false},
                        Case{"csum", true}, Case{"help", true}, Case{"h", true}, Case{"name", true}}) {
    SCOPED_TRACE(c.name);
    sixfour::TunnelSpec spec = prepare.Spec;
    spec.Instance = c.name;
    auto plan = NewPlan(kRoleForeign, spec, prepare.HubKeyHash, prepare.ExpiresAt);
    if (!c.accepted) {
      EXPECT_EQ(Err(plan), "six-four helper: tunnel name \"" + c.name +
                               "\" is longer than the 15 characters a Linux interface name may have");
      continue;
    }
    ASSERT_TRUE(plan) << Err(plan);
    // Fixes the position of "name" directly before the tunnel's name; the undo below needs it for
    // the same reason.
    const std::vector<std::string> head = {"tunnel", "add", "name", c.name, "mode"};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), plan->Steps[0].Apply.begin()));
    EXPECT_EQ(plan->Steps[0].Undo, (std::vector<std::string>{"tunnel", "del", "name", c.name}));
  }
}

TEST(SixFourHelperPlan, PendingReceiptReadsOnlyItsOwnBytes) {
  Pair pair;
  auto prepare = *sixfour::BuildPrepare(pair.Request(), pair.Binding(), pair.HubIPv4, sixfour::FromUnix(kT0));
  auto plan = *NewPlan(kRoleForeign, prepare.Spec, prepare.HubKeyHash, prepare.ExpiresAt);
  char tmpl[] = "/tmp/korvane-sixfour-pending-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // A subdirectory that does not exist yet, so WritePlan also has to create it.
  const std::string dir = std::string(tmpl) + "/plan";
  auto written = WritePlan(dir, plan, kConfig);
  ASSERT_TRUE(written) << Err(written);
  const std::string bytes = base::testing::readFile(dir + "/pending-receipt.json");
  fs::remove_all(tmpl);
  auto back = DecodePendingReceipt(bytes);
  ASSERT_TRUE(back) << Err(back);
  EXPECT_EQ(back->Role, "foreign");
  EXPECT_EQ(back->PlanSHA256, written->PlanSHA256);
  EXPECT_EQ(back->ConfigSHA256, written->ConfigSHA256);
  EXPECT_EQ(back->SpecSHA256, prepare.TunnelSpecSHA256);
  // A trailing line feed, a lost first byte, an empty object and empty input are all refused. The
  // last case swaps one word for another of eight letters, so the length alone would not reveal
  // it.
  for (const std::string& bad : {bytes + "\n", bytes.substr(1), std::string("{}"), std::string(""),
                                 std::string(bytes).replace(bytes.find("prepared"), 8, "commited")}) {
    EXPECT_EQ(Err(DecodePendingReceipt(bad)), "six-four helper: the pending receipt is not one this helper wrote") << bad;
  }
}

TEST(SixFourHelperJournal, ReadsItsLinesAndNothingElse) {
  auto j = ReadJournal("decision commit " + std::string(64, 'a') + "\nfree\nstart 0\ndone 0\nstart 1\nundo 1\n", 4);
  ASSERT_TRUE(j) << Err(j);
  EXPECT_EQ(j->DecisionToken, std::string(64, 'a'));
  EXPECT_TRUE(j->NameFree);
  // A step keeps the state of its last line: step 0 went from started to done, step 1 from started
  // to undoing, and steps 2 and 3 have no line.
  EXPECT_EQ(j->Steps, (std::vector<StepState>{StepState::Done, StepState::Undoing, StepState::None, StepState::None}));
  auto rolled = ReadJournal("free\nstart 0\ndone 0\nrolled_back\noutcome commit_active\n", 4);
  ASSERT_TRUE(rolled) << Err(rolled);
  // The text does contain "free", but "rolled_back" after it clears the mark: once the steps are
  // undone, the earlier finding about the name no longer holds.
  EXPECT_FALSE(rolled->NameFree);
  EXPECT_TRUE(rolled->RolledBack);
  EXPECT_EQ(rolled->Outcome, "commit_active");
  // With four steps the indexes run from 0 to 3, so "start 4" is out of range. The others lack an
  // index or the line feed, give "free" an argument, are empty, use a sign or padded zeros, or
  // start with an unknown word.
  for (const char* bad : {"start 4\n", "start\n", "start 0", "free 1\n", "\n", "start -1\n", "done 00001\n", "begin 0\n"}) {
    EXPECT_FALSE(ReadJournal(bad, 4)) << bad;
  }
}

// A device of the tunnel's name that this helper did not create, or whose
// creation its journal does not record, is never taken over: not when it is
// there before the first step, and not when it appears after a helper was
// killed between journaling the first step and running it (the rerun's add
// then finds it). Nothing is changed on it.
TEST_F(HelperTest, ADeviceItDidNotCreateIsRefusedAndUntouched) {
  const std::string veth = R"([{"ifindex":3,"ifname":"tun0","flags":["BROADCAST","MULTICAST"],"mtu":1500,)"
                           R"("link_type":"ether","linkinfo":{"info_kind":"veth"}}])";
  // Right kind and right local address but another remote, so a check of the kind alone would
  // wrongly accept it.
  const std::string otherSit = FakeKernel::SitJSON("tun0", "5.6.7.8", "9.9.9.9");
  struct Case {
    std::string what, journal, device, err;
  };
  const std::string prefix = "six-four helper: ";
  const std::string tail = ", not the sit tunnel from 5.6.7.8 to 1.2.3.4 this helper sets up; it was not created by "
                           "this helper and is left untouched: remove or rename it, or plan with another instance name";
  // The journal decides the wording: an empty one gives "before the first step", a started step
  // gives "on resuming". The fourth case has the planned endpoints but no "free" line, so the
  // match proves nothing about who created the device and it is still refused.
  const std::vector<Case> cases = {
      {"there before the first step", "", veth, prefix + "before the first step, tun0 is a veth device" + tail},
      {"another sit before the first step", "", otherSit,
       prefix + "before the first step, tun0 is a sit device from 5.6.7.8 to 9.9.9.9" + tail},
      {"there after a kill at the first step", "free\nstart 0\n", veth, prefix + "on resuming, tun0 is a veth device" + tail},
      {"the planned tunnel, though its name was never checked", "start 0\n", FakeKernel::SitJSON("tun0", "5.6.7.8", "1.2.3.4"),
       prefix + "on resuming, tun0 is a sit tunnel from 5.6.7.8 to 1.2.3.4 as planned, but the journal does not record "
                "that this helper created it, so it is left untouched: remove or rename it, or plan with another "
                "instance name"},
      {"there after a kill past the first step", "free\nstart 0\ndone 0\nstart 1\n", veth,
       prefix + "on resuming, tun0 is a veth device" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::remove_all(hubDir_);
    // Clears calls and devices of the previous case; the directories are removed as well because
    // each case needs its own journal.
    kernel_ = FakeKernel{};
    const Signed s = Decide("commit");
    if (!c.journal.empty()) {
      std::ofstream j(dir_ + "/journal.log", std::ios::binary);
      j << "decision commit " << s.TokenHash << "\n" << c.journal;
    }
    ::chmod((dir_ + "/journal.log").c_str(), 0600);
    kernel_.devices["tun0"] = c.device;
    const std::string journalBefore = fs::exists(dir_ + "/journal.log") ? base::testing::readFile(dir_ + "/journal.log") : "";
    // The second run must fail with the same message, so a refusal may not leave anything in the
    // journal that a rerun would take for progress.
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(Err(Run(s)), c.err);
      EXPECT_FALSE(fs::exists(dir_ + "/final-receipt.json"));
    }
    // At most the add that found it; no address, link, route or delete on it.
    for (const auto& call : kernel_.calls) EXPECT_TRUE(call.starts_with("tunnel add name tun0 ")) << call;
    EXPECT_EQ(kernel_.devices["tun0"], c.device);
  }
}

TEST_F(HelperTest, AKilledRunResumesOnlyOnThePlannedTunnel) {
  const Signed s = Decide("commit");
  {
    std::ofstream j(dir_ + "/journal.log", std::ios::binary);
    j << "decision commit " << s.TokenHash << "\nfree\nstart 0\n";
  }
  ::chmod((dir_ + "/journal.log").c_str(), 0600);
  // Together with the "free" line above, this is the case that may resume: the name was free
  // before the first step, and the device there now has exactly the planned endpoints.
  kernel_.objects.insert("tunnel name tun0 mode sit local 5.6.7.8 remote 1.2.3.4 ttl 255 ");
  auto done = Run(s);
  ASSERT_TRUE(done) << Err(done);
  EXPECT_EQ(done->Outcome, "commit_active");
  EXPECT_EQ(kernel_.calls, Steps("apply"));
  // Exactly one lookup in the whole resumed run, the one that identifies the existing device.
  EXPECT_EQ(kernel_.lookups, std::vector<std::string>{"-d -j link show dev tun0"});
}

// One COMMIT decided after the Prepare's deadline: the hub's helper, which
// planned before the Prepare existed, learns the deadline from the Prepare
// token and records the COMMIT as the edge's does; neither sets anything up.
TEST_F(HelperTest, BothHelpersOnOneLateCommit) {
  const Signed s = Decide("commit", kT0 + 301);
  auto edge = Run(s);
  ASSERT_TRUE(edge) << Err(edge);
  EXPECT_EQ(edge->Outcome, "commit_recorded_inactive");
  EXPECT_EQ(Err(RunHub(s, "")),
            "six-four helper: the hub's plan does not know the Prepare's deadline: pass the Prepare token with --prepare-file");
  // The refusal comes before any journal is made, so the same Decision can be run again with the
  // Prepare token, as happens next.
  EXPECT_FALSE(fs::exists(hubDir_ + "/journal.log"));
  auto hub = RunHub(s, s.PrepareToken);
  ASSERT_TRUE(hub) << Err(hub);
  EXPECT_EQ(hub->Outcome, "commit_recorded_inactive");
  EXPECT_TRUE(kernel_.calls.empty());
  EXPECT_TRUE(hubKernel_.calls.empty());
  // A COMMIT that is only recorded does not even ask whether the tunnel's name is free.
  EXPECT_TRUE(hubKernel_.lookups.empty());
  // A Prepare other than the Decision's gives no deadline.
  const Signed other = Decide("commit", kT0 + 301);
  (void)other;
  // Signed by the right hub key, but from another request, so a valid signature is not enough: the
  // token must be the one the Decision names. It is refused even though the hub's journal already
  // holds an outcome.
  auto foreignPrepare = *sixfour::SignWithHash(
      &pair_.Hub, sixfour::kDomainPrepare,
      *sixfour::BuildPrepare(pair_.Request(0x43), pair_.Binding(), pair_.HubIPv4, sixfour::FromUnix(kT0)),
      sixfour::FromUnix(kT0));
  EXPECT_EQ(Err(RunHub(s, foreignPrepare.Token)), "six-four helper: the Prepare token is not the one the Decision names");
}

TEST_F(HelperTest, BothHelpersOnOneTimelyCommit) {
  const Signed s = Decide("commit");
  // The edge may pass the Prepare token too, although its plan already knows the deadline.
  auto edge = Run(s, true);
  ASSERT_TRUE(edge) << Err(edge);
  auto hub = RunHub(s, s.PrepareToken);
  ASSERT_TRUE(hub) << Err(hub);
  EXPECT_EQ(edge->Outcome, "commit_active");
  EXPECT_EQ(hub->Outcome, "commit_active");
  // The hub's first call has the endpoints swapped compared with the edge's, so the two ends fit
  // together.
  EXPECT_EQ(hubKernel_.calls.front(), "tunnel add name tun0 mode sit local 1.2.3.4 remote 5.6.7.8 ttl 255");
}

// A receipt write killed before its rename leaves a temporary beside the
// receipt; the next run, holding the journal's lock, removes it.
TEST_F(HelperTest, AnInterruptedReceiptWriteLeavesNothingBehind) {
  const Signed s = Decide("abort");
  // The name ends in that of the receipt, which marks it as a temporary of this receipt. The
  // second file has the same form for another target and must survive, so the cleanup may not go
  // by the common prefix alone.
  const std::string leftover = dir_ + "/.korvane-state-123456789-final-receipt.json";
  const std::string otherFile = dir_ + "/.korvane-state-123456789-other.json";
  for (const auto& path : {leftover, otherFile}) {
    std::ofstream(path, std::ios::binary) << "{\"partial";
    ::chmod(path.c_str(), 0600);
  }
  ASSERT_TRUE(Run(s));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(otherFile));
  EXPECT_TRUE(fs::exists(dir_ + "/final-receipt.json"));
}

}  // namespace
}  // namespace korvane::sixfourhelper
