// The hub's one-time pairing tokens: one small private JSON record per token
// under <state_dir>/pairing-tokens/<2 hex>/<sha256(token id)>.json. The store
// keeps the bundle secret only as its hash, counts failed proofs, consumes a
// token at most once across tasks and processes, and removes spent, expired
// and exhausted tokens durably. Every record is written whole before it has
// its name, so a writer killed midway leaves none half-written; a record
// that cannot be decoded stays until the operator removes it. A spent token
// leaves a note without its secret (<record>.spent) that says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/text.hpp"
#include "internal/pairing/bundle.hpp"
#include "internal/pairing/forwarding_policy.hpp"
#include "internal/pairing/proof.hpp"
#include "internal/pairing/recovery.hpp"
#include "internal/transactionlock/transaction_lock.hpp"

namespace korvane::pairing {

inline constexpr std::size_t kMaxTokenRecordBytes = 65536;
// How often a consumption or revocation tries a busy record lock again.
inline constexpr std::chrono::milliseconds kTokenLockRetry{25};

// Shared by lookups and consumption: the one answer an edge or operator gets
// for any token that cannot be used, so the reason does not leak.
extern const base::Error ErrPairTokenUnusable;  // "pair token is invalid, expired, or already used"

struct Record {
  std::string Purpose;                    // "purpose" (left out when empty)
  std::string ExistingPairID;             // "existing_pair_id" (left out when empty)
  std::string ExpectedEdgeKeyHash;        // "expected_edge_key_hash" (left out when empty)
  std::string TokenID;                    // "token_id"
  std::string SecretHash;                 // "secret_hash"
  std::string HubKeyHash;                 // "hub_key_hash"
  std::string IranEndpoint;               // "iran_endpoint"
  std::string Nonce;                      // "nonce"
  std::string TLSServerName;              // "tls_server_name"
  std::string TLSCertificate;             // "tls_certificate"
  std::string CarrierServerName;          // "carrier_server_name"
  std::string HubCarrierCertificate;      // "hub_carrier_certificate"
  std::string HubCarrierCertificateHash;  // "hub_carrier_certificate_hash"
  pairing::ForwardingPolicy ForwardingPolicy;  // "forwarding_policy"
  std::string ForwardingPolicyHash;       // "forwarding_policy_hash"
  std::vector<std::string> Features;      // "features" (null when empty)
  std::int64_t ExpiresAt = 0;             // "expires_at"
  std::int64_t AttemptsLeft = 0;          // "attempts_left"

  // Either a plain token (no scope fields at all) or a recovery token with a
  // well-formed pair ID and edge key hash.
  bool ValidPurpose() const;
  ProofScope Scope() const { return {Purpose, ExistingPairID, ExpectedEdgeKeyHash}; }

  std::string Encode() const;
  // Lenient: unknown members ignored; known members must have their types.
  static base::Result<Record> Decode(std::string_view bytes);
};

// A token a consumption spent, as the store keeps it after its record has
// gone (for 30 days past the bundle's expiry).
struct SpentToken {
  std::string Purpose;       // "" for a pair token, "recover_existing_pair" for a recovery one
  std::string PairID;        // the pair made with it (or recovered); empty while none is named
  std::int64_t SpentAt = 0;  // Unix seconds; 0 when unknown
  std::string Note;         // the note's path; empty when there is none
  std::string NoteProblem;  // why the note cannot be read (nothing above is known then); empty when it was
};

// What a revocation found, under the token's lock.
struct Revocation {
  enum class Outcome {
    Removed,  // a registered, unspent token: its record is gone now
    Absent,   // no record, and no sign of a consumption
    Spent,    // a consumption took it before (Spent says what is known)
  };
  Outcome Found = Outcome::Absent;
  SpentToken Spent;
};

// The pairs named by the spent-token notes under a store's root, at most
// `limit` of them, the root left as it is (none when it is absent): the
// pairs this hub made, or recovered, within the notes' time, whether or not
// their directories are still there.
std::vector<std::string> SpentPairIDs(std::string_view root, std::size_t limit);

class Store {
 public:
  // Creates the root (mode 0700, with missing ancestors) when absent. An
  // existing root must already be a private directory of the effective user
  // (not a link): it is refused, never re-moded.
  static base::Result<Store> NewStore(std::string root);

  const std::string& Root() const { return root_; }

  // A plain pairing token from freshly created bundle claims.
  base::Result<void> Register(std::chrono::system_clock::time_point now, const BundleClaims& claims) const;
  // A recovery token: the inner bundle's token, scoped to the pair and edge key.
  base::Result<void> RegisterRecovery(std::chrono::system_clock::time_point now, const RecoveryClaims& claims) const;

  // The live record of a pair TLS server name (secret hash included); changes nothing.
  base::Result<Record> LookupByServerName(std::string_view serverName, std::chrono::system_clock::time_point now) const;
  base::Result<Record> LookupByTokenID(std::string_view tokenID, std::chrono::system_clock::time_point now) const;

  // Verifies the secret proof and consumes the token once; the returned
  // record has its secret hash emptied. A wrong proof costs one attempt.
  // With `held`, a successful consumption hands over the token's lock
  // instead of releasing it: whatever the caller then does with the spent
  // token (making its pair) is done before a revocation can look at it.
  base::Result<Record> ConsumeProof(const base::Context& ctx, std::string_view tokenID, std::string_view nonce,
                                    std::string_view edgeKeyHash, base::ByteView challenge,
                                    base::ByteView secretProof, std::chrono::system_clock::time_point now,
                                    transactionlock::Lock* held = nullptr) const;

  // Removes a token's record; an absent record is no error. What it found
  // is decided under the token's lock, where no consumption is half done.
  base::Result<Revocation> Revoke(const base::Context& ctx, std::string_view tokenID) const;

  // Names the pair made with a token that a consumption spent, for the
  // revocations that come after; writes the note anew when the consumption
  // could not keep one. A note that cannot be read is not replaced.
  base::Result<void> NoteSpentPair(const Record& spent, std::string_view pairID,
                                   std::chrono::system_clock::time_point now) const;

  // Removes expired records, the markers of interrupted consumptions, the
  // spent-token notes 30 days past their bundle's expiry, and the staged
  // files of killed writers.
  base::Result<void> Cleanup(std::chrono::system_clock::time_point now) const;

  // <root>/<first two>/<digest>.json of a token ID.
  std::string RecordPath(std::string_view tokenID) const;

 private:
  explicit Store(std::string root) : root_(std::move(root)) {}
  std::string recordPathForDigest(std::string_view digest) const;
  base::Result<void> registerRecord(std::chrono::system_clock::time_point now, const BundleClaims& claims,
                                    const ProofScope& scope) const;
  base::Result<Record> lookupDigest(std::string_view digest, std::string_view serverName,
                                    std::chrono::system_clock::time_point now) const;

  std::string root_;
};

}  // namespace korvane::pairing
