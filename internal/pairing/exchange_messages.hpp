// The pairing exchange on the wire: constants, the four message payloads and
// the result, and the frame (4-byte big-endian length, then one compact JSON
// object {"version":2,"type":...,"payload":{...}} of 1..65536 bytes). The
// listener and the edge's client both read and write frames through here.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"

namespace korvane::pairing {

inline constexpr std::string_view kPairALPN = "korvane-pair/2";
inline constexpr std::int64_t kFrameVersion = 2;
inline constexpr std::size_t kMaxFrameBody = 65536;

inline constexpr std::string_view kTypeHello = "hello";
inline constexpr std::string_view kTypeChallenge = "challenge";
inline constexpr std::string_view kTypeProof = "proof";
inline constexpr std::string_view kTypeResult = "result";
inline constexpr std::string_view kTypeError = "error";

inline constexpr std::string_view kCodeInvalidRequest = "invalid_request";
inline constexpr std::string_view kCodeAuthenticationFailed = "authentication_failed";
inline constexpr std::string_view kCodeServerError = "server_error";
inline constexpr std::string_view kCodeIssuanceFailed = "issuance_failed";

struct PairHello {
  std::string TokenID;        // "token_id"
  std::string Nonce;          // "nonce"
  std::string EdgePublicKey;  // "edge_public_key"
  void WriteJSON(base::JsonWriter& w) const;
  static base::Result<PairHello> ReadJSON(const nlohmann::ordered_json& v);
};

struct PairChallenge {
  std::string Challenge;  // "challenge"
  void WriteJSON(base::JsonWriter& w) const;
  static base::Result<PairChallenge> ReadJSON(const nlohmann::ordered_json& v);
};

struct PairProof {
  std::string SecretProof;    // "secret_proof"
  std::string EdgeSignature;  // "edge_signature"
  void WriteJSON(base::JsonWriter& w) const;
  static base::Result<PairProof> ReadJSON(const nlohmann::ordered_json& v);
};

struct PairFailure {
  std::string Code;  // "code"
  void WriteJSON(base::JsonWriter& w) const;
  static base::Result<PairFailure> ReadJSON(const nlohmann::ordered_json& v);
};

struct ExchangeResult {
  std::string PairID;                     // "pair_id"
  std::string EdgeCarrierCertificate;     // "edge_carrier_certificate"
  std::string HubCarrierCertificateHash;  // "hub_carrier_certificate_hash"
  std::string ForwardingPolicyHash;       // "forwarding_policy_hash"
  std::string HubKeyHash;                 // "hub_key_hash"
  std::string EdgeKeyHash;                // "edge_key_hash"
  std::vector<std::string> Features;      // "features"
  void WriteJSON(base::JsonWriter& w) const;
  static base::Result<ExchangeResult> ReadJSON(const nlohmann::ordered_json& v);
  bool operator==(const ExchangeResult&) const = default;
};

// One frame: header and body, or "pair exchange message exceeds limit".
base::Result<std::string> EncodeFrame(std::string_view type, const std::function<void(base::JsonWriter&)>& payload);

template <typename T>
base::Result<std::string> EncodeTyped(std::string_view type, const T& payload) {
  return EncodeFrame(type, [&payload](base::JsonWriter& w) { payload.WriteJSON(w); });
}

// The body length of a frame header: 1..65536, else "pair exchange message size is invalid".
base::Result<std::size_t> FrameBodyLength(std::span<const std::uint8_t, 4> header);

// One JSON value with unknown members refused by `into`, white space only after it.
base::Result<void> DecodeStrict(std::string_view bytes,
                                const std::function<base::Result<void>(const nlohmann::ordered_json&)>& into);

// Checks a frame body (strict, version 2, error frames, message order) and
// decodes its payload through `into`.
base::Result<void> DecodeFrameBody(std::string_view body, std::string_view expectedType,
                                   const std::function<base::Result<void>(const nlohmann::ordered_json&)>& into);

// The stream both sides speak over.
using PairTLSStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Writes one frame completely; a write error is returned as it came.
boost::asio::awaitable<base::Result<void>> WriteFrame(PairTLSStream& stream, std::string frame);

// Reads one frame of `expectedType` (errors "pair exchange <type> header_read: %w",
// "pair exchange <type> body_read: %w" and those of DecodeFrameBody).
boost::asio::awaitable<base::Result<void>> ReadFrame(
    PairTLSStream& stream, std::string expectedType,
    std::function<base::Result<void>(const nlohmann::ordered_json&)> into);

template <typename T>
std::function<base::Result<void>(const nlohmann::ordered_json&)> DecodeInto(T& destination) {
  return [&destination](const nlohmann::ordered_json& v) -> base::Result<void> {
    auto decoded = T::ReadJSON(v);
    if (!decoded) return base::Fail(decoded.error());
    destination = std::move(*decoded);
    return {};
  };
}

}  // namespace korvane::pairing
