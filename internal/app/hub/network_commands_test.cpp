/*
 * Checks the pure guards behind the hub's network commands: the journal path, the approval line
 * and the plan file. Refusals are mostly compared by their exact text, so rewording a message
 * breaks these tests; an empty errorOf means success.
 */
#include "internal/app/hub/network_commands.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/result_for_test.hpp"
#include "internal/firewall/full_port.hpp"
#include "internal/firewall/netns_for_test.hpp"
#include "internal/firewall/transaction.hpp"

namespace korvane::app::hub {
namespace {

using base::testing::errorOf;


TEST(NetworkCommands, ExactJournalPath) {
  EXPECT_EQ(exactNetworkJournal("hub-main", "").value_or(""), "/var/lib/korvane/network/hub-main.json");
  // The doubled slash and the "." clean away, leaving the instance's own path.
  EXPECT_EQ(exactNetworkJournal("hub-main", "/var/lib/korvane//network/./hub-main.json").value_or(""),
            "/var/lib/korvane/network/hub-main.json");
  EXPECT_EQ(errorOf(exactNetworkJournal("hub-main", "/var/lib/korvane/network/other.json")),
            "hub app: network journal path is not the exact instance-owned path");
  // The requested path is empty here, so only the instance name can cause the refusal.
  for (std::string bad : {std::string(33, 'a'), std::string("-hub"), std::string("_hub"), std::string("hub.main"),
                          std::string("")}) {
    EXPECT_EQ(errorOf(exactNetworkJournal(bad, "")), "hub app: network journal instance is invalid") << bad;
  }
}

TEST(NetworkCommands, ApprovalFileIsExactlyTheHashLine) {
  const std::string hash(64, 'c');
  EXPECT_TRUE(approvalFileMatches("APPLY " + hash + "\n", hash));
  // Each entry misses the good line in one respect, such as a lost newline, a carriage return or a
  // 32-digit hash.
  for (const std::string& bad : {"APPLY " + hash, "APPLY " + hash + "\r\n", "APPLY " + hash + " \n",
                                 "APPLY " + hash + "\n\n", "APPLY  " + hash + "\n", "apply " + hash + "\n",
                                 "APPLY " + std::string(32, 'c') + "\n"}) {
    EXPECT_FALSE(approvalFileMatches(bad, hash)) << bad;
  }
}

TEST(NetworkCommands, PlanFile) {
  testutil::ScratchDir dir;
  const firewall::Time now = firewall::nowUTC();
  firewall::FullPortInput in;
  in.Instance = "hub-main";
  in.ConfigHash = std::string(64, 'a');
  in.TCPProxyPort = 15001;
  in.UDPProxyPort = 15002;
  in.Mark = 0x4bdf2c;
  in.RouteTable = in.Priority = 20781;
  auto plan = firewall::BuildFullPortPlan(now, in);
  ASSERT_TRUE(plan);
  const std::string text = firewall::EncodePlanJSON(*plan, false);
  // Reads back at the same `now` the plan was built with, so expiry plays no part.
  auto put = [&](const std::string& content, mode_t mode = 0600) {
    const std::string path = dir / "plan.json";
    ::unlink(path.c_str());
    // The temporary stream closes at the semicolon, so the content is on disk before it is read.
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return readExactNetworkPlan(path, now);
  };
  EXPECT_EQ(errorOf(put(text + "\n")), "");
  EXPECT_EQ(errorOf(put(text + " {}")), "hub app: exact network plan has trailing data");
  EXPECT_EQ(errorOf(put(text.substr(0, 100))), "hub app: exact network plan JSON is malformed");
  std::string extra = text;
  // Position 1 is just inside the opening brace: the JSON stays well formed, and only the unknown
  // key is refused.
  extra.insert(1, "\"note\":\"x\",");
  EXPECT_EQ(errorOf(put(extra)), "hub app: exact network plan JSON is malformed");
  std::string tampered = text;
  // Only the first 20781 changes, so the text still decodes and the refusal comes from validation.
  tampered.replace(tampered.find("20781"), 5, "20782");
  EXPECT_TRUE(errorOf(put(tampered)).starts_with("hub app: exact network plan validation: ")) << errorOf(put(tampered));
  // The content is good; the group read bit alone causes the refusal.
  EXPECT_TRUE(errorOf(put(text, 0640)).starts_with("app: ")) << errorOf(put(text, 0640));
}

}  // namespace
}  // namespace korvane::app::hub
