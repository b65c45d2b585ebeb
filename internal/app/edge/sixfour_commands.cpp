/*
 * Runs the Edge side of the 6to4 token exchange as separate command-line phases, chosen by command
 * name. A handler first refuses file options it does not read, then loads the node identity, the
 * pending pair and the phase store from the configuration. It verifies the Hub's Prepare or
 * Decision, stores it under its transaction, and in the signing phases answers with a PreparedYes
 * or an ACK. Runs share state through the phase store, where a token found from an earlier run is
 * written out again instead of being signed anew. Later phases verify the earlier tokens again
 * before they build on them.
 */
#include "internal/app/edge/sixfour_commands.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "internal/app/common/role_config.hpp"
#include "internal/app/common/routed_address.hpp"
#include "internal/app/edge/pair_state.hpp"
#include "internal/app/edge/serve.hpp"
#include "internal/app/sixfourstate/phase_io.hpp"
#include "internal/app/sixfourstate/store.hpp"
#include "internal/cli/json_output.hpp"
#include "internal/identity/identity.hpp"
#include "internal/sixfour/builders.hpp"
#include "internal/sixfour/canonical.hpp"
#include "internal/sixfour/pair_context.hpp"
#include "internal/sixfour/receipt.hpp"
#include "internal/sixfour/token.hpp"
#include "internal/sixfour/transcript.hpp"
#include "internal/sixfour/values.hpp"

namespace korvane::app::edge {

namespace {

using sixfour::AckClaims;
using sixfour::DecisionClaims;
using sixfour::PrepareClaims;
using sixfour::PreparedYesClaims;
using sixfour::Time;
namespace ss = sixfourstate;
using AddressSource = std::function<base::Result<transport::NetAddr>()>;

constexpr std::string_view kApp = "edge app";

base::Error fault(std::string_view text) { return base::Error(std::string(text)); }

// What every phase works with.
struct edgeSixFourIdentity {
  // Both signing phases dereference this without a check, so the loader must fill it before it
  // returns success.
  std::optional<identity::NodeIdentity> Identity;  // always set on success
  // Hash of this node's own public key, and the expected signer whenever the Edge reads back its
  // own PreparedYes or ACK.
  std::string EdgeKeyHash;
  ss::Store Store;
  PendingPair Pair;
  sixfour::PairBinding Binding;
  // Empty after the plain loader, which makes verifyEdgePrepare skip its address comparison.
  std::string PublicIPv4;  // only for the phases on the live pair
};

// Ties the node key, the pair and the phase store together, so that later steps can use any of
// them without comparing identities again. The result is complete or an error.
base::Result<edgeSixFourIdentity> loadEdgeSixFourIdentityFromConfig(const config::Config& cfg) {
  auto node = identity::Load(cfg.Node.NodeKeyFile);
  if (!node) return base::Fail(node.error());
  auto pair = loadPendingPair(cfg);
  if (!pair) return base::Fail(pair.error());
  edgeSixFourIdentity id;
  // The hash must be read here, because the next line moves the node away.
  id.EdgeKeyHash = node->PublicHash();
  id.Identity = std::move(*node);
  // A node key that differs from the one the pair was made with stops here, before the store is
  // opened or anything can be signed with it.
  if (id.EdgeKeyHash != pair->EdgeKeyHash) return base::Fail(fault("edge app: 6to4 pair is bound to a different Edge identity"));
  id.Binding.V = 1;
  id.Binding.PairID = pair->PairID;
  id.Binding.HubKeyHash = pair->HubKeyHash;
  id.Binding.EdgeKeyHash = pair->EdgeKeyHash;
  id.Binding.Features = pair->Features;
  id.Binding.HubCarrierCertificateHash = pair->HubCarrierCertificateHash;
  id.Binding.ForwardingPolicyHash = pair->ForwardingPolicyHash;
  // The hash itself is dropped. The call is made for its error, so a binding that cannot be hashed
  // fails at load time and not halfway through a phase.
  if (auto h = id.Binding.Hash(); !h) return base::Fail(h.error());
  auto store = ss::Store::New(cfg, ss::TrustAnchor{pair->HubKeyHash, id.EdgeKeyHash});
  if (!store) return base::Fail(store.error());
  id.Store = std::move(*store);
  // Moved last, since the binding and the trust anchor above are still read from the pair.
  id.Pair = std::move(*pair);
  return id;
}

// Options that name the pair must name this one.
base::Result<void> requirePairOptions(const cli::Command& cmd, const edgeSixFourIdentity& id) {
  if (auto p = ss::requireGivenMatches(kApp, "pair-id", cmd.PairID, "the completed pair", id.Pair.PairID); !p) return p;
  return ss::requireGivenMatches(kApp, "hub-key-hash", cmd.HubKeyHash, "the pair's Hub key hash", id.Pair.HubKeyHash);
}

base::Result<edgeSixFourIdentity> loadEdgeSixFourIdentity(const cli::Command& cmd) {
  auto loaded = common::LoadRoleConfig(cmd.ConfigPath, "edge");
  if (!loaded) return base::Fail(loaded.error());
  auto id = loadEdgeSixFourIdentityFromConfig(loaded->Config);
  if (!id) return id;
  if (auto o = requirePairOptions(cmd, *id); !o) return base::Fail(o.error());
  return id;
}

// The routed local address, if it is a public IPv4 address by the rule the
// hub applies to its own (the hub refuses a tunnel to any other).
std::optional<std::string> routedPublicIPv4(const AddressSource& source) {
  auto addr = source();
  // A failed lookup, a non-UDP address and an IPv6 address all become nullopt. Callers therefore
  // see one condition, no usable address, and word the error themselves.
  if (!addr || addr->network != "udp" || !addr->ip.is_v4()) return std::nullopt;
  auto text = addr->ip.to_string();
  if (!sixfour::validIPv4(text)) return std::nullopt;
  return text;
}

// Loader for the phases that depend on the live address. The preflight acts as a gate: its failure
// ends the phase, and its result is not used further.
base::Result<edgeSixFourIdentity> loadCurrentEdgeSixFour(Time now, const cli::Command& cmd, const AddressSource& source) {
  auto preflight = preflightServe(now, cmd);
  if (!preflight) return base::Fail(preflight.error());
  // The preflight's effective configuration carries the adopted signed
  // policy, whose explicit maps have no listen address: it is not a
  // configuration that validates, so the phase store is opened on the
  // configuration as loaded. Both name the same node, state and pair.
  auto id = loadEdgeSixFourIdentity(cmd);
  if (!id) return id;
  auto ip = routedPublicIPv4(source);
  if (!ip) return base::Fail(fault("edge app: 6to4 requires a currently assigned public IPv4"));
  id->PublicIPv4 = std::move(*ip);
  return id;
}

// Asks the source again and compares with the address found at load time. A lookup that now finds
// no usable address counts as a change, the same as a different address.
base::Result<void> requireSameEdgeIPv4(std::string_view recorded, const AddressSource& source) {
  auto ip = routedPublicIPv4(source);
  if (!ip || *ip != recorded) {
    return base::Fail(fault("edge app: routed public IPv4 changed after the 6to4 pair was loaded; repeat the Prepare flow"));
  }
  return {};
}

// The token is kept as read because those exact bytes go into the store. The hash is what later
// tokens are checked against.
struct verifiedPrepare {
  std::string Token;
  std::string Hash;
  PrepareClaims Claims;
};

// Reads and checks a Prepare without storing it. The claims are filled by the signature check, so
// the binding, policy and address checks must come after it.
base::Result<verifiedPrepare> verifyEdgePrepare(std::string_view path, Time now, bool replay,
                                                const edgeSixFourIdentity& id) {
  auto bytes = ss::readPhaseInput(path);
  if (!bytes) return base::Fail(bytes.error());
  verifiedPrepare v;
  v.Token = std::move(*bytes);
  // The replay form takes no current time. Later phases use it to read a Prepare again that was
  // accepted earlier, while the first verification is made against now.
  auto hash = replay ? sixfour::VerifyReplayAndHash(v.Token, sixfour::kDomainPrepare, id.Pair.HubKeyHash, v.Claims)
                     : sixfour::VerifyAndHash(v.Token, sixfour::kDomainPrepare, id.Pair.HubKeyHash, v.Claims, now);
  if (!hash) return base::Fail(hash.error());
  v.Hash = std::move(*hash);
  if (auto b = sixfour::ValidatePrepareBinding(v.Claims, id.Binding); !b) return base::Fail(b.error());
  if (auto p = sixfour::ValidatePreparePolicy(v.Claims, id.Binding, id.Pair.ForwardingPolicy); !p) {
    return base::Fail(p.error());
  }
  // The Edge is the foreign end of the tunnel, so a Prepare naming another address cannot be
  // served from here. The decision phases leave PublicIPv4 empty and pass over this check.
  if (!id.PublicIPv4.empty() && v.Claims.Spec.ForeignIPv4 != id.PublicIPv4) {
    return base::Fail(fault("edge app: 6to4 Prepare Foreign IPv4 is not the current routed IPv4"));
  }
  return v;
}

// The Prepare of a phase, checked against --txid and made durable first.
base::Result<verifiedPrepare> acceptPrepare(const base::Context& ctx, const cli::Command& cmd, std::string_view path,
                                            Time now, bool replay, const edgeSixFourIdentity& id) {
  auto prepare = verifyEdgePrepare(path, now, replay, id);
  if (!prepare) return prepare;
  if (auto t = ss::requireGivenMatches(kApp, "txid", cmd.TXID, "the Prepare's txid", prepare->Claims.TXID); !t) {
    return base::Fail(t.error());
  }
  // Stored only after the txid comparison, so a mismatched --txid leaves no record behind.
  if (auto a = id.Store.PersistPhase(ctx, prepare->Claims.TXID, ss::kTokenA, prepare->Token, prepare->Claims); !a) {
    return base::Fail(a.error());
  }
  return prepare;
}

// Claims and Hash travel as a pair: either both come from a vote, or Claims is empty and Hash
// keeps the zero hash. The Decision check receives both.
struct edgePrepared {
  std::optional<PreparedYesClaims> Claims;
  std::string Hash{sixfour::kZeroHash};
};

// Finds the Edge's own vote, if there is one. With no file and nothing stored, the result is empty
// with the zero hash; with no file but a stored vote, the stored one is used. A given file must
// equal the stored vote, or is checked and stored when there is none.
base::Result<edgePrepared> optionalEdgePrepared(const base::Context& ctx, std::string_view path,
                                                std::string_view prepareHash, Time now, const edgeSixFourIdentity& id,
                                                const PrepareClaims& prepare) {
  PreparedYesClaims durableClaims;
  auto durable = id.Store.LoadPhase(ctx, prepare.TXID, ss::kTokenB, id.EdgeKeyHash, durableClaims);
  if (!durable) return base::Fail(durable.error());
  edgePrepared out;
  if (!path.empty()) {
    auto bytes = ss::readPhaseInput(path);
    if (!bytes) return base::Fail(bytes.error());
    // The comparison is on bytes, not claims, so another token with the same claims is refused as
    // well. One transaction keeps one vote.
    if (durable->Found && *bytes != durable->Token) return base::Fail(fault("edge app: PreparedYes differs from its durable vote"));
    PreparedYesClaims claims;
    auto hash = sixfour::VerifyReplayAndHash(*bytes, sixfour::kDomainPreparedYes, id.EdgeKeyHash, claims);
    if (!hash) return base::Fail(hash.error());
    // This check depends on the current time, so it applies only to a vote seen for the first
    // time. A stored vote is held to the replay check below instead, which takes no time.
    if (!durable->Found) {
      if (auto t = sixfour::ValidatePreparedYesTranscript(prepareHash, now, prepare, claims); !t) return base::Fail(t.error());
    }
    if (auto p = id.Store.PersistPhase(ctx, prepare.TXID, ss::kTokenB, *bytes, claims); !p) return base::Fail(p.error());
    out.Claims = std::move(claims);
    out.Hash = std::move(*hash);
  } else if (durable->Found) {
    out.Claims = std::move(durableClaims);
    out.Hash = std::move(durable->Hash);
  }
  // Runs for a vote from either source, so a stored vote too must belong to this very Prepare.
  if (out.Claims) {
    if (auto r = sixfour::ValidatePreparedYesReplay(prepareHash, prepare, *out.Claims); !r) return base::Fail(r.error());
  }
  return out;
}

base::Result<void> runContext(const base::Context&, const cli::IO& io, const cli::Command& cmd,
                              const AddressSource& source, Time now) {
  if (auto r = ss::refuseUnreadFiles(cmd, {"out-file"}); !r) return r;
  // The context comes before any transaction exists, so a --txid is refused rather than silently
  // ignored.
  if (!cmd.TXID.empty()) return base::Fail(cli::UsageError("six-to-four context does not read --txid"));
  auto id = loadCurrentEdgeSixFour(now, cmd, source);
  if (!id) return base::Fail(id.error());
  // Looks the address up a second time just before it is published, to catch a route that moved
  // during loading.
  if (auto same = requireSameEdgeIPv4(id->PublicIPv4, source); !same) return same;
  return ss::writeContextResult(*io.Out, kApp, cmd, sixfour::kContextRoleForeign, id->Binding,
                                id->Pair.ForwardingPolicy, id->PublicIPv4);
}

base::Result<void> runVerifyPrepare(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd,
                                    const AddressSource& source, Time now) {
  if (auto r = ss::refuseUnreadFiles(cmd, {"token-file", "out-file"}); !r) return r;
  auto id = loadCurrentEdgeSixFour(now, cmd, source);
  if (!id) return base::Fail(id.error());
  // Passing false checks the Prepare against the current time, as this is the phase that first
  // accepts it.
  auto prepare = acceptPrepare(ctx, cmd, cmd.TokenFile, now, false, *id);
  if (!prepare) return base::Fail(prepare.error());
  return ss::writeClaimsResult(*io.Out, kApp, "prepare", cmd, prepare->Claims);
}

base::Result<void> runSignPrepared(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd,
                                   const AddressSource& source, Time now) {
  if (auto r = ss::refuseUnreadFiles(cmd, {"prepare-file", "claims-file", "out-file"}); !r) return r;
  auto id = loadCurrentEdgeSixFour(now, cmd, source);
  if (!id) return base::Fail(id.error());
  // Passing true selects the replay check, so the Prepare's time is not judged again here; the
  // builder below still receives now for a new vote.
  auto prepare = acceptPrepare(ctx, cmd, cmd.PrepareFile, now, true, *id);
  if (!prepare) return base::Fail(prepare.error());
  sixfour::PreparedYesRequest request;
  if (auto r = ss::readPhaseCanonical(cmd.ClaimsFile, &request); !r) return r;

  const auto& txid = prepare->Claims.TXID;
  PreparedYesClaims durableClaims;
  // The store is consulted before anything is signed, so a rerun cannot produce a second vote for
  // the same transaction.
  auto durable = id->Store.LoadPhase(ctx, txid, ss::kTokenB, id->EdgeKeyHash, durableClaims);
  if (!durable) return base::Fail(durable.error());
  if (durable->Found) {
    // The request is rebuilt with the stored PreparedAt, so that time alone causes no conflict. If
    // the vote was made at 1000 and the command is repeated at 1060, the rebuilt claims still
    // carry 1000, and a difference can only come from the request or the Prepare.
    return ss::reissueDurableToken(
        *io.Out, kApp, "prepared_yes", cmd, *durable, durableClaims,
        sixfour::BuildPreparedYes(request, prepare->Claims, prepare->Hash, sixfour::FromUnix(durableClaims.PreparedAt)),
        "edge app: PreparedYes request conflicts with the durable vote");
  }
  auto claims = sixfour::BuildPreparedYes(request, prepare->Claims, prepare->Hash, now);
  if (!claims) return base::Fail(claims.error());
  // Last step before signing: the vote commits the Edge to this address, so it must still be the
  // routed one. A reissued vote returns earlier and does not reach this.
  if (auto same = requireSameEdgeIPv4(id->PublicIPv4, source); !same) return same;
  return ss::signPersistAndWriteToken(ctx, *io.Out, kApp, "prepared_yes", cmd, *id->Identity, sixfour::kDomainPreparedYes,
                                      id->Store, txid, ss::kTokenB, *claims, now);
}

// Everything a Decision rests on, gathered so that sign-ack can build its answer without reading
// the tokens again. Prepared may be empty.
struct verifiedDecision {
  verifiedPrepare Prepare;
  edgePrepared Prepared;
  std::string Token;
  std::string Hash;
  DecisionClaims Claims;
};

// verify-decision's steps up to the durable Decision, shared with sign-ack.
base::Result<verifiedDecision> acceptDecision(const base::Context& ctx, const cli::Command& cmd,
                                              std::string_view decisionPath, Time now, const edgeSixFourIdentity& id) {
  verifiedDecision d;
  // The order matters: the Prepare's hash and claims are needed to check the vote, and both are
  // needed to check the Decision.
  auto prepare = acceptPrepare(ctx, cmd, cmd.PrepareFile, now, true, id);
  if (!prepare) return base::Fail(prepare.error());
  d.Prepare = std::move(*prepare);
  auto prepared = optionalEdgePrepared(ctx, cmd.PreparedFile, d.Prepare.Hash, now, id, d.Prepare.Claims);
  if (!prepared) return base::Fail(prepared.error());
  d.Prepared = std::move(*prepared);
  auto token = ss::readPhaseInput(decisionPath);
  if (!token) return base::Fail(token.error());
  d.Token = std::move(*token);
  // Unlike the Prepare, the Decision is checked against the current time on every run, in sign-ack
  // as well as in verify-decision.
  auto hash = sixfour::VerifyAndHash(d.Token, sixfour::kDomainDecision, id.Pair.HubKeyHash, d.Claims, now);
  if (!hash) return base::Fail(hash.error());
  d.Hash = std::move(*hash);
  if (auto t = sixfour::ValidateDecisionTranscript(d.Prepare.Hash, d.Prepared.Claims, d.Prepared.Hash, d.Prepare.Claims,
                                                   d.Claims);
      !t) {
    return base::Fail(t.error());
  }
  // Stored only once it fits the Prepare and the vote, so a Decision for another transcript is not
  // kept.
  if (auto c = id.Store.PersistPhase(ctx, d.Claims.TXID, ss::kTokenC, d.Token, d.Claims); !c) return base::Fail(c.error());
  return d;
}

base::Result<void> runVerifyDecision(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd,
                                     const AddressSource&, Time now) {
  if (auto r = ss::refuseUnreadFiles(cmd, {"prepare-file", "prepared-file", "token-file", "out-file"}); !r) return r;
  // Uses the loader without the live address, so a Decision can still be handled after the Edge's
  // route has changed or gone.
  auto id = loadEdgeSixFourIdentity(cmd);
  if (!id) return base::Fail(id.error());
  auto d = acceptDecision(ctx, cmd, cmd.TokenFile, now, *id);
  if (!d) return base::Fail(d.error());
  return ss::writeClaimsResult(*io.Out, kApp, "decision", cmd, d->Claims);
}

base::Result<void> runSignAck(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd, const AddressSource&,
                              Time now) {
  if (auto r = ss::refuseUnreadFiles(cmd, {"prepare-file", "prepared-file", "decision-file", "final-receipt-file", "out-file"});
      !r) {
    return r;
  }
  auto id = loadEdgeSixFourIdentity(cmd);
  if (!id) return base::Fail(id.error());
  // Repeats the whole Decision check and stores its tokens, so this phase does not depend on
  // verify-decision having run before.
  auto d = acceptDecision(ctx, cmd, cmd.DecisionFile, now, *id);
  if (!d) return base::Fail(d.error());

  auto receiptFile = ss::readPhaseInput(cmd.FinalReceiptFile);
  if (!receiptFile) return base::Fail(receiptFile.error());
  auto receipt = sixfour::DecodeFinalReceipt(*receiptFile);
  if (!receipt) return base::Fail(receipt.error());
  // Built before the receipt is stored, so a receipt that cannot support an ACK for this Decision
  // is not recorded. It is built on reruns too, where it serves purely as that check.
  auto ack = sixfour::BuildAckFromFinalReceipt(receipt->Receipt, receipt->Hash, d->Claims, d->Hash, now, d->Prepared.Claims,
                                               d->Prepared.Hash);
  if (!ack) return base::Fail(ack.error());
  const auto& txid = d->Claims.TXID;
  if (auto stored = id->Store.PersistLocked(ctx, txid, ss::kFinalReceipt, *receiptFile); !stored) {
    return base::Fail(stored.error());
  }

  AckClaims durableClaims;
  auto durable = id->Store.LoadPhase(ctx, txid, ss::kTokenD, id->EdgeKeyHash, durableClaims);
  if (!durable) return base::Fail(durable.error());
  if (durable->Found) {
    // The acknowledgement time differs on a rerun; what the helper reported must not.
    if (durableClaims.ForeignFinalReceiptSHA256 != receipt->Hash || durableClaims.Outcome != receipt->Receipt.Outcome ||
        durableClaims.DecisionTokenSHA256 != d->Hash) {
      return base::Fail(fault("edge app: ACK conflicts with its durable helper result"));
    }
    // Writes the stored ACK and discards the one just built. After a first run at 1000, a rerun at
    // 1060 still gives out the token from the first run.
    return ss::writeDurableTokenResult(*io.Out, kApp, "ack", cmd, *durable, durableClaims);
  }
  return ss::signPersistAndWriteToken(ctx, *io.Out, kApp, "ack", cmd, *id->Identity, sixfour::kDomainAck, id->Store, txid,
                                      ss::kTokenD, *ack, now);
}

base::Result<void> runRecoveryDecision(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd,
                                       const AddressSource&, Time) {
  // The empty list means this phase reads no file options; its input comes from the store,
  // selected by --txid.
  if (auto r = ss::refuseUnreadFiles(cmd, {}); !r) return r;
  auto id = loadEdgeSixFourIdentity(cmd);
  if (!id) return base::Fail(id.error());
  auto decision = id->Store.LoadRecoveryDecision(ctx, cmd.TXID, id->Pair.HubKeyHash, id->EdgeKeyHash);
  if (!decision) return base::Fail(decision.error());
  // The stored Prepare is checked again against the pair as configured now, so a record that no
  // longer fits the binding or the policy is not printed.
  if (auto b = sixfour::ValidatePrepareBinding(decision->Prepare, id->Binding); !b) return b;
  if (auto p = sixfour::ValidatePreparePolicy(decision->Prepare, id->Binding, id->Pair.ForwardingPolicy); !p) return p;
  return cli::WriteJSON(*io.Out, [&](base::JsonWriter& w) { decision->WriteJSON(w); });
}

using Phase = base::Result<void> (*)(const base::Context&, const cli::IO&, const cli::Command&, const AddressSource&, Time);

// The array size must follow the entries: too many fail to compile, but too few would leave a slot
// with an empty name and a null handler.
constexpr std::array<std::pair<std::string_view, Phase>, 6> kPhases = {{
    {"sixfour-context", runContext},
    {"sixfour-verify-prepare", runVerifyPrepare},
    {"sixfour-sign-prepared", runSignPrepared},
    {"sixfour-verify-decision", runVerifyDecision},
    {"sixfour-sign-ack", runSignAck},
    {"sixfour-recovery-decision", runRecoveryDecision},
}};

}  // namespace

base::Result<void> runEdgeSixFour(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd,
                                  const edgeSixFourEnvironment& env) {
  // The clock is read once per run, so the time checks and the signed time within a phase agree. A
  // caller may supply a fixed time or address source through the environment.
  const Time now = env.Now.value_or(sixfour::Clock::now());
  const AddressSource source = env.Source ? env.Source : AddressSource(common::routedLocalIPv4);
  return ss::runNamedPhase(kPhases, cmd.Name, "edge app: unknown 6to4 cryptographic phase", ctx, io, cmd, source, now);
}

}  // namespace korvane::app::edge
