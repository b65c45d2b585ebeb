/*
 * Drives the path from configuration to live carriers with Google Test, stage by stage: endpoint
 * choice, transport chain, multiplexer figures, listener bounds, host name, TLS material, then
 * real listeners and dials on loopback. The early stages are tables run through one loop each,
 * where a row gives the input and either the expected value or the exact error text. The later
 * ones use fixtures that share one set of certificates and keys and change only copies of its
 * settings. Carrier tests open the listener first, start an accept in the background, dial the
 * port the listener reports, and only then collect the accepted side.
 */
#include "internal/app/common/carrier_factory.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <variant>

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include "internal/app/common/carrier_material_for_test.hpp"
#include "internal/app/common/private_files.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/certificates.hpp"
#include "internal/transport/quic_listener.hpp"
#include "internal/transport/test_util_test.hpp"
#include "internal/transport/tls_listener.hpp"

namespace korvane::app::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using transport::Kind;
using transport::testing::readN;
using transport::testing::writeText;
using CarrierResult = base::Result<std::unique_ptr<transport::Carrier>>;

// Without serverName the field stays empty, which matters further down: endpointHost then falls
// back to the host part of the address, and loadTLSConfig hands over an empty TLS server name.
config::Endpoint endpoint(std::string name, std::string address, std::string serverName = "") {
  config::Endpoint e;
  e.Name = std::move(name);
  e.Address = std::move(address);
  e.ServerName = std::move(serverName);
  return e;
}

// ---- endpoint selection ----

TEST(SelectEndpointTest, Cases) {
  // Two entries make an empty name ambiguous, so it is refused instead of taking the first. With
  // no entries at all the error is the same whether or not a name is given, so the empty list is
  // reported ahead of a failed lookup.
  const std::vector<config::Endpoint> two = {endpoint("main", "hub.example:443"), endpoint("backup", "hub2:443")};
  struct Case {
    std::string name;
    std::vector<config::Endpoint> endpoints;
    std::string wanted;
    std::string want;  // the chosen endpoint's name, or the error text
    bool ok;
  } cases[] = {
      {"none configured", {}, "", "app: no transport endpoints are configured", false},
      {"none configured, name given", {}, "main", "app: no transport endpoints are configured", false},
      {"the only one", {endpoint("main", "hub:443")}, "", "main", true},
      {"two without a name", two, "", "app: --endpoint is required when multiple endpoints are configured", false},
      {"named", two, "backup", "backup", true},
      {"missing name", two, "spare", "app: configured endpoint \"spare\" was not found", false},
      {"case matters", two, "Main", "app: configured endpoint \"Main\" was not found", false},
  };
  // Error texts are compared whole, so changing a word or the quoting of a name in SelectEndpoint
  // means changing the row here too.
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Transport.Endpoints = c.endpoints;
    auto r = SelectEndpoint(cfg, c.wanted);
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->Name, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
}

// ---- transport chain ----

struct ChainCase {
  std::string name;
  // Given raw, as a configuration file may hold it: " TLS " has to come out as "tls", and both ""
  // and "auto" as "quic".
  std::string primary;
  std::vector<std::string> fallback;
  // A missing key and a false one are not the same for every kind. "quic" and "tls" work without a
  // key and are refused only on false, while "split_https" is refused both without a key and on
  // false, and needs true.
  std::map<std::string, bool> caps;
  std::string value;  // --transport
  std::vector<Kind> want;
  // Empty marks a row that must succeed; otherwise it is the complete message. Failures on the
  // automatic path carry the prefix "app: automatic transport chain: ", those of an explicit value
  // do not.
  std::string wantErr;
};

TEST(ResolveTransportChainTest, Cases) {
  const std::map<std::string, bool> none;
  // The first row traced: "auto" gives quic, "tls" is added as the first of the TCP family, "wss"
  // is dropped because that family is already present, and the second "quic" is dropped as a
  // duplicate, leaving quic, tls. Dropping comes after resolving, so an entry that would be
  // skipped can still fail the whole chain, as split_https does after tls when it is not enabled.
  const ChainCase cases[] = {
      {"auto primary, TCP family once", "auto", {"tls", "wss", "quic"}, none, "", {"quic", "tls"}, ""},
      {"aliases of tls", "tls", {"mtls", "tls_tcp", "quic"}, none, "", {"tls", "quic"}, ""},
      {"empty primary is quic", "", {}, none, "", {"quic"}, ""},
      {"primary trimmed and lower-cased", " TLS ", {" QUIC"}, none, "", {"tls", "quic"}, ""},
      {"enabled split_https stands for the TCP family", "split_https", {"wss", "quic"}, {{"split_https", true}},
       "", {"split_https", "quic"}, ""},
      {"nested auto", "tls", {"auto"}, none, "", {},
       "app: automatic transport chain: app: nested automatic transport value is invalid"},
      {"empty fallback entry", "tls", {" "}, none, "", {},
       "app: automatic transport chain: app: nested automatic transport value is invalid"},
      {"unknown fallback", "tls", {"udp"}, none, "", {}, "app: automatic transport chain: app: unsupported transport \"udp\""},
      {"a skipped entry still must resolve", "tls", {"quic", "split_https"}, none, "", {},
       "app: automatic transport chain: app: transport capability \"split_https\" must be explicitly enabled"},
      {"disabled primary", "auto", {"tls"}, {{"quic", false}}, "", {},
       "app: automatic transport chain: app: transport capability \"quic\" is disabled"},
      {"explicit value alone", "auto", {"quic"}, none, " WSS ", {"wss"}, ""},
      {"explicit alias", "quic", {}, none, "mtls", {"tls"}, ""},
      {"explicit auto", "tls", {}, none, "auto", {}, "app: nested automatic transport value is invalid"},
      {"explicit unknown", "tls", {}, none, "h3", {}, "app: unsupported transport \"h3\""},
      {"split_https not enabled", "tls", {}, none, "split_https", {},
       "app: transport capability \"split_https\" must be explicitly enabled"},
      {"split_https enabled false", "tls", {}, {{"split_https", false}}, "split_https", {},
       "app: transport capability \"split_https\" must be explicitly enabled"},
      {"ws_inner_tls enabled", "tls", {}, {{"ws_inner_tls", true}}, "ws_inner_tls", {"ws_inner_tls"}, ""},
      {"tls disabled by its capability key", "quic", {}, {{"tls_tcp", false}}, "tls", {},
       "app: transport capability \"tls_tcp\" is disabled"},
      {"tls enabled true", "quic", {}, {{"tls_tcp", true}}, "tls", {"tls"}, ""},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Transport.Primary = c.primary;
    cfg.Transport.Fallback = c.fallback;
    cfg.Transport.EnabledCapabilities = c.caps;
    auto r = ResolveTransportChain(c.value, cfg);
    // The vectors are compared element by element, so a chain with the right kinds in the wrong
    // order fails as well.
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.wantErr) << c.name;
    }
  }
}

// The chain puts its own prefix before the error, so callers can't compare the text with the bare
// one. base::Is must still find the inner identity through that wrapping.
TEST(ResolveTransportChainTest, NestedAutoKeepsItsIdentity) {
  config::Config cfg;
  cfg.Transport.Primary = "tls";
  cfg.Transport.Fallback = {"auto"};
  auto r = ResolveTransportChain("", cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNestedAutomaticTransport));
}

TEST(TransportChainTextTest, KindsJoinedInOrder) {
  EXPECT_EQ(transportChainText({transport::KindQUIC, transport::KindTLS}), "quic,tls");
  EXPECT_EQ(transportChainText({transport::KindTLS}), "tls");
  // An empty chain gives an empty text, with no stray comma.
  EXPECT_EQ(transportChainText({}), "");
}

TEST(ResolveTransportTest, EmptyValueMeansPrimary) {
  config::Config cfg;
  cfg.Transport.Primary = "WSS";
  // Blanks alone count as an empty value, so trimming has to come before the test for emptiness.
  // Primary goes through the same lower-casing, which turns "WSS" into wss.
  auto r = ResolveTransport("  ", cfg);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, transport::KindWSS);
  cfg.Transport.Primary = "auto";  // only the chain expands it
  r = ResolveTransport("", cfg);
  ASSERT_FALSE(r);
  // SameAs fits here because a single value is refused with the bare error; through the chain the
  // same error arrives wrapped and needs base::Is.
  EXPECT_TRUE(r.error().SameAs(ErrNestedAutomaticTransport));
  EXPECT_EQ(*ResolveTransport("Quic", cfg), transport::KindQUIC);
}

// ---- multiplexer settings ----

config::Config muxInput(std::int64_t streams, std::int64_t frame, std::int64_t queue,
                        std::chrono::nanoseconds interval = 15s, std::int64_t threshold = 3) {
  // Only the five settings that the rows vary are filled in. The default interval of 15s and
  // threshold of 3 account for the 45s heartbeat timeout seen in most rows.
  config::Config cfg;
  cfg.Transport.MaxStreams = streams;
  cfg.Transport.MaxFrameBytes = frame;
  cfg.Transport.QueueBytes = queue;
  cfg.Health.Interval = interval;
  cfg.Health.FailureThreshold = threshold;
  return cfg;
}

constexpr std::int64_t MiB = 1048576;

TEST(MuxConfigTest, Figures) {
  struct Case {
    std::string name;
    config::Config in;
    // The budget is queue_bytes capped at 512 MiB. The stream buffer is budget / streams, at most
    // 16 MiB: 64 MiB / 256 = 262144, and 512 MiB / 65535 rounds down to 8192. The write queue is
    // budget / payload held between 1 and 128: 1 MiB / 65536 = 16, 64 MiB / 16 MiB = 4, and 1 MiB
    // / 16 MiB = 0 is raised to 1.
    std::int64_t budget, writeQueue, streamBuffer, streamQueue;
    // The interval times the failure threshold, with a threshold below two counted as two: 10s
    // with threshold 1 gives 20s, 2s with threshold 5 gives 10s.
    std::chrono::nanoseconds heartbeatTimeout;
    // The payload is the frame size capped at 16 MiB, and it bounds the other four. Data stops at
    // 32768 and datagram at 65536, and both are also held to one stream's share, so a share of
    // 1024 brings both down to 1024. Open (8192) and control (2048) ignore the share and shrink
    // only with the frame, as the 1024-byte row shows.
    std::uint32_t payload, data, datagram, open, control;
  } cases[] = {
      {"typical", muxInput(256, 65536, 64 * MiB), 64 * MiB, 128, 262144, 64, 45s, 65536, 32768, 65536, 8192, 2048},
      {"share of exactly 1024", muxInput(1024, 65536, MiB), MiB, 16, 1024, 64, 45s, 65536, 1024, 1024, 8192, 2048},
      {"budget capped at 512 MiB", muxInput(256, 65536, 4096 * MiB), 512 * MiB, 128, 2 * MiB, 64, 45s, 65536, 32768,
       65536, 8192, 2048},
      {"threshold below two", muxInput(256, 65536, 64 * MiB, 10s, 1), 64 * MiB, 128, 262144, 64, 20s, 65536, 32768,
       65536, 8192, 2048},
      {"large threshold", muxInput(256, 65536, 64 * MiB, 2s, 5), 64 * MiB, 128, 262144, 64, 10s, 65536, 32768, 65536,
       8192, 2048},
      {"frame capped at 16 MiB", muxInput(1, 32 * MiB, 64 * MiB), 64 * MiB, 4, 16 * MiB, 64, 45s, 16 * MiB, 32768,
       65536, 8192, 2048},
      {"smallest frame", muxInput(2, 1024, 2 * MiB), 2 * MiB, 128, MiB, 64, 45s, 1024, 1024, 1024, 1024, 1024},
      {"write queue at least one", muxInput(1, 16 * MiB, MiB), MiB, 1, MiB, 64, 45s, 16 * MiB, 32768, 65536, 8192,
       2048},
      {"most streams", muxInput(65535, 65536, 512 * MiB), 512 * MiB, 128, 8192, 16, 45s, 65536, 8192, 8192, 8192,
       2048},
  };
  for (const auto& c : cases) {
    auto r = MuxConfig(c.in);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    // Asserted before the limit is read, since a null allocator would otherwise be dereferenced on
    // the next line.
    ASSERT_TRUE(r->ReceiveAllocator) << c.name;
    EXPECT_EQ(r->ReceiveAllocator->Limit(), c.budget) << c.name;
    EXPECT_EQ(r->MaxStreams, c.in.Transport.MaxStreams) << c.name;
    EXPECT_EQ(r->WriteQueue, c.writeQueue) << c.name;
    EXPECT_EQ(r->StreamReceiveBuffer, c.streamBuffer) << c.name;
    EXPECT_EQ(r->StreamReceiveQueue, c.streamQueue) << c.name;
    // The write and close timeouts are fixed figures, the same for every row, and do not follow
    // the health settings.
    EXPECT_EQ(r->WriteTimeout, 10s) << c.name;
    EXPECT_EQ(r->CloseTimeout, 1s) << c.name;
    EXPECT_FALSE(r->DisableHeartbeat) << c.name;
    EXPECT_EQ(r->HeartbeatInterval, c.in.Health.Interval) << c.name;
    EXPECT_EQ(r->HeartbeatTimeout, c.heartbeatTimeout) << c.name;
    EXPECT_EQ(r->ProtocolLimits.MaxPayload, c.payload) << c.name;
    EXPECT_EQ(r->ProtocolLimits.MaxDataPayload, c.data) << c.name;
    EXPECT_EQ(r->ProtocolLimits.MaxDatagramPayload, c.datagram) << c.name;
    EXPECT_EQ(r->ProtocolLimits.MaxOpenPayload, c.open) << c.name;
    EXPECT_EQ(r->ProtocolLimits.MaxControlPayload, c.control) << c.name;
    // Whatever these settings allow, a session accepts.
    auto n = r->normalized();
    EXPECT_TRUE(n) << c.name << ": " << n.error().Message();
  }
}

// Each bound is missed by the smallest step: 1023 against 1024 bytes of frame, one byte less than
// 1 MiB of queue, and 1025 streams on 1 MiB, where 1048576 / 1025 rounds down to 1023. In the last
// row 60s times 2^40 is about 6.6e22 nanoseconds, far above the 9.2e18 a signed 64-bit count can
// hold, so the product must be refused and not wrapped.
TEST(MuxConfigTest, Refusals) {
  struct Case {
    std::string name;
    config::Config in;
    std::string want;
  } cases[] = {
      {"no streams", muxInput(0, 65536, 64 * MiB), "app: invalid mux resource configuration"},
      {"frame below 1 KiB", muxInput(256, 1023, 64 * MiB), "app: invalid mux resource configuration"},
      {"queue below 1 MiB", muxInput(256, 65536, MiB - 1), "app: invalid mux resource configuration"},
      {"share below 1024", muxInput(1025, 65536, MiB), "app: queue_bytes is too small for max_streams"},
      {"heartbeat timeout overflows", muxInput(256, 65536, 64 * MiB, 60s, std::int64_t{1} << 40),
       "app: invalid mux resource configuration"},
  };
  for (const auto& c : cases) {
    auto r = MuxConfig(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

// Allocators are compared by pointer. Two runs must not draw on one budget, nor on the process
// default, yet normalising has to keep the pointer: if it made a new allocator, each session would
// get a budget of its own and the shared limit would no longer hold.
TEST(MuxConfigTest, EachCallMakesItsOwnBudgetAndTypicalSettingsNormalise) {
  auto a = MuxConfig(muxInput(256, 65536, 64 * MiB));
  auto b = MuxConfig(muxInput(256, 65536, 64 * MiB));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ReceiveAllocator, b->ReceiveAllocator);
  EXPECT_NE(a->ReceiveAllocator, mux::DefaultReceiveAllocator());
  auto n = a->normalized();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(n->ReceiveAllocator, a->ReceiveAllocator);
}

// ---- HTTP listener bounds ----

TEST(HTTPListenerLimitsTest, QueueAndPerAddressCap) {
  struct Case {
    std::int64_t pool;
    // With pool P the queue is max(64, 2P + 4) and the per-address cap P + 2. A pool of 30 gives
    // exactly 64 and 32; 31 is the first to pass the floor, with 66 and 33. For these pools P + 2
    // stays below the queue, so the queue never limits the cap.
    int queue, perIP;
  } cases[] = {{1, 64, 3}, {30, 64, 32}, {31, 66, 33}, {64, 132, 66}};
  for (const auto& c : cases) {
    auto l = httpListenerLimits(c.pool);
    EXPECT_EQ(l.AcceptQueue, c.queue) << c.pool;
    EXPECT_EQ(l.MaxSessions, c.queue) << c.pool;
    EXPECT_EQ(l.MaxConnectionsPerIP, c.perIP) << c.pool;
  }
}

// ---- endpoint host ----

TEST(EndpointHostTest, Cases) {
  // A server name wins even when the address has no host. Without one, the address must split into
  // host and port: "[2001:db8::1]:443" loses its brackets, while "hub.example" without a port gets
  // the same error as an empty host.
  const std::string noHost = "app: WSS endpoint requires a fixed host";
  struct Case {
    config::Endpoint e;
    std::string want;
    bool ok;
  } cases[] = {
      {endpoint("a", "203.0.113.7:443", "carrier.example"), "carrier.example", true},
      {endpoint("a", ":443", "carrier.example"), "carrier.example", true},
      {endpoint("a", "hub.example:8443"), "hub.example", true},
      {endpoint("a", "[2001:db8::1]:443"), "2001:db8::1", true},
      {endpoint("a", ":443"), noHost, false},
      {endpoint("a", "hub.example"), noHost, false},
      {endpoint("a", ""), noHost, false},
  };
  for (const auto& c : cases) {
    auto r = endpointHost(c.e);
    if (c.ok) {
      ASSERT_TRUE(r) << c.e.Address << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.e.Address;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// ---- TLS material and the factory ----

std::string readFile(const fs::path& p) { return transport::testing::readFile(p); }

using testing::CarrierMaterial;
using testing::pinText;
using testing::writeFile;

// The certificates and keys in m are shared between tests, so a test that needs a broken or
// wrongly permitted file makes it in its own scratch directory and leaves the shared ones alone.
class LoadTLSConfigTest : public ::testing::Test {
 protected:
  const CarrierMaterial& m = CarrierMaterial::Get();
  fs::path scratch;

  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/korvane-factory-case-XXXXXX";
    scratch = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code is used so that a failed clean-up does not throw out of
    // TearDown.
    fs::remove_all(scratch, ec);
  }
  // A copy of `from` in the scratch directory with the given mode.
  std::string copy(const std::string& from, const std::string& name, fs::perms mode) {
    // The mode is part of what is tested: the same key bytes are accepted or refused depending on
    // the permissions of the file that holds them.
    writeFile(scratch / name, readFile(from), mode);
    return (scratch / name).string();
  }
};

TEST_F(LoadTLSConfigTest, HandsOverTheBytesItReadAndChecked) {
  auto r = loadTLSConfig(endpoint("main", "127.0.0.1:9", "carrier.example"), m.Edge());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->TLS.CertificatePEM, readFile(m.Edge().CertificateFile));
  EXPECT_EQ(r->TLS.PrivateKeyPEM.View(), readFile(m.Edge().PrivateKeyFile));
  EXPECT_EQ(r->TLS.CAPEM, readFile(m.Edge().CAFile));
  // The material travels as bytes and the path fields stay empty, so a later step has no path from
  // which to read a file that may have changed since it was checked.
  EXPECT_TRUE(r->TLS.CertificateFile.empty() && r->TLS.PrivateKeyFile.empty() && r->TLS.CAFile.empty());
  EXPECT_EQ(r->TLS.ServerName, "carrier.example");
  EXPECT_EQ(r->TLS.MinVersion, transport::kTLS13);
  ASSERT_EQ(r->Pins.size(), 1u);
  // The expected pin is worked out from the hub's certificate itself, which ties the configured
  // peer_key_hash text to the key the edge will meet.
  EXPECT_EQ(r->Pins[0], *transport::PinOfCertificate(m.hubDER));

  // No peer_key_hash, no pin; no server_name, an empty one.
  auto t = m.Edge();
  t.PeerKeyHash.clear();
  r = loadTLSConfig(endpoint("main", "127.0.0.1:9"), t);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Pins.empty());
  EXPECT_TRUE(r->TLS.ServerName.empty());
}

TEST_F(LoadTLSConfigTest, Failures) {
  const auto e = endpoint("main", "127.0.0.1:9");
  // priv is mode 0600 and pub is 0644; the second is the 0644 quoted in the "permissions are too
  // broad" row.
  const auto priv = fs::perms::owner_read | fs::perms::owner_write;
  const auto pub = priv | fs::perms::group_read | fs::perms::others_read;
  // Both CA files below exist and can be read but hold no certificate, so they get past the file
  // checks and fail only when certificates are looked for.
  writeFile(scratch / "empty-ca.pem", "not a certificate\n", pub);
  writeFile(scratch / "key-only-ca.pem", readFile(m.dir / "hub" / "node.key.pub"), pub);
  fs::create_directory(scratch / "dir.pem");

  struct Case {
    std::string name;
    // Changes one field of a fresh copy of the edge's settings, so every row differs from a
    // working configuration in a single point and the error can only come from there.
    std::function<void(config::TLSConfig&)> change;
    // A prefix is enough where the rest of the message depends on the scratch path or on detail
    // added by a lower layer.
    std::string wantPrefix;  // the whole text when wantExact
    bool wantExact;
  } cases[] = {
      {"no certificate file", [](auto& t) { t.CertificateFile.clear(); },
       "app: TLS certificate, private key, and CA files are required", true},
      {"no key file", [](auto& t) { t.PrivateKeyFile.clear(); },
       "app: TLS certificate, private key, and CA files are required", true},
      {"no CA file", [](auto& t) { t.CAFile.clear(); },
       "app: TLS certificate, private key, and CA files are required", true},
      {"missing certificate", [&](auto& t) { t.CertificateFile = (scratch / "none.pem").string(); },
       "app: TLS material is unavailable: app: stat file: ", false},
      {"missing CA", [&](auto& t) { t.CAFile = (scratch / "none.pem").string(); },
       "app: TLS material is unavailable: app: stat file: ", false},
      {"certificate is a directory", [&](auto& t) { t.CertificateFile = (scratch / "dir.pem").string(); },
       "app: TLS material is unavailable: app: expected a regular file", true},
      {"missing key", [&](auto& t) { t.PrivateKeyFile = (scratch / "none.key").string(); },
       "app: TLS private key is unavailable or unsafe: app: stat private file: ", false},
      {"key readable by others", [&](auto& t) { t.PrivateKeyFile = copy(t.PrivateKeyFile, "open.key", pub); },
       "app: TLS private key is unavailable or unsafe: app: private file permissions are too broad: 0644", true},
      {"key of another node", [&](auto& t) { t.PrivateKeyFile = (m.dir / "hub" / "node.key").string(); },
       "app: load TLS key pair: transport: private key does not match certificate public key", true},
      {"public key in the key file", [&](auto& t) { t.PrivateKeyFile = copy(t.PrivateKeyFile + ".pub", "pub.key", priv); },
       "app: load TLS key pair: transport: private key is not a KORVANE ED25519 PRIVATE KEY PEM block", true},
      {"CA without certificates", [&](auto& t) { t.CAFile = (scratch / "empty-ca.pem").string(); },
       "app: TLS CA file contains no certificates", true},
      {"CA holding a public key", [&](auto& t) { t.CAFile = (scratch / "key-only-ca.pem").string(); },
       "app: TLS CA file contains no certificates", true},
      {"bad pin", [](auto& t) { t.PeerKeyHash = "sha256/AAAA"; }, "app: parse TLS peer pin: transport: peer pin is ",
       false},
  };
  for (const auto& c : cases) {
    auto t = m.Edge();
    c.change(t);
    auto r = loadTLSConfig(e, t);
    ASSERT_FALSE(r) << c.name;
    if (c.wantExact) {
      EXPECT_EQ(r.error().Message(), c.wantPrefix) << c.name;
    } else {
      EXPECT_TRUE(r.error().Message().starts_with(c.wantPrefix)) << c.name << ": " << r.error().Message();
    }
  }

  auto t = m.Edge();
  t.CertificateFile = (scratch / "none.pem").string();
  auto r = loadTLSConfig(e, t);
  ASSERT_FALSE(r);
  // The missing file is wrapped twice, by the stat step and by "TLS material is unavailable", and
  // must still be recognisable as ErrNotExist without reading the text.
  EXPECT_TRUE(base::Is(r.error(), ErrNotExist));
}


// Returns the first result as it is, even a recoverable error, which suits tests where the one
// client is expected to succeed. The listener is taken by reference, so it must outlive the
// coroutine.
asio::awaitable<CarrierResult> acceptOne(transport::Listener& l, base::Context ctx) {
  auto r = co_await l.Accept(ctx);
  co_return r;
}

// Accepts as the hub's acceptor tasks do: past the reports of refused clients.
asio::awaitable<CarrierResult> acceptCarrier(transport::Listener& l, base::Context ctx) {
  // Leaves the loop with a carrier or with an error that is not recoverable, such as cancellation.
  // Without the loop, the report of one refused client would end the accept.
  for (;;) {
    auto r = co_await l.Accept(ctx);
    if (r || !transport::IsRecoverableAcceptError(r.error())) co_return r;
  }
}

class CarrierFactoryTest : public ::testing::Test {
 protected:
  const CarrierMaterial& m = CarrierMaterial::Get();
  transport::testing::IO io;
  ProductionCarrierFactory factory;

  config::Config hubConfig() const {
    config::Config c;
    // A pool of 4 gives the HTTP-based listeners a queue of max(64, 12) = 64 and 6 connections per
    // address, ample for the single dial each test makes.
    c.Transport.SessionPool = 4;
    c.Transport.TLS = m.Hub();
    return c;
  }
  config::Config edgeConfig() const {
    config::Config c;
    c.Transport.SessionPool = 4;
    c.Transport.TLS = m.Edge();
    return c;
  }
  base::Result<std::unique_ptr<transport::Listener>> listen(const config::Config& cfg, const config::Endpoint& e,
                                                            Kind kind) {
    // The background context has no deadline; it covers only the opening, so nothing here cuts
    // short the carriers accepted later.
    return factory.Listen(io.Executor(), base::Context::Background(), cfg, e, kind);
  }
  CarrierResult dial(const config::Config& cfg, const config::Endpoint& e, std::string kind) {
    // Ten seconds bound the whole dial, so a handshake that gets stuck becomes a failed test
    // instead of a hang.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    return io.Run(factory.Dial(ctx, cfg, e, std::move(kind)));
  }
};

TEST_F(CarrierFactoryTest, ListenAndDialCarryBytes) {
  for (Kind kind : {transport::KindTLS, transport::KindQUIC}) {
    SCOPED_TRACE(kind);
    // Port 0 lets the system choose a free port, so tests do not clash. The address to dial must
    // therefore be built from Addr() once the listener is open.
    auto l = listen(hubConfig(), endpoint("main", "127.0.0.1:0", "carrier.example"), kind);
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ((*l)->Kind(), kind);
    const std::string address = "127.0.0.1:" + std::to_string((*l)->Addr().port);

    // Started before the dial because dial blocks this thread until it has a result, and the hub's
    // side has to make progress meanwhile. The result is collected with get() only after the edge
    // has connected.
    auto accepted = io.Start(acceptOne(**l, base::Context::Background()));
    auto edge = dial(edgeConfig(), endpoint("main", address, "carrier.example"), std::string(kind));
    ASSERT_TRUE(edge) << edge.error().Message();
    auto hub = accepted.get();
    ASSERT_TRUE(hub) << hub.error().Message();
    EXPECT_EQ((*edge)->Kind(), kind);

    // A split HTTPS upload is answered once the hub has read it.
    auto ping = io.Start(readN(**hub, 18));
    // The text is exactly 18 bytes long, the count the hub's readN waits for; a changed text needs
    // a changed count, or the read would wait for bytes that do not come.
    ASSERT_TRUE(io.Run(writeText(**edge, "ping from the edge")));
    EXPECT_EQ(ping.get(), "ping from the edge");
    ASSERT_TRUE(io.Run(writeText(**hub, "pong")));
    EXPECT_EQ(io.Run(readN(**edge, 4)), "pong");
    (*edge)->Close();
    (*hub)->Close();
    (*l)->Close();
  }
}

// An edge dials every carrier of its pool at once, from one address: the
// TLS and QUIC listeners let that many handshakes (and two more) run from
// one address together, as the HTTP-based kinds let that many connections.
// With room for one, the others' Initials (or connections) would be turned
// away until the first was done, and resent a second or more later.
TEST_F(CarrierFactoryTest, AnEdgesWholePoolMayHandshakeAtOnce) {
  // The limits are read back from the listeners instead of being provoked with real handshakes.
  // Each must be pool + 2, so 3, 6 and 66 for these pools.
  for (std::int64_t pool : {1, 4, 64}) {
    SCOPED_TRACE(pool);
    auto cfg = hubConfig();
    cfg.Transport.SessionPool = pool;
    auto tls = listen(cfg, endpoint("main", "127.0.0.1:0", "carrier.example"), transport::KindTLS);
    ASSERT_TRUE(tls) << tls.error().Message();
    // The factory returns the base type, so the cast both reaches the options and proves which
    // listener was built; a wrong type gives null and stops the test before it is used.
    auto* t = dynamic_cast<transport::TLSListener*>(tls->get());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Options().MaxHandshakesPerIP, pool + 2);
    auto quic = listen(cfg, endpoint("main", "127.0.0.1:0", "carrier.example"), transport::KindQUIC);
    ASSERT_TRUE(quic) << quic.error().Message();
    auto* q = dynamic_cast<transport::QUICListener*>(quic->get());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->Settings().MaxHandshakesPerIP, pool + 2);
    (void)(*tls)->Close();
    (void)(*quic)->Close();
  }
}

// The WebSocket kinds: the hub's listener takes the endpoint's server name
// as its Host; the edge dials the address and names the hub by it.
TEST_F(CarrierFactoryTest, HTTPBasedKindsListenAndDialCarryBytes) {
  for (Kind kind : {transport::KindWSS, transport::KindWSInnerTLS, transport::KindSplitHTTPS}) {
    // No capability for split_https is set by hubConfig or edgeConfig. That check belongs to
    // resolving the transport value; the factory serves the kind it is handed.
    auto l = listen(hubConfig(), endpoint("main", "127.0.0.1:0", "carrier.example"), kind);
    ASSERT_TRUE(l) << kind << ": " << l.error().Message();
    EXPECT_EQ((*l)->Kind(), kind);
    const std::string address = "127.0.0.1:" + std::to_string((*l)->Addr().port);
    auto accepted = io.Start(acceptOne(**l, base::Context::Background()));
    auto edge = dial(edgeConfig(), endpoint("main", address, "carrier.example"), std::string(kind));
    ASSERT_TRUE(edge) << kind << ": " << edge.error().Message();
    auto hub = accepted.get();
    ASSERT_TRUE(hub) << kind << ": " << hub.error().Message();
    EXPECT_EQ((*edge)->Kind(), kind);
    EXPECT_EQ((*hub)->Kind(), kind);
    // A split HTTPS upload is answered once the hub has read it.
    auto ping = io.Start(readN(**hub, 18));
    ASSERT_TRUE(io.Run(writeText(**edge, "ping from the edge")));
    EXPECT_EQ(ping.get(), "ping from the edge");
    ASSERT_TRUE(io.Run(writeText(**hub, "pong")));
    EXPECT_EQ(io.Run(readN(**edge, 4)), "pong");
    (*edge)->Close();
    (*hub)->Close();
    (*l)->Close();
  }
}

// An empty peer_key_hash is valid for loadTLSConfig and yields no pins, so the refusal comes from
// the carrier kind itself, which asks for exactly one. Each side is tested with the other left
// out.
TEST_F(CarrierFactoryTest, WSInnerTLSNeedsAPeerPinOnBothSides) {
  const std::string want = "transport: WS inner TLS requires exactly one additive peer pin";
  auto hubCfg = hubConfig();
  hubCfg.Transport.TLS.PeerKeyHash.clear();
  auto l = listen(hubCfg, endpoint("main", "127.0.0.1:0", "carrier.example"), transport::KindWSInnerTLS);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), want);
  auto edgeCfg = edgeConfig();
  edgeCfg.Transport.TLS.PeerKeyHash.clear();
  // The settings are refused before a connection is needed, so nothing has to listen on port 9.
  auto d = dial(edgeCfg, endpoint("main", "127.0.0.1:9", "carrier.example"), "ws_inner_tls");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), want);
  // Without a server name the TLS name cannot be the Host.
  d = dial(edgeConfig(), endpoint("main", "carrier.example:9"), "ws_inner_tls");
  ASSERT_FALSE(d);
  // The Host falls back to "carrier.example" from the address, but the TLS server name stays
  // empty, so the two do not match even though the address names the right hub.
  EXPECT_EQ(d.error().Message(), "transport: WS host must match authenticated TLS server name");
}

TEST_F(CarrierFactoryTest, DialRefusesAHubWhoseKeyIsNotPinned) {
  for (Kind kind : {transport::KindTLS, transport::KindQUIC}) {
    SCOPED_TRACE(kind);
    // The two kinds wrap a failed handshake in different prefixes; the pin text and the
    // ErrPeerPinMismatch identity beneath must be the same for both.
    const std::string failure = kind == transport::KindTLS ? "transport: TLS handshake: " : "transport: QUIC dial: ";
    auto l = listen(hubConfig(), endpoint("main", "127.0.0.1:0", "carrier.example"), kind);
    ASSERT_TRUE(l) << l.error().Message();
    const std::string address = "127.0.0.1:" + std::to_string((*l)->Addr().port);
    auto [actx, cancelAccept] = base::WithCancel(base::Context::Background());
    // Both dials below are refused, and the listener may report such clients as recoverable
    // errors, so the accept has to go past them and keep waiting until it is cancelled.
    auto accepted = io.Start(acceptCarrier(**l, actx));

    // The hub chains to the trusted CA, but the pin names another key.
    auto cfg = edgeConfig();
    // Only the pin changes, while the CA and the server name stay right, so a failure here shows
    // that a valid chain alone is not enough.
    cfg.Transport.TLS.PeerKeyHash = pinText(m.strangerDER);
    auto r = dial(cfg, endpoint("main", address, "carrier.example"), std::string(kind));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(failure)) << r.error().Message();
    EXPECT_NE(r.error().Message().find("transport: peer SPKI pin mismatch"), std::string::npos) << r.error().Message();
    EXPECT_TRUE(base::Is(r.error(), transport::ErrPeerPinMismatch));

    // A name the hub certificate does not carry fails the chain check.
    r = dial(edgeConfig(), endpoint("main", address, "other.example"), std::string(kind));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(failure)) << r.error().Message();

    // No carrier is going to arrive, so cancelling is what ends the accept. Its result is then
    // awaited before the listener is closed, because the coroutine still holds a reference to it.
    cancelAccept();
    auto a = accepted.get();
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().SameAs(base::Canceled)) << a.error().Message();
    (*l)->Close();
  }
}

// Dial takes the exact kind word. "mtls" is an alias and "TLS" differs in case; resolving would
// turn both into "tls", but the factory refuses them, so callers must pass a resolved kind. The
// HTTP-based kinds are known but stop at the missing host, since ":9" has none and no server name
// is set.
TEST_F(CarrierFactoryTest, DialKindsWithoutADialer) {
  const auto withHost = endpoint("main", "127.0.0.1:9", "carrier.example");
  const auto noHost = endpoint("main", ":9");
  const std::string fixedHost = "app: WSS endpoint requires a fixed host";
  struct Case {
    std::string kind;
    config::Endpoint e;
    std::string want;
    bool notBuilt;
  } cases[] = {
      {"mtls", withHost, "app: unsupported dial transport \"mtls\"", false},
      {"", withHost, "app: unsupported dial transport \"\"", false},
      {"TLS", withHost, "app: unsupported dial transport \"TLS\"", false},
      {"wss", noHost, fixedHost, false},
      {"split_https", noHost, fixedHost, false},
      {"ws_inner_tls", noHost, fixedHost, false},
  };
  for (const auto& c : cases) {
    auto r = dial(edgeConfig(), c.e, c.kind);
    ASSERT_FALSE(r) << c.kind;
    EXPECT_EQ(r.error().Message(), c.want) << c.kind;
    // Checks the identity in both directions: an unknown word or a missing host must not pass for
    // a kind this build lacks.
    EXPECT_EQ(base::Is(r.error(), ErrCarrierNotBuilt), c.notBuilt) << c.kind;
  }
}

// The listening side asks the HTTP-based kinds for a host as well, because the listener needs a
// name to expect as Host, and ":0" without a server name gives none.
TEST_F(CarrierFactoryTest, ListenKindsWithoutAListener) {
  const auto withHost = endpoint("main", "127.0.0.1:0", "carrier.example");
  const auto noHost = endpoint("main", ":0");
  const std::string fixedHost = "app: WSS endpoint requires a fixed host";
  struct Case {
    std::string kind;
    config::Endpoint e;
    std::string want;
  } cases[] = {
      {"bogus", withHost, "app: unsupported listener transport \"bogus\""},
      {"wss", noHost, fixedHost},
      {"split_https", noHost, fixedHost},
      {"ws_inner_tls", noHost, fixedHost},
  };
  for (const auto& c : cases) {
    auto r = listen(hubConfig(), c.e, c.kind);
    ASSERT_FALSE(r) << c.kind;
    EXPECT_EQ(r.error().Message(), c.want) << c.kind;
  }
  // TLS and QUIC listeners need no host: every address of the family.
  for (Kind kind : {transport::KindTLS, transport::KindQUIC}) {
    auto l = listen(hubConfig(), endpoint("main", ":0"), kind);
    ASSERT_TRUE(l) << l.error().Message();
    (*l)->Close();
  }
}

// With the CA path empty, even "bogus" reports the missing files, and "wss" on ":0" reports them
// instead of its missing host. The material is thus loaded before the kind or the host is looked
// at, for both Listen and Dial.
TEST_F(CarrierFactoryTest, TLSMaterialComesFirst) {
  // Whatever the kind, unusable material is the error.
  auto cfg = hubConfig();
  cfg.Transport.TLS.CAFile.clear();
  const std::string want = "app: TLS certificate, private key, and CA files are required";
  for (std::string kind : {"tls", "quic", "wss", "bogus"}) {
    auto l = listen(cfg, endpoint("main", ":0"), kind);
    ASSERT_FALSE(l) << kind;
    EXPECT_EQ(l.error().Message(), want) << kind;
    auto d = dial(cfg, endpoint("main", ":0"), kind);
    ASSERT_FALSE(d) << kind;
    EXPECT_EQ(d.error().Message(), want) << kind;
  }
  // The listener's own error is passed on unchanged.
  auto l = listen(hubConfig(), endpoint("main", "127.0.0.1:http-alt"), transport::KindTLS);
  // The material is good this time and the port is a service name, so the failure comes from the
  // listener and must arrive with its own "transport: " prefix first, without an "app: " one
  // added.
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Message().starts_with("transport: TLS listen: ")) << l.error().Message();
}

}  // namespace
}  // namespace korvane::app::common
