// The operator's request files and the builders that turn a request, with
// the local pair binding or the earlier phases, into claims ready to sign.
// Builders are deterministic and read no clock: a repeated request is
// answered by rebuilding the claims and comparing them with the durable ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/sixfour/binding.hpp"
#include "internal/sixfour/claims.hpp"
#include "internal/sixfour/values.hpp"

namespace korvane::sixfour {

// The hub operator's Prepare request.
struct PrepareRequest {
  std::int64_t V = 0;                                      // "v": 1
  std::string TXID;                                        // "txid"
  std::string Instance;                                    // "instance"
  std::string ForeignIPv4;                                 // "foreign_ipv4"
  std::optional<std::vector<std::uint16_t>> ProtectedTCP;  // "protected_tcp"
  std::optional<std::vector<std::uint16_t>> ProtectedUDP;  // "protected_udp"
  std::uint16_t SSHPort = 0;                               // "ssh_port"
  std::string IranConfigSHA256;                            // "iran_config_sha256"
  std::string IranPlanSHA256;                              // "iran_plan_sha256"
  std::string IranPendingReceiptSHA256;                    // "iran_pending_receipt_sha256"
  std::int64_t ExpiresAt = 0;                              // "expires_at", Unix seconds

  void WriteJSON(base::JsonWriter& w) const;
  static base::Result<PrepareRequest> ReadJSON(const nlohmann::ordered_json& v);
};

// The hub operator's Decision request.
struct DecisionRequest {
  std::int64_t V = 0;       // "v": 1
  std::string Decision;     // "decision": "commit" or "abort"
  std::string ReasonCode;   // "reason_code"
  std::int64_t DecidedAt = 0;  // "decided_at", Unix seconds

  void WriteJSON(base::JsonWriter& w) const;
  static base::Result<DecisionRequest> ReadJSON(const nlohmann::ordered_json& v);
};

// The edge operator's PreparedYes request; the hashes come from the edge's
// six-four helper.
struct PreparedYesRequest {
  std::int64_t V = 0;                          // "v": 1
  std::string ForeignConfigSHA256;             // "foreign_config_sha256"
  std::string ForeignPlanSHA256;               // "foreign_plan_sha256"
  std::string ForeignPendingReceiptSHA256;     // "foreign_pending_receipt_sha256"
  std::int64_t PreparedAt = 0;                 // "prepared_at", Unix seconds

  void WriteJSON(base::JsonWriter& w) const;
  static base::Result<PreparedYesRequest> ReadJSON(const nlohmann::ordered_json& v);
};

// Prepare claims for the request, the local pair and the hub's public IPv4,
// issued at `issuedAt` (which is also the time the claims are checked at).
base::Result<PrepareClaims> BuildPrepare(const PrepareRequest& request, const PairBinding& binding,
                                         std::string_view hubIPv4, Time issuedAt);

// Decision claims; without PreparedYes claims the token hash must be the
// all-zero hash and only the early ABORT can be built.
base::Result<DecisionClaims> BuildDecision(const DecisionRequest& request, std::string_view prepareTokenHash,
                                           const PrepareClaims& prepare, std::string_view preparedYesTokenHash,
                                           const std::optional<PreparedYesClaims>& preparedYes);

// The edge's vote on a Prepare, checked against the Prepare's live window at `now`.
base::Result<PreparedYesClaims> BuildPreparedYes(const PreparedYesRequest& request, const PrepareClaims& prepare,
                                                 std::string_view prepareTokenHash, Time now);

}  // namespace korvane::sixfour
