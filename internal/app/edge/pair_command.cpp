/*
 * Joins the edge to a hub from a pair bundle, or only shows what a bundle says. Both commands read
 * it through readJoinBundle, which returns verified claims, and both wipe its secret when they
 * leave. A join first does every check it can make locally, then the exchange with the hub, then
 * finishPairJoin checks the answer, stores the results and erases the token file. That order
 * matters: the exchange spends the token, so a failure before it costs nothing, while one after it
 * has to be recoverable from disk.
 */
#include "internal/app/edge/pair_command.hpp"

#include <chrono>

#include "internal/app/common/catalog.hpp"
#include "internal/app/common/identity_loader.hpp"
#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/private_files.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/common/stored_pair.hpp"
#include "internal/app/edge/carrier_material.hpp"
#include "internal/app/edge/pair_bundle_input.hpp"
#include "internal/app/edge/pair_join.hpp"
#include "internal/app/edge/pair_state.hpp"
#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/json_output.hpp"
#include "internal/pairing/json_fields.hpp"

namespace korvane::app::edge {

namespace {

using Clock = std::chrono::system_clock;

// Overwrites the bundle secret on every way out of a command.
class SecretGuard {
 public:
  // Keeps a reference, so it must be declared after the claims it guards; locals are destroyed in
  // reverse order and the claims are then still alive for the wipe.
  explicit SecretGuard(pairing::BundleClaims& claims) : claims_(claims) {}
  ~SecretGuard() { claims_.WipeSecret(); }
  SecretGuard(const SecretGuard&) = delete;
  SecretGuard& operator=(const SecretGuard&) = delete;

 private:
  pairing::BundleClaims& claims_;
};

// Everything the join checks after the exchange that does not depend on the
// exchange result, checked before the token is spent: a join that could not
// finish cleanly must leave the operator's bundle usable.
base::Result<void> checkJoinCanFinish(const config::Config& cfg, const pairing::BundleClaims& bundle,
                                      const cli::Command& cmd) {
  // An empty path means the bundle came from standard input and there is no file to erase
  // afterwards.
  if (!cmd.TokenFile.empty()) {
    if (auto s = checkTokenFileRemovable(cmd.TokenFile); !s) {
      return base::Fail(base::WrapPrefix("edge app: private token file would not be erasable after the join", s.error()));
    }
  }
  if (auto s = checkSignedCarrierMaterial(cfg, bundle, Clock::now()); !s) return base::Fail(s.error());
  return {};
}

}  // namespace

// A token file, when named, takes the place of standard input. Both ways lead through ParseBundle,
// so neither returns unverified claims, and the different error prefixes tell the operator which
// source failed.
base::Result<pairing::BundleClaims> readJoinBundle(const cli::IO& io, const cli::Command& cmd) {
  if (!cmd.TokenFile.empty()) {
    auto text = common::ReadPrivateBounded(cmd.TokenFile, kMaxTokenFileBytes);
    if (!text) return base::Fail(base::WrapPrefix("edge app: read private pair token file", text.error()));
    auto claims = ParseBundle(base::TrimSpace(*text), Clock::now());
    // Wiped before the result is looked at, so the text is also gone when parsing fails.
    base::Wipe(*text);
    if (!claims) return base::Fail(base::WrapPrefix("edge app: verify private pair bundle", claims.error()));
    return claims;
  }
  auto line = ReadLineHidden(*io.In);
  if (!line) return base::Fail(base::WrapPrefix("edge app: read hidden pair bundle", line.error()));
  auto claims = ParseBundle(*line, Clock::now());
  base::Wipe(*line);
  if (!claims) return base::Fail(base::WrapPrefix("edge app: verify pair bundle", claims.error()));
  return claims;
}

// Runs the steps up to the exchange and leaves the storing to finishPairJoin. Each step returns at
// its first error, so a bundle that is refused gets neither as far as the node key nor to the hub.
base::Result<void> runPairJoin(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  auto loaded = common::LoadRoleConfig(cmd.ConfigPath, "edge");
  if (!loaded) return base::Fail(loaded.error());
  config::Config cfg = std::move(loaded->Config);

  auto bundle = readJoinBundle(io, cmd);
  if (!bundle) return base::Fail(bundle.error());
  SecretGuard wipe(*bundle);

  // The signed policy goes into the configuration in memory before the checks below, so they and
  // the later steps see the forwarding rules the pair will run with.
  auto adopted = common::ApplyPairForwardingPolicy(cfg.Forwarding, bundle->ForwardingPolicy);
  if (!adopted) return base::Fail(base::WrapPrefix("edge app: apply signed pair forwarding policy", adopted.error()));
  cfg.Forwarding = std::move(*adopted);

  if (auto s = checkJoinCanFinish(cfg, *bundle, cmd); !s) return base::Fail(s.error());

  // Placed after the checks because it may create the key file; a join refused earlier leaves no
  // new identity behind.
  auto node = common::LoadOrCreateIdentity(cfg.Node.NodeKeyFile);
  if (!node) return base::Fail(base::WrapPrefix("edge app: load or create node identity", node.error()));

  // The step that cannot be repeated with the same bundle, which is why nothing that could be
  // checked earlier is left for later.
  auto result = Join(ctx, &*node, *bundle, cmd.Timeout);
  if (!result) return base::Fail(base::WrapPrefix("edge app: authenticated pair join", result.error()));
  return finishPairJoin(*node, io, cfg, *bundle, *result, cmd);
}

base::Result<void> finishPairJoin(const identity::NodeIdentity& node, const cli::IO& io, const config::Config& cfg,
                                  const pairing::BundleClaims& bundle, const pairing::ExchangeResult& result,
                                  const cli::Command& cmd) {
  // The hub must answer with a pair ID and with the feature set that was signed. Both are tested
  // before anything is written, so a mismatch leaves the stored state untouched.
  if (result.PairID.empty() || !common::sameFeatureSet(result.Features, bundle.Features)) {
    return base::Fail(base::Error("edge app: pair join response metadata does not match the signed bundle"));
  }
  // Prepared in memory only; the files are written by the commit below, once the receipt is on
  // disk.
  auto material = prepareEdgeCarrierMaterial(&node, cfg, bundle, result, Clock::now());
  if (!material) return base::Fail(material.error());

  PendingPair pending;
  pending.Version = kPendingPairVersion;
  // The record draws on four sources: the pair ID from the exchange, the hub's identity, endpoint
  // and policy from the signed bundle, the edge key hash from this node, and the certificate
  // hashes from the prepared material. What was signed is thus copied from the bundle and not from
  // the hub's answer.
  pending.PairID = result.PairID;
  pending.HubPublicKey = bundle.HubPublicKey;
  pending.HubKeyHash = bundle.HubKeyHash;
  pending.EdgeKeyHash = node.PublicHash();
  pending.Endpoint = bundle.IranEndpoint;
  pending.CarrierServerName = bundle.CarrierServerName;
  pending.HubCarrierCertificateHash = material->hubCarrierCertificateHash;
  pending.EdgeCarrierCertificateHash = material->edgeCarrierCertificateHash;
  pending.ForwardingPolicy = bundle.ForwardingPolicy;
  pending.ForwardingPolicyHash = bundle.ForwardingPolicyHash;
  pending.Features = bundle.Features;

  // From the receipt on, an interrupted join can be committed again without
  // a new exchange; each write below replaces one file atomically.
  if (auto s = stagePairRecoveryReceipt(cfg, pending, *material); !s) return base::Fail(s.error());
  if (auto s = material->commit(cfg); !s) return base::Fail(s.error());
  // Written only after the commit succeeded, so a new pair state file does not appear before the
  // carrier files it refers to.
  if (auto s = common::WritePrivateAtomic(PendingPairPath(cfg), [&](base::JsonWriter& w) { pending.WriteJSON(w); });
      !s) {
    return base::Fail(base::WrapPrefix("edge app: write completed pair state", s.error()));
  }
  // Joins killed before their renames left temporaries of these files; no
  // lock keeps joins apart, but a writer still running keeps its own locked.
  sweepPairFileTemporaries(cfg);
  // Last of the changes on disk, so an error in the steps above leaves the token file in place. If
  // erasing fails, the command reports an error although the pair is already stored.
  if (auto s = eraseTokenFile(cmd.TokenFile); !s) {
    return base::Fail(base::WrapPrefix("edge app: private token file could not be erased", s.error()));
  }

  if (cmd.JSON) {
    // Prints hashes, names and the pair ID; the bundle secret is not among them.
    return cli::WriteJSON(*io.Out, [&](base::JsonWriter& w) {
      w.BeginObject();
      w.Key("carrier_server_name").String(pending.CarrierServerName);
      w.Key("edge_carrier_certificate_hash").String(pending.EdgeCarrierCertificateHash);
      w.Key("edge_key_hash").String(pending.EdgeKeyHash);
      w.Key("forwarding_policy_hash").String(pending.ForwardingPolicyHash);
      w.Key("hub_carrier_certificate_hash").String(pending.HubCarrierCertificateHash);
      w.Key("hub_key_hash").String(pending.HubKeyHash);
      w.Key("joined").Bool(true);
      w.Key("pair_id").String(pending.PairID);
      w.EndObject();
    });
  }
  return io.Out->Write(common::CatalogText("pair_accepted", cmd.Lang) + "\n" +
                       fmt::format("Pair ID: {}\n", pending.PairID));
}

// Reads and verifies the bundle exactly as a join does, but needs no configuration, contacts no
// hub and writes no file, so the token is not spent and the same bundle can still be used to join.
base::Result<void> runPairInspect(const cli::IO& io, const cli::Command& cmd) {
  auto bundle = readJoinBundle(io, cmd);
  if (!bundle) return base::Fail(base::WrapPrefix("edge app: inspect private pair bundle", bundle.error()));
  SecretGuard wipe(*bundle);
  // ExpiresAt counts seconds since the Unix epoch; both output forms show it as the same RFC 3339
  // text.
  const std::string expires = base::FormatRFC3339(Clock::time_point(std::chrono::seconds(bundle->ExpiresAt)));

  if (cmd.JSON) {
    return cli::WriteJSON(*io.Out, [&](base::JsonWriter& w) {
      w.BeginObject();
      w.Key("bundle_verified").Bool(true);
      w.Key("endpoint").String(bundle->IranEndpoint);
      w.Key("carrier_server_name").String(bundle->CarrierServerName);
      w.Key("features");
      pairing::WriteTextList(w, bundle->Features);
      w.Key("forwarding_policy");
      bundle->ForwardingPolicy.WriteJSON(w);
      w.Key("forwarding_policy_hash").String(bundle->ForwardingPolicyHash);
      w.Key("hub_key_hash").String(bundle->HubKeyHash);
      w.Key("hub_carrier_certificate_hash").String(bundle->HubCarrierCertificateHash);
      w.Key("expires_at").String(expires);
      w.EndObject();
    });
  }
  // The list goes through the JSON writer here too, so the text form shows the features just as
  // the JSON form does.
  base::JsonWriter features;
  pairing::WriteTextList(features, bundle->Features);
  std::string out;
  // This can be stated flatly because readJoinBundle returns claims only after the signature and
  // their validation have passed.
  out += "Pair bundle and its signed Hub identity bindings are valid.\n";
  out += fmt::format("Endpoint: {}\n", base::Quote(bundle->IranEndpoint));
  out += fmt::format("Carrier server name: {}\n", base::Quote(bundle->CarrierServerName));
  out += fmt::format("Features: {}\n", features.str());
  out += fmt::format("Forwarding policy: {}\n", bundle->ForwardingPolicy.ToJSON());
  out += fmt::format("Forwarding policy hash: {}\n", bundle->ForwardingPolicyHash);
  out += fmt::format("Hub public-key hash: {}\n", bundle->HubKeyHash);
  out += fmt::format("Expires at: {}\n", expires);
  return io.Out->Write(out);
}

}  // namespace korvane::app::edge
