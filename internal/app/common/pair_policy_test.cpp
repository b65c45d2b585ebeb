/*
 * Exercises the conversion between forwarding sections and pair policies, and the path rules for
 * paired TLS files. Policies are compared through their JSON text and failures through their exact
 * messages, so a changed wording or field order shows up here. Signed policies are written as JSON
 * and parsed by a helper; no signature is involved. The path rules run from a table whose rows
 * each alter a fresh copy of one valid configuration.
 */
#include "internal/app/common/pair_policy.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace korvane::app::common {
namespace {

// One section per mode is converted, then altered and converted again to reach a second result or
// an error. The expected JSON also shows which fields were dropped and how the lists were sorted.
TEST(PairForwardingPolicy, BuildsTheCanonicalPolicyOfEachMode) {
  config::ForwardingConfig f;
  f.Mode = "full_port";
  f.FullPortTCPProxy = 15001;
  f.FullPortUDPProxy = 15002;
  f.ProtectedTCPPorts = {443, 22};
  f.Maps = {{"ignored", "tcp", "0.0.0.0:80", "127.0.0.1", 80, ""}};
  auto full = PairForwardingPolicy(f);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->ToJSON(),
            R"({"mode":"full_port","protected_tcp_ports":[22,443],"full_port_tcp_proxy":15001,"full_port_udp_proxy":15002,"full_port_target_host":"127.0.0.1"})");

  // The proxy ports, protected ports and map are still set, yet only the mode may come out.
  f.Mode = "disabled";
  EXPECT_EQ(PairForwardingPolicy(f)->ToJSON(), R"({"mode":"disabled"})");

  config::ForwardingConfig e;
  e.Mode = "explicit";
  // Given as web, dns but expected as dns, web, since the policy orders maps by ID. The listen
  // addresses have no counterpart in the JSON.
  e.Maps = {{"web", "tcp", "0.0.0.0:8080", "10.0.0.5", 80, ""}, {"dns", "udp", "0.0.0.0:53", "::1", 53, ""}};
  auto ex = PairForwardingPolicy(e);
  ASSERT_TRUE(ex) << ex.error().Message();
  EXPECT_EQ(ex->ToJSON(),
            R"({"mode":"explicit","maps":[{"map_id":"dns","network":"udp","target_host":"::1","target_port":53},{"map_id":"web","network":"tcp","target_host":"10.0.0.5","target_port":80}]})");
  // Network and port differ from the first "web" map, so the repeated name alone causes the error.
  e.Maps.push_back({"web", "udp", "0.0.0.0:9000", "127.0.0.1", 9000, ""});
  EXPECT_EQ(PairForwardingPolicy(e).error().Message(), "pairing: explicit forwarding policy map IDs are not unique");

  config::ForwardingConfig r;
  r.Mode = "range";
  r.TCPRanges = {"9000-9010", "100-200"};
  r.ProtectedTCPPorts = {22};
  r.FullPortTCPProxy = 15001;
  auto range = PairForwardingPolicy(r);
  ASSERT_TRUE(range) << range.error().Message();
  EXPECT_EQ(range->ToJSON(),
            R"({"mode":"range","tcp_ranges":["100-200","9000-9010"],"protected_tcp_ports":[22],"full_port_tcp_proxy":15001})");
  // Port 150 lies inside the range 100-200, whereas 15001 was outside both ranges.
  r.FullPortTCPProxy = 150;
  EXPECT_EQ(PairForwardingPolicy(r).error().Message(), "pairing: TCP range forwarding policy is invalid");

  config::ForwardingConfig off;
  // An unknown mode is refused by the conversion itself, before normalisation, hence the "app:"
  // prefix instead of "pairing:".
  off.Mode = "off";
  EXPECT_EQ(PairForwardingPolicy(off).error().Message(), "app: forwarding policy mode is invalid");
}

// Parses without normalising, so a test can obtain a policy that is readable but invalid, such as
// a range policy without ranges. Expectations are used here because the fatal GoogleTest
// assertions only work in functions returning void.
pairing::ForwardingPolicy signedPolicy(std::string_view json) {
  auto v = base::ParseJSON(json);
  EXPECT_TRUE(v) << json;
  auto p = pairing::ForwardingPolicy::ReadJSON(*v);
  EXPECT_TRUE(p) << json;
  return *p;
}

const char* kConflict = "app: local Edge forwarding policy conflicts with the signed Hub pair policy";

// Both kinds of bare section must lead to the same adopted result, taken wholly from the signed
// range policy.
TEST(ApplyPairForwardingPolicy, BareLocalSectionAdoptsTheSignedPolicy) {
  auto range = signedPolicy(
      R"({"mode":"range","tcp_ranges":["8000-8002"],"udp_ranges":["9000-9001"],"protected_tcp_ports":[22],"protected_udp_ports":[53],"full_port_tcp_proxy":15001,"full_port_udp_proxy":15002})");
  config::ForwardingConfig disabled;
  disabled.Mode = "disabled";
  config::ForwardingConfig explicitBare;
  explicitBare.Mode = "explicit";
  // Protected ports, proxy ports and the full-port target of a bare section are not looked at.
  explicitBare.ProtectedTCPPorts = {1, 2, 3};
  explicitBare.FullPortTCPProxy = 7;
  explicitBare.FullPortTargetHost = "::1";
  for (const auto& local : {disabled, explicitBare}) {
    auto adopted = ApplyPairForwardingPolicy(local, range);
    ASSERT_TRUE(adopted) << adopted.error().Message();
    EXPECT_EQ(adopted->Mode, "range");
    EXPECT_EQ(adopted->TCPRanges, std::vector<std::string>{"8000-8002"});
    EXPECT_EQ(adopted->UDPRanges, std::vector<std::string>{"9000-9001"});
    EXPECT_EQ(adopted->ProtectedTCPPorts, std::vector<std::uint16_t>{22});
    EXPECT_EQ(adopted->ProtectedUDPPorts, std::vector<std::uint16_t>{53});
    EXPECT_EQ(adopted->FullPortTCPProxy, 15001);
    EXPECT_EQ(adopted->FullPortUDPProxy, 15002);
    // What range mode does not use must keep its default: no maps, no allowed targets and an empty
    // target host.
    EXPECT_TRUE(adopted->Maps.empty());
    EXPECT_TRUE(adopted->AllowedTargetCIDRs.empty());
    EXPECT_EQ(adopted->FullPortTargetHost, "");
  }
}

// The first local section matches the signed policy and is accepted; the later ones each differ in
// one respect and must be refused.
TEST(ApplyPairForwardingPolicy, LocalSectionMustSayTheSame) {
  auto range = signedPolicy(R"({"mode":"range","tcp_ranges":["8000-8002"],"protected_tcp_ports":[22]})");
  config::ForwardingConfig local;
  local.Mode = "range";
  local.TCPRanges = {"8000-8002"};
  local.ProtectedTCPPorts = {22};
  EXPECT_TRUE(ApplyPairForwardingPolicy(local, range));
  // One extra port at the end of the range, 8003 instead of 8002, is enough to conflict.
  local.TCPRanges = {"8000-8003"};
  EXPECT_EQ(ApplyPairForwardingPolicy(local, range).error().Message(), kConflict);
  // A local section that is not a policy at all conflicts too (its cause is not kept).
  local.Mode = "off";
  auto off = ApplyPairForwardingPolicy(local, range);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(), kConflict);
  EXPECT_FALSE(off.error().Cause());
  // Allowed targets alone make a disabled section say something.
  config::ForwardingConfig allow;
  allow.Mode = "disabled";
  // Without this line the section would be bare and simply adopt the range policy. With it, the
  // section is converted to a disabled policy, which does not equal the signed one.
  allow.AllowedTargetCIDRs = {"10.0.0.0/8"};
  EXPECT_EQ(ApplyPairForwardingPolicy(allow, range).error().Message(), kConflict);
  // The signed policy's own error comes first, unchanged.
  auto broken = signedPolicy(R"({"mode":"range"})");
  EXPECT_EQ(ApplyPairForwardingPolicy(local, broken).error().Message(), "pairing: range forwarding policy is empty");
}

// The five signed targets cover a host name, a loopback address, one address used by two maps, and
// an IPv4 address in IPv6-mapped form.
TEST(ApplyPairForwardingPolicy, ExplicitMapsAndTheirAllowedTargets) {
  auto policy = signedPolicy(
      R"({"mode":"explicit","maps":[{"map_id":"a","network":"tcp","target_host":"localhost","target_port":80},{"map_id":"b","network":"tcp","target_host":"127.0.0.1","target_port":81},{"map_id":"c","network":"udp","target_host":"10.0.0.5","target_port":53},{"map_id":"d","network":"tcp","target_host":"10.0.0.5","target_port":82},{"map_id":"e","network":"tcp","target_host":"::ffff:192.168.7.1","target_port":83}]})");
  // A local section equal but for listen addresses, proxy settings and allowed targets.
  config::ForwardingConfig local;
  local.Mode = "explicit";
  // Map "e" comes first here but last in the signed policy, so the comparison must not depend on
  // order. Its "v2" proxy setting must not matter either.
  local.Maps = {{"e", "tcp", "0.0.0.0:83", "::ffff:192.168.7.1", 83, "v2"},
                {"a", "tcp", "0.0.0.0:80", "localhost", 80, ""},
                {"b", "tcp", "0.0.0.0:81", "127.0.0.1", 81, ""},
                {"c", "udp", "0.0.0.0:53", "10.0.0.5", 53, ""},
                {"d", "tcp", "0.0.0.0:82", "10.0.0.5", 82, ""}};
  local.AllowedTargetCIDRs = {"10.0.0.0/8", "192.168.0.0/16"};
  auto adopted = ApplyPairForwardingPolicy(local, policy);
  ASSERT_TRUE(adopted) << adopted.error().Message();
  EXPECT_EQ(adopted->AllowedTargetCIDRs, (std::vector<std::string>{"10.0.0.5", "10.0.0.5", "192.168.7.1"}));
  // Fatal on a mismatch, because the checks below index the maps directly.
  ASSERT_EQ(adopted->Maps.size(), 5u);
  const char* ids[] = {"a", "b", "c", "d", "e"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(adopted->Maps[i].Name, ids[i]);
    EXPECT_EQ(adopted->Maps[i].Listen, "");
    EXPECT_EQ(adopted->Maps[i].ProxyProto, "");
  }
  EXPECT_EQ(adopted->Maps[4].TargetHost, "::ffff:192.168.7.1") << "targets keep their signed text";
  EXPECT_EQ(adopted->Maps[2].Network, "udp");
  EXPECT_EQ(adopted->Maps[2].TargetPort, 53);

  auto full = signedPolicy(
      R"({"mode":"full_port","protected_tcp_ports":[22],"full_port_tcp_proxy":15001,"full_port_udp_proxy":15002,"full_port_target_host":"::1"})");
  config::ForwardingConfig off;
  off.Mode = "disabled";
  auto fullAdopted = ApplyPairForwardingPolicy(off, full);
  ASSERT_TRUE(fullAdopted) << fullAdopted.error().Message();
  EXPECT_EQ(fullAdopted->Mode, "full_port");
  EXPECT_EQ(fullAdopted->FullPortTargetHost, "::1");
  EXPECT_EQ(fullAdopted->ProtectedTCPPorts, std::vector<std::uint16_t>{22});
  EXPECT_TRUE(fullAdopted->TCPRanges.empty());
  auto disabledAdopted = ApplyPairForwardingPolicy(off, signedPolicy(R"({"mode":"disabled"})"));
  ASSERT_TRUE(disabledAdopted);
  EXPECT_EQ(disabledAdopted->Mode, "disabled");
}

// A layout valid for both roles: the TLS key is the node key, and the certificate and CA are
// separate files in the credentials directory. Table rows rely on this, as each breaks or respells
// only what it is about.
config::Config pathsConfig() {
  config::Config c;
  c.Node.CredentialsDir = "/etc/korvane/credentials";
  c.Node.NodeKeyFile = "/etc/korvane/credentials/node.key";
  c.Transport.TLS.PrivateKeyFile = "/etc/korvane/credentials/node.key";
  c.Transport.TLS.CertificateFile = "/etc/korvane/credentials/carrier.pem";
  c.Transport.TLS.CAFile = "/etc/korvane/credentials/carrier-ca.pem";
  return c;
}

TEST(ValidatePairedTLSPaths, Layouts) {
  // An empty error means the row must pass; otherwise the message must match exactly.
  struct Case {
    std::string name;
    std::string role;
    std::function<void(config::Config&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"hub layout", "hub", [](auto&) {}, ""},
      {"edge layout", "edge", [](auto&) {}, ""},
      {"other role", "iran", [](auto&) {}, "app: paired TLS role is invalid"},
      {"relative credentials dir", "hub", [](auto& c) { c.Node.CredentialsDir = "credentials"; },
       "app: paired TLS credentials directory path must be absolute"},
      {"empty CA", "hub", [](auto& c) { c.Transport.TLS.CAFile = ""; }, "app: paired TLS TLS CA path must be absolute"},
      {"same key, other spelling", "hub",
       [](auto& c) { c.Transport.TLS.PrivateKeyFile = "/etc/korvane//credentials/./node.key"; }, ""},
      {"other TLS key", "hub", [](auto& c) { c.Transport.TLS.PrivateKeyFile = "/etc/korvane/credentials/tls.key"; },
       "app: automatic paired TLS private_key_file must equal node.node_key_file"},
      {"certificate over the key", "hub",
       [](auto& c) { c.Transport.TLS.CertificateFile = "/etc/korvane/credentials/node.key"; },
       "app: automatic paired TLS certificate/CA paths must not replace the node private key"},
      {"CA over the key", "edge", [](auto& c) { c.Transport.TLS.CAFile = "/etc/korvane/credentials/x/../node.key"; },
       "app: automatic paired TLS certificate/CA paths must not replace the node private key"},
      {"one file on the hub", "hub",
       [](auto& c) { c.Transport.TLS.CAFile = "/etc/korvane/credentials/carrier.pem"; }, ""},
      {"one file on the edge", "edge",
       [](auto& c) { c.Transport.TLS.CAFile = "/etc/korvane/credentials/carrier.pem"; },
       "app: automatic Edge TLS certificate_file and ca_file must be distinct"},
      {"key is the directory", "hub",
       [](auto& c) {
         // Both key settings change together, otherwise the check that they are equal would fail
         // first. Once cleaned, the trailing slash is gone and the key path equals the directory,
         // which does not count as inside.
         c.Node.NodeKeyFile = c.Transport.TLS.PrivateKeyFile = "/etc/korvane/credentials/";
       },
       "app: paired TLS node private key must stay inside node.credentials_dir"},
      {"key leaves the directory", "hub",
       [](auto& c) {
         // This begins with the directory's text but cleans to /etc/korvane/node.key, one level
         // above it.
         c.Node.NodeKeyFile = c.Transport.TLS.PrivateKeyFile = "/etc/korvane/credentials/../node.key";
       },
       "app: paired TLS node private key must stay inside node.credentials_dir"},
      {"sibling with a common prefix", "hub",
       [](auto& c) { c.Transport.TLS.CertificateFile = "/etc/korvane/credentials-old/carrier.pem"; },
       "app: paired TLS TLS certificate must stay inside node.credentials_dir"},
      {"CA outside", "edge", [](auto& c) { c.Transport.TLS.CAFile = "/tmp/ca.pem"; },
       "app: paired TLS TLS CA must stay inside node.credentials_dir"},
  };
  for (const auto& c : cases) {
    // Each row starts from a new configuration, so no change carries over to the next.
    config::Config cfg = pathsConfig();
    c.change(cfg);
    auto r = ValidatePairedTLSPaths(c.role, cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      // Fatal, since the next line reads the error, which a success would not have. The first row
      // that wrongly passes therefore ends the whole test.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
}

TEST(PathWithin, Lexical) {
  EXPECT_TRUE(pathWithin("/a", "/a/b"));
  EXPECT_TRUE(pathWithin("/", "/a"));
  // Both arguments are cleaned before comparison, giving "/a" and "/a/c".
  EXPECT_TRUE(pathWithin("/a/", "/a/b/../c"));
  EXPECT_FALSE(pathWithin("/a", "/a"));
  // Cleaning reduces "/a/." to "/a", so this is the equal-path case in another spelling.
  EXPECT_FALSE(pathWithin("/a", "/a/."));
  EXPECT_FALSE(pathWithin("/a", "/ab"));
  // The path cleans to "/", the parent of the directory.
  EXPECT_FALSE(pathWithin("/a", "/a/.."));
  // An absolute and a relative path are never related, as the working directory is not consulted.
  EXPECT_FALSE(pathWithin("/a", "b"));
  EXPECT_TRUE(pathWithin(".", "b"));
  // Relative to ".", a path is outside as soon as its cleaned form begins by going up.
  EXPECT_FALSE(pathWithin(".", "../b"));
}

}  // namespace
}  // namespace korvane::app::common
