/*
 * Checks that the policy text inside a printed context hashes to the binding's policy hash, in
 * compact and canonical output alike.
 */
#include "internal/sixfour/pair_context.hpp"

#include <gtest/gtest.h>

#include "internal/base/json.hpp"
#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/fixture_for_test.hpp"

namespace korvane::sixfour {
namespace {

TEST(SixFourContext, PolicyIsPrintedInItsOwnEncoding) {
  testing::Pair pair;
  Context c;
  c.Role = std::string(kContextRoleIran);
  c.Binding = pair.Binding();
  c.PairBindingSHA256 = *c.Binding.Hash();
  c.ForwardingPolicy = pair.Policy;
  c.PublicIPv4 = pair.HubIPv4;

  base::JsonWriter compact(base::JsonWriter::Mode::Compact);
  c.WriteJSON(compact);
  const std::string printed = compact.str();
  // Searching backwards from position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(printed.rfind(R"({"v":1,"role":"iran","pair_binding":{"v":1,"pair_id":"pair_0001-abcd",)", 0), 0u);
  // The printed policy hashes to the pair's policy hash, in both writers.
  for (const std::string& text : {printed, *Canonical(c)}) {
    auto parsed = base::ParseJSON(text);
    ASSERT_TRUE(parsed);
    const std::string key = R"("forwarding_policy":)";
    // Cuts the policy out of the raw text, since encoding the parsed value again could change its
    // bytes. This relies on public_ipv4 being the next key.
    auto start = text.find(key) + key.size();
    auto end = text.find(R"(,"public_ipv4")");
    EXPECT_EQ(base::Sha256Hex(text.substr(start, end - start)), c.Binding.ForwardingPolicyHash);
  }
  EXPECT_NE(printed.find(R"("public_ipv4":"1.2.3.4"})"), std::string::npos);
}

}  // namespace
}  // namespace korvane::sixfour
