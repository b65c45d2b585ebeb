// The final receipt the edge's six-four helper writes after carrying out a
// Decision (one canonical JSON line and a line feed), and the Ack built from
// it, so that the Ack states exactly what the helper reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/sixfour/claims.hpp"
#include "internal/sixfour/values.hpp"

namespace korvane::sixfour {

inline constexpr std::size_t kMaxFinalReceiptBytes = 65536;

struct FinalReceipt {
  std::string CoordTXID;               // "coord_txid"
  std::string DecisionTokenSHA256;     // "decision_token_sha256"
  std::string Outcome;                 // "outcome"
  std::string PairBindingSHA256;       // "pair_binding_sha256"
  std::string PlanSHA256;              // "plan_sha256"
  std::string PreparedYesTokenSHA256;  // "prepared_yes_token_sha256" (all-zero allowed)
  std::int64_t SchemaVersion = 0;      // "schema_version": 1
  std::string TunnelSpecSHA256;        // "tunnel_spec_sha256"

  base::Result<void> Validate() const;

  void WriteJSON(base::JsonWriter& w) const;
  static base::Result<FinalReceipt> ReadJSON(const nlohmann::ordered_json& v);
  bool operator==(const FinalReceipt&) const = default;
};

struct DecodedReceipt {
  FinalReceipt Receipt;
  std::string Hash;  // SHA-256 of the whole file, final line feed included
};

// The file's bytes: one canonical JSON line and a single line feed.
base::Result<DecodedReceipt> DecodeFinalReceipt(std::string_view file);

// The Ack for a receipt of the signed Decision, acknowledged at `ackedAt`.
// `preparedYes` absent: `preparedYesTokenHash` is the all-zero hash and an
// abort receipt's plan is not compared.
base::Result<AckClaims> BuildAckFromFinalReceipt(const FinalReceipt& receipt, std::string_view receiptHash,
                                                 const DecisionClaims& decision, std::string_view decisionTokenHash,
                                                 Time ackedAt, const std::optional<PreparedYesClaims>& preparedYes,
                                                 std::string_view preparedYesTokenHash);

}  // namespace korvane::sixfour
