/*
 * Tests BuildFullPortPlan at three depths: the exact commands it emits for a known input, the
 * inputs it turns down with their messages, and the finished nft program given to the real nft
 * binary. The cases start from input() and change a few fields, so a failure points at the field
 * that moved. Operations are addressed by position: 0 is the ip rule, 1 the local route and 2 the
 * nft table, so a reordering in the builder breaks these indexes.
 */
#include "internal/firewall/full_port.hpp"

#include <gtest/gtest.h>

#include "internal/firewall/plan_fixture_for_test.hpp"

#include "internal/firewall/grammar.hpp"
#include "internal/firewall/netns_for_test.hpp"
#include "internal/firewall/nft_grammar.hpp"

namespace korvane::firewall {
namespace {

using testing::kFixedNow;
using testing::kCtx;
using testing::errorOf;

using namespace std::chrono_literals;


FullPortInput input() {
  FullPortInput in = testing::fullPortInput();
  // Unsorted and with 443 twice. OperationsInOrder expects "22, 443, 15001" in the program, so the
  // builder has to sort, drop the duplicate and add the proxy port.
  in.ProtectedTCPPorts = {443, 22, 443};
  return in;
}


TEST(FullPortPlan, OperationsInOrder) {
  FullPortInput in = input();
  in.RouteTable = 20001;
  in.Priority = 20002;
  // 255 must come out as 0xff in both the ip rule and the nft program. If the two texts stood for
  // different marks, the rule and the table would disagree about which packets are marked.
  in.Mark = 255;
  auto plan = BuildFullPortPlan(kFixedNow, in);
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(plan->Operations.size(), 3u);
  EXPECT_EQ(plan->ExpiresAt, kFixedNow + 15min);
  const auto& rule = plan->Operations[0];
  EXPECT_EQ(rule.Apply[0].Args,
            (std::vector<std::string>{"-4", "rule", "add", "priority", "20002", "fwmark", "0xff", "lookup", "20001"}));
  EXPECT_EQ(rule.Checks[0].Args, (std::vector<std::string>{"-4", "rule", "show", "priority", "20002"}));
  const auto& route = plan->Operations[1];
  EXPECT_EQ(route.Rollback[0].Args,
            (std::vector<std::string>{"-4", "route", "del", "local", "0.0.0.0/0", "dev", "lo", "table", "20001"}));
  const auto& table = plan->Operations[2];
  const std::string& program = table.Apply[0].Stdin;
  // The check must carry the same bytes as the apply command, or it would vouch for a program
  // other than the one installed.
  EXPECT_EQ(table.Checks[1].Stdin, program);
  EXPECT_NE(program.find("    tcp dport { 22, 443, 15001 } return"), std::string::npos);
  EXPECT_NE(program.find("    udp dport { 15002 } return"), std::string::npos);
  EXPECT_NE(program.find("    meta mark 0xff return"), std::string::npos);
  // The table name is korvane_ plus the hex of the instance bytes: h is 68, u is 75, b is 62, so
  // hub-main ends in 6875622d6d61696e.
  EXPECT_EQ(table.Rollback[0].Args, (std::vector<std::string>{"delete", "table", "inet", "korvane_6875622d6d61696e"}));

  in.Instance = "hub-a";
  auto small = BuildFullPortPlan(kFixedNow, in);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->Operations[2].Rollback[0].Args[3], "korvane_6875622d61");
}

TEST(FullPortPlan, RefusedInputs) {
  // Applies one change to a good input and returns the error text, which is empty when the plan is
  // built. Rows expecting an empty text pin the accepted side of a limit, such as table 32765
  // beside the refused 32766.
  auto with = [](auto mutate) {
    FullPortInput in = input();
    mutate(in);
    return errorOf(BuildFullPortPlan(kFixedNow, in));
  };
  EXPECT_EQ(with([](FullPortInput& in) { in.Instance = "-x"; }), "full-port plan configuration is invalid");
  EXPECT_EQ(with([](FullPortInput& in) { in.TCPProxyPort = 0; }), "full-port plan configuration is invalid");
  EXPECT_EQ(with([](FullPortInput& in) { in.UDPProxyPort = in.TCPProxyPort; }), "full-port plan configuration is invalid");
  EXPECT_EQ(with([](FullPortInput& in) { in.Mark = 0; }), "full-port mark, route table, or priority is invalid");
  EXPECT_EQ(with([](FullPortInput& in) { in.RouteTable = 32766; }), "full-port mark, route table, or priority is invalid");
  EXPECT_EQ(with([](FullPortInput& in) { in.Priority = 0; }), "full-port mark, route table, or priority is invalid");
  EXPECT_EQ(with([](FullPortInput& in) { in.RouteTable = 32765; }), "");
  EXPECT_EQ(with([](FullPortInput& in) { in.Priority = 32765; }), "");
  for (std::int64_t reserved : {253, 254, 255}) {
    EXPECT_EQ(with([&](FullPortInput& in) { in.RouteTable = reserved; }),
              "full-port route table is reserved for the kernel (253-255 are the default, main and local tables)");
  }
  EXPECT_EQ(with([](FullPortInput& in) { in.RouteTable = 252; }), "");
  EXPECT_EQ(with([](FullPortInput& in) { in.IPv6 = true; }),
            "full-port IPv6 interception is not implemented; refusing a plan that could black-hole IPv6 traffic");
  EXPECT_EQ(with([](FullPortInput& in) { in.ProtectedUDPPorts = {53, 0}; }), "protected port cannot be zero");
  EXPECT_EQ(with([](FullPortInput& in) { in.ConfigHash = "abc"; }), "network plan instance is invalid");
}

// Ports count up from 20000, so 8000 of them end at 27999. The cast wraps once i reaches 45536,
// because 20000 + 45536 is 65536 and becomes port 0.
std::vector<std::uint16_t> manyPorts(std::size_t n) {
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < n; ++i) ports.push_back(static_cast<std::uint16_t>(20000 + i));
  return ports;
}

TEST(FullPortPlan, ProgramSizeIsBounded) {
  FullPortInput in = input();
  in.ProtectedTCPPorts = manyPorts(8000);
  auto fits = BuildFullPortPlan(kFixedNow, in);
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_LE(fits->Operations[2].Apply[0].Stdin.size(), kMaxNFTProgramBytes);
  // A five-digit port costs seven bytes with its comma and space. 8000 ports take about 56000
  // bytes and fit in 61440; another 1000 bring the total to about 63000.
  in.ProtectedUDPPorts = manyPorts(1000);
  const std::string message = errorOf(BuildFullPortPlan(kFixedNow, in));
  EXPECT_TRUE(message.starts_with("full-port nft program of ")) << message;
  EXPECT_NE(message.find("exceeds the 61440-byte bound"), std::string::npos) << message;

  // A plan file carrying such a program is refused by the new-plan grammar too.
  Plan plan = *fits;
  std::string& program = plan.Operations[2].Apply[0].Stdin;
  std::string extra = "{ ";
  for (int port = 1; port <= 2000; ++port) extra += std::to_string(port) + ", ";
  // Offset 10 skips "tcp dport " and lands on the "{ " that the longer opening replaces. Ports 1
  // to 2000 add nearly 10900 bytes, enough to pass the bound, and repeat none of the ports already
  // listed.
  program.replace(program.find("tcp dport { ") + 10, 2, extra);
  ASSERT_GT(program.size(), kMaxNFTProgramBytes);
  plan.Operations[2].Checks[1].Stdin = program;
  // Renewed after the edits, so that the refusal below comes from the size and not from a stale
  // hash.
  plan.Hash = planHash(plan);
  auto refused = Validate(plan, kFixedNow);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("network plan nft program exceeds 61440 bytes")) << refused.error().Message();
  // A journal holding it can still be read back (and so undone).
  EXPECT_TRUE(validatePlan(plan, kFixedNow, false, Grammar::Stored));
}

// The built program against the real nft: it checks, installs, and lists back
// token for token as the program (the inspection relies on that), also at the
// largest size a plan may have, whose listing stays under the 64 KiB
// inspection bound.
TEST(FullPortPlan, RealNftAcceptsAndListsTheProgram) {
  KORVANE_IN_NETNS([] {
    for (std::size_t ports : {std::size_t{2}, std::size_t{8000}}) {
      FullPortInput in = input();
      in.ProtectedTCPPorts = manyPorts(ports);
      auto plan = BuildFullPortPlan(kFixedNow, in);
      ASSERT_TRUE(plan) << plan.error().Message();
      const std::string& program = plan->Operations[2].Apply[0].Stdin;
      const std::string table = plan->Operations[2].Rollback[0].Args[3];
      base::ProcessSpec spec;
      spec.Path = "/usr/sbin/nft";
      spec.Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C", "LC_ALL=C"};
      spec.Timeout = std::chrono::seconds(30);
      spec.StdoutLimit = spec.StderrLimit = 1 << 20;
      spec.Stdin = program;
      for (auto args : {std::vector<std::string>{"-c", "-f", "-"}, std::vector<std::string>{"-f", "-"}}) {
        spec.Args = args;
        auto r = base::RunProcess(base::Context::Background(), spec);
        ASSERT_TRUE(r && r->ExitCode == 0) << (r ? r->Stderr : r.error().Message());
      }
      spec.Stdin.reset();
      // -n keeps the listing numeric; service names in place of ports would break the token
      // comparison.
      spec.Args = {"-n", "list", "table", "inet", table};
      auto listing = base::RunProcess(base::Context::Background(), spec);
      ASSERT_TRUE(listing && listing->ExitCode == 0);
      EXPECT_LT(listing->Stdout.size(), 65536u);
      EXPECT_LE(listing->Stdout.size(), program.size());
      auto want = nftTokens(program);
      auto got = nftTokens(listing->Stdout);
      ASSERT_TRUE(want && got);
      EXPECT_EQ(*want, *got) << listing->Stdout.substr(0, 3000);
      // Both rounds use the same instance and thus the same table name, so this table has to go
      // before the next round installs its own.
      spec.Args = {"delete", "table", "inet", table};
      auto del = base::RunProcess(base::Context::Background(), spec);
      ASSERT_TRUE(del && del->ExitCode == 0);
    }
  });
}

}  // namespace
}  // namespace korvane::firewall
