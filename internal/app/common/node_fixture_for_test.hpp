// Test fixture: a hub and an edge node made as pairing makes them, in one
// private temporary directory: the carrier material of CarrierMaterial in
// each node's credentials directory, the hub's record of the pair in its
// state directory, and configuration files that name them.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/app/common/carrier_material_for_test.hpp"
#include "internal/app/common/private_files.hpp"
#include "internal/app/common/stored_pair.hpp"
#include "internal/base/text.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/certificates.hpp"

namespace korvane::app::testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kTestPairID = common::testing::CarrierMaterial::kPairID;
inline constexpr std::string_view kTestServerName = common::testing::CarrierMaterial::kServerName;

using common::testing::writeFile;

inline std::string readTestFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a configuration file of a test node says.
struct NodeConfigOptions {
  std::string name = "node-main";
  std::string endpointAddress = "127.0.0.1:9";
  int sessionPool = 4;
  int maxStreams = 256;
  std::string healthInterval = "1s";
  std::string primary = "tls";
  std::string pairID;  // node.pair_id; empty leaves it out
  // The whole [forwarding] table and anything after it.
  std::string forwarding = "[forwarding]\nmode = \"disabled\"\n";
  bool withTLS = true;
};

// One node: <dir>/state (the state directory), <dir>/cred/node.key and its
// TLS files.
struct TestNode {
  fs::path dir;
  std::string role;  // "iran" or "kharej"
  std::string certificateFile, keyFile, caFile, peerPin;

  fs::path StateDir() const { return dir / "state"; }
  fs::path KeyFile() const { return dir / "cred" / "node.key"; }

  std::string ConfigText(const NodeConfigOptions& o) const {
    std::string text = fmt::format(
        "schema_version = 1\n[node]\nrole = \"{}\"\nname = \"{}\"\nstate_dir = \"{}\"\ncredentials_dir = \"{}\"\n"
        "node_key_file = \"{}\"\n",
        role, o.name, StateDir().string(), (dir / "cred").string(), KeyFile().string());
    if (!o.pairID.empty()) text += fmt::format("pair_id = \"{}\"\n", o.pairID);
    text += fmt::format(
        "[transport]\nmode = \"forward\"\nprofile = \"manual\"\nprimary = \"{}\"\nsession_pool = {}\n"
        "max_streams = {}\nmax_frame_bytes = 65536\nqueue_bytes = 67108864\n"
        "[[transport.endpoints]]\nname = \"main\"\naddress = \"{}\"\nserver_name = \"{}\"\n"
        "[transport.tls]\nmin_version = \"1.3\"\n",
        o.primary, o.sessionPool, o.maxStreams, o.endpointAddress, kTestServerName);
    if (o.withTLS) {
      text += fmt::format("certificate_file = \"{}\"\nprivate_key_file = \"{}\"\nca_file = \"{}\"\npeer_key_hash = \"{}\"\n",
                          certificateFile, keyFile, caFile, peerPin);
    }
    text +=
        "[transport.reconnect]\ninitial_backoff = \"100ms\"\nmax_backoff = \"1s\"\n"
        "[health]\ninterval = \"" +
        o.healthInterval +
        "\"\nfailure_threshold = 3\nrecovery_threshold = 2\nprobe_rounds = 3\nmax_probe_bytes = 65536\n"
        "[network]\nmss_clamp = \"auto\"\n" +
        o.forwarding;
    return text;
  }

  // Writes the configuration beside the node and returns its path.
  std::string WriteConfig(const NodeConfigOptions& o, const std::string& file = "config.toml") const {
    const fs::path p = dir / file;
    writeFile(p, ConfigText(o), fs::perms::owner_read | fs::perms::owner_write);
    return p.string();
  }
};

// A hub and the edge of one pair. Made once per test program; every test
// that writes state uses its own copy (Copy).
class PairedNodes {
 public:
  static const PairedNodes& Get() {
    static PairedNodes p;
    return p;
  }
  ~PairedNodes() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path root;
  TestNode hub, edge;
  base::Bytes hubDER, edgeDER;
  std::optional<identity::NodeIdentity> hubIdentity, edgeIdentity;
  std::string hubKeyHash, edgeKeyHash;

  // The two nodes in a fresh private directory of their own: the same keys
  // and certificates, empty state directories.
  struct Copy {
    fs::path dir;
    TestNode hub, edge;
    ~Copy() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  };
  std::unique_ptr<Copy> Fresh() const {
    auto c = std::make_unique<Copy>();
    char tmpl[] = "/tmp/korvane-node-XXXXXX";
    c->dir = ::mkdtemp(tmpl);
    fs::copy(root, c->dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    c->hub = retarget(hub, c->dir);
    c->edge = retarget(edge, c->dir);
    return c;
  }

 private:
  TestNode retarget(const TestNode& n, const fs::path& to) const {
    TestNode r = n;
    auto move = [&](std::string& p) { p = (to / fs::relative(p, root)).string(); };
    r.dir = to / fs::relative(n.dir, root);
    move(r.certificateFile);
    move(r.keyFile);
    move(r.caFile);
    return r;
  }

  PairedNodes() {
    const auto& m = common::testing::CarrierMaterial::Get();
    char tmpl[] = "/tmp/korvane-pair-XXXXXX";
    root = ::mkdtemp(tmpl);
    const auto priv = fs::perms::owner_all;
    for (const char* d : {"hub", "hub/cred", "hub/state", "edge", "edge/cred", "edge/state"}) {
      fs::create_directories(root / d);
      fs::permissions(root / d, priv);
    }
    hub.dir = root / "hub";
    hub.role = "iran";
    edge.dir = root / "edge";
    edge.role = "kharej";
    // The material pairing made: node keys (also the TLS keys), the hub's
    // carrier certificate and the edge's, issued for kTestPairID.
    for (const auto* name : {"node.key", "node.key.pub", "carrier.pem"}) {
      fs::copy_file(m.dir / "hub" / name, hub.dir / "cred" / name);
      fs::copy_file(m.dir / "edge" / name, edge.dir / "cred" / name);
    }
    fs::copy_file(m.dir / "edge" / "hub-ca.pem", edge.dir / "cred" / "hub-ca.pem");
    hubDER = m.hubDER;
    edgeDER = m.edgeDER;
    hubIdentity = m.hub;
    edgeIdentity = m.edge;
    hubKeyHash = m.hub->PublicHash();
    edgeKeyHash = m.edge->PublicHash();
    hub.certificateFile = (hub.dir / "cred" / "carrier.pem").string();
    hub.keyFile = hub.KeyFile().string();
    hub.caFile = hub.certificateFile;
    hub.peerPin = common::testing::pinText(edgeDER);
    edge.certificateFile = (edge.dir / "cred" / "carrier.pem").string();
    edge.keyFile = edge.KeyFile().string();
    edge.caFile = (edge.dir / "cred" / "hub-ca.pem").string();
    edge.peerPin = common::testing::pinText(hubDER);

    // The hub's record of the pair, so that the edge is admitted.
    common::storedPairMetadata record;
    record.PairID = std::string(kTestPairID);
    record.HubKeyHash = hubKeyHash;
    record.EdgeKeyHash = edgeKeyHash;
    record.Features = {"tcp_forward", "udp_forward"};
    record.IranEndpoint = "127.0.0.1:443";
    record.CarrierServerName = std::string(kTestServerName);
    record.HubCarrierCertificateHash = *pairing::CertificateHash(hubDER);
    record.ForwardingPolicyHash = std::string(64, 'a');
    auto written = common::WritePrivateBytesAtomic(
        common::HubPairsRoot(hub.StateDir().string()) + "/" + record.PairID + "/" + std::string(common::kPairRecordFile),
        record.Encode());
    EXPECT_TRUE(written) << written.error().Message();
  }
};

}  // namespace korvane::app::testing
