/*
 * Lets an edge that already has a pair obtain a new carrier certificate under the same pair ID, by
 * way of a one-time recovery token. runPairRecovery loads the configuration and node key, takes
 * the pair-state lock and passes one recoveryHubState to the create or the listen run. Both start
 * with loadPair, which fills that state only if the stored pair, the configured forwarding and the
 * carrier files still agree. Create registers a token and writes its bundle; a later listen run
 * finds that token in the store, and its issue step checks everything again before it signs and
 * moves the pair to the next sequence number.
 */
#include "internal/app/hub/pair_recovery.hpp"

#include <chrono>

#include "internal/app/common/carrier_factory.hpp"
#include "internal/app/common/pair_ledger.hpp"
#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/private_files.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/hub/carrier_material.hpp"
#include "internal/app/hub/pair_commands.hpp"
#include "internal/app/hub/pair_store.hpp"
#include "internal/base/text.hpp"
#include "internal/cli/json_output.hpp"
#include "internal/config/address.hpp"
#include "internal/pairing/certificates.hpp"
#include "internal/pairing/recovery.hpp"

namespace korvane::app::hub {

namespace {

using base::Fail;
using Clock = std::chrono::system_clock;

// Both texts split as host:port and name the same port.
bool samePort(std::string_view a, std::string_view b) {
  auto x = config::SplitHostPort(a);
  auto y = config::SplitHostPort(b);
  return x && y && x->port == y->port;
}

base::Result<void> runRecoveryCreate(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd,
                                     recoveryHubState& state) {
  // Record, Policy and HubCarrierCA are empty until this succeeds, and the bundle is built from
  // them.
  if (auto loaded = loadPair(state, cmd.PairID); !loaded) return loaded;
  const auto now = Clock::now();
  const auto& record = state.Record;
  auto bundle = pairing::CreateRecoveryBundle(&state.Node, cmd.PairID, record.EdgeKeyHash, record.IranEndpoint,
                                              record.CarrierServerName, record.Features, state.Policy,
                                              state.HubCarrierCA, now, cmd.TTL);
  if (!bundle) return Fail(bundle.error());
  // Wipes the secret and the encoded bundle on every return from here on. Declared after the
  // bundle, it is destroyed first, so its reference is still valid.
  struct wipe {
    pairing::CreatedRecoveryBundle& b;
    ~wipe() {
      b.Claims.Pair.WipeSecret();
      base::Wipe(b.Encoded);
    }
  } wiping{*bundle};

  auto store = pairing::Store::NewStore(pairingTokenStoreRoot(state.Config.Node.StateDir));
  if (!store) return Fail(store.error());
  // An interrupt before the token exists leaves nothing behind.
  if (auto err = ctx.Err()) return Fail(*err);
  // From here on the token is registered, so a later failure to deliver the bundle has to withdraw
  // it.
  if (auto registered = store->RegisterRecovery(now, bundle->Claims); !registered) return registered;

  // A second copy of the secret that the guard above does not cover, so it is wiped by hand before
  // the write's result is looked at.
  std::string text = bundle->Encoded + "\n";
  auto written = common::WritePrivateExclusive(cmd.OutputFile, text);
  base::Wipe(text);
  if (!written) {
    // A bundle nobody can read must not leave a usable token behind.
    (void)store->Revoke(base::Context::Background(), bundle->Claims.Pair.TokenID);
    return written;
  }
  return cli::WriteJSON(*io.Out, [&](base::JsonWriter& w) {
    w.BeginObject();
    // ExpiresAt counts seconds since the Unix epoch: 60 would print as 1970-01-01T00:01:00Z.
    w.Key("expires_at").String(
        base::FormatRFC3339(Clock::time_point(std::chrono::seconds(bundle->Claims.Pair.ExpiresAt))));
    w.Key("token_file").String(cmd.OutputFile);
    w.Key("token_id").String(bundle->Claims.Pair.TokenID);
    w.EndObject();
  });
}

base::Result<void> runRecoveryListen(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd,
                                     recoveryHubState& state) {
  if (auto loaded = loadPair(state, cmd.PairID); !loaded) return loaded;
  auto store = pairing::Store::NewStore(pairingTokenStoreRoot(state.Config.Node.StateDir));
  if (!store) return Fail(store.error());
  auto token = store->LookupByTokenID(cmd.TokenID, Clock::now());
  if (!token) return Fail(token.error());
  // Checked before a port is opened, so a token for another pair never gets a listener. The issue
  // step repeats this on the consumed record.
  if (auto matched = matchRecord(state, *token); !matched) return matched;
  if (!samePort(state.Record.IranEndpoint, cmd.ListenAddress)) {
    return Fail(base::Error("hub app: recovery listener port differs from admitted endpoint"));
  }

  pairing::ExchangeServer server;
  // The server holds pointers to this function's store and to the node in state; both must stay in
  // place until ListenAndServe has returned.
  server.Store = &*store;
  server.HubIdentity = &state.Node;
  server.AllowedTokenID = cmd.TokenID;
  server.RecoveryPairID = cmd.PairID;
  server.Timeout = kRecoveryExchangeTimeout;
  server.StopAfterSuccess = true;
  server.RequireSuccess = true;
  server.Ready = [&](const std::string& bound) -> base::Result<void> {
    return cli::WriteJSON(*io.Out, [&](base::JsonWriter& w) {
      w.BeginObject();
      w.Key("address").String(bound);
      w.Key("listening").Bool(true);
      w.EndObject();
    });
  };
  // Passes a copy. Moving state here would empty the node that HubIdentity points to.
  server.Issue = recoveryIssueStep(state);

  // Derived from ctx, so the listener ends with the operator's interrupt or after --timeout,
  // whichever comes first.
  auto [listenCtx, release] = base::WithTimeout(ctx, cmd.Timeout);
  auto served = server.ListenAndServe(listenCtx, cmd.ListenAddress);
  release();
  return served;
}

}  // namespace

// Needs no lock, and cannot have one yet: the state directory that holds it is known only from
// this configuration. The parts that come from the stored pair stay empty for loadPair to fill.
base::Result<recoveryHubState> loadRecoveryHub(const cli::Command& cmd) {
  auto loaded = common::LoadRoleConfig(cmd.ConfigPath, cli::kRoleHub);
  if (!loaded) return Fail(loaded.error());
  if (!common::ValidStoredPairID(cmd.PairID)) return Fail(base::Error("hub app: recovery pair ID is invalid"));
  // Loads the existing key and creates none, as the pair is bound to this key's hash.
  auto node = identity::Load(loaded->Config.Node.NodeKeyFile);
  if (!node) return Fail(base::WrapPrefix("hub app: load node identity", node.error()));
  return recoveryHubState{.Config = std::move(loaded->Config), .Node = std::move(*node), .Record = {},
                          .HubCarrierCA = {}, .Policy = {}};
}

// Checks the stored pair against the present configuration and carrier files. state is written
// only after the last check, so on failure it stays as it was.
base::Result<void> loadPair(recoveryHubState& state, std::string_view pairID) {
  const config::Config& cfg = state.Config;
  const std::string hubKeyHash = state.Node.PublicHash();
  // As carrier admission reads it: a pair admission refuses is not recovered.
  auto record = common::readStoredPair(cfg.Node.StateDir, pairID, hubKeyHash);
  if (!record) return Fail(record.error());
  auto policy = common::PairForwardingPolicy(cfg.Forwarding);
  if (!policy) return Fail(policy.error());

  auto features = pairing::ForwardingPolicyFeatures(*policy);
  if (!features || !common::sameFeatureSet(*features, record->Features)) {
    return Fail(base::Error("hub app: recovery pair scope differs from configured forwarding"));
  }
  auto policyHash = pairing::ForwardingPolicyHash(*policy);
  // Different policies can need the same features, so equal feature sets are not enough and the
  // hashes must agree as well.
  if (!policyHash || *policyHash != record->ForwardingPolicyHash) {
    return Fail(base::Error("hub app: recovery policy differs from admitted pair"));
  }
  auto endpoint = common::SelectEndpoint(cfg, "");
  if (!endpoint || !samePort(record->IranEndpoint, endpoint->Address) ||
      endpoint->ServerName != record->CarrierServerName) {
    return Fail(base::Error("hub app: recovery carrier endpoint differs from admitted pair"));
  }
  if (auto layout = common::ValidatePairedTLSPaths(cli::kRoleHub, cfg); !layout) return layout;

  auto ca = readCarrierCertificateIfPresent(cfg.Transport.TLS.CAFile);
  // A read error and an absent file end alike: recovery relies on the CA already there and makes
  // no new one.
  if (!ca || !*ca) return Fail(base::Error("hub app: recovery requires the existing Hub carrier CA"));
  auto cert = readCarrierCertificateIfPresent(cfg.Transport.TLS.CertificateFile);
  if (!cert || !*cert || **cert != **ca) return Fail(base::Error("hub app: recovery Hub carrier material differs"));

  const auto hubKey = state.Node.Public();
  if (auto valid = pairing::ValidateHubCarrierCertificateForServerName(**ca, hubKey, record->CarrierServerName,
                                                                       Clock::now());
      !valid) {
    return Fail(valid.error());
  }
  auto caHash = pairing::CertificateHash(**ca);
  // A certificate renewed with the same key and server name could pass the check above, but its
  // hash would no longer be the one this pair was admitted with.
  if (!caHash || *caHash != record->HubCarrierCertificateHash) {
    return Fail(base::Error("hub app: recovery Hub CA differs from admitted pair"));
  }
  state.Record = std::move(*record);
  state.HubCarrierCA = std::move(**ca);
  state.Policy = std::move(*policy);
  return {};
}

// Compares each value that ties a token to its pair. The purpose comes first, so a token from an
// ordinary pair create is refused here.
base::Result<void> matchRecord(const recoveryHubState& state, const pairing::Record& record) {
  const auto& pair = state.Record;
  if (record.Purpose != pairing::kRecoverExistingPair || record.ExistingPairID != pair.PairID ||
      record.ExpectedEdgeKeyHash != pair.EdgeKeyHash || record.HubKeyHash != pair.HubKeyHash ||
      record.IranEndpoint != pair.IranEndpoint || record.CarrierServerName != pair.CarrierServerName ||
      record.HubCarrierCertificateHash != pair.HubCarrierCertificateHash ||
      record.ForwardingPolicyHash != pair.ForwardingPolicyHash ||
      !common::sameFeatureSet(record.Features, pair.Features)) {
    return Fail(base::Error("hub app: recovery token differs from existing admitted pair"));
  }
  return {};
}

// The returned function owns its state, so it does not depend on the caller's copy.
pairing::IssueFunc recoveryIssueStep(recoveryHubState state) {
  return [state = std::move(state)](const base::Context&, const pairing::Record& consumed,
                                    const identity::PublicKey& edgeKey) -> base::Result<pairing::ExchangeResult> {
    if (auto matched = matchRecord(state, consumed); !matched) return Fail(matched.error());
    // Holding the token is not enough: the key proven in the exchange must be the one the pair was
    // stored with.
    if (identity::PublicKeyHash(edgeKey) != state.Record.EdgeKeyHash) {
      return Fail(base::Error("hub app: recovery Edge key differs from existing pair"));
    }
    // The pair, configuration and carrier files as they are now; a copy, so
    // an issue step never changes what the next one starts from.
    recoveryHubState now = state;
    // The ID comes from state and not from now, because loadPair takes it as a view and replaces
    // now.Record before it returns.
    if (auto loaded = loadPair(now, state.Record.PairID); !loaded) return Fail(loaded.error());
    auto edgeDER = issueEdgeCarrierCertificate(now.Node, edgeKey, now.Record.PairID, Clock::now(), consumed);
    if (!edgeDER) return Fail(edgeDER.error());
    // Its edge serves under this pair again, so it becomes the edge's
    // newest: a later pair of the same edge no longer counts.
    const auto& stateDir = now.Config.Node.StateDir;
    // Taken only once the certificate has been issued, so a refusal up to that point uses up no
    // number.
    auto sequence = common::takePairSequence(stateDir, now.Node.PublicHash());
    if (!sequence) return Fail(sequence.error());
    const common::pairLedger ledger{.PairID = now.Record.PairID, .Sequence = *sequence, .ForwardingPolicy = now.Policy};
    if (auto written = common::writePairLedger(stateDir, ledger); !written) {
      return Fail(written.error());
    }
    // The pair ID is the old one, unlike in a first pairing. The two hashes from the consumed
    // record equal the stored pair's, as matchRecord has shown.
    return pairing::ExchangeResult{.PairID = now.Record.PairID,
                                   .EdgeCarrierCertificate = base::EncodeBase64URL(*edgeDER),
                                   .HubCarrierCertificateHash = consumed.HubCarrierCertificateHash,
                                   .ForwardingPolicyHash = consumed.ForwardingPolicyHash,
                                   .HubKeyHash = now.Node.PublicHash(),
                                   .EdgeKeyHash = now.Record.EdgeKeyHash,
                                   .Features = now.Record.Features};
  };
}

base::Result<void> runPairRecovery(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  auto state = loadRecoveryHub(cmd);
  if (!state) return Fail(state.error());
  // Held until this function returns, for listen the listener's whole lifetime, so other commands
  // that need this lock are refused meanwhile.
  auto lock = acquirePairStateLock(state->Config.Node.StateDir);
  if (!lock) return Fail(base::WrapPrefix("hub app: recovery pair state is busy", lock.error()));
  // A recovered pair takes the next place: without one, its token would be
  // spent for nothing.
  if (auto why = common::pairPlaceRefusal(state->Config.Node.StateDir)) {
    return Fail(base::Errorf("hub app: {}; {}", *why,
                             cmd.Name == "pair-recovery-create" ? "nothing was created" : "no token was spent"));
  }
  // Any other command name ends up in the listen run, so the caller must pass only the two
  // recovery commands.
  if (cmd.Name == "pair-recovery-create") return runRecoveryCreate(ctx, io, cmd, *state);
  return runRecoveryListen(ctx, io, cmd, *state);
}

}  // namespace korvane::app::hub
