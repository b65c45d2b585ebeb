// Fixed keys, a full-port pair and a valid transcript for the six-four tests.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/crypto.hpp"
#include "internal/base/text.hpp"
#include "internal/identity/identity.hpp"
#include "internal/pairing/forwarding_policy.hpp"
#include "internal/sixfour/binding.hpp"
#include "internal/sixfour/builders.hpp"
#include "internal/sixfour/claims.hpp"
#include "internal/sixfour/receipt.hpp"
#include "internal/sixfour/token.hpp"
#include "internal/sixfour/values.hpp"

namespace korvane::sixfour::testing {

// "ok" or the failure's message, for tables of expected messages.
inline std::string Err(const base::Result<void>& r) { return r ? std::string("ok") : r.error().Message(); }
// For results that carry a value, which is ignored. A Result<void> still picks the plain function
// above, since a non-template is preferred on an equal match.
template <typename T>
std::string Err(const base::Result<T>& r) {
  return r ? std::string("ok") : r.error().Message();
}

// The seed is the fill byte repeated 32 times, so the same fill gives the same keys and repeatable
// hashes on every run.
inline identity::NodeIdentity Seeded(std::uint8_t fill) { return *identity::NodeIdentity::FromSeed(base::Bytes(32, fill)); }

// Turns a readable label into a well-formed hash. Different labels give different hashes, so a
// value stored in the wrong field shows as a mismatch.
inline std::string H(std::string_view label) { return base::Sha256Hex(label); }

// Different fills give different transaction IDs, which lets a test build unrelated transcripts
// from the same pair.
inline std::string TXIDOf(std::uint8_t fill) { return base::EncodeBase64URL(base::Bytes(32, fill)); }

// 2027-01-15T08:00:00Z
inline constexpr std::int64_t kT0 = 1800000000;

inline pairing::ForwardingPolicy FullPortPolicy() {
  pairing::ForwardingPolicy p;
  p.Mode = pairing::kPolicyModeFullPort;
  p.ProtectedTCPPorts = std::vector<std::uint16_t>{22, 443};
  p.ProtectedUDPPorts = std::vector<std::uint16_t>{53};
  p.FullPortTCPProxy = 15001;
  p.FullPortUDPProxy = 15002;
  p.FullPortTargetHost = "127.0.0.1";
  return *pairing::NormalizeForwardingPolicy(p);
}

// Tests may change a member before calling the methods, which read the members afresh on each
// call.
struct Pair {
  identity::NodeIdentity Hub = Seeded(0x11);
  identity::NodeIdentity Edge = Seeded(0x22);
  pairing::ForwardingPolicy Policy = FullPortPolicy();
  std::string HubIPv4 = "1.2.3.4";
  std::string ForeignIPv4 = "5.6.7.8";

  PairBinding Binding() const {
    PairBinding b;
    b.V = 1;
    b.PairID = "pair_0001-abcd";
    b.HubKeyHash = Hub.PublicHash();
    b.EdgeKeyHash = Edge.PublicHash();
    b.Features = {"udp_forward", "full_port", "tcp_forward"};
    b.HubCarrierCertificateHash = H("hub carrier certificate");
    b.ForwardingPolicyHash = *pairing::ForwardingPolicyHash(Policy);
    return b;
  }

  // The default fill is the same as BuildTranscript's, so by default both speak of the same
  // transaction.
  PrepareRequest Request(std::uint8_t txid = 0x42) const {
    PrepareRequest r;
    r.V = 1;
    r.TXID = TXIDOf(txid);
    r.Instance = "tun0";
    r.ForeignIPv4 = ForeignIPv4;
    // Each list is the policy's protected ports plus the matching proxy port: 22 and 443 with
    // 15001, then 53 with 15002.
    r.ProtectedTCP = std::vector<std::uint16_t>{22, 443, 15001};
    r.ProtectedUDP = std::vector<std::uint16_t>{53, 15002};
    r.SSHPort = 22;
    r.IranConfigSHA256 = H("iran config");
    r.IranPlanSHA256 = H("iran plan");
    r.IranPendingReceiptSHA256 = H("iran pending receipt");
    // A lifetime of 300 seconds when issued at kT0, half the permitted 600.
    r.ExpiresAt = kT0 + 300;
    return r;
  }

  PreparedYesRequest YesRequest(std::int64_t preparedAt = kT0 + 10) const {
    // The values are positional, so they must follow the field order of PreparedYesRequest; the
    // leading 1 is its version.
    return PreparedYesRequest{1, H("foreign config"), H("foreign plan"), H("foreign pending receipt"), preparedAt};
  }
};

// Every phase of one transaction, signed with the fixed keys.
struct Transcript {
  PrepareClaims Prepare;
  SignedToken PrepareToken;
  std::optional<PreparedYesClaims> Yes;
  // Stays all-zero when there is no vote, which is how the Decision records that none exists.
  SignedToken YesToken{"", std::string(kZeroHash)};
  DecisionClaims Decision;
  SignedToken DecisionToken;
  FinalReceipt Receipt;
  std::string ReceiptFile;
  std::string ReceiptHash;
  AckClaims Ack;
  SignedToken AckToken;
};

// decision "commit" or "abort"; withVote false gives the early ABORT.
inline Transcript BuildTranscript(const Pair& pair, std::string_view decision, bool withVote, std::uint8_t txid = 0x42) {
  Transcript t;
  const Time t0 = FromUnix(kT0);
  // The order of the steps is fixed, because each record carries the token hash of the one before
  // it. Each record is signed at its own time, between kT0 and kT0 + 40, inside the Prepare's
  // lifetime.
  t.Prepare = *BuildPrepare(pair.Request(txid), pair.Binding(), pair.HubIPv4, t0);
  t.PrepareToken = *SignWithHash(&pair.Hub, kDomainPrepare, t.Prepare, t0);
  if (withVote) {
    t.Yes = *BuildPreparedYes(pair.YesRequest(), t.Prepare, t.PrepareToken.Hash, FromUnix(kT0 + 10));
    t.YesToken = *SignWithHash(&pair.Edge, kDomainPreparedYes, *t.Yes, FromUnix(kT0 + 10));
  }
  DecisionRequest req{1, std::string(decision), "operator_ok", kT0 + 20};
  // Without a vote this receives the all-zero hash and an empty Yes.
  t.Decision = *BuildDecision(req, t.PrepareToken.Hash, t.Prepare, t.YesToken.Hash, t.Yes);
  t.DecisionToken = *SignWithHash(&pair.Hub, kDomainDecision, t.Decision, FromUnix(kT0 + 20));
  t.Receipt.CoordTXID = t.Prepare.TXID;
  t.Receipt.DecisionTokenSHA256 = t.DecisionToken.Hash;
  t.Receipt.Outcome = decision == kDecisionCommit ? kOutcomeCommitActive : kOutcomeAbortClean;
  t.Receipt.PairBindingSHA256 = t.Prepare.PairBindingSHA256;
  // The same label as in YesRequest, so the receipt's plan matches the voted one, as
  // BuildAckFromFinalReceipt demands.
  t.Receipt.PlanSHA256 = H("foreign plan");
  t.Receipt.PreparedYesTokenSHA256 = t.Decision.PreparedYesTokenSHA256;
  t.Receipt.SchemaVersion = 1;
  t.Receipt.TunnelSpecSHA256 = t.Prepare.TunnelSpecSHA256;
  base::JsonWriter w(base::JsonWriter::Mode::Canonical);
  t.Receipt.WriteJSON(w);
  // Hashed with its newline, just as DecodeFinalReceipt hashes a file; leaving the newline out
  // would give a different receipt hash.
  t.ReceiptFile = w.str() + "\n";
  t.ReceiptHash = base::Sha256Hex(t.ReceiptFile);
  t.Ack = *BuildAckFromFinalReceipt(t.Receipt, t.ReceiptHash, t.Decision, t.DecisionToken.Hash, FromUnix(kT0 + 40),
                                    t.Yes, t.YesToken.Hash);
  t.AckToken = *SignWithHash(&pair.Edge, kDomainAck, t.Ack, FromUnix(kT0 + 40));
  return t;
}

}  // namespace korvane::sixfour::testing
