// The six-four phase store: every token a node accepts or signs, the
// canonical claims it carries and the edge helper's final receipt, kept as
// write-once artifacts in the private state directory, so that a phase can
// be repeated after a crash or by a second command and give the same answer.
//
// Artifacts are published whole (a synced temporary file renamed into place
// without replacing anything), so a crash never leaves a partial artifact,
// only a temporary file that the next holder of the role's journal lock
// removes; writing an artifact that already exists with identical bytes
// succeeds, different bytes are a conflict. Phase persistence checks, under
// the role's journal lock, that each phase follows the durable phases before
// it, and the first phase, the Prepare, must be signed by the store's
// trusted Hub key. A token whose claims cache a crash lost is read from the
// token alone, and its cache written again.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/app/sixfourstate/journal.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/config/config.hpp"
#include "internal/sixfour/claims.hpp"

namespace korvane::app::sixfourstate {

inline constexpr std::string_view kRoleHub = "hub";
inline constexpr std::string_view kRoleEdge = "edge";

// Artifact kinds.
inline constexpr std::string_view kTokenA = "token-a";  // Prepare
inline constexpr std::string_view kTokenB = "token-b";  // PreparedYes
inline constexpr std::string_view kTokenC = "token-c";  // Decision
inline constexpr std::string_view kTokenD = "token-d";  // Ack
inline constexpr std::string_view kFinalReceipt = "final-receipt";
inline constexpr std::string_view kClaimsA = "verified-claims-a";
inline constexpr std::string_view kClaimsB = "verified-claims-b";
inline constexpr std::string_view kClaimsC = "verified-claims-c";
inline constexpr std::string_view kClaimsD = "verified-claims-d";

inline constexpr std::size_t kMaxArtifactBytes = 262144;

// "sixfour phase artifact conflicts with durable state"; recognised by
// identity through any wrapping.
extern const base::Error ErrPhaseArtifactConflict;

// The keys the store trusts: the Hub key every Prepare must be signed by and
// name (the hub: its own; the edge: the pair's Hub key), and on the edge its
// own key, which every Prepare must name as the Edge key.
struct TrustAnchor {
  std::string HubKeyHash;
  std::string EdgeKeyHash;  // edge only
};

// The durable Prepare, PreparedYes and Decision of a transaction, gathered
// for the operator who finishes or reconciles it.
struct RecoveryDecision {
  sixfour::PrepareClaims Prepare;                         // "prepare"
  std::optional<sixfour::PreparedYesClaims> PreparedYes;  // "prepared_yes" (null: none)
  sixfour::DecisionClaims Decision;                       // "decision"
  std::string PrepareTokenSHA256;                         // "prepare_token_sha256"
  std::string PreparedYesTokenSHA256;                     // "prepared_yes_token_sha256" (all-zero: none)
  std::optional<std::string> PreparedClaimsSHA256;        // "prepared_claims_sha256" (null: none)
  std::string DecisionTokenSHA256;                        // "decision_token_sha256"

  void WriteJSON(base::JsonWriter& w) const;
};

// A durable phase token read back and verified.
struct LoadedPhase {
  bool Found = false;
  std::string Token;
  std::string Hash;
};

class Store {
 public:
  Store() = default;

  // The store of the configuration's state directory and role ("iran":
  // hub, "kharej": edge), trusting `anchor`.
  static base::Result<Store> New(const config::Config& cfg, TrustAnchor anchor);

  const std::string& Root() const { return root_; }
  const std::string& Role() const { return role_; }
  // How long a phase waits for another one's journal lock (default 30 s).
  void SetJournalLockWait(std::chrono::milliseconds wait) { lockWait_ = wait; }

  // <root>/korvane-6to4-<role>-<txid>-<kind>.artifact
  base::Result<std::string> Path(std::string_view txid, std::string_view kind) const;
  // Writes an artifact once; an identical earlier copy counts as written.
  base::Result<std::string> PersistExact(std::string_view txid, std::string_view kind, std::string_view bytes) const;
  // PersistExact under the journal lock, for an artifact outside the phase
  // chain (the edge helper's final receipt): every artifact a command writes
  // is then written by the lock holder, who alone sweeps temporaries.
  base::Result<std::string> PersistLocked(const base::Context& ctx, std::string_view txid, std::string_view kind,
                                          std::string_view bytes) const;
  // The artifact's bytes; it must exist and not be empty.
  base::Result<std::string> LoadExact(std::string_view txid, std::string_view kind) const;
  // nullopt when the artifact was never written.
  base::Result<std::optional<std::string>> LoadOptional(std::string_view txid, std::string_view kind) const;

  // Makes a phase durable after checking, under the journal lock, that it
  // follows the durable phases of its transaction; returns the claims' hash.
  base::Result<std::string> PersistPhase(const base::Context& ctx, std::string_view txid, std::string_view kind,
                                         std::string_view token, sixfour::ClaimsView claims) const;
  // A durable token verified for `expectedSigner` into `destination`; also
  // writes a missing claims cache again. Nothing stored: Found false.
  base::Result<LoadedPhase> LoadPhase(const base::Context& ctx, std::string_view txid, std::string_view kind,
                                      std::string_view expectedSigner, sixfour::ClaimsSlot destination) const;
  base::Result<RecoveryDecision> LoadRecoveryDecision(const base::Context& ctx, std::string_view txid,
                                                      std::string_view hubKeyHash,
                                                      std::string_view edgeKeyHash) const;

 private:
  Store(std::string root, std::string role, TrustAnchor anchor)
      : root_(std::move(root)), role_(std::move(role)), anchor_(std::move(anchor)) {}

  // A durable token with its claims cache, verified; a missing cache is
  // written from the verified token. Runs only under the journal lock.
  base::Result<std::string> readPhase(std::string_view txid, std::string_view kind,
                                      sixfour::ClaimsSlot destination) const;
  base::Result<void> persistStep(std::string_view txid, std::string_view kind, std::string_view token,
                                 sixfour::ClaimsView claims) const;
  base::Result<void> checkAnchored(const sixfour::PrepareClaims& prepare) const;
  bool isHub() const { return role_ == kRoleHub; }

  std::string root_;
  std::string role_;
  TrustAnchor anchor_;
  std::chrono::milliseconds lockWait_{kJournalLockWait};
};

// Removes the temporary files that writers of `role` killed before they
// published left in the state directory. Only under the role's journal lock,
// when no writer of the role can be between its temporary and its rename; a
// leftover is never taken for an artifact, so a failed sweep is harmless.
base::Result<void> sweepTemporaries(std::string_view root, std::string_view role);

// SHA-256 of the bytes, 64 lower-case hexadecimal characters.
std::string bytesHash(std::string_view bytes);

namespace testing {
// Runs inside PersistExact after the temporary file is written and synced
// and before it is published; tests use it to die at that point.
extern void (*beforePublishHook)();
}  // namespace testing

}  // namespace korvane::app::sixfourstate
