/*
 * Runs ensureHubCarrierMaterial and issueEdgeCarrierCertificate against real files in a temporary
 * directory. The fixture builds one valid configuration; a test then removes files, puts its own
 * in place or changes a setting, and compares the returned DER with the PEM text on disk. Lost
 * races are played in one thread: a global hook writes files between the look and the store.
 * Certificates are made and judged at the fixture's single time, so results do not depend on how
 * long a test takes.
 */
#include "internal/app/hub/carrier_material.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/files_for_test.hpp"

#include "internal/app/common/private_files.hpp"
#include "internal/base/crypto.hpp"
#include "internal/pairing/certificates.hpp"

namespace korvane::app::hub {
namespace {

namespace fs = std::filesystem;
using base::testing::readFile;
using base::testing::modeOf;
using Clock = std::chrono::system_clock;

// PEM text of one certificate, made by the same CertificatePEM call whose output
// ensureHubCarrierMaterial stores, so a whole file can be compared as text.
std::string pemOf(const base::Bytes& der) { return *pairing::CertificatePEM({der}); }

class CarrierMaterialTest : public ::testing::Test {
 protected:
  fs::path dir;
  fs::path creds;
  std::optional<identity::NodeIdentity> node;
  config::Config cfg;
  const Clock::time_point now = Clock::now();

  void SetUp() override {
    char tmpl[] = "/tmp/korvane-hub-material-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The hub's seed is 32 bytes of 3; tests use 4 for a stranger and 8 for an edge, so the three
    // keys differ.
    node = *identity::NodeIdentity::FromSeed(base::Bytes(32, 3));
    fresh();
  }
  void TearDown() override {
    // The hook is a global, so one left set by a test that stopped early would fire in the next
    // test's ensure.
    testing::carrierMaterialBeforeStoreHook = nullptr;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // An empty credentials directory and the configuration that names it.
  void fresh() {
    creds = dir / "credentials";
    std::error_code ec;
    fs::remove_all(creds, ec);
    // The link case keeps its target outside credentials, where remove_all does not reach: it
    // deletes a link itself, not the file it points to.
    fs::remove(dir / "real.pem", ec);
    fs::create_directory(creds);
    fs::permissions(creds, fs::perms::owner_all);
    cfg = config::Config{};
    cfg.Node.CredentialsDir = creds.string();
    cfg.Node.NodeKeyFile = (creds / "node.key").string();
    cfg.Transport.TLS.PrivateKeyFile = cfg.Node.NodeKeyFile;
    cfg.Transport.TLS.CertificateFile = (creds / "carrier.pem").string();
    cfg.Transport.TLS.CAFile = (creds / "carrier-ca.pem").string();
    config::Endpoint e;
    e.Name = "main";
    e.Address = "0.0.0.0:8443";
    e.ServerName = "carrier.example";
    cfg.Transport.Endpoints = {e};
  }
  base::Result<base::Bytes> ensure(std::string_view advertised = "203.0.113.9:8443") {
    return ensureHubCarrierMaterial(*node, advertised, now, cfg);
  }
  base::Bytes hubCertificate(const identity::NodeIdentity& key, std::string_view name = "carrier.example") {
    return pairing::CreateHubCarrierCertificateForServerName(&key, name, now)->der;
  }
  void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
};

TEST_F(CarrierMaterialTest, BothAbsentGetOneNewCertificate) {
  auto der = ensure();
  ASSERT_TRUE(der) << der.error().Message();
  EXPECT_TRUE(pairing::ValidateHubCarrierCertificateForServerName(*der, node->Public(), "carrier.example", now));
  EXPECT_EQ(readFile(cfg.Transport.TLS.CertificateFile), pemOf(*der));
  EXPECT_EQ(readFile(cfg.Transport.TLS.CAFile), pemOf(*der));
  EXPECT_EQ(modeOf(cfg.Transport.TLS.CertificateFile), 0600u);
  EXPECT_EQ(modeOf(cfg.Transport.TLS.CAFile), 0600u);

  // A second run reuses what is there, byte for byte.
  auto again = ensure();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *der);

  // One path for both: one file.
  fs::remove(cfg.Transport.TLS.CertificateFile);
  fs::remove(cfg.Transport.TLS.CAFile);
  // The two settings differ as text, but CleanPath removes the "/./", so both name carrier.pem and
  // the separate CA step is skipped.
  cfg.Transport.TLS.CAFile = creds.string() + "/./carrier.pem";
  der = ensure();
  ASSERT_TRUE(der) << der.error().Message();
  EXPECT_EQ(readFile(creds / "carrier.pem"), pemOf(*der));
  EXPECT_FALSE(fs::exists(creds / "carrier-ca.pem"));
}

TEST_F(CarrierMaterialTest, AnAbsentFileIsFilledFromItsTwin) {
  const auto existing = hubCertificate(*node);
  for (bool certPresent : {true, false}) {
    fs::remove(cfg.Transport.TLS.CertificateFile);
    fs::remove(cfg.Transport.TLS.CAFile);
    put(certPresent ? cfg.Transport.TLS.CertificateFile : cfg.Transport.TLS.CAFile, pemOf(existing));
    auto der = ensure();
    ASSERT_TRUE(der) << der.error().Message();
    // Equality with the certificate put there shows that the twin was copied and no new
    // certificate was made.
    EXPECT_EQ(*der, existing);
    EXPECT_EQ(readFile(cfg.Transport.TLS.CertificateFile), pemOf(existing));
    EXPECT_EQ(readFile(cfg.Transport.TLS.CAFile), pemOf(existing));
  }
}

// Each case makes one change to a fresh setup, then expects its refusal and unchanged files. The
// first five are settled by the paths, the endpoint choice, the port and the server name, before a
// carrier file is read; the others depend on what the two files hold.
TEST_F(CarrierMaterialTest, RefusalsWriteNothing) {
  const std::string mismatch =
      "hub app: advertised pair endpoint must match the configured carrier port and use the canonical configured "
      "server_name";
  auto stranger = *identity::NodeIdentity::FromSeed(base::Bytes(32, 4));
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string advertised;
    std::string want;  // a prefix when it ends with ": "
  } cases[] = {
      {"another port", [] {}, "203.0.113.9:443", mismatch},
      {"advertised without port", [] {}, "203.0.113.9", mismatch},
      {"upper-case server name", [&] { cfg.Transport.Endpoints[0].ServerName = "Carrier.example"; }, "h:8443",
       mismatch},
      {"two endpoints", [&] { cfg.Transport.Endpoints.push_back(cfg.Transport.Endpoints[0]); }, "h:8443",
       "hub app: automatic carrier TLS endpoint: app: --endpoint is required when multiple endpoints are configured"},
      {"key outside the credentials", [&] { cfg.Transport.TLS.PrivateKeyFile = "/tmp/other.key"; }, "h:8443",
       "app: automatic paired TLS private_key_file must equal node.node_key_file"},
      {"different certificates",
       [&] {
         // Two calls for the same key, name and time still give different bytes, so each file is
         // acceptable alone and only the comparison of the two refuses them.
         put(cfg.Transport.TLS.CertificateFile, pemOf(hubCertificate(*node)));
         put(cfg.Transport.TLS.CAFile, pemOf(hubCertificate(*node)));
       },
       "h:8443", "hub app: configured automatic carrier certificate and CA differ"},
      {"another hub's certificate", [&] { put(cfg.Transport.TLS.CertificateFile, pemOf(hubCertificate(stranger))); },
       "h:8443", "hub app: configured automatic carrier certificate is not reusable: "},
      {"a certificate for another name",
       [&] { put(cfg.Transport.TLS.CAFile, pemOf(hubCertificate(*node, "other.example"))); }, "h:8443",
       "hub app: configured automatic carrier certificate is not reusable: "},
      {"certificate file is a link",
       [&] {
         // The target holds a valid certificate, so the link itself is the sole reason for the
         // refusal.
         put((dir / "real.pem").string(), pemOf(hubCertificate(*node)));
         fs::create_symlink(dir / "real.pem", cfg.Transport.TLS.CertificateFile);
       },
       "h:8443", "hub app: read configured carrier certificate: app: expected a regular file"},
      {"two blocks in the CA file",
       [&] { put(cfg.Transport.TLS.CAFile, pemOf(hubCertificate(*node)) + pemOf(hubCertificate(*node))); }, "h:8443",
       "hub app: read configured carrier CA: pairing: certificate PEM is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This must run before prepare: it replaces cfg and empties the directory, which would undo
    // the case's change.
    fresh();
    c.prepare();
    // Taken after prepare, so files that the case put there count as the state to keep. The bar
    // separates the two texts, so text moving from one file to the other would show.
    const auto before = readFile(cfg.Transport.TLS.CertificateFile) + "|" + readFile(cfg.Transport.TLS.CAFile);
    auto r = ensure(c.advertised);
    ASSERT_FALSE(r);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
    EXPECT_EQ(readFile(cfg.Transport.TLS.CertificateFile) + "|" + readFile(cfg.Transport.TLS.CAFile), before);
  }
}

// Another run that writes its certificate between this run's look and its
// write wins: this run does not replace the file but takes that certificate,
// so the files and every bundle agree on one CA.
// What the other run writes, and where.
struct otherRun {
  // The hook is a plain function pointer that can capture nothing, so what write() needs is kept
  // in static members that the test sets before each run.
  static inline std::string pem, certPath, caPath;
  static inline bool writesCA = true;
  static void write() {
    testing::carrierMaterialBeforeStoreHook = nullptr;  // it writes once
    for (const auto* path : {&certPath, &caPath}) {
      if (path == &caPath && !writesCA) continue;
      std::ofstream(*path, std::ios::binary | std::ios::trunc) << pem;
      fs::permissions(*path, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
};

// In round one both files are absent, so ensure makes its own certificate; the hook then stores
// the winner's, creating the certificate file fails with ErrExist and the loop looks again. With
// writesCA true, round two finds both files and returns the winner's certificate. With false it
// finds only the certificate file and fills the CA from it.
TEST_F(CarrierMaterialTest, ARunThatLosesTheRaceUsesTheWinnersCertificate) {
  otherRun::certPath = cfg.Transport.TLS.CertificateFile;
  otherRun::caPath = cfg.Transport.TLS.CAFile;
  for (bool writesCA : {true, false}) {
    SCOPED_TRACE(writesCA ? "the other run wrote both files" : "the other run wrote the certificate only");
    fs::remove(otherRun::certPath);
    fs::remove(otherRun::caPath);
    const auto winner = hubCertificate(*node);
    otherRun::pem = pemOf(winner);
    otherRun::writesCA = writesCA;
    // Set again in each pass because write() clears it when it fires.
    testing::carrierMaterialBeforeStoreHook = &otherRun::write;
    auto der = ensure();
    ASSERT_TRUE(der) << der.error().Message();
    EXPECT_EQ(*der, winner);
    EXPECT_EQ(readFile(cfg.Transport.TLS.CertificateFile), pemOf(winner));
    EXPECT_EQ(readFile(cfg.Transport.TLS.CAFile), pemOf(winner));
  }
}

// The record is first built so that encoding, hash and server name agree, and the issued
// certificate is checked against that CA, edge key and pair ID. Each case then breaks one field,
// in the order of the checks in issueEdgeCarrierCertificate, so the message shows which check
// stopped it.
TEST_F(CarrierMaterialTest, IssuesEdgeCertificatesOnlyUnderTheRecordsOwnCA) {
  const auto ca = hubCertificate(*node);
  auto edge = *identity::NodeIdentity::FromSeed(base::Bytes(32, 8));
  pairing::Record record;
  record.HubCarrierCertificate = base::EncodeBase64URL(ca);
  record.HubCarrierCertificateHash = *pairing::CertificateHash(ca);
  record.CarrierServerName = "carrier.example";
  auto issued = issueEdgeCarrierCertificate(*node, edge.Public(), "pair_0123", now, record);
  ASSERT_TRUE(issued) << issued.error().Message();
  EXPECT_TRUE(pairing::ValidateEdgeCarrierCertificate(*issued, ca, edge.Public(), "pair_0123", now));

  struct Case {
    std::function<void(pairing::Record&)> change;
    std::string want;
  } cases[] = {
      {[](auto& r) { r.HubCarrierCertificate.clear(); }, "hub app: pair record omits carrier certificate state"},
      {[](auto& r) { r.HubCarrierCertificateHash.clear(); }, "hub app: pair record omits carrier certificate state"},
      {[](auto& r) { r.HubCarrierCertificate += "="; }, "hub app: pair record carrier certificate encoding is invalid"},
      {[](auto& r) { r.HubCarrierCertificateHash = std::string(64, '0'); },
       "hub app: pair record carrier certificate hash is invalid"},
      {[](auto& r) { r.CarrierServerName = "other.example"; }, "hub app: pair record carrier certificate is invalid: "},
  };
  for (const auto& c : cases) {
    // A copy, so that one case's change does not carry over into the next.
    auto r = record;
    c.change(r);
    auto out = issueEdgeCarrierCertificate(*node, edge.Public(), "pair_0123", now, r);
    ASSERT_FALSE(out) << c.want;
    EXPECT_TRUE(out.error().Message().starts_with(c.want)) << out.error().Message();
  }
}

}  // namespace
}  // namespace korvane::app::hub
