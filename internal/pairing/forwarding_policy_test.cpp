/*
 * Pins down the canonical form of a forwarding policy: what normalising sorts, drops, fills in or
 * refuses, and which hash and scope names follow from it. Policies are built by small helpers or
 * read from JSON, passed through NormalizeForwardingPolicy, and compared by field, JSON text or
 * exact error message. Validation and hashing take only a policy that is already canonical, so a
 * test that wants a hash normalises first. The tests share no state and can run in any order.
 */
#include "internal/pairing/forwarding_policy.hpp"

#include <gtest/gtest.h>

#include "internal/base/crypto.hpp"

namespace korvane::pairing {
namespace {

using Maps = std::vector<ForwardingPolicyMap>;
using Strings = std::vector<std::string>;
using Ports = std::vector<std::uint16_t>;

// Reads a policy without normalising it, so the result may well be non-canonical, which several
// tests rely on. The checks do not end the function and both results are dereferenced after them,
// so pass only text that parses and reads; refused input goes straight to ReadJSON, as in
// StrictJSONReading.
ForwardingPolicy policyFromJSON(std::string_view text) {
  auto v = base::ParseJSON(text);
  EXPECT_TRUE(v) << text;
  auto p = ForwardingPolicy::ReadJSON(*v);
  EXPECT_TRUE(p) << text << ": " << p.error().Message();
  return *p;
}

// Maps success to an empty text, so a table row needs one expected string for either outcome and a
// mismatch prints the message.
std::string errorOf(const base::Result<ForwardingPolicy>& r) { return r ? "" : r.error().Message(); }

// The list is present even when `maps` is empty, which differs from a policy whose list was never
// set.
ForwardingPolicy explicitPolicy(Maps maps) {
  ForwardingPolicy p;
  p.Mode = "explicit";
  p.Maps = std::move(maps);
  return p;
}

// The defaults form a valid map, so a case changes just the field it is about.
ForwardingPolicyMap tcpMap(std::string id, std::string host = "127.0.0.1", std::uint16_t port = 80) {
  return {std::move(id), "tcp", std::move(host), port};
}

// The map and the range are both well-formed here, so it is the mode alone that makes them
// disappear from the output.
TEST(ForwardingPolicy, DisabledDropsEverythingElse) {
  auto in = explicitPolicy({tcpMap("web")});
  in.Mode = "disabled";
  in.TCPRanges = Strings{"80-90"};
  auto out = NormalizeForwardingPolicy(in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ToJSON(), R"({"mode":"disabled"})");
  // Validation compares the input with its canonical form, so the leftover lists are enough to
  // refuse it although it normalises.
  EXPECT_EQ(ValidateForwardingPolicy(in).error().Message(), "pairing: forwarding policy is not canonical");
  EXPECT_TRUE(ValidateForwardingPolicy(*out));
  EXPECT_TRUE(ForwardingPolicyFeatures(*out)->empty());
}

TEST(ForwardingPolicy, ExplicitWithoutMapsIsCanonical) {
  ForwardingPolicy p;
  p.Mode = "explicit";
  EXPECT_TRUE(ValidateForwardingPolicy(p));
  EXPECT_TRUE(ForwardingPolicyFeatures(p)->empty());
  // The hash covers exactly this compact text: an absent list leaves no "maps" key behind.
  EXPECT_EQ(*ForwardingPolicyHash(p), base::Sha256Hex(std::string_view(R"({"mode":"explicit"})")));
  // Only the optional changes, from absent to present but empty. The canonical form drops the
  // empty list, so the two no longer compare equal.
  p.Maps = Maps{};
  EXPECT_EQ(ValidateForwardingPolicy(p).error().Message(), "pairing: forwarding policy is not canonical");
}

TEST(ForwardingPolicy, ExplicitMapsAreSortedAndChecked) {
  // The IDs arrive as b, a. Sorting by ID puts the UDP map first, which the scope order below must
  // not follow.
  auto unsorted = explicitPolicy({tcpMap("b"), {"a", "udp", "10.0.0.5", 53}});
  auto out = NormalizeForwardingPolicy(unsorted);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->Maps->size(), 2u);
  EXPECT_EQ((*out->Maps)[0].MapID, "a");
  EXPECT_EQ((*out->Maps)[1].MapID, "b");
  EXPECT_EQ(ValidateForwardingPolicy(unsorted).error().Message(), "pairing: forwarding policy is not canonical");
  // Scopes come in their fixed order: tcp_forward leads although the first map after sorting is
  // the UDP one.
  EXPECT_EQ(*ForwardingPolicyFeatures(*out), (Strings{"tcp_forward", "udp_forward"}));

  Maps many;
  // 1025 maps are one more than kMaxPolicyMaps. The IDs differ, so the uniqueness rule cannot be
  // what refuses them; with one removed, exactly 1024 pass.
  for (int i = 0; i < 1025; ++i) many.push_back(tcpMap("m" + std::to_string(i)));
  EXPECT_EQ(errorOf(NormalizeForwardingPolicy(explicitPolicy(many))),
            "pairing: forwarding policy contains too many explicit maps");
  many.pop_back();
  EXPECT_EQ(errorOf(NormalizeForwardingPolicy(explicitPolicy(many))), "");

  const std::string invalid = "pairing: explicit forwarding policy map is invalid";
  struct Case {
    ForwardingPolicyMap map;
    std::string error;
  };
  // The first rows probe the ID length: 1 + 127 = 128 characters pass, 129 do not. An ID may not
  // start with a dot or underscore, and network names are case-sensitive. Target rows separate two
  // errors: text that is neither exactly "localhost" nor a plain address (a zone suffix counts as
  // such), and a proper address of a refused class, that is unspecified, multicast or link-local.
  // The ::ffff: rows show that an IPv4 address mapped into IPv6 is classed by its IPv4 part.
  for (const auto& c : std::vector<Case>{
           {tcpMap("a" + std::string(127, 'x')), ""},
           {tcpMap("a" + std::string(128, 'x')), invalid},
           {tcpMap(".web"), invalid},
           {tcpMap("_web"), invalid},
           {tcpMap(""), invalid},
           {tcpMap("w/eb"), invalid},
           {{"web", "sctp", "127.0.0.1", 80}, invalid},
           {{"web", "TCP", "127.0.0.1", 80}, invalid},
           {tcpMap("web", "127.0.0.1", 0), invalid},
           {tcpMap("web", "localhost"), ""},
           {tcpMap("web", "10.0.0.5"), ""},
           {tcpMap("web", "2001:db8::1"), ""},
           {tcpMap("web", "::1"), ""},
           {tcpMap("web", "LOCALHOST"), "pairing: forwarding policy target must be localhost or an exact IP address"},
           {tcpMap("web", "example.com"), "pairing: forwarding policy target must be localhost or an exact IP address"},
           {tcpMap("web", "fe80::1%eth0"), "pairing: forwarding policy target must be localhost or an exact IP address"},
           {tcpMap("web", ""), "pairing: forwarding policy target must be localhost or an exact IP address"},
           {tcpMap("web", "0.0.0.0"), "pairing: forwarding policy target address class is unsafe"},
           {tcpMap("web", "::"), "pairing: forwarding policy target address class is unsafe"},
           {tcpMap("web", "::ffff:0.0.0.0"), "pairing: forwarding policy target address class is unsafe"},
           {tcpMap("web", "224.0.0.1"), "pairing: forwarding policy target address class is unsafe"},
           {tcpMap("web", "ff05::2"), "pairing: forwarding policy target address class is unsafe"},
           {tcpMap("web", "fe80::1"), "pairing: forwarding policy target address class is unsafe"},
           {tcpMap("web", "169.254.1.1"), "pairing: forwarding policy target address class is unsafe"},
           {tcpMap("web", "::ffff:169.254.1.1"), "pairing: forwarding policy target address class is unsafe"},
       }) {
    auto r = NormalizeForwardingPolicy(explicitPolicy({c.map}));
    EXPECT_EQ(errorOf(r), c.error) << c.map.MapID << " " << c.map.TargetHost;
    // Accepted hosts come out unchanged; "localhost", for one, is not replaced by an address.
    if (r) {
      EXPECT_EQ((*r->Maps)[0].TargetHost, c.map.TargetHost) << "kept as written";
    }
  }
  // An ID must be unique across both networks: the two maps share nothing but "web" and are still
  // refused.
  EXPECT_EQ(errorOf(NormalizeForwardingPolicy(explicitPolicy({tcpMap("web"), {"web", "udp", "::1", 53}}))),
            "pairing: explicit forwarding policy map IDs are not unique");
}

TEST(ForwardingPolicy, RangePolicies) {
  ForwardingPolicy p;
  p.Mode = "range";
  p.TCPRanges = Strings{"1000-1001", "80-90"};
  p.ProtectedTCPPorts = Ports{443, 22};
  auto out = NormalizeForwardingPolicy(p);
  ASSERT_TRUE(out) << out.error().Message();
  // Ranges sort by number, not as text: "1000-1001" would come before "80-90" in text order,
  // because '1' is less than '8'.
  EXPECT_EQ(*out->TCPRanges, (Strings{"80-90", "1000-1001"}));
  EXPECT_EQ(*out->ProtectedTCPPorts, (Ports{22, 443}));
  EXPECT_FALSE(out->UDPRanges.has_value());
  // The scopes follow the range lists that are present, so a policy without UDP ranges does not
  // ask for udp_forward.
  EXPECT_EQ(*ForwardingPolicyFeatures(*out), (Strings{"tcp_forward"}));

  struct Case {
    std::string name;
    std::function<void(ForwardingPolicy&)> change;
    std::string error;
  };
  // A range may not contain a protected port or the proxy port of its own protocol: 20-30 holds
  // both 22 and 25. A range must not run backwards, and protected ports alone do not make a range
  // policy. Protected ports must be non-zero and distinct, and the UDP list is checked even when
  // there are only TCP ranges.
  for (const auto& c : std::vector<Case>{
           {"covers protected TCP", [](auto& q) { q.TCPRanges = Strings{"20-30"}; q.ProtectedTCPPorts = Ports{22}; },
            "pairing: TCP range forwarding policy is invalid"},
           {"covers TCP control port", [](auto& q) { q.TCPRanges = Strings{"20-30"}; q.FullPortTCPProxy = 25; },
            "pairing: TCP range forwarding policy is invalid"},
           {"covers UDP control port", [](auto& q) { q.UDPRanges = Strings{"20-30"}; q.FullPortUDPProxy = 25; },
            "pairing: UDP range forwarding policy is invalid"},
           {"malformed range", [](auto& q) { q.UDPRanges = Strings{"30-20"}; },
            "pairing: UDP range forwarding policy is invalid"},
           {"no ranges", [](auto& q) { q.ProtectedTCPPorts = Ports{22}; }, "pairing: range forwarding policy is empty"},
           {"protected zero", [](auto& q) { q.TCPRanges = Strings{"80-90"}; q.ProtectedUDPPorts = Ports{0}; },
            "pairing: forwarding policy protected ports are invalid"},
           {"protected twice", [](auto& q) { q.TCPRanges = Strings{"80-90"}; q.ProtectedTCPPorts = Ports{22, 22}; },
            "pairing: forwarding policy protected ports are invalid"},
           {"UDP only", [](auto& q) { q.UDPRanges = Strings{"5000-5001"}; }, ""},
       }) {
    // A fresh policy for each row keeps one row's change from leaking into the next.
    ForwardingPolicy q;
    q.Mode = "range";
    c.change(q);
    auto r = NormalizeForwardingPolicy(q);
    EXPECT_EQ(errorOf(r), c.error) << c.name;
    if (r && c.name == "UDP only") {
      EXPECT_EQ(*ForwardingPolicyFeatures(*r), (Strings{"udp_forward"}));
    }
  }

  // The written-out [] reads as a present empty list, so this policy fails validation while the
  // same one without the key passes.
  ForwardingPolicy written = policyFromJSON(R"({"mode":"range","tcp_ranges":["80-90"],"udp_ranges":[]})");
  EXPECT_EQ(ValidateForwardingPolicy(written).error().Message(), "pairing: forwarding policy is not canonical");
  EXPECT_TRUE(ValidateForwardingPolicy(policyFromJSON(R"({"mode":"range","tcp_ranges":["80-90"]})")));
}

TEST(ForwardingPolicy, FullPortPolicies) {
  ForwardingPolicy p;
  p.Mode = "full_port";
  p.FullPortTCPProxy = 15001;
  p.FullPortUDPProxy = 15002;
  auto out = NormalizeForwardingPolicy(p);
  ASSERT_TRUE(out);
  // The target host was left empty, and normalising fills in the IPv4 loopback address. That is
  // why `p` itself is not canonical below, while `out` is.
  EXPECT_EQ(out->FullPortTargetHost, "127.0.0.1");
  EXPECT_EQ(ValidateForwardingPolicy(p).error().Message(), "pairing: forwarding policy is not canonical");
  EXPECT_TRUE(ValidateForwardingPolicy(*out));
  EXPECT_EQ(*ForwardingPolicyFeatures(*out), (Strings{"tcp_forward", "udp_forward", "full_port"}));

  // Copies `p` before the change, so each case starts from two valid proxy ports and differs in
  // one respect.
  auto with = [&](auto change) {
    ForwardingPolicy q = p;
    change(q);
    return errorOf(NormalizeForwardingPolicy(q));
  };
  const std::string proxies = "pairing: full-port forwarding policy proxy ports are invalid";
  // The two proxy ports must differ even though they serve different protocols, and neither may be
  // zero.
  EXPECT_EQ(with([](auto& q) { q.FullPortUDPProxy = q.FullPortTCPProxy; }), proxies);
  EXPECT_EQ(with([](auto& q) { q.FullPortTCPProxy = 0; }), proxies);
  EXPECT_EQ(with([](auto& q) { q.FullPortUDPProxy = 0; }), proxies);
  EXPECT_EQ(with([](auto& q) { q.FullPortTargetHost = "::1"; }), "");
  EXPECT_EQ(with([](auto& q) { q.FullPortTargetHost = "127.0.0.2"; }),
            "pairing: full-port target must be an exact loopback address");
  EXPECT_EQ(with([](auto& q) { q.FullPortTargetHost = "0:0::1"; }),
            "pairing: full-port target must be an exact loopback address");
  EXPECT_EQ(with([](auto& q) { q.ProtectedUDPPorts = Ports{53, 53}; }),
            "pairing: forwarding policy protected ports are invalid");
  // Mode names are matched exactly, so a change of case makes the mode unknown.
  EXPECT_EQ(with([](auto& q) { q.Mode = "Full_Port"; }), "pairing: forwarding policy mode is invalid");
  EXPECT_EQ(with([](auto& q) { q.Mode = ""; }), "pairing: forwarding policy mode is invalid");
}

// The canonical forms and hashes are shared with the other node: they must
// never change. Values were computed once and are checked from then on.
TEST(ForwardingPolicy, GoldenCanonicalFormsAndHashes) {
  struct Golden {
    std::string input, canonical, hash;
  };
  // The first row sorts dns before web and drops the TCP range, which explicit mode does not use.
  // The second puts 443-443, a range of one port, before 20000-20099 and keeps the proxy ports but
  // drops the target host. The third drops the empty map list, sorts the protected ports and gains
  // the default target host.
  const std::vector<Golden> goldens = {
      {R"({"mode":"explicit","maps":[{"map_id":"web","network":"tcp","target_host":"127.0.0.1","target_port":8080},{"map_id":"dns","network":"udp","target_host":"::1","target_port":53}],"tcp_ranges":["1-2"]})",
       R"({"mode":"explicit","maps":[{"map_id":"dns","network":"udp","target_host":"::1","target_port":53},{"map_id":"web","network":"tcp","target_host":"127.0.0.1","target_port":8080}]})",
       "f7f9fbac7411f9d0da63fb98c3fb4af586174e26f4cde0d380d4b472fcfdf582"},
      {R"({"mode":"range","tcp_ranges":["20000-20099","443-443"],"udp_ranges":["5000-5010"],"protected_tcp_ports":[8443,22],"protected_udp_ports":[5353],"full_port_tcp_proxy":15001,"full_port_udp_proxy":15002,"full_port_target_host":"::1"})",
       R"({"mode":"range","tcp_ranges":["443-443","20000-20099"],"udp_ranges":["5000-5010"],"protected_tcp_ports":[22,8443],"protected_udp_ports":[5353],"full_port_tcp_proxy":15001,"full_port_udp_proxy":15002})",
       "9365c9fc6067a62562d1aded4092b3f28162b972630373eaf30281f3f8ce71a4"},
      {R"({"mode":"full_port","maps":[],"protected_tcp_ports":[443,22],"full_port_tcp_proxy":15001,"full_port_udp_proxy":15002})",
       R"({"mode":"full_port","protected_tcp_ports":[22,443],"full_port_tcp_proxy":15001,"full_port_udp_proxy":15002,"full_port_target_host":"127.0.0.1"})",
       "621c50a596490c5c3e3436d070f86c692e470d3aba3c6c6ec2a36b3222eb7fd5"},
  };
  for (const auto& g : goldens) {
    auto normal = NormalizeForwardingPolicy(policyFromJSON(g.input));
    ASSERT_TRUE(normal) << g.input << ": " << normal.error().Message();
    EXPECT_EQ(normal->ToJSON(), g.canonical);
    auto hash = ForwardingPolicyHash(*normal);
    ASSERT_TRUE(hash) << hash.error().Message();
    EXPECT_EQ(*hash, g.hash) << g.canonical;
    // Ties the two stored literals to each other: the expected hash must be the digest of the
    // expected text, not just of whatever the code produced.
    EXPECT_EQ(*hash, base::Sha256Hex(g.canonical));
    // Read back from its canonical text, the policy is canonical as it is.
    EXPECT_TRUE(ValidateForwardingPolicy(policyFromJSON(g.canonical)));
  }
}

TEST(ForwardingPolicy, EqualPoliciesWrittenDifferentlyHashEqual) {
  auto a = policyFromJSON(
      R"({"mode":"range","udp_ranges":["9000-9001"],"tcp_ranges":["8000-8010","100-200"],"protected_tcp_ports":[9999,22]})");
  // The upper-case key must still be read as the mode, as a policy without one would not
  // normalise. The null list reads as absent, and both range lists and protected ports match those
  // of `a` once sorted.
  auto b = policyFromJSON(
      R"({"MODE":"range","tcp_ranges":["100-200","8000-8010"],"protected_tcp_ports":[22,9999],"udp_ranges":["9000-9001"],"maps":null})");
  auto na = NormalizeForwardingPolicy(a);
  auto nb = NormalizeForwardingPolicy(b);
  ASSERT_TRUE(na && nb);
  EXPECT_EQ(*ForwardingPolicyHash(*na), *ForwardingPolicyHash(*nb));
  // `a` has unsorted lists. Hashing reports that as a failure instead of normalising quietly, so
  // the caller has to normalise first.
  EXPECT_FALSE(ForwardingPolicyHash(a)) << "the hash is taken over the canonical form only";
}

TEST(ForwardingPolicy, EqualityComparesCanonicalForms) {
  auto a = policyFromJSON(R"({"mode":"range","tcp_ranges":["8000-8010","100-200"],"protected_tcp_ports":[9999,22]})");
  auto b = policyFromJSON(R"({"mode":"range","tcp_ranges":["100-200","8000-8010"],"protected_tcp_ports":[22,9999]})");
  EXPECT_TRUE(EqualForwardingPolicies(a, b));
  EXPECT_TRUE(EqualForwardingPolicies(b, a));
  // Differs from `b` in one upper bound, 201 instead of 200.
  auto other = policyFromJSON(R"({"mode":"range","tcp_ranges":["100-201","8000-8010"],"protected_tcp_ports":[22,9999]})");
  EXPECT_FALSE(EqualForwardingPolicies(a, other));
  // Explicit maps compare every field, in map-ID order.
  auto m1 = explicitPolicy({tcpMap("b", "localhost"), tcpMap("a")});
  auto m2 = explicitPolicy({tcpMap("a"), tcpMap("b", "localhost")});
  EXPECT_TRUE(EqualForwardingPolicies(m1, m2));
  EXPECT_FALSE(EqualForwardingPolicies(m1, explicitPolicy({tcpMap("a"), tcpMap("b", "127.0.0.1")})));
  EXPECT_FALSE(EqualForwardingPolicies(m1, explicitPolicy({tcpMap("a"), tcpMap("b", "localhost", 81)})));
  // A policy that does not normalise equals nothing, not even itself.
  auto broken = explicitPolicy({tcpMap("a"), tcpMap("a")});
  // Plain operator== would find both sides equal; the duplicate ID is what makes the comparison
  // false.
  EXPECT_FALSE(EqualForwardingPolicies(broken, broken));
  ForwardingPolicy off;
  off.Mode = "off";
  EXPECT_FALSE(EqualForwardingPolicies(off, off));
}

TEST(ForwardingPolicy, StrictJSONReading) {
  // Each text is valid JSON of the wrong shape: an unknown key at the top or inside a map, 70000
  // above the 16-bit maximum of 65535, a negative port, a string in place of a list, a fraction,
  // and an array in place of the object.
  for (const char* bad : {R"({"mode":"range","extra":1})", R"({"mode":"explicit","maps":[{"map_id":"a","x":1}]})",
                          R"({"mode":"range","protected_tcp_ports":[70000]})",
                          R"({"mode":"range","protected_tcp_ports":[-1]})", R"({"mode":"range","tcp_ranges":"80-90"})",
                          R"({"mode":"range","full_port_tcp_proxy":1.5})", R"([])"}) {
    auto v = base::ParseJSON(bad);
    // Parsing must succeed first, so that the refusal below can only come from ReadJSON.
    ASSERT_TRUE(v) << bad;
    EXPECT_FALSE(ForwardingPolicy::ReadJSON(*v)) << bad;
  }
}

}  // namespace
}  // namespace korvane::pairing
