// Test fixture: a pair's carrier material made as pairing makes it — the
// hub's self-signed carrier certificate (its server certificate and the CA of
// edge client certificates) and an edge certificate issued under it for one
// pair ID — written as the configuration names them, keys at mode 0600, with
// both node identities at hand.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/base/text.hpp"
#include "internal/config/config.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/certificates.hpp"
#include "internal/transport/peer_pin.hpp"
#include "internal/transport/tls_policy.hpp"

namespace korvane::app::common::testing {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& p, std::string_view content, fs::perms mode) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(p, mode);
}

inline std::string pinText(const base::Bytes& der) { return transport::PinOfCertificate(der)->String(); }

class CarrierMaterial {
 public:
  static const CarrierMaterial& Get() {
    static CarrierMaterial m;
    return m;
  }
  ~CarrierMaterial() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static constexpr std::string_view kServerName = "carrier.example";
  static constexpr std::string_view kPairID = "pair_0123-abcd";

  fs::path dir;
  base::Bytes hubDER, edgeDER, strangerDER;
  std::optional<identity::NodeIdentity> hub, edge;

  config::TLSConfig Hub() const {
    config::TLSConfig t;
    t.CertificateFile = (dir / "hub" / "carrier.pem").string();
    t.PrivateKeyFile = (dir / "hub" / "node.key").string();
    t.CAFile = (dir / "hub" / "carrier.pem").string();
    t.PeerKeyHash = pinText(edgeDER);
    return t;
  }
  config::TLSConfig Edge() const {
    config::TLSConfig t;
    t.CertificateFile = (dir / "edge" / "carrier.pem").string();
    t.PrivateKeyFile = (dir / "edge" / "node.key").string();
    t.CAFile = (dir / "edge" / "hub-ca.pem").string();
    t.PeerKeyHash = pinText(hubDER);
    return t;
  }

 private:
  CarrierMaterial() {
    char tmpl[] = "/tmp/korvane-carrier-material-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto h = identity::Generate((dir / "hub" / "node.key").string(), (dir / "hub" / "node.key.pub").string());
    auto e = identity::Generate((dir / "edge" / "node.key").string(), (dir / "edge" / "node.key.pub").string());
    EXPECT_TRUE(h && e);
    hub = *h;
    edge = *e;
    const auto now = pairing::Clock::now();
    auto hubCert = pairing::CreateHubCarrierCertificateForServerName(&*hub, kServerName, now);
    EXPECT_TRUE(hubCert) << hubCert.error().Message();
    hubDER = hubCert->der;
    const auto edgePub = edge->Public();
    auto edgeCert = pairing::IssueEdgeCarrierCertificate(&*hub, hubDER, edgePub, kPairID, now);
    EXPECT_TRUE(edgeCert) << edgeCert.error().Message();
    edgeDER = *edgeCert;
    // Another hub's certificate for the same name: right chain shape, wrong key.
    auto stranger = identity::NodeIdentity::FromSeed(base::Bytes(32, 9));
    strangerDER = pairing::CreateHubCarrierCertificateForServerName(&*stranger, kServerName, now)->der;

    const auto pub = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    writeFile(dir / "hub" / "carrier.pem", *pairing::CertificatePEM({hubDER}), pub);
    writeFile(dir / "edge" / "carrier.pem", *pairing::CertificatePEM({edgeDER}), pub);
    writeFile(dir / "edge" / "hub-ca.pem", *pairing::CertificatePEM({hubDER}), pub);
  }
};

}  // namespace korvane::app::common::testing
