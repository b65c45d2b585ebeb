#include "internal/app/common/pair_policy.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace korvane::app::common {
namespace {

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

  f.Mode = "disabled";
  EXPECT_EQ(PairForwardingPolicy(f)->ToJSON(), R"({"mode":"disabled"})");

  config::ForwardingConfig e;
  e.Mode = "explicit";
  e.Maps = {{"web", "tcp", "0.0.0.0:8080", "10.0.0.5", 80, ""}, {"dns", "udp", "0.0.0.0:53", "::1", 53, ""}};
  auto ex = PairForwardingPolicy(e);
  ASSERT_TRUE(ex) << ex.error().Message();
  EXPECT_EQ(ex->ToJSON(),
            R"({"mode":"explicit","maps":[{"map_id":"dns","network":"udp","target_host":"::1","target_port":53},{"map_id":"web","network":"tcp","target_host":"10.0.0.5","target_port":80}]})");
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
  r.FullPortTCPProxy = 150;
  EXPECT_EQ(PairForwardingPolicy(r).error().Message(), "pairing: TCP range forwarding policy is invalid");

  config::ForwardingConfig off;
  off.Mode = "off";
  EXPECT_EQ(PairForwardingPolicy(off).error().Message(), "app: forwarding policy mode is invalid");
}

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
         c.Node.NodeKeyFile = c.Transport.TLS.PrivateKeyFile = "/etc/korvane/credentials/";
       },
       "app: paired TLS node private key must stay inside node.credentials_dir"},
      {"key leaves the directory", "hub",
       [](auto& c) {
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
    config::Config cfg = pathsConfig();
    c.change(cfg);
    auto r = ValidatePairedTLSPaths(c.role, cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
}

TEST(PathWithin, Lexical) {
  EXPECT_TRUE(pathWithin("/a", "/a/b"));
  EXPECT_TRUE(pathWithin("/", "/a"));
  EXPECT_TRUE(pathWithin("/a/", "/a/b/../c"));
  EXPECT_FALSE(pathWithin("/a", "/a"));
  EXPECT_FALSE(pathWithin("/a", "/a/."));
  EXPECT_FALSE(pathWithin("/a", "/ab"));
  EXPECT_FALSE(pathWithin("/a", "/a/.."));
  EXPECT_FALSE(pathWithin("/a", "b"));
  EXPECT_TRUE(pathWithin(".", "b"));
  EXPECT_FALSE(pathWithin(".", "../b"));
}

}  // namespace
}  // namespace korvane::app::common
