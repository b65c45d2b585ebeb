/*
 * Carries out the hub's side of a 6to4 transaction, one phase per command. The transaction is a
 * chain of four signed tokens: the hub's Prepare (A), the edge's PreparedYes (B), the hub's
 * Decision (C) and the edge's Ack (D). Separate runs share state through token files and a phase
 * store keyed by transaction ID, and each later token is checked against the hash of the one it
 * answers. The signing phases look in the store first and reissue a token found there instead of
 * signing another. runHubSixFour picks the phase by command name and gives it a single reading of
 * the clock.
 */
#include "internal/app/hub/sixfour_commands.hpp"

#include <array>
#include <string>
#include <string_view>

#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/common/stored_pair.hpp"
#include "internal/app/hub/sixfour_pair.hpp"
#include "internal/app/sixfourstate/phase_io.hpp"
#include "internal/app/sixfourstate/store.hpp"
#include "internal/cli/json_output.hpp"
#include "internal/identity/identity.hpp"
#include "internal/sixfour/builders.hpp"
#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/pair_context.hpp"
#include "internal/sixfour/claims.hpp"
#include "internal/sixfour/token.hpp"
#include "internal/sixfour/transcript.hpp"

namespace korvane::app::hub {

namespace {

using sixfour::AckClaims;
using sixfour::DecisionClaims;
using sixfour::PrepareClaims;
using sixfour::PreparedYesClaims;
using sixfour::Time;
namespace ss = sixfourstate;

constexpr std::string_view kApp = "hub app";

base::Error fault(std::string_view text) { return base::Error(std::string(text)); }

// A --hub-key-hash the operator gave must name this hub.
base::Result<void> requireThisHub(const cli::Command& cmd, std::string_view hubKeyHash) {
  return ss::requireGivenMatches(kApp, "hub-key-hash", cmd.HubKeyHash, "this Hub's key hash", hubKeyHash);
}

// The node key, configuration and phase store of the phases that work on a
// transaction rather than on the live pair.
struct hubPhaseBase {
  config::Config Config;
  std::optional<identity::NodeIdentity> Identity;
  std::string HubKeyHash;
  ss::Store Store;
};

// Loads no pair and looks up no public address, so a phase built on this can work on a transaction
// whose pair has since changed or gone.
base::Result<hubPhaseBase> loadHubPhaseBase(const cli::Command& cmd) {
  auto loaded = common::LoadRoleConfig(cmd.ConfigPath, "hub");
  if (!loaded) return base::Fail(loaded.error());
  hubPhaseBase b;
  b.Config = std::move(loaded->Config);
  auto node = identity::Load(b.Config.Node.NodeKeyFile);
  if (!node) return base::Fail(base::WrapPrefix("hub app: load node identity", node.error()));
  // Read before the identity is moved out of node on the next line.
  b.HubKeyHash = node->PublicHash();
  b.Identity = std::move(*node);
  // Checked before the store is opened, so a command meant for another hub ends without reaching
  // this hub's transactions.
  if (auto k = requireThisHub(cmd, b.HubKeyHash); !k) return base::Fail(k.error());
  auto store = ss::Store::New(b.Config, ss::TrustAnchor{b.HubKeyHash, ""});
  if (!store) return base::Fail(store.error());
  b.Store = std::move(*store);
  return b;
}

// Options the operator gave that name the transaction must name this one.
base::Result<void> requireTransaction(const cli::Command& cmd, const PrepareClaims& prepare) {
  if (auto t = ss::requireGivenMatches(kApp, "txid", cmd.TXID, "the Prepare's txid", prepare.TXID); !t) return t;
  return ss::requireGivenMatches(kApp, "pair-id", cmd.PairID, "the Prepare's pair", prepare.PairID);
}

// The exact token text is kept beside its claims because the store is given the text, and the next
// token in the chain refers to its hash.
struct verifiedPrepare {
  std::string Token;
  std::string Hash;
  PrepareClaims Claims;
};

// The Prepare of this hub at its own issue time, so that an expired one
// still verifies.
base::Result<verifiedPrepare> verifyHubPrepareFileWithoutBinding(std::string_view path, std::string_view hubKeyHash) {
  auto bytes = ss::readPhaseInput(path);
  if (!bytes) return base::Fail(bytes.error());
  verifiedPrepare v;
  v.Token = std::move(*bytes);
  // The Prepare domain and this hub's key hash are both part of the check, so a token of another
  // phase or from another hub does not pass as a Prepare. The claims are filled in by this call
  // and mean nothing if it fails.
  auto hash = sixfour::VerifyReplayAndHash(v.Token, sixfour::kDomainPrepare, hubKeyHash, v.Claims);
  if (!hash) return base::Fail(hash.error());
  v.Hash = std::move(*hash);
  return v;
}

// Adds the check against a pair's current binding. It suits the phase that has the live pair
// loaded; the decision and ack phases use the variant without it.
base::Result<verifiedPrepare> verifyHubPrepareFile(std::string_view path, std::string_view hubKeyHash,
                                                   const sixfour::PairBinding& binding) {
  auto v = verifyHubPrepareFileWithoutBinding(path, hubKeyHash);
  if (!v) return v;
  if (auto b = sixfour::ValidatePrepareBinding(v->Claims, binding); !b) return base::Fail(b.error());
  return v;
}

// The edge's vote, if there is one. Without a vote Claims is empty and Hash keeps its default, and
// both are handed on like that to build and check a Decision made without a vote.
struct hubPrepared {
  std::optional<PreparedYesClaims> Claims;
  std::string Token;
  std::string Hash{sixfour::kZeroHash};
};

// Finds the vote in the store, in the given file, or in neither. With no file, the stored vote is
// used as it is. With a file, its content must equal any stored vote, is verified against the
// Prepare, and is stored before it is returned, so a decision does not rest on a vote the store
// lacks.
base::Result<hubPrepared> loadHubPrepared(const base::Context& ctx, const ss::Store& store,
                                          std::string_view prepareHash, std::string_view preparedPath, Time now,
                                          const PrepareClaims& prepare) {
  PreparedYesClaims durableClaims;
  auto durable = store.LoadPhase(ctx, prepare.TXID, ss::kTokenB, prepare.EdgeKeyHash, durableClaims);
  if (!durable) return base::Fail(durable.error());
  hubPrepared out;
  if (preparedPath.empty()) {
    if (durable->Found) {
      out.Claims = std::move(durableClaims);
      out.Token = std::move(durable->Token);
      out.Hash = std::move(durable->Hash);
    }
    // Having no vote is no error here; runSignDecision refuses it later if the decision is a
    // COMMIT.
    return out;
  }
  auto bytes = ss::readPhaseInput(preparedPath);
  if (!bytes) return base::Fail(bytes.error());
  // Compared as whole tokens, not claim by claim: once a vote is stored, a transaction takes no
  // second one, even if it says the same in another encoding.
  if (durable->Found && *bytes != durable->Token) return base::Fail(fault("hub app: PreparedYes differs from the durable vote"));
  PreparedYesClaims claims;
  auto hash = sixfour::VerifyReplayAndHash(*bytes, sixfour::kDomainPreparedYes, prepare.EdgeKeyHash, claims);
  if (!hash) return base::Fail(hash.error());
  // A vote already in the store was accepted in an earlier run, so its check is not given the
  // current time and the same command can be repeated later. A vote seen for the first time is
  // checked against now.
  auto chained = durable->Found ? sixfour::ValidatePreparedYesReplay(prepareHash, prepare, claims)
                                : sixfour::ValidatePreparedYesTranscript(prepareHash, now, prepare, claims);
  if (!chained) return base::Fail(chained.error());
  if (auto p = store.PersistPhase(ctx, prepare.TXID, ss::kTokenB, *bytes, claims); !p) return base::Fail(p.error());
  out.Claims = std::move(claims);
  out.Token = std::move(*bytes);
  out.Hash = std::move(*hash);
  return out;
}

// Whole Unix seconds `t` lies within [now + low, now + high].
bool withinSeconds(std::int64_t t, Time now, std::int64_t low, std::int64_t high) {
  // Both ends are included, and low may be negative for a time in the past. The current time is
  // turned into whole seconds first, the unit the claims use.
  const std::int64_t n = sixfour::UnixSeconds(now);
  return t >= n + low && t <= n + high;
}

base::Result<void> runContext(const base::Context&, const cli::IO& io, const cli::Command& cmd,
                              const hubSixFourEnvironment& env, Time) {
  // The list names the file options this phase uses; another one given by the operator is refused
  // instead of silently ignored. The other phases begin in the same way with their own lists.
  if (auto r = ss::refuseUnreadFiles(cmd, {"out-file"}); !r) return r;
  if (!cmd.TXID.empty()) return base::Fail(cli::UsageError("six-to-four context does not read --txid"));
  auto pair = loadHubSixFourPair(cmd, env.Source);
  if (!pair) return base::Fail(pair.error());
  if (auto k = requireThisHub(cmd, pair->HubKeyHash); !k) return k;
  // The address was read while the pair was loaded; it is compared with the source again just
  // before output, so that a change in between is not reported as current.
  if (auto same = requireSameHubIPv4(pair->PublicIPv4, env.Source); !same) return same;
  return ss::writeContextResult(*io.Out, kApp, cmd, sixfour::kContextRoleIran, pair->Binding, pair->Policy,
                                pair->PublicIPv4);
}

// Turns the operator's request into a signed Prepare for the live pair. A transaction that already
// has a Prepare in the store gets that one back, without the policy, address and lifetime checks
// below, which concern new tokens.
base::Result<void> runSignPrepare(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd,
                                  const hubSixFourEnvironment& env, Time now) {
  if (auto r = ss::refuseUnreadFiles(cmd, {"claims-file", "out-file"}); !r) return r;
  auto pair = loadHubSixFourPair(cmd, env.Source);
  if (!pair) return base::Fail(pair.error());
  if (auto k = requireThisHub(cmd, pair->HubKeyHash); !k) return k;
  sixfour::PrepareRequest request;
  if (auto r = ss::readPhaseCanonical(cmd.ClaimsFile, &request); !r) return r;
  if (auto t = ss::requireGivenMatches(kApp, "txid", cmd.TXID, "the request's txid", request.TXID); !t) return t;

  PrepareClaims durableClaims;
  auto durable = pair->Store.LoadPhase(ctx, request.TXID, ss::kTokenA, pair->HubKeyHash, durableClaims);
  if (!durable) return base::Fail(durable.error());
  if (durable->Found) {
    // The request is rebuilt with the issue time of the stored claims, not with now, so that an
    // unchanged request yields the same claims. A request signed at second 1000 and repeated at
    // 1040 is rebuilt as of 1000; built as of 1040 it would look like a conflict.
    return ss::reissueDurableToken(
        *io.Out, kApp, "prepare", cmd, *durable, durableClaims,
        sixfour::BuildPrepare(request, pair->Binding, pair->PublicIPv4, sixfour::FromUnix(durableClaims.IssuedAt)),
        "hub app: Prepare request conflicts with its durable transaction");
  }

  auto claims = sixfour::BuildPrepare(request, pair->Binding, pair->PublicIPv4, now);
  if (!claims) return base::Fail(claims.error());
  // The claims come partly from the request file, so what was built is checked against the pair
  // and its policy before the hub's key signs it.
  if (auto b = sixfour::ValidatePrepareBinding(*claims, pair->Binding); !b) return b;
  if (auto p = sixfour::ValidatePreparePolicy(*claims, pair->Binding, pair->Policy); !p) return p;
  if (claims->Spec.IranIPv4 != pair->PublicIPv4) {
    return base::Fail(fault("hub app: 6to4 Prepare Iran IPv4 is not the current routed IPv4"));
  }
  // With now at second 1000, an expiry from 1060 to 1300 is accepted, while 1059 and 1301 are
  // refused.
  if (!withinSeconds(claims->ExpiresAt, now, 60, 300)) {
    return base::Fail(fault("hub app: 6to4 Prepare lifetime is outside the current rollback window"));
  }
  // The last step before signing: the address loaded at the start must still be the one the source
  // gives.
  if (auto same = requireSameHubIPv4(pair->PublicIPv4, env.Source); !same) return same;
  return ss::signPersistAndWriteToken(ctx, *io.Out, kApp, "prepare", cmd, *pair->Identity, sixfour::kDomainPrepare,
                                      pair->Store, claims->TXID, ss::kTokenA, *claims, now);
}

// Checks the edge's vote while the pair is live, then stores the Prepare and the vote. Here the
// Prepare must fit the pair's present binding and policy, which the later phases ask again only
// for a COMMIT.
base::Result<void> runVerifyPrepared(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd,
                                     const hubSixFourEnvironment& env, Time now) {
  if (auto r = ss::refuseUnreadFiles(cmd, {"prepare-file", "token-file", "out-file"}); !r) return r;
  auto pair = loadHubSixFourPair(cmd, env.Source);
  if (!pair) return base::Fail(pair.error());
  if (auto k = requireThisHub(cmd, pair->HubKeyHash); !k) return k;
  auto prepare = verifyHubPrepareFile(cmd.PrepareFile, pair->HubKeyHash, pair->Binding);
  if (!prepare) return base::Fail(prepare.error());
  if (auto p = sixfour::ValidatePreparePolicy(prepare->Claims, pair->Binding, pair->Policy); !p) return p;
  if (auto t = requireTransaction(cmd, prepare->Claims); !t) return t;

  auto token = ss::readPhaseInput(cmd.TokenFile);
  if (!token) return base::Fail(token.error());
  PreparedYesClaims yes;
  // Verified at the current time, unlike the Prepare above, which is verified at its own issue
  // time. The expected signer is the edge key named in the Prepare, not one given on the command
  // line.
  auto yesHash = sixfour::VerifyAndHash(*token, sixfour::kDomainPreparedYes, prepare->Claims.EdgeKeyHash, yes, now);
  if (!yesHash) return base::Fail(yesHash.error());
  if (auto v = sixfour::ValidatePreparedYesTranscript(prepare->Hash, now, prepare->Claims, yes); !v) return v;

  const auto& txid = prepare->Claims.TXID;
  // Nothing is stored until both tokens have passed. The Prepare goes first, so a failure between
  // the two writes leaves a Prepare without a vote and not a vote without its Prepare.
  if (auto a = pair->Store.PersistPhase(ctx, txid, ss::kTokenA, prepare->Token, prepare->Claims); !a) {
    return base::Fail(a.error());
  }
  if (auto b = pair->Store.PersistPhase(ctx, txid, ss::kTokenB, *token, yes); !b) return base::Fail(b.error());
  return ss::writeClaimsResult(*io.Out, kApp, "prepared_yes", cmd, yes);
}

// The Prepare of a transaction phase: verified, checked against the options
// the operator gave, and made durable before anything else is read.
base::Result<verifiedPrepare> acceptTransactionPrepare(const base::Context& ctx, const cli::Command& cmd,
                                                       const hubPhaseBase& base) {
  auto prepare = verifyHubPrepareFileWithoutBinding(cmd.PrepareFile, base.HubKeyHash);
  if (!prepare) return prepare;
  // Compared before the write below, so a file of the wrong transaction is refused without being
  // stored.
  if (auto t = requireTransaction(cmd, prepare->Claims); !t) return base::Fail(t.error());
  if (auto a = base.Store.PersistPhase(ctx, prepare->Claims.TXID, ss::kTokenA, prepare->Token, prepare->Claims); !a) {
    return base::Fail(a.error());
  }
  return prepare;
}

// Signs the hub's decision on a transaction. The live pair is loaded only for a COMMIT, so another
// decision can still be signed when the pair or the public address is no longer available.
base::Result<void> runSignDecision(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd,
                                   const hubSixFourEnvironment& env, Time now) {
  if (auto r = ss::refuseUnreadFiles(cmd, {"prepare-file", "claims-file", "prepared-file", "out-file"}); !r) return r;
  auto base = loadHubPhaseBase(cmd);
  if (!base) return base::Fail(base.error());
  auto prepare = acceptTransactionPrepare(ctx, cmd, *base);
  if (!prepare) return base::Fail(prepare.error());
  auto prepared = loadHubPrepared(ctx, base->Store, prepare->Hash, cmd.PreparedFile, now, prepare->Claims);
  if (!prepared) return base::Fail(prepared.error());

  sixfour::DecisionRequest request;
  if (auto r = ss::readPhaseCanonical(cmd.ClaimsFile, &request); !r) return r;
  // Built before the store is asked for an earlier decision, because a repeated request is judged
  // by comparing these claims with the stored ones.
  auto claims = sixfour::BuildDecision(request, prepare->Hash, prepare->Claims, prepared->Hash, prepared->Claims);
  if (!claims) return base::Fail(claims.error());

  const auto& txid = prepare->Claims.TXID;
  DecisionClaims durableClaims;
  auto durable = base->Store.LoadPhase(ctx, txid, ss::kTokenC, base->HubKeyHash, durableClaims);
  if (!durable) return base::Fail(durable.error());
  // Comes before the time window below: a request repeated minutes later still carries its first
  // decision time and must get its token back instead of being refused as too old.
  if (durable->Found) {
    return ss::reissueDurableToken(*io.Out, kApp, "decision", cmd, *durable, durableClaims, claims,
                                   "hub app: Decision request conflicts with the durable decision");
  }

  // The decision time comes with the claims and may differ from the clock by up to 30 seconds
  // either way: at second 1000, 970 to 1030 is accepted.
  if (!withinSeconds(claims->DecidedAt, now, -30, 30)) {
    return base::Fail(fault("hub app: 6to4 decision timestamp is outside its creation window"));
  }
  if (auto t = sixfour::ValidateDecisionTranscript(prepare->Hash, prepared->Claims, prepared->Hash, prepare->Claims, *claims);
      !t) {
    return t;
  }
  if (claims->Decision == sixfour::kDecisionCommit) {
    // A COMMIT holds only while the pair, its policy and the routed address
    // are what the Prepare was signed for.
    auto fresh = loadHubSixFourPair(cmd, env.Source);
    // Whatever made the load fail, the operator gets this one message, because a COMMIT cannot go
    // ahead without the pair's current state.
    if (!fresh) return base::Fail(fault("hub app: fresh pair and public IPv4 state is required for a 6to4 COMMIT"));
    if (auto b = sixfour::ValidatePrepareBinding(prepare->Claims, fresh->Binding); !b) return b;
    if (auto p = sixfour::ValidatePreparePolicy(prepare->Claims, fresh->Binding, fresh->Policy); !p) return p;
    // The address signed into the Prepare must still be the hub's, and the edge must have voted:
    // an empty Claims means that loadHubPrepared found no vote.
    if (fresh->PublicIPv4 != prepare->Claims.Spec.IranIPv4 || !prepared->Claims) {
      return base::Fail(fault("hub app: 6to4 COMMIT pair, IP, or PreparedYes state changed"));
    }
    // Asked once more right before signing, since the checks above take time in which the address
    // could change.
    if (auto same = requireSameHubIPv4(fresh->PublicIPv4, env.Source); !same) return same;
  }
  return ss::signPersistAndWriteToken(ctx, *io.Out, kApp, "decision", cmd, *base->Identity, sixfour::kDomainDecision,
                                      base->Store, txid, ss::kTokenC, *claims, now);
}

// Verifies the whole chain from Prepare to Ack, then stores it. It takes the decision from a file,
// so it does not depend on the store already holding it, and it needs neither the live pair nor
// the public address.
base::Result<void> runVerifyAck(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd,
                                const hubSixFourEnvironment&, Time now) {
  if (auto r = ss::refuseUnreadFiles(cmd, {"prepare-file", "decision-file", "token-file", "prepared-file", "out-file"});
      !r) {
    return r;
  }
  auto base = loadHubPhaseBase(cmd);
  if (!base) return base::Fail(base.error());
  auto prepare = acceptTransactionPrepare(ctx, cmd, *base);
  if (!prepare) return base::Fail(prepare.error());
  auto prepared = loadHubPrepared(ctx, base->Store, prepare->Hash, cmd.PreparedFile, now, prepare->Claims);
  if (!prepared) return base::Fail(prepared.error());

  auto decisionToken = ss::readPhaseInput(cmd.DecisionFile);
  if (!decisionToken) return base::Fail(decisionToken.error());
  DecisionClaims decision;
  // The decision and the ack are both verified at the current time, so an expired one fails here
  // even though an expired Prepare still verifies.
  auto decisionHash = sixfour::VerifyAndHash(*decisionToken, sixfour::kDomainDecision, base->HubKeyHash, decision, now);
  if (!decisionHash) return base::Fail(decisionHash.error());
  if (auto t = sixfour::ValidateDecisionTranscript(prepare->Hash, prepared->Claims, prepared->Hash, prepare->Claims, decision);
      !t) {
    return t;
  }

  auto ackToken = ss::readPhaseInput(cmd.TokenFile);
  if (!ackToken) return base::Fail(ackToken.error());
  AckClaims ack;
  auto ackHash = sixfour::VerifyAndHash(*ackToken, sixfour::kDomainAck, prepare->Claims.EdgeKeyHash, ack, now);
  if (!ackHash) return base::Fail(ackHash.error());
  // The ack is tied to the hash of the decision just verified, so an ack given for another
  // decision of the same pair does not pass.
  if (auto t = sixfour::ValidateAckTranscript(*decisionHash, decision, ack); !t) return t;

  const auto& txid = prepare->Claims.TXID;
  // Stored in chain order, each write only after the one before succeeded. A run that fails
  // partway has then written no later token without those it rests on, and it can be repeated with
  // the same files.
  if (auto a = base->Store.PersistPhase(ctx, txid, ss::kTokenA, prepare->Token, prepare->Claims); !a) {
    return base::Fail(a.error());
  }
  // A transaction decided without a vote has nothing to store for this step; the decision was
  // checked above with the vote absent.
  if (prepared->Claims) {
    if (auto b = base->Store.PersistPhase(ctx, txid, ss::kTokenB, prepared->Token, *prepared->Claims); !b) {
      return base::Fail(b.error());
    }
  }
  if (auto c = base->Store.PersistPhase(ctx, txid, ss::kTokenC, *decisionToken, decision); !c) {
    return base::Fail(c.error());
  }
  if (auto d = base->Store.PersistPhase(ctx, txid, ss::kTokenD, *ackToken, ack); !d) return base::Fail(d.error());
  return ss::writeClaimsResult(*io.Out, kApp, "ack", cmd, ack);
}

// Reports the recovery decision for a transaction from stored state alone. It reads no token
// files, no clock and no public address, so it still works after the tokens' times have passed or
// while the address cannot be found.
base::Result<void> runRecoveryDecision(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd,
                                       const hubSixFourEnvironment&, Time) {
  if (auto r = ss::refuseUnreadFiles(cmd, {}); !r) return r;
  auto base = loadHubPhaseBase(cmd);
  if (!base) return base::Fail(base.error());
  PrepareClaims prepare;
  auto durable = base->Store.LoadPhase(ctx, cmd.TXID, ss::kTokenA, base->HubKeyHash, prepare);
  if (!durable) return base::Fail(durable.error());
  if (!durable->Found) return base::Fail(fault("hub app: durable 6to4 Prepare is missing"));
  // The transaction ID found the Prepare in the store; this also holds the Prepare's own claims to
  // that ID and to the pair ID, if the operator gave one.
  if (auto t = requireTransaction(cmd, prepare); !t) return t;

  // Read straight from the state directory instead of through loadHubSixFourPair, which needs the
  // environment's address source.
  auto record = common::readStoredPair(base->Config.Node.StateDir, prepare.PairID, base->HubKeyHash);
  if (!record) return base::Fail(record.error());
  const auto binding = hubPairBinding(*record);
  auto policy = common::PairForwardingPolicy(base->Config.Forwarding);
  if (!policy) return base::Fail(policy.error());
  // A stored Prepare that no longer fits the pair's record or the forwarding policy configured now
  // yields an error, not a recovery decision.
  if (auto b = sixfour::ValidatePrepareBinding(prepare, binding); !b) return b;
  if (auto p = sixfour::ValidatePreparePolicy(prepare, binding, *policy); !p) return p;

  // The edge's key hash is taken from the pair's record, which the binding check above has already
  // compared with the Prepare.
  auto decision = base->Store.LoadRecoveryDecision(ctx, cmd.TXID, base->HubKeyHash, record->EdgeKeyHash);
  if (!decision) return base::Fail(decision.error());
  return cli::WriteJSON(*io.Out, [&](base::JsonWriter& w) { decision->WriteJSON(w); });
}

using Phase = base::Result<void> (*)(const base::Context&, const cli::IO&, const cli::Command&,
                                     const hubSixFourEnvironment&, Time);

// The count has to change together with the entries: with fewer entries than 6, the rest would be
// filled with an empty name and a null function, and with more the array does not compile.
constexpr std::array<std::pair<std::string_view, Phase>, 6> kPhases = {{
    {"sixfour-context", runContext},
    {"sixfour-sign-prepare", runSignPrepare},
    {"sixfour-verify-prepared", runVerifyPrepared},
    {"sixfour-sign-decision", runSignDecision},
    {"sixfour-verify-ack", runVerifyAck},
    {"sixfour-recovery-decision", runRecoveryDecision},
}};

}  // namespace

base::Result<void> runHubSixFour(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd,
                                 const hubSixFourEnvironment& env) {
  // Read once, so that the checks and signatures of one run agree on the time even if the run
  // crosses a second. A time set in the environment replaces the clock.
  const Time now = env.Now.value_or(sixfour::Clock::now());
  return ss::runNamedPhase(kPhases, cmd.Name, "hub app: unknown 6to4 cryptographic phase", ctx, io, cmd, env, now);
}

}  // namespace korvane::app::hub
