/*
 * Builds a policy for each forwarding mode and puts tables of opens through the callable that
 * requestPolicyCheck returns. Many rows differ from an accepted one in a single field, which shows
 * that this field alone can turn the answer. Builds that must fail are compared by their full
 * error text.
 */
#include "internal/app/edge/request_policy.hpp"

#include <gtest/gtest.h>

#include "internal/app/common/pair_policy.hpp"

namespace korvane::app::edge {
namespace {

struct Open {
  const char* network;
  const char* mapID;
  const char* host;
  std::uint16_t port;
  bool accepted;
};

// Runs the rows against one policy built from f. A failed build leaves only this helper, so the
// calling test goes on with its next statement.
void expectOpens(const config::ForwardingConfig& f, const std::vector<Open>& opens) {
  auto policy = newForwardingRequestPolicy(f);
  ASSERT_TRUE(policy) << policy.error().Message();
  auto check = requestPolicyCheck(*policy);
  for (const auto& o : opens) {
    // The metadata has the map ID after the host and port, unlike the rows, so the fields are put
    // in order here.
    protocol::OpenMetadata m{o.network, o.host, o.port, o.mapID, {}};
    auto r = check(m);
    EXPECT_EQ(bool(r), o.accepted) << f.Mode << ": " << o.network << " " << o.mapID << " " << o.host << ":" << o.port;
    // A refusal has to match the shared error under base::Is as well as carry its text, so code
    // can tell it apart without comparing strings.
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), ErrForwardingRequestNotConfigured));
      EXPECT_EQ(r.error().Message(), "edge app: forwarding request is not configured");
    }
  }
}

TEST(ForwardingRequestPolicy, Explicit) {
  config::ForwardingConfig f;
  f.Mode = "explicit";
  f.Maps = {{"web", "tcp", "", "localhost", 80, ""}, {"dns", "udp", "", "10.0.0.5", 53, ""}};
  expectOpens(f, {
                     {"tcp", "web", "localhost", 80, true},
                     {"tcp", "web", "127.0.0.1", 80, false},  // texts differ
                     {"tcp", "web", "localhost", 81, false},
                     {"udp", "web", "localhost", 80, false},
                     {"tcp", "WEB", "localhost", 80, false},
                     {"udp", "dns", "10.0.0.5", 53, true},
                     {"tcp", "dns", "10.0.0.5", 53, false},
                     {"l3", "web", "localhost", 80, false},
                 });
  // The third map has index 2 in the message. One bad map fails the build although the two before
  // it are valid.
  f.Maps.push_back({"tun", "l3", "", "10.0.0.9", 1, ""});
  EXPECT_EQ(newForwardingRequestPolicy(f).error().Message(),
            "edge app: forwarding map 2: network must be tcp or udp");
}

TEST(ForwardingRequestPolicy, Range) {
  config::ForwardingConfig f;
  f.Mode = "range";
  // Both ends belong to a range, so 9000-9000 is the one port 9000, and 8003 lies outside
  // 8000-8002.
  f.TCPRanges = {"8000-8002"};
  f.UDPRanges = {"9000-9000"};
  f.ProtectedTCPPorts = {22};
  f.FullPortTCPProxy = 15001;
  expectOpens(f, {
                     {"tcp", "range-tcp-8001", "127.0.0.1", 8001, true},
                     {"tcp", "range-tcp-8000", "127.0.0.1", 8000, true},
                     {"tcp", "range-tcp-8001", "127.0.0.1", 8002, false},
                     {"udp", "range-tcp-8001", "127.0.0.1", 8001, false},
                     {"tcp", "range-tcp-8001", "localhost", 8001, false},
                     {"tcp", "range-tcp-8003", "127.0.0.1", 8003, false},
                     {"udp", "range-udp-9000", "127.0.0.1", 9000, true},
                     {"tcp", "range-tcp-9000", "127.0.0.1", 9000, false},
                     {"l3", "range-tcp-8001", "127.0.0.1", 8001, false},
                 });
  // Port 22 is protected and lies inside 20-30, so the build fails on it.
  f.TCPRanges = {"20-30"};
  EXPECT_EQ(newForwardingRequestPolicy(f).error().Message(),
            "edge app: TCP range forwarding policy: forwarder: range port 22 conflicts with a protected or control port");
  // TCP is expanded first and its error would hide the UDP one, so the TCP range is made valid
  // again.
  f.TCPRanges = {"8000-8000"};
  f.UDPRanges = {"15001-15002"};
  // The conflict is at 15002, the UDP proxy. Port 15001 is in the range too but is only the TCP
  // proxy, which does not count for UDP.
  f.FullPortUDPProxy = 15002;
  EXPECT_EQ(newForwardingRequestPolicy(f).error().Message(),
            "edge app: UDP range forwarding policy: forwarder: range port 15002 conflicts with a protected or control port");
}

TEST(ForwardingRequestPolicy, FullPort) {
  config::ForwardingConfig f;
  f.Mode = "full_port";
  f.ProtectedTCPPorts = {22};
  f.ProtectedUDPPorts = {53};
  f.FullPortTCPProxy = 15001;
  f.FullPortUDPProxy = 15002;
  // Protected ports hold per network: 22 is refused for TCP and taken for UDP, 53 the other way
  // round. Each proxy port is refused on its own network.
  expectOpens(f, {
                     {"tcp", "full-port-tcp", "127.0.0.1", 443, true},
                     {"tcp", "full-port-tcp", "127.0.0.1", 22, false},
                     {"tcp", "full-port-tcp", "127.0.0.1", 15001, false},
                     {"tcp", "full-port-tcp", "127.0.0.1", 0, false},
                     {"tcp", "full-port-tcp", "127.0.0.1", 53, true},
                     {"tcp", "full-port-udp", "127.0.0.1", 443, false},
                     {"udp", "full-port-udp", "127.0.0.1", 443, true},
                     {"udp", "full-port-udp", "127.0.0.1", 53, false},
                     {"udp", "full-port-udp", "127.0.0.1", 15002, false},
                     {"udp", "full-port-udp", "127.0.0.1", 22, true},
                     {"tcp", "full-port-tcp", "localhost", 443, false},
                     {"l3", "full-port-tcp", "127.0.0.1", 443, false},
                 });
  f.FullPortTargetHost = "::1";
  expectOpens(f, {{"tcp", "full-port-tcp", "127.0.0.1", 443, false}, {"tcp", "full-port-tcp", "::1", 443, true}});
  for (auto [tcp, udp] : {std::pair{0, 15002}, {15001, 0}, {15001, 15001}}) {
    f.FullPortTCPProxy = static_cast<std::uint16_t>(tcp);
    f.FullPortUDPProxy = static_cast<std::uint16_t>(udp);
    EXPECT_EQ(newForwardingRequestPolicy(f).error().Message(),
              "edge app: full-port proxy ports must be distinct and non-zero");
  }
}

TEST(ForwardingRequestPolicy, DisabledMissingAndUnknown) {
  config::ForwardingConfig f;
  f.Mode = "disabled";
  expectOpens(f, {{"tcp", "web", "localhost", 80, false}, {"l3", "", "", 0, false}});
  // Without a policy the callable still exists and refuses, so its caller need not test for one.
  auto none = requestPolicyCheck(nullptr);
  EXPECT_EQ(none(protocol::OpenMetadata{"tcp", "localhost", 80, "web", {}}).error().Message(),
            "edge app: forwarding request is not configured");
  f.Mode = "l3";
  EXPECT_EQ(newForwardingRequestPolicy(f).error().Message(),
            "edge app: forwarding request policy mode is not implemented");
}

// The section adopted from a signed policy always builds a policy that
// accepts what the hub's forwarders of that policy open.
TEST(ForwardingRequestPolicy, AdoptedSectionsBuild) {
  // The local section starts as disabled, so the accepted open below can only come from the signed
  // policy.
  config::ForwardingConfig bare;
  bare.Mode = "disabled";
  pairing::ForwardingPolicy signedPolicy;
  signedPolicy.Mode = "explicit";
  signedPolicy.Maps = std::vector<pairing::ForwardingPolicyMap>{{"web", "tcp", "localhost", 8080}};
  auto adopted = common::ApplyPairForwardingPolicy(bare, signedPolicy);
  ASSERT_TRUE(adopted) << adopted.error().Message();
  expectOpens(*adopted, {{"tcp", "web", "localhost", 8080, true}});
}

}  // namespace
}  // namespace korvane::app::edge
