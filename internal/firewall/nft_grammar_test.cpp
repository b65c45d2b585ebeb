/*
 * Pins the nft program builder, its validators and the tokenizer to one golden text. The builder
 * must reproduce that text from a fixed set of values, and the strict validator must accept it.
 * Most other inputs are the golden text with small edits made by replaceOnce, so a change to the
 * golden wording also has to reach the search strings in the tests. Refusals are mostly matched by
 * exact message, which ties each edit to the check that should catch it. The last test compares
 * token lists instead, because a listing from nft spells the same table differently.
 */
#include "internal/firewall/nft_grammar.hpp"
#include "internal/firewall/plan_fixture_for_test.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace korvane::firewall {
namespace {

using testing::kFixedNow;
using testing::kCtx;
using testing::errorOf;

// Sixteen hex digits repeated four times, 64 characters in all. The golden program spells the same
// digits out, so the nonce edits below find nothing if the two drift apart.
const std::string kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Both port sets contain the proxy port of their own protocol, 15001 for TCP and 15002 for UDP.
// These values must stay in step with the golden text, which is written out by hand and not built
// from them.
FullPortNFTValues hubMain() {
  FullPortNFTValues v;
  v.Table = "korvane_6875622d6d61696e";
  v.Mark = "0x4bdf2c";
  v.Nonce = kNonce;
  v.TCPSet = "22, 443, 15001";
  v.UDPSet = "443, 15002";
  v.TCPProxyPort = 15001;
  v.UDPProxyPort = 15002;
  return v;
}

// The program for the node "hub-main", byte for byte.
const std::string kGolden =
    "create table inet korvane_6875622d6d61696e\n"
    "table inet korvane_6875622d6d61696e {\n"
    "  chain ingress {\n"
    "    type filter hook prerouting priority mangle; policy accept;\n"
    "    meta mark 0x4bdf2c return comment \"korvane:loop-guard-owner:"
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\"\n"
    "    ip daddr 0.0.0.0/8 return comment \"korvane:protect-this-network-v4\"\n"
    "    ip daddr 127.0.0.0/8 return comment \"korvane:protect-loopback\"\n"
    "    ip daddr 10.0.0.0/8 return comment \"korvane:protect-private-10\"\n"
    "    ip daddr 100.64.0.0/10 return comment \"korvane:protect-shared-cgnat\"\n"
    "    ip daddr 169.254.0.0/16 return comment \"korvane:protect-link-local-v4\"\n"
    "    ip daddr 172.16.0.0/12 return comment \"korvane:protect-private-172\"\n"
    "    ip daddr 192.0.0.0/24 return comment \"korvane:protect-iana-special-v4\"\n"
    "    ip daddr 192.0.2.0/24 return comment \"korvane:protect-documentation-1\"\n"
    "    ip daddr 192.168.0.0/16 return comment \"korvane:protect-private-192\"\n"
    "    ip daddr 198.18.0.0/15 return comment \"korvane:protect-benchmark-v4\"\n"
    "    ip daddr 198.51.100.0/24 return comment \"korvane:protect-documentation-2\"\n"
    "    ip daddr 203.0.113.0/24 return comment \"korvane:protect-documentation-3\"\n"
    "    ip daddr 224.0.0.0/4 return comment \"korvane:protect-multicast-v4\"\n"
    "    ip daddr 240.0.0.0/4 return comment \"korvane:protect-reserved-v4\"\n"
    "    ip6 daddr { ::1, fe80::/10 } return comment \"korvane:protect-local-v6\"\n"
    "    ip6 daddr ff00::/8 return comment \"korvane:protect-multicast-v6\"\n"
    "    meta nfproto ipv6 return comment \"korvane:ipv6-not-implemented\"\n"
    "    ct direction reply return comment \"korvane:protect-conntrack-reply\"\n"
    "    tcp dport { 22, 443, 15001 } return comment \"korvane:protected-tcp\"\n"
    "    udp dport { 443, 15002 } return comment \"korvane:protected-udp\"\n"
    "    meta nfproto ipv4 fib daddr type local meta l4proto tcp meta mark set 0x4bdf2c tproxy ip to :15001 accept "
    "comment \"korvane:full-port-tcp\"\n"
    "    meta nfproto ipv4 fib daddr type local meta l4proto udp meta mark set 0x4bdf2c tproxy ip to :15002 accept "
    "comment \"korvane:full-port-udp\"\n"
    "  }\n"
    "}\n";


// Edits a copy and touches the first match alone, so the search text must be long enough to hit
// the intended rule. A missing match fails the test but still returns the text unedited, which
// keeps a stale search string from passing unnoticed as a variant.
std::string replaceOnce(std::string s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Builder and validator are checked against the same literal, not against each other, so a
// matching mistake in both would still show up here.
TEST(NFTProgram, GoldenProgramForHubMain) {
  EXPECT_EQ(nftScript(hubMain()), kGolden);
  EXPECT_EQ(errorOf(validateFullPortNFT(kGolden)), "");
  EXPECT_EQ(nftApplyTable(kGolden), "korvane_6875622d6d61696e");
}

TEST(NFTProgram, RefusedVariations) {
  struct Case {
    std::string program;
    std::string message;
  };
  // The port is part of the search text because the UDP rule has the same words with 15002; edits
  // through this string reach the TCP rule.
  const std::string tproxyTCP = "tproxy ip to :15001";
  // Pairs each edited program with its exact message. The rule-order row moves the loopback rule
  // below private-10 and keeps the line count, so order alone is at fault. A nonce of 63
  // characters gives the nonce message, one of 65 the loop guard message. Mark 0x0 has the form of
  // a mark but is refused. Ports must ascend without repeats within 1 to 65535; the set { 1, 65535
  // } passes although it leaves out proxy port 15001.
  const std::vector<Case> cases = {
      {kGolden.substr(kGolden.find('\n') + 1), "network plan nft input requires the exact atomic exclusive-create preamble"},
      {replaceOnce(kGolden, "create table inet korvane_6875622d6d61696e\n", "create table inet korvane_00\n"),
       "network plan nft input requires the exact atomic exclusive-create preamble"},
      {replaceOnce(kGolden, "return comment \"korvane:protect-loopback\"", "return comment \"korvane:protect-loopback\"\r"),
       "network plan nft input is not canonical LF text"},
      {kGolden.substr(0, kGolden.size() - 1), "network plan nft input is not canonical LF text"},
      {replaceOnce(kGolden, "  }\n}\n", "  }\n  # extra\n}\n"), "network plan nft input is not the bounded full-port grammar"},
      {replaceOnce(kGolden, "priority mangle;", "priority raw;"), "network plan nft input contains an unexpected rule"},
      {replaceOnce(replaceOnce(kGolden, "    ip daddr 127.0.0.0/8 return comment \"korvane:protect-loopback\"\n", ""),
                   "    ip daddr 10.0.0.0/8 return comment \"korvane:protect-private-10\"\n",
                   "    ip daddr 10.0.0.0/8 return comment \"korvane:protect-private-10\"\n    ip daddr 127.0.0.0/8 return "
                   "comment \"korvane:protect-loopback\"\n"),
       "network plan nft input contains an unexpected rule"},
      {replaceOnce(kGolden, kNonce, kNonce.substr(1)), "network plan nft ownership nonce is invalid"},
      {replaceOnce(kGolden, kNonce, kNonce + "0"), "network plan nft loop guard is invalid"},
      {replaceOnce(kGolden, kNonce, "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"),
       "network plan nft ownership nonce is invalid"},
      {replaceOnce(kGolden, "meta mark 0x4bdf2c return", "meta mark 0x0 return"), "network plan nft mark is invalid"},
      {replaceOnce(kGolden, "{ 22, 443, 15001 }", "{ 22, 22, 15001 }"), "network plan nft protected-port rule is invalid"},
      {replaceOnce(kGolden, "{ 22, 443, 15001 }", "{ 443, 22, 15001 }"), "network plan nft protected-port rule is invalid"},
      {replaceOnce(kGolden, "{ 22, 443, 15001 }", "{ 0, 15001 }"), "network plan nft protected-port rule is invalid"},
      {replaceOnce(kGolden, "{ 22, 443, 15001 }", "{ 15001, 65536 }"), "network plan nft protected-port rule is invalid"},
      {replaceOnce(kGolden, "{ 22, 443, 15001 }", "{ 1, 65535 }"), ""},
      {replaceOnce(kGolden, "set 0x4bdf2c " + tproxyTCP, "set 0x4bdf2d " + tproxyTCP), "network plan nft TPROXY rule is invalid"},
      {replaceOnce(kGolden, tproxyTCP, "tproxy ip to :080"), "network plan nft TPROXY rule is invalid"},
      {replaceOnce(kGolden, tproxyTCP, "tproxy to :15001"), "network plan nft TPROXY rule is invalid"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the cut at 2000 characters bounds how
  // much of the program a failure prints.
  for (const Case& c : cases) EXPECT_EQ(errorOf(validateFullPortNFT(c.program)), c.message) << c.program.substr(0, 2000);
}

TEST(NFTProgram, LegacyForms) {
  // Without its first line the golden program has 28 lines and names the table once, so a single
  // replacement below is enough to rename it.
  const std::string body = kGolden.substr(kGolden.find('\n') + 1);
  // The one-line exclusive create of an older release: only the legacy grammar.
  const std::string oneLineCreate = "create " + body;
  // Asks for some refusal without fixing the message; the legacy validator must then accept the
  // very same text.
  EXPECT_NE(errorOf(validateFullPortNFT(oneLineCreate)), "");
  EXPECT_EQ(errorOf(validateLegacyFullPortNFT(oneLineCreate)), "");
  EXPECT_EQ(nftApplyTable(oneLineCreate), "korvane_6875622d6d61696e");
  // The 28-line body with the owner nonce but without "create": refused in every mode.
  EXPECT_EQ(errorOf(validateLegacyFullPortNFT(body)), "legacy network plan nft input is not the exact 0.1.x grammar");
  // The plain loop guard, a readable table name and the older TPROXY form.
  std::string plain = replaceOnce(body, "korvane:loop-guard-owner:" + kNonce, "korvane:loop-guard");
  plain = replaceOnce(plain, "korvane_6875622d6d61696e", "korvane_hub-main");
  // Changes the UDP rule alone while TCP keeps "tproxy ip to", so the legacy grammar is shown to
  // accept both spellings within one program.
  plain = replaceOnce(plain, "tproxy ip to :15002", "tproxy to :15002");
  EXPECT_EQ(errorOf(validateLegacyFullPortNFT(plain)), "");
  EXPECT_EQ(nftApplyTable(plain), "korvane_hub-main");

  // A shorter 16-line form without the conntrack rule, the fib match and several address ranges.
  // Its proxy ports are written :015001 and :+15002, and the legacy grammar must accept them,
  // whereas the strict one refuses a leading zero such as :080.
  const std::string sixteen =
      "table inet korvane_hub {\n"
      "  chain ingress {\n"
      "    type filter hook prerouting priority mangle; policy accept;\n"
      "    meta mark 0xff return comment \"korvane:loop-guard\"\n"
      "    ip daddr 127.0.0.0/8 return comment \"korvane:protect-loopback\"\n"
      "    ip daddr 169.254.0.0/16 return comment \"korvane:protect-link-local-v4\"\n"
      "    ip daddr 224.0.0.0/4 return comment \"korvane:protect-multicast-v4\"\n"
      "    ip6 daddr { ::1, fe80::/10 } return comment \"korvane:protect-local-v6\"\n"
      "    ip6 daddr ff00::/8 return comment \"korvane:protect-multicast-v6\"\n"
      "    meta nfproto ipv6 return comment \"korvane:ipv6-not-implemented\"\n"
      "    tcp dport { 22, 15001 } return comment \"korvane:protected-tcp\"\n"
      "    udp dport { 15002 } return comment \"korvane:protected-udp\"\n"
      "    meta nfproto ipv4 meta l4proto tcp meta mark set 0xff tproxy to :015001 accept comment \"korvane:full-port-tcp\"\n"
      "    meta nfproto ipv4 meta l4proto udp meta mark set 0xff tproxy to :+15002 accept comment \"korvane:full-port-udp\"\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(errorOf(validateLegacyFullPortNFT(sixteen)), "");
  // The edit reaches the loop guard's mark, while both forwarding rules still set 0xff. The
  // expected message therefore comes from the forwarding rules and not from the loop guard.
  EXPECT_EQ(errorOf(validateLegacyFullPortNFT(replaceOnce(sixteen, "0xff return", "0x0 return"))),
            "legacy network plan nft forwarding rules are invalid");
  EXPECT_EQ(errorOf(validateLegacyFullPortNFT(replaceOnce(sixteen, "korvane_hub", "other"))),
            "legacy network plan nft table is not Korvane-owned");
  EXPECT_EQ(errorOf(validateLegacyFullPortNFT(replaceOnce(sixteen, "korvane:loop-guard", "loop"))),
            "legacy network plan nft loop guard is invalid");
}

// Both lines of the preamble must name the same table: korvane_00 followed by korvane_01 is no
// match. A plain table line may carry a readable name, as the legacy test shows, but the one-line
// create form with korvane_hub yields no table, and neither does text after the opening brace.
TEST(NFTProgram, ApplyTableAndPreamble) {
  EXPECT_FALSE(splitExclusiveNFTPreamble("create table inet korvane_00\ntable inet korvane_01 {\n"));
  EXPECT_TRUE(splitExclusiveNFTPreamble("create table inet korvane_00\ntable inet korvane_00 {\n"));
  EXPECT_EQ(nftApplyTable("table inet korvane_00 {\n"), "korvane_00");
  EXPECT_EQ(nftApplyTable("table inet korvane_00 { extra\n"), std::nullopt);
  EXPECT_EQ(nftApplyTable("create table inet korvane_hub {\n"), std::nullopt);
}

TEST(NFTTokens, NumericListingMatchesProgram) {
  // What `nft -n list table` prints for the golden program (measured).
  std::string listing = kGolden.substr(kGolden.find('\n') + 1);
  listing = replaceOnce(listing, "priority mangle;", "priority -150;");
  // The listing pads marks to eight hex digits, so 0x4bdf2c appears as 0x004bdf2c. This edit
  // covers the loop guard; the marks set by the forwarding rules are padded in the loop below.
  listing = replaceOnce(listing, "meta mark 0x4bdf2c return", "meta mark 0x004bdf2c return");
  listing = replaceOnce(listing, "meta nfproto ipv6 return", "meta nfproto 10 return");
  listing = replaceOnce(listing, "ct direction reply", "ct direction 1");
  // The first element spells out std::pair so that the type of the list can be deduced; the second
  // may then be bare braces.
  for (auto proto : {std::pair{"tcp", "6"}, {"udp", "17"}}) {
    listing = replaceOnce(listing,
                          fmt::format("meta nfproto ipv4 fib daddr type local meta l4proto {} meta mark set 0x4bdf2c", proto.first),
                          fmt::format("meta nfproto 2 fib daddr type 2 meta l4proto {} meta mark set 0x004bdf2c", proto.second));
  }
  // nft indents with tabs.
  std::string tabs;
  // Turns each run of four spaces into one tab: i += 3 together with ++i steps over all four.
  // Two-space indents stay as they are, so the listing mixes both kinds of white space. Near the
  // end, compare simply sees a shorter piece and does not match.
  for (std::size_t i = 0; i < listing.size(); ++i) {
    if (listing.compare(i, 4, "    ") == 0) {
      tabs += '\t';
      i += 3;
    } else {
      tabs += listing[i];
    }
  }
  // Tokenizes the full golden text including its create line, which the listing lacks. The lists
  // can be equal only because the tokenizer drops that preamble.
  auto program = nftTokens(kGolden);
  auto listed = nftTokens(tabs);
  ASSERT_TRUE(program && listed);
  EXPECT_EQ(*program, *listed);
  // Rule comments count in the comparison: one added letter inside a quoted string must make the
  // lists differ.
  auto otherComment = nftTokens(replaceOnce(tabs, "protect-loopback", "protect-loopbacks"));
  ASSERT_TRUE(otherComment);
  EXPECT_NE(*program, *otherComment);
  // A one-element set is listed without its braces.
  auto single = nftTokens(replaceOnce(tabs, "udp dport { 443, 15002 }", "udp dport 15002"));
  auto singleProgram = nftTokens(replaceOnce(kGolden, "udp dport { 443, 15002 }", "udp dport { 15002 }"));
  ASSERT_TRUE(single && singleProgram);
  EXPECT_EQ(*single, *singleProgram);
  EXPECT_EQ(nftTokens("table inet x { \"open").error().Message(), "network nft program contains an unterminated string");
  // The backslash keeps the inner quote from ending the string. Spaces, quotes and the backslash
  // stay inside the token, so the input gives three tokens, with the semicolon on its own.
  auto escaped = nftTokens("comment \"a \\\" b\" ;");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped, (std::vector<std::string>{"comment", "\"a \\\" b\"", ";"}));
}

}  // namespace
}  // namespace korvane::firewall
