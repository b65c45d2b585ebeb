// The signed payloads of the four phases: the hub's Prepare, the edge's
// PreparedYes vote, the hub's Decision and the edge's Ack, each with its
// self-contained check. Checks that tie records together live in transcript.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/sixfour/binding.hpp"
#include "internal/sixfour/values.hpp"

namespace korvane::sixfour {

// The longest a Prepare may live, and the clock skew allowed either side.
inline constexpr std::int64_t kMaxPrepareLifetimeSeconds = 600;
inline constexpr std::int64_t kClockSkewSeconds = 30;

inline constexpr std::string_view kDecisionCommit = "commit";
inline constexpr std::string_view kDecisionAbort = "abort";
inline constexpr std::string_view kOutcomeCommitActive = "commit_active";
inline constexpr std::string_view kOutcomeCommitRecordedInactive = "commit_recorded_inactive";
inline constexpr std::string_view kOutcomeAbortClean = "abort_clean";
inline constexpr std::string_view kOutcomeAbortRestored = "abort_restored";

struct PrepareClaims {
  std::int64_t V = 0;                       // "v": 1
  std::string Kind;                         // "kind": "prepare"
  std::string TXID;                         // "txid"
  TunnelSpec Spec;                          // "tunnel_spec"
  std::string TunnelSpecSHA256;             // "tunnel_spec_sha256"
  std::string PairID;                       // "pair_id"
  std::string PairBindingSHA256;            // "pair_binding_sha256"
  std::string HubKeyHash;                   // "hub_key_hash" (the signer)
  std::string EdgeKeyHash;                  // "edge_key_hash"
  std::string IranConfigSHA256;             // "iran_config_sha256"
  std::string IranPlanSHA256;               // "iran_plan_sha256"
  std::string IranPendingReceiptSHA256;     // "iran_pending_receipt_sha256"
  std::int64_t IssuedAt = 0;                // "issued_at", Unix seconds
  std::int64_t ExpiresAt = 0;               // "expires_at", Unix seconds

  // Valid in itself and live at `now` (within the allowed skew).
  base::Result<void> Validate(Time now) const;

  void WriteJSON(base::JsonWriter& w) const;
  static base::Result<PrepareClaims> ReadJSON(const nlohmann::ordered_json& v);
  bool operator==(const PrepareClaims&) const = default;
};

struct PreparedYesClaims {
  std::int64_t V = 0;                         // "v": 1
  std::string Kind;                           // "kind": "prepared_yes"
  std::string TXID;                           // "txid"
  std::string PrepareTokenSHA256;             // "prepare_token_sha256"
  std::string PairBindingSHA256;              // "pair_binding_sha256"
  std::string TunnelSpecSHA256;               // "tunnel_spec_sha256"
  std::string HubKeyHash;                     // "hub_key_hash"
  std::string EdgeKeyHash;                    // "edge_key_hash" (the signer)
  std::string IranPlanSHA256;                 // "iran_plan_sha256"
  std::string IranPendingReceiptSHA256;       // "iran_pending_receipt_sha256"
  std::string ForeignConfigSHA256;            // "foreign_config_sha256"
  std::string ForeignPlanSHA256;              // "foreign_plan_sha256"
  std::string ForeignPendingReceiptSHA256;    // "foreign_pending_receipt_sha256"
  std::string Vote;                           // "vote": "yes"
  std::int64_t PreparedAt = 0;                // "prepared_at", Unix seconds

  base::Result<void> Validate() const;

  void WriteJSON(base::JsonWriter& w) const;
  static base::Result<PreparedYesClaims> ReadJSON(const nlohmann::ordered_json& v);
  bool operator==(const PreparedYesClaims&) const = default;
};

struct DecisionClaims {
  std::int64_t V = 0;                         // "v": 1
  std::string Kind;                           // "kind": "decision"
  std::string TXID;                           // "txid"
  std::string PrepareTokenSHA256;             // "prepare_token_sha256"
  std::string PreparedYesTokenSHA256;         // "prepared_yes_token_sha256" (all-zero: none)
  std::string PairBindingSHA256;              // "pair_binding_sha256"
  std::string TunnelSpecSHA256;               // "tunnel_spec_sha256"
  std::string IranPlanSHA256;                 // "iran_plan_sha256"
  std::string ForeignPlanSHA256;              // "foreign_plan_sha256" (all-zero: none)
  std::string IranPendingReceiptSHA256;       // "iran_pending_receipt_sha256"
  std::string ForeignPendingReceiptSHA256;    // "foreign_pending_receipt_sha256" (all-zero: none)
  std::string Decision;                       // "decision": "commit" or "abort"
  std::int64_t DecisionSeq = 0;               // "decision_seq": 1
  std::int64_t DecidedAt = 0;                 // "decided_at", Unix seconds
  std::string ReasonCode;                     // "reason_code"

  base::Result<void> Validate() const;

  void WriteJSON(base::JsonWriter& w) const;
  static base::Result<DecisionClaims> ReadJSON(const nlohmann::ordered_json& v);
  bool operator==(const DecisionClaims&) const = default;
};

struct AckClaims {
  std::int64_t V = 0;                         // "v": 1
  std::string Kind;                           // "kind": "ack"
  std::string TXID;                           // "txid"
  std::string DecisionTokenSHA256;            // "decision_token_sha256"
  std::string PairBindingSHA256;              // "pair_binding_sha256"
  std::string TunnelSpecSHA256;               // "tunnel_spec_sha256"
  std::string Decision;                       // "decision"
  std::string Outcome;                        // "outcome"
  std::string ForeignFinalReceiptSHA256;      // "foreign_final_receipt_sha256"
  std::int64_t AckedAt = 0;                   // "acked_at", Unix seconds

  base::Result<void> Validate() const;

  void WriteJSON(base::JsonWriter& w) const;
  static base::Result<AckClaims> ReadJSON(const nlohmann::ordered_json& v);
  bool operator==(const AckClaims&) const = default;
};

// Any one of the four claims records, read-only; empty when default-made.
// Made implicitly from a record, so a record can be passed wherever a view
// is taken.
class ClaimsView {
 public:
  ClaimsView() = default;
  ClaimsView(const PrepareClaims& c) : v_(&c) {}
  ClaimsView(const PreparedYesClaims& c) : v_(&c) {}
  ClaimsView(const DecisionClaims& c) : v_(&c) {}
  ClaimsView(const AckClaims& c) : v_(&c) {}

  bool empty() const { return std::holds_alternative<std::monostate>(v_); }
  template <typename T>
  const T* get() const {
    auto p = std::get_if<const T*>(&v_);
    return p != nullptr ? *p : nullptr;
  }
  // The record's canonical encoding and its hash (the encoding's error when empty).
  base::Result<std::string> Canonical() const;
  base::Result<std::string> CanonicalHash() const;

 private:
  std::variant<std::monostate, const PrepareClaims*, const PreparedYesClaims*, const DecisionClaims*, const AckClaims*> v_;
};

// Where a verified or loaded claims record goes; empty when default-made.
class ClaimsSlot {
 public:
  ClaimsSlot() = default;
  ClaimsSlot(PrepareClaims& c) : v_(&c) {}
  ClaimsSlot(PreparedYesClaims& c) : v_(&c) {}
  ClaimsSlot(DecisionClaims& c) : v_(&c) {}
  ClaimsSlot(AckClaims& c) : v_(&c) {}

  bool empty() const { return std::holds_alternative<std::monostate>(v_); }
  template <typename T>
  T* get() const {
    auto p = std::get_if<T*>(&v_);
    return p != nullptr ? *p : nullptr;
  }
  ClaimsView view() const;
  // Decodes one JSON value strictly into the record.
  base::Result<void> ReadJSON(const nlohmann::ordered_json& v) const;

 private:
  std::variant<std::monostate, PrepareClaims*, PreparedYesClaims*, DecisionClaims*, AckClaims*> v_;
};

// The claims check of signing and verification for a phase domain: the
// record must be of the domain's kind and valid (the Prepare at `now`).
base::Result<void> validateClaims(std::string_view domain, ClaimsView claims, Time now);

// Version 1, a valid TXID and valid binding and tunnel spec hashes.
bool validCommon(std::int64_t v, std::string_view txid, std::string_view bindingHash, std::string_view specHash);

}  // namespace korvane::sixfour
