#include "internal/app/hub/pair_commands.hpp"

#include <algorithm>

#include "internal/app/common/carrier_factory.hpp"
#include "internal/app/common/catalog.hpp"
#include "internal/app/common/identity_loader.hpp"
#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/private_files.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/common/stored_pair.hpp"
#include "internal/app/hub/carrier_material.hpp"
#include "internal/app/hub/pair_store.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/json_output.hpp"
#include "internal/pairing/token_store.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::hub {

namespace {

using base::Fail;
using Clock = std::chrono::system_clock;

// An interrupt between steps ends the command with the context's error.
base::Result<void> stillWanted(const base::Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

// 16 random bytes in unpadded URL-safe Base64: 22 characters of the pair-ID set.
base::Result<std::string> newPairID() {
  auto raw = base::RandomBytes(16);
  if (!raw) return Fail(raw.error());
  return base::EncodeBase64URL(*raw);
}

}  // namespace

std::string pairingTokenStoreRoot(std::string_view stateDir) {
  return transactionlock::CleanPath(std::string(stateDir) + "/" + std::string(kPairingTokensDirName));
}

base::Result<void> runPairCreate(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  auto loaded = common::LoadRoleConfig(cmd.ConfigPath, cli::kRoleHub);
  if (!loaded) return Fail(loaded.error());
  const config::Config& cfg = loaded->Config;
  auto node = common::LoadOrCreateIdentity(cfg.Node.NodeKeyFile);
  if (!node) return Fail(node.error());
  if (auto live = stillWanted(ctx); !live) return live;
  const auto now = Clock::now();

  auto policy = common::PairForwardingPolicy(cfg.Forwarding);
  if (!policy) return Fail(base::WrapPrefix("hub app: pair forwarding policy", policy.error()));
  auto features = pairing::ForwardingPolicyFeatures(*policy);
  if (!features) return Fail(features.error());

  auto caDER = ensureHubCarrierMaterial(*node, cmd.Endpoint, now, cfg);
  if (!caDER) return Fail(caDER.error());
  auto endpoint = common::SelectEndpoint(cfg, "");
  if (!endpoint) return Fail(endpoint.error());
  auto bundle = pairing::CreateBundleWithCarrierServerName(&*node, cmd.Endpoint, endpoint->ServerName, *features,
                                                           cmd.TTL, *policy, *caDER, now);
  if (!bundle) return Fail(bundle.error());
  struct wipe {
    pairing::CreatedBundle& b;
    ~wipe() {
      b.Claims.WipeSecret();
      base::Wipe(b.Encoded);
    }
  } wiping{*bundle};
  if (auto live = stillWanted(ctx); !live) return live;

  auto store = pairing::Store::NewStore(pairingTokenStoreRoot(cfg.Node.StateDir));
  if (!store) return Fail(store.error());
  if (auto registered = store->Register(now, bundle->Claims); !registered) return registered;
  if (auto live = stillWanted(ctx); !live) return live;
  return writePairCreateResult(io, cmd, *bundle);
}

base::Result<void> writePairCreateResult(const cli::IO& io, const cli::Command& cmd,
                                         const pairing::CreatedBundle& bundle) {
  std::string text = bundle.Encoded + "\n";
  auto written = common::WritePrivateExclusive(cmd.OutputFile, text);
  base::Wipe(text);
  if (!written) return Fail(base::WrapPrefix("hub app: write pair bundle", written.error()));

  if (cmd.JSON) {
    return cli::WriteJSON(*io.Out, [&](base::JsonWriter& w) {
      w.BeginObject();
      w.Key("expires_at").String(base::FormatRFC3339(Clock::time_point(std::chrono::seconds(bundle.Claims.ExpiresAt))));
      w.Key("token_file").String(cmd.OutputFile);
      w.Key("token_id").String(bundle.Claims.TokenID);
      w.EndObject();
    });
  }
  (void)io.Err->Write(common::CatalogText("pair_created", cmd.Lang) + "\n");
  return io.Out->Write(cmd.OutputFile + "\n");
}

base::Result<void> runPairRevoke(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  auto loaded = common::LoadRoleConfig(cmd.ConfigPath, cli::kRoleHub);
  if (!loaded) return Fail(loaded.error());
  auto store = pairing::Store::NewStore(pairingTokenStoreRoot(loaded->Config.Node.StateDir));
  if (!store) return Fail(store.error());
  if (auto live = stillWanted(ctx); !live) return live;
  if (auto revoked = store->Revoke(ctx, cmd.TokenID); !revoked) return revoked;
  if (cmd.JSON) {
    return cli::WriteJSON(*io.Out, [&](base::JsonWriter& w) {
      w.BeginObject();
      w.Key("revoked").Bool(true);
      w.Key("token_id").String(cmd.TokenID);
      w.EndObject();
    });
  }
  return io.Out->Write("Pair token revoked.\n");
}

pairing::IssueFunc pairIssueStep(identity::NodeIdentity node, std::string pairsRoot) {
  return [node = std::move(node), pairsRoot = std::move(pairsRoot)](
             const base::Context&, const pairing::Record& record,
             const identity::PublicKey& edgeKey) -> base::Result<pairing::ExchangeResult> {
    const std::string hubKeyHash = node.PublicHash();
    if (record.HubKeyHash != hubKeyHash) return Fail(base::Error("hub app: pair record key binding is invalid"));
    const std::string edgeKeyHash = identity::PublicKeyHash(edgeKey);
    auto pairID = newPairID();
    if (!pairID) return Fail(pairID.error());
    const auto now = Clock::now();
    auto edgeDER = issueEdgeCarrierCertificate(node, edgeKey, *pairID, now, record);
    if (!edgeDER) return Fail(edgeDER.error());

    common::storedPairMetadata stored{.PairID = *pairID,
                                      .HubKeyHash = hubKeyHash,
                                      .EdgeKeyHash = edgeKeyHash,
                                      .Features = record.Features,
                                      .IranEndpoint = record.IranEndpoint,
                                      .CarrierServerName = record.CarrierServerName,
                                      .HubCarrierCertificateHash = record.HubCarrierCertificateHash,
                                      .ForwardingPolicyHash = record.ForwardingPolicyHash};
    if (auto written = writeHubPairDirectory(pairsRoot, *pairID, stored); !written) return Fail(written.error());

    return pairing::ExchangeResult{.PairID = *pairID,
                                   .EdgeCarrierCertificate = base::EncodeBase64URL(*edgeDER),
                                   .HubCarrierCertificateHash = record.HubCarrierCertificateHash,
                                   .ForwardingPolicyHash = record.ForwardingPolicyHash,
                                   .HubKeyHash = hubKeyHash,
                                   .EdgeKeyHash = edgeKeyHash,
                                   .Features = record.Features};
  };
}

base::Result<void> runPairListen(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  auto loaded = common::LoadRoleConfig(cmd.ConfigPath, cli::kRoleHub);
  if (!loaded) return Fail(loaded.error());
  const config::Config& cfg = loaded->Config;
  auto node = common::LoadOrCreateIdentity(cfg.Node.NodeKeyFile);
  if (!node) return Fail(base::WrapPrefix("hub app: load node identity", node.error()));
  auto store = pairing::Store::NewStore(pairingTokenStoreRoot(cfg.Node.StateDir));
  if (!store) return Fail(store.error());
  (void)store->Cleanup(Clock::now());

  const std::string lifetime = base::FormatDuration(cmd.Timeout);
  pairing::ExchangeServer server;
  server.Store = &*store;
  server.HubIdentity = &*node;
  server.MaxConcurrent = static_cast<int>(std::min<std::int64_t>(cfg.Transport.SessionPool, kMaxPairListenConcurrency));
  server.Timeout = std::min<std::chrono::nanoseconds>(cmd.Timeout, kMaxPairExchangeTimeout);
  server.AllowedTokenID = cmd.TokenID;
  server.StopAfterSuccess = true;
  server.RequireSuccess = false;
  server.Ready = [&](const std::string& bound) -> base::Result<void> {
    if (cmd.JSON) {
      return cli::WriteJSON(*io.Out, [&](base::JsonWriter& w) {
        w.BeginObject();
        w.Key("address").String(bound);
        w.Key("expires_in").String(lifetime);
        w.Key("listening").Bool(true);
        w.EndObject();
      });
    }
    return io.Out->Write(fmt::format("Temporary authenticated pair listener: {} (maximum {})\n", bound, lifetime));
  };
  server.Issue = pairIssueStep(*node, common::HubPairsRoot(cfg.Node.StateDir));

  auto lock = acquirePairStateLock(cfg.Node.StateDir);
  if (!lock) {
    if (base::Is(lock.error(), transactionlock::ErrTransactionActive)) {
      return Fail(base::WrapPrefix("hub app: pair state is being changed", lock.error()));
    }
    return Fail(base::WrapPrefix("hub app: acquire pair-state transaction lock", lock.error()));
  }
  auto [listenCtx, release] = base::WithTimeout(ctx, cmd.Timeout);
  auto served = server.ListenAndServe(listenCtx, cmd.ListenAddress);
  release();
  return served;
}

}  // namespace korvane::app::hub
