// Test fixture: the hub's side of pairing run in-process on loopback (token
// store, temporary pairing listener and an issue step that issues real edge
// carrier certificates under the hub's carrier CA), and bundles for it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/app/common/private_files.hpp"
#include "internal/app/common/stored_pair.hpp"
#include "internal/base/context.hpp"
#include "internal/base/text.hpp"
#include "internal/pairing/bundle_test_fixture.hpp"
#include "internal/pairing/exchange_server.hpp"
#include "internal/pairing/token_store.hpp"

namespace korvane::app::edge::testing {

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty has to check existence separately.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, std::string_view content, mode_t mode = 0600) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  // open applies the umask and ignores the mode of a file that already exists, so chmod sets the
  // exact bits. Asking for 0666 under umask 022 would otherwise give 0644.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Uses lstat, so a link reports its own bits. The mask drops the file type: 0100600 becomes 0600.
// If lstat fails, the failure is recorded and the zeroed struct gives 0.
inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs a pairing listener over a token store in a temporary directory. start fills endpoint_,
// registered puts that address into its bundles, and the issue step answers an exchange with a
// certificate for the edge's key. The listener reaches the fixture's store and identity by
// pointer, so it has to end before they do.
class PairingHubFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-edge-pair-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto s = pairing::Store::NewStore(dir_ + "/pairing-tokens");
    ASSERT_TRUE(s);
    store_.emplace(std::move(*s));
  }
  // Stops the listener before deleting the directory its token store lives in. The result is
  // dropped here, so a test that cares about it calls stop itself first.
  void TearDown() override {
    (void)stop();
    std::filesystem::remove_all(dir_);
  }

  // Starts the pairing listener on 127.0.0.1 and waits until it is bound.
  void start(pairing::ExchangeServer server) {
    server.Store = &*store_;
    server.HubIdentity = &hub_.id;
    // An issue step supplied by the test is kept, whereas Store, HubIdentity and Ready are
    // overwritten.
    if (!server.Issue) server.Issue = issueFunc();
    std::promise<std::string> ready;
    auto address = ready.get_future();
    server.Ready = [&ready](const std::string& bound) -> base::Result<void> {
      ready.set_value(bound);
      return {};
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    server_ = server;
    // Port 0 lets the kernel choose a free port, so the real address is known only through Ready,
    // and address.get() below waits for it. server_ is a member because the task outlives this
    // call.
    served_ = std::async(std::launch::async, [this, ctx = ctx] { return server_.ListenAndServe(ctx, "127.0.0.1:0"); });
    endpoint_ = address.get();
  }

  // get waits for the listener to return and leaves the future invalid, so a second call takes the
  // early return and reports success.
  base::Result<void> stop() {
    if (!served_.valid()) return {};
    cancel_();
    return served_.get();
  }

  pairing::IssueFunc issueFunc() {
    return [this](const base::Context&, const pairing::Record& r,
                  const identity::PublicKey& edgeKey) -> base::Result<pairing::ExchangeResult> {
      // Counts attempts, including those that fail further down. It is atomic because issuing runs
      // outside the test's own thread.
      ++issued_;
      // A token without a purpose starts a new pair named after the first eight characters of its
      // ID, so "0123456789ab" gives "pair-01234567". With a purpose set, the existing pair's ID is
      // kept.
      std::string pairID = r.Purpose.empty() ? "pair-" + r.TokenID.substr(0, 8) : r.ExistingPairID;
      auto hubDER = base::DecodeBase64URL(r.HubCarrierCertificate);
      if (!hubDER) return base::Fail(hubDER.error());
      auto cert = pairing::IssueEdgeCarrierCertificate(&hub_.id, *hubDER, edgeKey, pairID,
                                                       std::chrono::system_clock::now());
      if (!cert) return base::Fail(cert.error());
      pairing::ExchangeResult out{pairID,       base::EncodeBase64URL(*cert), r.HubCarrierCertificateHash,
                                  r.ForwardingPolicyHash, r.HubKeyHash, identity::PublicKeyHash(edgeKey),
                                  r.Features};
      // The hub records the pair before the result reaches the edge.
      if (!hubStateDir_.empty()) {
        common::storedPairMetadata m{pairID,          r.HubKeyHash,          out.EdgeKeyHash,
                                     r.Features,      r.IranEndpoint,        r.CarrierServerName,
                                     r.HubCarrierCertificateHash, r.ForwardingPolicyHash};
        const std::string dir = common::HubPairsRoot(hubStateDir_) + "/" + pairID;
        if (auto w = common::WritePrivateBytesAtomic(dir + "/" + std::string(common::kPairRecordFile), m.Encode()); !w) {
          return base::Fail(w.error());
        }
      }
      // Runs last, so the hub's record keeps the true values while the edge receives the altered
      // ones.
      if (tamper_) tamper_(out);
      return out;
    };
  }

  // A bundle for the running listener with the given policy and scopes,
  // registered in the token store.
  pairing::CreatedBundle registered(pairing::ForwardingPolicy policy = disabledPolicy(),
                                    std::vector<std::string> features = {"l3"}) {
    // start must have run, since the bundle carries endpoint_. The server name is passed
    // separately because the endpoint is only a loopback address.
    auto b = pairing::CreateBundleWithCarrierServerName(&hub_.id, endpoint_, pairing::testing::kTestCarrierName,
                                                        features, std::chrono::minutes(5), policy, hub_.carrier,
                                                        pairing::testing::WholeNow());
    EXPECT_TRUE(b) << b.error().Message();
    EXPECT_TRUE(store_->Register(pairing::testing::WholeNow(), b->Claims));
    return *b;
  }

  static pairing::ForwardingPolicy disabledPolicy() {
    pairing::ForwardingPolicy p;
    p.Mode = std::string(pairing::kPolicyModeDisabled);
    return p;
  }

  // Attempts left on a token, or -1 once it is spent (or unknown).
  std::int64_t attemptsLeft(const std::string& tokenID) {
    auto r = store_->LookupByTokenID(tokenID, pairing::testing::WholeNow());
    return r ? r->AttemptsLeft : -1;
  }

  std::string dir_;
  pairing::testing::TestHub hub_;
  std::optional<pairing::Store> store_;
  pairing::ExchangeServer server_;
  base::CancelFunc cancel_;
  std::future<base::Result<void>> served_;
  std::string endpoint_;
  std::atomic<int> issued_{0};
  std::function<void(pairing::ExchangeResult&)> tamper_;
  // Where the issue step records completed pairs, as the hub does; empty: nowhere.
  std::string hubStateDir_;
  identity::NodeIdentity edge_ = pairing::testing::NewIdentity();
};

// An edge whose configuration, state and credentials live under the
// fixture's directory, paired against the in-process hub listener.
class EdgePairFixture : public PairingHubFixture {
 protected:
  void SetUp() override {
    // The base goes first because the paths below build on dir_. bundles_ is 0700 because a token
    // file is not removed from a directory open to others. state_ and creds_ are only named here,
    // not created.
    PairingHubFixture::SetUp();
    state_ = dir_ + "/state";
    creds_ = dir_ + "/credentials";
    bundles_ = dir_ + "/bundles";
    ASSERT_EQ(::mkdir(bundles_.c_str(), 0700), 0);
    // The hub's node key and carrier certificate as files, for a hub that
    // serves carriers after the pairing.
    hubDir_ = dir_ + "/hub";
    auto hub = identity::Generate(hubDir_ + "/node.key", hubDir_ + "/node.key.pub");
    ASSERT_TRUE(hub) << hub.error().Message();
    // The key is replaced before start, and the carrier certificate is made anew with it, because
    // the issue step signs with this identity and the bundles carry that certificate.
    hub_.id = *hub;
    auto carrier = pairing::CreateHubCarrierCertificateForServerName(&hub_.id, pairing::testing::kTestCarrierName,
                                                                     std::chrono::system_clock::now());
    ASSERT_TRUE(carrier);
    hub_.carrier = carrier->der;
    writeFile(hubDir_ + "/carrier.pem", *pairing::CertificatePEM({hub_.carrier}), 0600);
    hubStateDir_ = hubDir_ + "/state";
    start({});
  }

  // An empty address or caFile means the listener's endpoint or carrier-ca.pem in the credentials
  // directory. extraEndpoint lands right before [transport.tls], so its lines belong to the "main"
  // endpoint unless they open a table of their own.
  struct Layout {
    std::string address = "";
    std::string serverName = std::string(pairing::testing::kTestCarrierName);
    std::string forwarding = "mode = \"disabled\"";
    std::string extraEndpoint = "";
    std::string caFile = "";
    std::string transport = "";  // extra [transport] lines (primary, session_pool, ...)
    std::string reconnect = "initial_backoff = \"1s\"\nmax_backoff = \"30s\"\njitter_percent = 20";
  };

  std::string writeConfig(Layout l) {
    if (l.address.empty()) l.address = endpoint_;
    if (l.caFile.empty()) l.caFile = creds_ + "/carrier-ca.pem";
    // fmt reads braces in this template as fields, so a literal brace would have to be doubled.
    // Braces inside the Layout values are inserted as they are.
    std::string text = fmt::format(R"(schema_version = 1

[node]
role = "kharej"
name = "edge-main"
state_dir = "{state}"
credentials_dir = "{creds}"
node_key_file = "{creds}/node.key"

[transport]
mode = "forward"
profile = "manual"
{transport}
max_streams = 256
max_frame_bytes = 65536
queue_bytes = 67108864

[[transport.endpoints]]
name = "main"
address = "{address}"
server_name = "{serverName}"
{extra}
[transport.tls]
certificate_file = "{creds}/carrier.pem"
private_key_file = "{creds}/node.key"
ca_file = "{ca}"
min_version = "1.3"

[transport.reconnect]
{reconnect}

[forwarding]
{forwarding}

[health]
interval = "5s"
failure_threshold = 3
recovery_threshold = 2
probe_rounds = 3
max_probe_bytes = 65536

[network]
mss_clamp = "auto"
)",
                                   fmt::arg("state", state_), fmt::arg("creds", creds_), fmt::arg("address", l.address),
                                   fmt::arg("serverName", l.serverName), fmt::arg("extra", l.extraEndpoint),
                                   fmt::arg("ca", l.caFile), fmt::arg("forwarding", l.forwarding),
                                   fmt::arg("transport", l.transport.empty() ? "session_pool = 2" : l.transport),
                                   fmt::arg("reconnect", l.reconnect));
    std::string path = dir_ + "/edge.toml";
    writeFile(path, text, 0644);
    return path;
  }

  // The file name is fixed, so a second bundle in the same directory replaces the first. A mode
  // such as 0644 makes a file that checkTokenFileRemovable refuses, as 0644 & 077 is 044.
  std::string bundleFile(const pairing::CreatedBundle& b, mode_t mode = 0600, std::string dir = "") {
    std::string path = (dir.empty() ? bundles_ : dir) + "/bundle.txt";
    writeFile(path, b.Encoded + "\n", mode);
    return path;
  }

  std::string state_, creds_, bundles_, hubDir_;
};

}  // namespace korvane::app::edge::testing
