// Carrier admission: the four messages every new carrier carries after its own
// TLS handshake and before the multiplexer starts on it. The edge proves it
// holds the node key recorded for a pair on this hub, the hub proves its own
// node key; both sign one fresh challenge together with the pair ID and both
// key hashes, and each side refuses a peer that does not repeat the same pair
// and keys.
//
//   hello      edge -> hub   version, intent, pair_id, edge_public_key
//   challenge  hub -> edge   version, intent, challenge, pair_id, hub_public_key,
//                            hub_key_hash, edge_key_hash, hub_signature
//   response   edge -> hub   version, intent, pair_id, edge_signature
//   ack        hub -> edge   version, intent, admitted, pair_id, hub_key_hash, edge_key_hash
//
// Each message is a 4-byte big-endian length N (1..16384) and N bytes of one
// compact JSON object; `intent` is left out when empty. The hub never sends a
// refusal: every failure ends the exchange without another byte, and the
// caller closes the carrier.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "internal/app/common/stored_pair.hpp"
#include "internal/base/byte_stream.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/text.hpp"
#include "internal/identity/identity.hpp"
#include "internal/transport/carrier.hpp"

namespace korvane::app::common {

namespace asio = boost::asio;

// The protocol's constants, the same in both programs.
inline constexpr std::int64_t kAdmissionVersion = 3;  // the only admission mode
inline constexpr std::size_t kMaxAdmissionMessageBytes = 16384;
inline constexpr std::chrono::seconds kDefaultAdmissionTimeout{10};
inline constexpr std::size_t kAdmissionChallengeBytes = 32;
// The two fixed texts that frame every proof, so that a signature made for
// anything else can never pass as an admission proof.
inline constexpr std::string_view kAdmissionProofTag = "KORVANE-CARRIER-ADMISSION-V3";
inline constexpr std::string_view kAdmissionRoleBinding = "korvane-role-binding";
static_assert(kAdmissionProofTag.size() == 28);
static_assert(kAdmissionRoleBinding.size() == 20);
inline constexpr std::string_view kAdmissionRoleHub = "hub";
inline constexpr std::string_view kAdmissionRoleEdge = "edge";

struct admissionHello {
  std::int64_t Version = 0;
  std::string Intent;
  std::string PairID;
  std::string EdgePublicKey;  // raw 32-byte key, URL-safe Base64 without padding
};

struct admissionChallenge {
  std::int64_t Version = 0;
  std::string Intent;
  std::string Challenge;  // 32 random bytes, URL-safe Base64 without padding
  std::string PairID;
  std::string HubPublicKey;
  std::string HubKeyHash;
  std::string EdgeKeyHash;
  std::string HubSignature;
};

struct admissionResponse {
  std::int64_t Version = 0;
  std::string Intent;
  std::string PairID;
  std::string EdgeSignature;
};

struct admissionAck {
  std::int64_t Version = 0;
  std::string Intent;
  bool Admitted = false;
  std::string PairID;
  std::string HubKeyHash;
  std::string EdgeKeyHash;
};

// One framed message. A body of 0 or more than 16384 bytes is never sent
// ("app: carrier admission message exceeds limit"); write errors come back
// unchanged.
asio::awaitable<base::Result<void>> writeAdmission(base::ByteStream& w, const admissionHello& m);
asio::awaitable<base::Result<void>> writeAdmission(base::ByteStream& w, const admissionChallenge& m);
asio::awaitable<base::Result<void>> writeAdmission(base::ByteStream& w, const admissionResponse& m);
asio::awaitable<base::Result<void>> writeAdmission(base::ByteStream& w, const admissionAck& m);
// Writes the whole buffer or fails with the write's error.
asio::awaitable<base::Result<void>> writeAdmissionAll(base::ByteStream& w, std::string_view bytes);

// One framed message, decoded strictly (unknown members refused). Read errors
// (ErrEOF before the first byte, ErrUnexpectedEOF inside a frame) and decode
// errors come back unchanged; a length of 0 or above 16384 is
// "app: carrier admission message size is invalid", anything but white space
// after the value "app: carrier admission message has trailing data".
asio::awaitable<base::Result<void>> readAdmission(base::ByteStream& r, admissionHello& dst);
asio::awaitable<base::Result<void>> readAdmission(base::ByteStream& r, admissionChallenge& dst);
asio::awaitable<base::Result<void>> readAdmission(base::ByteStream& r, admissionResponse& dst);
asio::awaitable<base::Result<void>> readAdmission(base::ByteStream& r, admissionAck& dst);

// The bytes `role` signs: the proof tag, 0, the version's lowest byte, 0, the
// role, 0, the raw challenge, 0, the pair ID, 0, the hub key hash, 0, the edge
// key hash, 0, the role-binding text. 219 + len(pair ID) bytes for "hub".
base::Bytes admissionProofFor(std::int64_t version, std::string_view role, base::ByteView challenge,
                              std::string_view pairID, std::string_view hubKeyHash, std::string_view edgeKeyHash);

// Bounds one exchange in time. The guard's context is a child of the caller's
// that ends at the timeout; the carrier gets the same deadline, and when the
// context ends (timeout or the caller's cancellation) a hook closes the
// carrier, so that a blocked read or write fails at once.
class admissionIOGuard {
 public:
  ~admissionIOGuard();
  admissionIOGuard(const admissionIOGuard&) = delete;
  admissionIOGuard& operator=(const admissionIOGuard&) = delete;

  const base::Context& Context() const { return ctx_; }

  // Runs once (later calls return the first result): unregisters the hook,
  // or waits until a hook that already started has closed the carrier;
  // records Canceled or DeadlineExceeded when the context had ended; ends the
  // context and clears the carrier's deadline. After it the hook can no
  // longer touch the carrier, which then belongs to the caller alone.
  std::optional<base::Error> finish();

  struct State;

 private:
  friend std::unique_ptr<admissionIOGuard> guardAdmissionIO(const base::Context& ctx, transport::Carrier* carrier,
                                                            std::chrono::nanoseconds timeout);
  admissionIOGuard(base::Context ctx, base::CancelFunc cancel, transport::Carrier* carrier);

  base::Context ctx_;
  base::CancelFunc cancel_;
  transport::Carrier* carrier_;
  std::shared_ptr<State> state_;
  base::Context::HookId hook_ = 0;
  bool finished_ = false;
  std::optional<base::Error> recorded_;
};

// A timeout of 0 or less means 10 s. The guard must not outlive the carrier.
std::unique_ptr<admissionIOGuard> guardAdmissionIO(const base::Context& ctx, transport::Carrier* carrier,
                                                   std::chrono::nanoseconds timeout);

// Why a carrier was refused for the pair its hello named. Until the edge has
// signed the challenge, that pair and key are only what the carrier claims.
struct carrierRefusal {
  std::string PairID;  // as the hello named it
  std::string Remote;  // the carrier's remote address
  // The reader's refusal of that pair's directory; none when the pair was
  // read but the hello showed an edge key that is not the pair's.
  std::optional<pairRefusal> Record;
};

// The hub's admission settings, read-only once built and shared by every
// acceptor.
struct HubAdmission {
  std::string PairsRoot;  // <state_dir>/pairs
  std::optional<identity::NodeIdentity> HubIdentity;
  std::string HubKeyHash;  // PublicKeyHash of HubIdentity's public key
  std::chrono::nanoseconds Timeout{0};  // the whole exchange; 0 or less means 10 s
  // Told, when set, why a carrier was refused for the pair it named: the
  // pair's directory could not be read as readPair reads it, or the edge
  // key it showed is not the one recorded. The edge learns nothing of it;
  // the hub's operator must. Called on the admitting thread.
  std::function<void(const carrierRefusal&)> PairRefused;

  // Runs the hub side on one carrier: succeeds, with the pair as read for
  // this admission (its record and ledger), when the edge holds the key
  // recorded for the pair it names. A failure leaves the carrier to the
  // caller, which closes it; nothing is written to the edge before its pair
  // record has been found and matched. `*this` must outlive the call. Each
  // call may take up to Timeout: run it in a task of its own, not inside a
  // listener's accept loop.
  asio::awaitable<base::Result<hubPair>> AdmitPair(base::Context ctx, transport::Carrier* carrier) const;
};

// The edge side on one dialled carrier, with the values of the completed pair
// state: the edge's identity, the pair ID, the hub's raw 32-byte public key.
// A timeout of 0 or less means 10 s; `version` must be 3 and `intent` empty.
// A failure leaves the carrier to the caller, which closes it.
asio::awaitable<base::Result<void>> proveEdgeCarrier(base::Context ctx, transport::Carrier* carrier,
                                                     const identity::NodeIdentity* edge, std::string pairID,
                                                     std::chrono::nanoseconds timeout, std::int64_t version,
                                                     base::Bytes hubPublicKey, std::string intent);

}  // namespace korvane::app::common
