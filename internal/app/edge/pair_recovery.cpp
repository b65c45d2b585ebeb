/*
 * Restores an edge's certificate files and pair state, either from a receipt on its own disk or by
 * exchanging a signed recovery bundle with the hub. The receipt path decodes the stored receipt,
 * runs every check against the node key and configuration, and writes only then. The bundle path
 * takes the lock, sees that no pair output exists, verifies the text, compares the claims with the
 * hashes given on the command line, and goes to the network last. Both paths meet at the same lock
 * path, the same paired TLS layout check and the same two state files, whose presence decides
 * which command applies.
 */
#include "internal/app/edge/pair_recovery.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "internal/app/common/carrier_factory.hpp"
#include "internal/app/common/pair_policy.hpp"
#include "internal/app/common/private_files.hpp"
#include "internal/app/common/role_config.hpp"
#include "internal/app/common/stored_pair.hpp"
#include "internal/app/edge/carrier_material.hpp"
#include "internal/app/edge/pair_bundle_input.hpp"
#include "internal/app/edge/pair_command.hpp"
#include "internal/app/edge/pair_join.hpp"
#include "internal/base/json.hpp"
#include "internal/cli/json_output.hpp"
#include "internal/credential/envelope.hpp"
#include "internal/pairing/certificates.hpp"
#include "internal/pairing/server_name.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::app::edge {

namespace {

using base::Fail;
using Clock = std::chrono::system_clock;

// The hub key that signed a recovery envelope, read from the claims before
// they are verified (lenient, unknown members ignored) only to pick the key.
base::Result<base::Bytes> peekRecoveryHubKey(std::string_view envelope) {
  const base::Error invalidEnvelope("pair recovery envelope is invalid");
  const base::Error invalidPayload("pair recovery payload is invalid");
  // Nothing read here is authenticated yet. The result may serve to build the key ring in
  // ParseRecoveryBundle and for no other decision.
  auto v = base::ParseJSON(envelope);
  if (!v || !v->is_object()) return Fail(invalidEnvelope);
  auto domain = v->find("domain");
  // Compared here as well as in credential::Verify, so an envelope signed for another purpose is
  // refused before its payload is decoded.
  if (domain == v->end() || !domain->is_string() ||
      domain->get<std::string>() != credential::kDomainPairRecoveryBundle) {
    return Fail(invalidEnvelope);
  }
  auto payloadText = v->find("payload");
  if (payloadText != v->end() && !payloadText->is_string() && !payloadText->is_null()) return Fail(invalidEnvelope);
  // A missing payload and a null one are treated alike, as empty text, which then fails to parse
  // as JSON and ends in the payload error. A payload of another type, such as a number, was
  // already refused as a bad envelope.
  std::string encoded = payloadText != v->end() && payloadText->is_string() ? payloadText->get<std::string>() : "";
  auto payload = base::DecodeBase64URL(encoded);
  if (!payload || payload->size() > kMaxRecoveryBundleText) return Fail(invalidPayload);
  auto claims = base::ParseJSON(base::AsText(*payload));
  base::Wipe(*payload);
  if (!claims || !claims->is_object()) return Fail(invalidPayload);
  pairing::BundleClaims inner;
  // A missing or null pair is no error at this point: inner keeps its defaults, and the key size
  // check at the end refuses it.
  if (auto pair = claims->find("pair"); pair != claims->end() && !pair->is_null()) {
    auto decoded = pairing::BundleClaims::ReadJSONLenient(*pair);
    if (!decoded) return Fail(invalidPayload);
    inner = std::move(*decoded);
  }
  // Only the public key is needed from here on, so the secret is cleared before the last check can
  // return.
  inner.WipeSecret();
  auto key = base::DecodeBase64URL(inner.HubPublicKey);
  if (!key || key->size() != identity::kPublicKeySize) return Fail(base::Error("pair recovery Hub key is invalid"));
  return std::move(*key);
}

// Overwrites the inner bundle's secret on every way out.
struct ClaimsWipe {
  // Held by reference, so the claims must outlive this guard. Declare it after them in the same
  // scope, since locals are destroyed in reverse order.
  pairing::RecoveryClaims& claims;
  ~ClaimsWipe() { claims.Pair.WipeSecret(); }
};

// Both recovery commands must build the path through this function. Two spellings of it could give
// two locks, and the commands would no longer exclude each other.
std::string recoveryJoinLockPath(const config::Config& cfg) {
  return transactionlock::CleanPath(cfg.Node.StateDir + "/" + std::string(kRecoveryJoinLockName));
}

// Without a token file the bundle is one line from the input. A file is read with a size limit
// that counts the bytes before trimming, so a final newline uses up one of the 32768. Trimming
// makes a second copy, which is why the raw text is wiped separately; the caller has to wipe the
// returned one.
base::Result<std::string> readRecoveryBundleText(const cli::IO& io, const cli::Command& cmd) {
  if (cmd.TokenFile.empty()) return ReadLineHidden(*io.In);
  auto text = common::ReadPrivateBounded(cmd.TokenFile, static_cast<std::int64_t>(kMaxRecoveryBundleText));
  if (!text) return Fail(text.error());
  std::string trimmed(base::TrimSpace(*text));
  base::Wipe(*text);
  return trimmed;
}

}  // namespace

base::Result<pairing::RecoveryClaims> ParseRecoveryBundle(std::string_view text, Clock::time_point now) {
  // The size is checked before anything is decoded, so a text of 32769 characters costs no
  // decoding work.
  if (text.size() > kMaxRecoveryBundleText || text.size() < pairing::kRecoveryBundlePrefix.size() ||
      !text.starts_with(pairing::kRecoveryBundlePrefix)) {
    return Fail(base::Error("pair recovery bundle prefix or size is invalid"));
  }
  auto envelope = base::DecodeBase64URL(text.substr(pairing::kRecoveryBundlePrefix.size()));
  if (!envelope || envelope->size() > kMaxRecoveryBundleText) {
    return Fail(base::Error("pair recovery bundle encoding is invalid"));
  }
  // From here the envelope lives in this one string, which has to be wiped on each way out: when
  // no key can be read, and right after verification whatever its result.
  std::string envelopeText(base::AsText(*envelope));
  base::Wipe(*envelope);
  auto hubKey = peekRecoveryHubKey(envelopeText);
  if (!hubKey) {
    base::Wipe(envelopeText);
    return Fail(hubKey.error());
  }
  credential::KeyRing ring;
  // The ring holds just the key that the envelope itself names. A passed verification therefore
  // shows that the holder of that key signed the claims, not that it is the hub the operator
  // expects. That comparison, with the hash from the command line, is made in
  // validateRecoveryJoinScope, so a caller must not act on these claims without it.
  ring.emplace(identity::PublicKeyHash(*hubKey), *hubKey);
  pairing::RecoveryClaims claims;
  auto verified = credential::Verify(envelopeText, credential::kDomainPairRecoveryBundle, ring, claims);
  base::Wipe(envelopeText);
  if (!verified) return Fail(verified.error());
  // On this failure the caller never receives the claims and cannot wipe them, so the secret is
  // cleared here. After a success that duty passes to the caller.
  if (auto valid = claims.Validate(now); !valid) {
    claims.Pair.WipeSecret();
    return Fail(valid.error());
  }
  return claims;
}

// Looks only at the state itself, with no access to files or configuration. Empty fields are
// refused first, so the later checks work on values that are present. commitRecoveredPair adds the
// command's prefix to these errors.
base::Result<void> validateRecoveryPending(const PendingPair& p) {
  if (p.Version != kPendingPairVersion || p.PairID.empty() || p.HubPublicKey.empty() || p.HubKeyHash.empty() ||
      p.EdgeKeyHash.empty() || p.Endpoint.empty() || p.CarrierServerName.empty() ||
      p.HubCarrierCertificateHash.empty() || p.EdgeCarrierCertificateHash.empty() || p.ForwardingPolicyHash.empty()) {
    return Fail(base::Error("completed pair state is incomplete"));
  }
  if (auto valid = pairing::ValidateForwardingPolicy(p.ForwardingPolicy); !valid) return valid;
  // The hash is computed again from the stored policy, so a policy and a hash that were not
  // written together are refused.
  auto policyHash = pairing::ForwardingPolicyHash(p.ForwardingPolicy);
  if (!policyHash || *policyHash != p.ForwardingPolicyHash) return Fail(base::Error("forwarding policy hash is invalid"));
  // Only success counts here: it shows that a server name can be derived from the endpoint. The
  // derived name is dropped and not compared with the stored one.
  if (!pairing::CarrierServerName(p.Endpoint)) {
    return Fail(base::Error("edge app: pending pair carrier endpoint is invalid"));
  }
  // The stored name must equal what the validator returns, so a name that would be accepted only
  // in a changed form is refused.
  auto name = pairing::ValidateCarrierServerName(p.CarrierServerName);
  if (!name || *name != p.CarrierServerName || !lowerHexCertificateHash(p.HubCarrierCertificateHash) ||
      !lowerHexCertificateHash(p.EdgeCarrierCertificateHash)) {
    return Fail(base::Error("carrier binding is invalid"));
  }
  return {};
}

// The checks form a chain: the node key matches the state, the hub key matches its hash, the hub
// certificate matches the hub key, and the edge certificate matches both the hub certificate and
// the node key. Each step uses values that earlier steps have confirmed, so keep their order. The
// receipt itself is not changed, and the command can be repeated after a failed write.
base::Result<void> commitRecoveredPair(const config::Config& cfg, const pairRecoveryReceipt& receipt,
                                       Clock::time_point now) {
  const PendingPair& pending = receipt.Pending;
  if (receipt.Version != kPairRecoveryReceiptVersion || pending.Version != kPendingPairVersion) {
    return Fail(base::Error("edge app: pair recovery receipt version is invalid"));
  }
  if (auto valid = validateRecoveryPending(pending); !valid) {
    return Fail(base::WrapPrefix("edge app: pair recovery pending state", valid.error()));
  }
  auto node = identity::Load(cfg.Node.NodeKeyFile);
  if (!node) return Fail(base::WrapPrefix("edge app: pair recovery node identity", node.error()));
  if (node->PublicHash() != pending.EdgeKeyHash) {
    return Fail(base::Error("edge app: pair recovery Edge key hash differs from this node"));
  }
  auto hubKey = base::DecodeBase64URL(pending.HubPublicKey);
  if (!hubKey || hubKey->size() != identity::kPublicKeySize || identity::PublicKeyHash(*hubKey) != pending.HubKeyHash) {
    return Fail(base::Error("edge app: pair recovery Hub public key binding is invalid"));
  }
  auto hubDER = base::DecodeBase64URL(receipt.HubCarrierCertificate);
  if (!hubDER) return Fail(base::Error("edge app: pair recovery Hub carrier certificate encoding is invalid"));
  auto edgeDER = base::DecodeBase64URL(receipt.EdgeCarrierCertificate);
  if (!edgeDER) return Fail(base::Error("edge app: pair recovery Edge carrier certificate encoding is invalid"));
  // Validity is judged at the time passed in, not at the time of the join, so a receipt whose
  // certificates have expired since is refused.
  if (auto c = pairing::ValidateHubCarrierCertificateForServerName(*hubDER, *hubKey, pending.CarrierServerName, now);
      !c) {
    return Fail(base::WrapPrefix("edge app: pair recovery Hub carrier certificate", c.error()));
  }
  if (auto c = pairing::ValidateEdgeCarrierCertificate(*edgeDER, *hubDER, node->Public(), pending.PairID, now); !c) {
    return Fail(base::WrapPrefix("edge app: pair recovery Edge carrier certificate", c.error()));
  }
  // The validations above show that the certificates fit the keys; the hashes show that they are
  // the very ones the pair state records.
  auto hubHash = pairing::CertificateHash(*hubDER);
  auto edgeHash = pairing::CertificateHash(*edgeDER);
  if (!hubHash || !edgeHash || *hubHash != pending.HubCarrierCertificateHash ||
      *edgeHash != pending.EdgeCarrierCertificateHash) {
    return Fail(base::Error("edge app: pair recovery carrier certificate hashes are invalid"));
  }
  // The configuration must still name the recorded address and server name. If the operator has
  // changed either since the join, the command stops instead of writing state for another
  // endpoint.
  auto endpoint = common::SelectEndpoint(cfg, "");
  if (!endpoint || endpoint->Address != pending.Endpoint || endpoint->ServerName != pending.CarrierServerName) {
    return Fail(base::Error("edge app: pair recovery carrier endpoint differs from config"));
  }
  // The certificate files must not land on the node key (every later
  // recovery needs it) nor on each other, so the layout a join checks is
  // checked here too, before the first write.
  if (auto layout = common::ValidatePairedTLSPaths(cli::kRoleEdge, cfg); !layout) return layout;

  // The decoded certificates are moved out here, so hubDER and edgeDER must not be used below. The
  // hashes were computed before for that reason as well.
  edgeCarrierMaterial material{pending.CarrierServerName, std::move(*hubDER), std::move(*edgeDER), *hubHash,
                               *edgeHash};
  // The certificates go first and the pair state last, so a failed certificate commit returns
  // before this call writes pending-pair.json.
  if (auto committed = material.commit(cfg); !committed) return committed;
  if (auto written = common::WritePrivateAtomic(PendingPairPath(cfg), [&](base::JsonWriter& w) { pending.WriteJSON(w); });
      !written) {
    return Fail(base::WrapPrefix("edge app: recover completed pair state", written.error()));
  }
  return {};
}

base::Result<void> runPairRecover(const base::Context&, const cli::IO& io, const cli::Command& cmd) {
  auto loaded = common::LoadRoleConfig(cmd.ConfigPath, cli::kRoleEdge);
  if (!loaded) return Fail(loaded.error());
  const config::Config& cfg = loaded->Config;
  // The command needs no lock, but when no recovery join holds it, it takes
  // it to clear what an interrupted join or recover left and to keep one from
  // starting meanwhile.
  auto lock = transactionlock::Acquire(recoveryJoinLockPath(cfg));
  // Sweeping is allowed only while holding the lock, since the temporaries could otherwise belong
  // to a join still at work. If the lock is not obtained, the command goes on without sweeping.
  if (lock) sweepPairFileTemporaries(cfg);
  pairRecoveryReceipt receipt;
  // The receipt is assigned only after a complete decode, and a decoding error is handed back
  // through the reader, so both kinds of failure get the same prefix below.
  auto read = common::ReadPrivateJSON(pairRecoveryPath(cfg), [&](const nlohmann::ordered_json& v) -> base::Result<void> {
    auto decoded = pairRecoveryReceipt::ReadJSON(v);
    if (!decoded) return Fail(decoded.error());
    receipt = std::move(*decoded);
    return {};
  });
  if (!read) return Fail(base::WrapPrefix("edge app: read private pair recovery receipt", read.error()));
  if (auto committed = commitRecoveredPair(cfg, receipt, Clock::now()); !committed) return committed;
  if (cmd.JSON) {
    return cli::WriteJSON(*io.Out, [&](base::JsonWriter& w) {
      w.BeginObject();
      w.Key("pair_id").String(receipt.Pending.PairID);
      w.Key("recovered").Bool(true);
      w.EndObject();
    });
  }
  return io.Out->Write(
      fmt::format("Pair recovery material was verified and committed.\nPair ID: {}\n", receipt.Pending.PairID));
}

// Run twice by recovery-join, before the bundle is read and again after the exchange.
base::Result<void> absentRecoveryOutputs(const config::Config& cfg) {
  if (!cfg.Node.PairID.empty()) return Fail(base::Error("edge app: recovery join is restricted to an unfinished pair"));
  for (const std::string& path : {pairRecoveryPath(cfg), PendingPairPath(cfg)}) {
    struct stat st {};
    // Only ENOENT counts as absent. Any other failure, such as a directory that may not be
    // searched, is treated as if the file existed. lstat does not follow links, so a dangling link
    // also counts as present.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    return Fail(base::Error("edge app: recovery receipt or completed output already exists; use pair recover"));
  }
  return {};
}

base::Result<void> validateRecoveryJoinScope(const identity::NodeIdentity* node, const config::Config& cfg,
                                             const pairing::RecoveryClaims& claims, const cli::Command& cmd) {
  const pairing::BundleClaims& inner = claims.Pair;
  // The null test must stay first, because the next operand dereferences node. The hashes and
  // features in the bundle are compared with the command line, so a correctly signed bundle for
  // another scope is still refused.
  if (node == nullptr || node->PublicHash() != claims.EdgeKeyHash || inner.HubKeyHash != cmd.HubKeyHash ||
      inner.ForwardingPolicyHash != cmd.PolicyHash || inner.HubCarrierCertificateHash != cmd.HubCAHash ||
      !common::sameFeatureSet(inner.Features, cmd.Features)) {
    return Fail(base::Error("edge app: recovery differs from the original approved pair scope"));
  }
  auto endpoint = common::SelectEndpoint(cfg, "");
  if (!endpoint || endpoint->Address != inner.IranEndpoint || endpoint->ServerName != inner.CarrierServerName) {
    return Fail(base::Error("edge app: recovery endpoint differs from original config"));
  }
  return common::ValidatePairedTLSPaths(cli::kRoleEdge, cfg);
}

base::Result<void> runPairRecoveryJoin(const base::Context& ctx, const cli::IO& io, const cli::Command& cmd) {
  auto loaded = common::LoadRoleConfig(cmd.ConfigPath, cli::kRoleEdge);
  if (!loaded) return Fail(loaded.error());
  config::Config cfg = std::move(loaded->Config);
  // The identity is loaded and not generated on failure: a new key could not match the key hash in
  // the recovery claims.
  auto node = identity::Load(cfg.Node.NodeKeyFile);
  if (!node) return Fail(base::WrapPrefix("edge app: recovery requires the existing Edge identity", node.error()));
  auto lock = transactionlock::Acquire(recoveryJoinLockPath(cfg));
  if (!lock) return Fail(lock.error());
  // Done after the lock is held, so the temporaries of another running recovery-join are not
  // removed.
  sweepPairFileTemporaries(cfg);
  if (auto absent = absentRecoveryOutputs(cfg); !absent) return absent;

  auto text = readRecoveryBundleText(io, cmd);
  if (!text) return Fail(text.error());
  auto claims = ParseRecoveryBundle(*text, Clock::now());
  base::Wipe(*text);
  if (!claims) return Fail(base::WrapPrefix("edge app: verify recovery bundle", claims.error()));
  // Placed after the claims were found valid and before the first later return, so the secret is
  // cleared on refusals, on a failed exchange and after success.
  ClaimsWipe wipe{*claims};
  if (auto scoped = validateRecoveryJoinScope(&*node, cfg, *claims, cmd); !scoped) return scoped;
  // Changes only the configuration in memory; finishPairJoin receives this copy with the policy
  // already applied.
  auto adopted = common::ApplyPairForwardingPolicy(cfg.Forwarding, claims->Pair.ForwardingPolicy);
  if (!adopted) return Fail(adopted.error());
  cfg.Forwarding = std::move(*adopted);
  // The bundle file is removed once the pair is written; a file that could
  // not be removed is refused while the recovery token is still unspent.
  if (!cmd.TokenFile.empty()) {
    if (auto removable = checkTokenFileRemovable(cmd.TokenFile); !removable) {
      return Fail(base::WrapPrefix("edge app: private token file would not be erasable after the join", removable.error()));
    }
  }

  // The local checks of bundle, scope, policy and token file all come before this call. Keep new
  // checks above it, so that a refusal leaves the token usable for another try.
  auto result = JoinRecovery(ctx, &*node, *claims, cmd.Timeout);
  if (!result) return Fail(base::WrapPrefix("edge app: authenticated existing-pair recovery", result.error()));
  if (result->PairID != claims->PairID) return Fail(base::Error("edge app: recovery response changed the existing PairID"));
  // The exchange can take as long as the given timeout, and outputs may have appeared meanwhile.
  // They are refused here instead of being handed to finishPairJoin.
  if (auto absent = absentRecoveryOutputs(cfg); !absent) return absent;
  return finishPairJoin(*node, io, cfg, claims->Pair, *result, cmd);
}

}  // namespace korvane::app::edge
